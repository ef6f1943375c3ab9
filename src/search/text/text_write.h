// search::text (text_write): the three writers that bring a document's text
// into an index's text index, all through `TextIndex::set`:
//   - `TextWrite`, made when a key is indexed or re-indexed and run with the
//     document id the postings give the key (at once, or later from the
//     postings write queue);
//   - `TextRemoval`, made when a key leaves the index and run with the id the
//     postings free;
//   - `write_text`, called by the backfill with an id and analysed words.
//
// The closures carry words already analysed, so tokenizing and stemming
// happen before any lock; under the text index's write lock only interning,
// the set merges and the re-stemming of restem fields run. Each closure is
// one-shot (run by rvalue); dropping one unrun changes nothing. A closure
// owns its own handle to the text index, so it stays valid when the index
// definition is replaced or dropped meanwhile.
//
// Field numbers are the ordinals of the schema's TEXT fields without NOINDEX;
// `text_units` gives their weight units in that order.
//
// Concurrency: the closures run under the postings write lock (postings lock
// first, text index lock second); `write_text` takes only the text index
// lock, after the backfill has released the postings.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "search/schema.h"
#include "search/text/stem.h"
#include "search/text/text_index.h"

namespace velmor::search::text {

// The weight unit of each TEXT field without NOINDEX, in schema order: its
// WEIGHT cut to an integer (negative and NaN give 0, past 2^32-1 gives
// 2^32-1, fractions dropped), then 0 and 1 both give 1.
std::vector<uint32_t> text_units(const std::vector<SchemaField>& fields);

struct TextWrite {
  // Fields whose stored words are analysed again under `language` (the
  // document's language changed, the field did not): (field, stemming
  // allowed).
  std::vector<std::pair<uint16_t, bool>> restem;
  // Fields to replace, with their index words; an empty list removes one.
  std::vector<FieldWords> words;
  std::vector<uint32_t> units;
  SharedTextIndex text;
  Language language = Language::English;

  void operator()(uint32_t id) &&;
};

struct TextRemoval {
  std::vector<uint32_t> units;
  SharedTextIndex text;

  void operator()(uint32_t id) &&;
};

// Replaces the listed fields of document `id`; an empty list takes no lock.
// False when some words were left out for lack of term ids.
bool write_text(LockedTextIndex& text, const std::vector<SchemaField>& schema, uint32_t id,
                const std::vector<FieldWords>& fields);

}  // namespace velmor::search::text
