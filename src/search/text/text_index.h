// search::text (text_index): the text index of one search index: its term
// dictionary, for every term and TEXT field the set of documents holding it,
// and for every document the sequence of its index words per field.
//
// Documents are the dense u32 ids of the index's postings; the text index
// uses them as they come. It is written only by `set` (through the writers
// of text_write.h) and read by the query side, scoring, FT.INFO and the spell
// checker.
//
// Record of one document: u32 words, one group per field with words, groups
// by ascending field number: a header (bit 31 set, bits 0-15 the field
// number), then one entry per index word (bit 31 clear; bit 30 set for a stem
// entry; bits 0-29 the term id). Positions are not stored: a plain entry's
// position is its ordinal among the record's plain entries, a stem entry
// shares the position of the plain entry before it.
//
// Term ids must fit 30 bits: a document whose new words would need an id of
// 2^30 or more is written without those words (and their stems) and counted
// in `failures`. Plain terms are never removed while the index lives (only
// their document sets empty); stem terms are recycled once no document holds
// them.
//
// Concurrency: `SharedTextIndex` pairs a text index with its reader/writer
// lock. `set` (and the interning it does) runs under the write lock, held by
// a writer for one document's whole replacement; readers hold the read lock
// while they use terms, sets, records and counters. Nothing inside is atomic.
// In the search lock order the postings lock comes before this one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "base/thread_annotations.h"
#include "types/shared_object.h"

namespace velmor::search::text {

inline constexpr uint32_t RECORD_HEADER = 1u << 31;
inline constexpr uint32_t RECORD_STEM = 1u << 30;
inline constexpr uint32_t RECORD_TERM_MASK = RECORD_STEM - 1;
// The first term id a record cannot hold.
inline constexpr uint32_t TERM_LIMIT = 1u << 30;

// A set of document ids: a sorted array while sparse, a bitmap when dense.
// The universe of an operation is the text index's number of record slots.
class DocSet {
 public:
  // True when the id was added.
  bool insert(uint32_t id, uint64_t universe);
  // True when the id was present.
  bool remove(uint32_t id, uint64_t universe);
  bool contains(uint32_t id) const noexcept;
  uint64_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  bool is_bitmap() const noexcept { return std::holds_alternative<Bitmap>(rep_); }
  // Calls f(id) for every member in ascending order.
  template <class F>
  void for_each(F&& f) const {
    if (const auto* s = std::get_if<std::vector<uint32_t>>(&rep_)) {
      for (uint32_t id : *s) f(id);
      return;
    }
    const Bitmap& b = std::get<Bitmap>(rep_);
    for (std::size_t w = 0; w < b.words.size(); ++w) {
      for (uint64_t bits = b.words[w]; bits; bits &= bits - 1)
        f(static_cast<uint32_t>(w * 64 + static_cast<unsigned>(__builtin_ctzll(bits))));
    }
  }
  std::vector<uint32_t> ids() const;
  // Bytes held beyond the object itself (FT.INFO's estimates).
  std::size_t heap_bytes() const noexcept;

 private:
  struct Bitmap {
    std::vector<uint64_t> words;
    uint32_t count = 0;
  };
  std::variant<std::vector<uint32_t>, Bitmap> rep_;
};

struct Term {
  std::vector<std::pair<uint16_t, DocSet>> field_sets;  // one per field holding it; never an empty set
  std::string word;      // "+" first: a stem term
  uint32_t doc_count = 0;  // documents whose record holds the term in any field

  bool is_stem() const noexcept { return !word.empty() && word[0] == '+'; }
  // The set of `field`, or null.
  const DocSet* set_of(uint16_t field) const noexcept;
};

// One field's new index words for `set`; an empty list removes the field.
using FieldWords = std::pair<uint16_t, std::vector<std::string>>;

class TextIndex {
 public:
  // `term_limit` is the first term id that cannot be handed out (TERM_LIMIT;
  // smaller only in tests).
  explicit TextIndex(uint32_t term_limit = TERM_LIMIT);
  // The lookup set's functors point at `terms_`: the index stays where it is.
  TextIndex(const TextIndex&) = delete;
  TextIndex& operator=(const TextIndex&) = delete;

  // The id of the term with that word (plain or stem), with or without
  // documents.
  std::optional<uint32_t> term(std::string_view word) const;
  // The id of the term with that word, made when missing; none when a new
  // term would need an id at or past the limit.
  std::optional<uint32_t> intern(std::string_view word);
  // A term whose doc_count dropped to 0: its sets go; a stem term is also
  // removed and its id recycled.
  void release(uint32_t id);

  // Replaces the listed fields of document d's text (an empty word list
  // removes the field); unlisted fields keep their groups. `units` weigh each
  // field's plain words in the document's length (field number = position;
  // a field without a unit counts 1). False when some words were left out
  // for lack of term ids (the document is then counted in `failures`).
  bool set(uint32_t d, std::span<const FieldWords> fields, std::span<const uint32_t> units);

  // (id, word) of every plain term some document holds, in id order.
  std::vector<std::pair<uint32_t, std::string_view>> live_words() const;

  const std::vector<Term>& terms() const noexcept { return terms_; }
  // Document d's record (empty: no text), for d within the slots.
  std::span<const uint32_t> record(uint32_t d) const noexcept;
  uint64_t record_slots() const noexcept { return records_.size(); }
  // Asks the cache for document d's record slot ahead of `record(d)`: a
  // reader of many scattered records (ranking candidates) overlaps their
  // memory latencies this way.
  void prefetch_slot(uint32_t d) const noexcept {
    if (d < records_.size()) __builtin_prefetch(records_.data() + d);
  }
  const std::vector<uint32_t>& free_ids() const noexcept { return free_ids_; }

  uint64_t plain_terms() const noexcept { return plain_terms_; }
  uint64_t text_docs() const noexcept { return text_docs_; }
  uint64_t total_len() const noexcept { return total_len_; }
  uint64_t entries() const noexcept { return entries_; }
  uint64_t failures() const noexcept { return failures_; }

  // A record's weighted length under `units`.
  static uint64_t weighted_length(std::span<const uint32_t> record, std::span<const uint32_t> units) noexcept;

 private:
  struct WordHash {
    using is_transparent = void;
    const std::vector<Term>* terms;
    uint64_t seed;
    std::size_t operator()(std::string_view w) const noexcept;
    std::size_t operator()(uint32_t id) const noexcept { return (*this)((*terms)[id].word); }
  };
  struct WordEq {
    using is_transparent = void;
    const std::vector<Term>* terms;
    std::string_view word(uint32_t id) const noexcept { return (*terms)[id].word; }
    bool operator()(uint32_t a, uint32_t b) const noexcept { return a == b; }
    bool operator()(uint32_t a, std::string_view b) const noexcept { return word(a) == b; }
    bool operator()(std::string_view a, uint32_t b) const noexcept { return a == word(b); }
  };

  std::vector<Term> terms_;
  std::vector<uint32_t> free_ids_;
  std::vector<std::vector<uint32_t>> records_;  // empty vector: no record
  absl::flat_hash_set<uint32_t, WordHash, WordEq> lookup_;
  uint64_t plain_terms_ = 0;
  uint64_t text_docs_ = 0;
  uint64_t total_len_ = 0;
  uint64_t entries_ = 0;
  uint64_t failures_ = 0;
  uint32_t term_limit_;
};

// A text index with its lock, shared by the index definition and the text
// writers it hands out.
struct LockedTextIndex {
  explicit LockedTextIndex(uint32_t term_limit = TERM_LIMIT) : index(term_limit) {}
  mutable types::RwLock lock;
  TextIndex index VELMOR_GUARDED_BY(lock);
};
using SharedTextIndex = std::shared_ptr<LockedTextIndex>;

inline SharedTextIndex make_text_index() { return std::make_shared<LockedTextIndex>(); }

}  // namespace velmor::search::text
