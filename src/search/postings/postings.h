// search::postings (postings): the document-id space of one search index
// and the TAG and NUMERIC postings of its fields.
//
// Every indexed key gets a dense u32 document id (the length of `keys` for a
// new one, or the most recently freed id), the cluster hash slot of its key
// and a key-order entry; the text index uses the same ids. `write` records a
// document's TAG and NUMERIC values, `remove_with` takes it out. The write
// path does only cheap work (an append to `unplaced`, a tree insertion);
// `tidy_step_with` does the upkeep in bounded steps for the tidier thread.
//
// Concurrency: a Postings lives inside its index's PostingsLock
// (postings_lock.h); every change runs under the write lock, the accessors
// searches use (`key_ids().get`, `keys`, `live`, `slots`, `fields`,
// `key_order().first`, `tag_docs`) under the read lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/any_invocable.h"
#include "search/postings/bits.h"
#include "search/postings/key_order.h"
#include "search/postings/numeric_postings.h"
#include "search/postings/tag_postings.h"
#include "search/schema.h"
#include "types/shared_bytes.h"

namespace velmor::search::postings {

// Document id standing for "no document".
inline constexpr uint32_t NO_ID = 0xFFFFFFFFu;

// A callback given a document's id under the postings write lock (the text
// writers of the indexing hooks); run at most once.
using OnId = absl::AnyInvocable<void(uint32_t) &&>;

// Key to document id, in 256 shards. A key's shard is the top byte of a
// fixed (unseeded) 64-bit hash of its bytes; each shard hashes again with a
// seed of its own.
class KeyIds {
 public:
  static constexpr std::size_t SHARDS = 256;
  static std::size_t shard_of(std::string_view key) noexcept;

  std::optional<uint32_t> get(std::string_view key) const;
  void insert(SharedBytes key, uint32_t id);
  // The key's id, or, when it has none, the id `make()` returns (with the
  // shared copy of the key it fills in), inserted: one hash and one probe
  // for both outcomes. The bool is true when the id is new.
  template <class Make>
  std::pair<uint32_t, bool> find_or_insert(std::string_view key, Make&& make) {
    Shard& s = shards_[shard_of(key)];
    bool fresh = false;
    auto it = s.lazy_emplace(key, [&](const typename Shard::constructor& ctor) {
      SharedBytes copy;
      const uint32_t id = make(copy);
      ctor(std::move(copy), id);
      fresh = true;
    });
    return {it->second, fresh};
  }
  bool erase(std::string_view key);
  std::size_t shard_size(std::size_t shard) const noexcept { return shards_[shard].size(); }

 private:
  struct Hash {
    using is_transparent = void;
    uint64_t seed;
    std::size_t operator()(std::string_view k) const noexcept;
    std::size_t operator()(const SharedBytes& k) const noexcept { return (*this)(k.view()); }
  };
  struct Eq {
    using is_transparent = void;
    static std::string_view v(std::string_view s) noexcept { return s; }
    static std::string_view v(const SharedBytes& s) noexcept { return s.view(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return v(a) == v(b);
    }
  };
  using Shard = absl::flat_hash_map<SharedBytes, uint32_t, Hash, Eq>;
  std::array<Shard, SHARDS> shards_ = make_shards();
  static std::array<Shard, SHARDS> make_shards();
};

struct FieldPostings {
  std::string name;  // the schema field's identifier
  std::variant<TagPostings, NumericPostings> postings;

  TagPostings* tag() noexcept { return std::get_if<TagPostings>(&postings); }
  const TagPostings* tag() const noexcept { return std::get_if<TagPostings>(&postings); }
  NumericPostings* numeric() noexcept { return std::get_if<NumericPostings>(&postings); }
  const NumericPostings* numeric() const noexcept { return std::get_if<NumericPostings>(&postings); }
};

// A field value as handed to `write`: the field's name and its raw bytes.
struct FieldValue {
  std::string_view name;
  std::string_view value;
};

// What tidy steps replaced, freed by the tidier after it releases the lock.
struct TidyGarbage {
  std::vector<std::vector<uint32_t>> ids;
  std::vector<std::vector<int32_t>> places;
  std::vector<Run> runs;
  std::vector<NumericGarbage> numeric;
  bool empty() const noexcept { return ids.empty() && places.empty() && runs.empty() && numeric.empty(); }
};

class Postings {
 public:
  Postings() = default;
  Postings(const Postings&) = delete;
  Postings& operator=(const Postings&) = delete;

  // The key's id, made when it has none.
  uint32_t ensure(std::string_view key);
  // Records one document's TAG and NUMERIC values and returns its id. A
  // field without a value keeps its values when `replace` is false (a
  // partial update) and loses them when true (a whole document).
  uint32_t write(std::string_view key, std::span<const FieldValue> values, bool replace);
  // Appends empty postings for the TAG and NUMERIC fields among `fields`.
  void add_fields(const std::vector<SchemaField>& fields);
  // Documents whose TAG field `field` holds `value` (in stored form).
  uint64_t tag_docs(std::string_view field, std::string_view value) const;

  // Whether upkeep is due (the tidier's start test, without its flag).
  bool upkeep_due() const noexcept;
  // Whether the next key-order step would start a full merge.
  bool full_merge_next() const noexcept;
  // No unplaced ids, no runs, no numeric merge or recent value: the tidier
  // may end.
  bool settled() const noexcept;
  // One bounded step of upkeep; true when it did work. `scratch` is a full
  // merge's place vector prepared (all -1) outside the lock; the step takes
  // it when it starts one.
  bool tidy_step_with(std::optional<std::vector<int32_t>>& scratch, TidyGarbage& garbage);
  // The tidier's idle sleep saw no write: place and merge everything now.
  void mark_quiet();

  const KeyIds& key_ids() const noexcept { return key_ids_; }
  std::span<const SharedBytes> keys() const noexcept { return keys_; }
  uint64_t key_count() const noexcept { return key_count_; }
  uint64_t id_count() const noexcept { return keys_.size(); }
  const std::vector<uint32_t>& free_ids() const noexcept { return free_ids_; }
  const Bits& live() const noexcept { return live_; }
  std::span<const uint16_t> slots() const noexcept { return slots_; }
  const std::vector<FieldPostings>& fields() const noexcept { return fields_; }
  const KeyOrder& key_order() const noexcept { return key_order_; }
  uint64_t writes() const noexcept { return writes_; }

  bool postings_off = false;  // FT.DEBUG POSTINGS: plan no candidates from here
  bool page_off = false;      // FT.DEBUG PAGE: no key-ordered paging from here

  friend void remove_with(Postings& postings, std::string_view key, OnId on_id);

 private:
  bool place_batch();
  bool start_merge(std::optional<std::vector<int32_t>>& scratch);
  bool merge_step(TidyGarbage& garbage);

  std::vector<SharedBytes> keys_;
  KeyIds key_ids_;
  uint64_t key_count_ = 0;
  std::vector<uint32_t> free_ids_;
  Bits live_;
  std::vector<FieldPostings> fields_;
  KeyOrder key_order_;
  std::vector<uint16_t> slots_;
  uint64_t writes_ = 0;
};

// Removes the key's document: `on_id` (when set) is called with its id before
// anything changes; a key without an id drops `on_id` unrun.
void remove_with(Postings& postings, std::string_view key, OnId on_id);

}  // namespace velmor::search::postings
