// search::postings (tag_postings): the postings of one TAG field: its
// distinct values and, for each, the set of documents holding it.
//
// A document's value is one string of tags cut at the field's separator;
// each piece is trimmed of Unicode white space and, unless the field is
// CASESENSITIVE, lower-cased (full Unicode mapping); empty pieces are not
// tags. Value indices are stable while a value has documents; an emptied
// entry is recycled (last freed, first reused) before `values` grows.
//
// A value's documents are sparse until, after an addition, they number at
// least 64 and more than n/32 (n = ids ever handed out by the postings);
// dense until, after a removal, they number fewer than n/64. The gap between
// the two keeps a set near a threshold from flipping on every change.
//
// Concurrency: changed under the postings write lock; read (value_ids, the
// sets) under the read lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "search/postings/bits.h"
#include "search/text/seeded_hash.h"

namespace velmor::search::postings {

class TagPostings {
 public:
  struct Value {
    std::string value;  // empty for a recycled entry
    IdSet docs;
  };
  // A document's value indices, ascending and distinct: none, one inline, or
  // two or more boxed.
  using DocTags = std::variant<std::monostate, uint32_t, std::unique_ptr<std::vector<uint32_t>>>;
  using ValueIds = absl::flat_hash_map<std::string, uint32_t, text::SeededHash, std::equal_to<>>;

  // `separator` is one character's UTF-8 bytes.
  TagPostings(std::string separator, bool case_sensitive);

  // Replaces the document's tags by those of `value` (none: no tags). A value
  // that is not UTF-8 holds no tags. `n` is the number of ids handed out.
  void set(uint32_t id, std::optional<std::string_view> value, uint64_t n);
  // Starts loading the document's tag list (see NumericPostings::prefetch).
  void prefetch(uint32_t id) const noexcept {
    if (id < doc_tags_.size()) __builtin_prefetch(&doc_tags_[id]);
  }
  // Removes the document from one value's set, dropping the value when no
  // document is left.
  void drop_from(uint32_t index, uint32_t id, uint64_t n);
  // Takes the document's list out (leaving none): the removal path.
  std::vector<uint32_t> take_doc_tags(uint32_t id);

  // The stored form of each tag of `value`, in value order (duplicates kept);
  // the scoring and evaluation code split documents the same way.
  static std::vector<std::string> pieces(std::string_view value, std::string_view separator, bool case_sensitive);

  const ValueIds& value_ids() const noexcept { return value_ids_; }
  const std::vector<Value>& values() const noexcept { return values_; }
  const std::vector<uint32_t>& free_values() const noexcept { return free_values_; }
  // The value's index, or none.
  std::optional<uint32_t> find(std::string_view value) const;
  // Documents holding the value; 0 when unknown.
  uint64_t docs_of(std::string_view value) const;
  // The document's value indices.
  std::vector<uint32_t> doc_tags(uint32_t id) const;
  // Number of values some document holds.
  uint64_t value_count() const noexcept { return value_ids_.size(); }
  std::string_view separator() const noexcept { return separator_; }
  bool case_sensitive() const noexcept { return case_sensitive_; }

 private:
  uint32_t index_of(std::string_view piece);
  void add_to(uint32_t index, uint32_t id, uint64_t n);

  std::vector<Value> values_;
  std::vector<uint32_t> free_values_;
  std::vector<DocTags> doc_tags_;
  ValueIds value_ids_;
  std::string separator_;
  bool case_sensitive_;
};

}  // namespace velmor::search::postings
