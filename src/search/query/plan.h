// search::query (plan): planning a query tree against an index's postings,
// and the small services around it.
//
// Any tree can be answered by evaluating it against every document (eval.h);
// planning avoids that where it can. It asks the TAG and NUMERIC postings and
// the text term dictionary for the ids that can match and says how far that
// set can be trusted: no plan (scan every document), exact (every id
// matches, nothing needs evaluating) or a superset (every match is in it,
// each member is evaluated). Callers: paging from the postings, the
// candidate walk (filter_walk.h), KNN among a query's candidates
// (knn_planned.h) and aggregation.
//
// Id sets are postings::Bits (bit i % 64 of word i / 64 is document id i).
// Keys are key texts (types::key_bytes::text_of form), as the postings hold
// them.
//
// Concurrency: `plan` takes and releases every lock itself: the postings
// read lock (applying queued writes first), inside it the text index's read
// lock per word lookup or expansion; the re-check of hashes with field
// deadlines runs after the postings lock is released, one shard read lock
// and then one value read lock at a time. `resolve` runs under the postings
// read guard its caller holds. `keys_of` takes the plain postings read lock
// (queued writes stay queued). Every function writes only to its result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "search/postings/bits.h"
#include "search/postings/postings.h"
#include "search/query/tree.h"
#include "search/text/seeded_hash.h"
#include "store/store.h"
#include "types/shared_bytes.h"

namespace velmor::search {
struct IndexDef;
}

namespace velmor::search::query {

// A set of texts (key texts, terms) with a seeded, transparent hash: looked
// up by string_view without copying.
using TextSet = absl::flat_hash_set<std::string, text::SeededHash, std::equal_to<>>;
// The INKEYS set of a query: key texts.
using InKeys = TextSet;

// What the postings say about one node of the tree.
struct Cand {
  enum class Kind : uint8_t {
    Exact,     // `ids` are exactly the documents that match the node
    Superset,  // every match is in `ids`; members may not match
    Any,       // the postings cannot narrow the node (`ids` empty)
  };
  Kind kind = Kind::Any;
  postings::Bits ids;

  static Cand exact(postings::Bits ids) { return {Kind::Exact, std::move(ids)}; }
  static Cand superset(postings::Bits ids) { return {Kind::Superset, std::move(ids)}; }
  static Cand any() { return {}; }
};

// The planner's answer.
struct QueryPlan {
  postings::Bits ids;    // candidate document ids
  bool exact = false;    // every id in `ids` matches the whole tree now
  bool watched = false;  // some indexed hash with field deadlines was kept (see plan.cpp)
};

// The text dictionary's answer for a node: the ids, and whether exactly the
// matches.
struct TextCandidates {
  postings::Bits ids;
  bool exact = false;
};

// The plan of `filter` on the index in database `db` of `store`, with the
// optional INKEYS cut; none when the caller must scan every document: the
// index has no TAG or NUMERIC field, lives in another database, has no
// postings, has planning switched off (FT.DEBUG POSTINGS OFF), the tree
// cannot be narrowed, or an inexact set holds more than half the indexed
// documents.
std::optional<QueryPlan> plan(const store::Store& store, uint64_t db, const IndexDef& index, const Filter& filter,
                              const InKeys* in_keys);

// What the postings say about one node, recursively.
// REQUIRES: `postings` is the index's, under a read guard the caller holds.
Cand resolve(const Filter& filter, const IndexDef& index, const postings::Postings& postings);

// The text dictionary's candidates of a node; none when the dictionary cannot
// narrow it. Takes the text index's read lock per lookup.
std::optional<TextCandidates> candidates(const Filter& filter, const IndexDef& index);

// True when `prefixes` is empty or the key's bytes (the text turned back into
// bytes) start with one of them.
bool covers(std::span<const std::string> prefixes, std::string_view key_text);

// The key texts of the ids set in `ids`, ascending by id; freed ids are
// skipped. Holds the plain postings read lock while it walks.
std::vector<types::shared_bytes::SharedBytes> keys_of(const IndexDef& index, const postings::Bits& ids);

// Adds the text terms of the tree to `terms`: an Exact term's word, a Stem
// term's stem, "+" and a Stemmed term's stem, a phrase's words; through And,
// Or and Optional only (nothing under Not).
void query_terms(const Filter& filter, TextSet& terms);

// ---- bitmap arithmetic over whole words (exposed for the walks that share it) --

// Word-wise intersection, as long as the shorter operand.
postings::Bits intersect(const postings::Bits& a, const postings::Bits& b);
// Word-wise union, as long as the longer operand.
postings::Bits unite(const postings::Bits& a, const postings::Bits& b);
// `all` without the ids of `minus`.
postings::Bits subtract(const postings::Bits& all, const postings::Bits& minus);

}  // namespace velmor::search::query
