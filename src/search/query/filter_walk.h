// search::query (filter_walk): the walk over a query's candidate documents:
// find each in the keyspace, skip it when it has expired or is not of the
// index's kind, load its fields, test it against the tree and hand every
// document that passes to a callback.
//
// Candidates come from the first source that applies: the planner
// (plan.h), else the text postings (`candidates`), else the INKEYS keys,
// else a full scan of the index's database. Exact answers are accepted
// without evaluating the tree, except hashes with field deadlines whose
// postings may be stale. FT.SEARCH scores the passing documents
// (commands/search), its brute-force KNN offers them to a FilteredKnn,
// FT.HYBRID runs the same walk for its text side.
//
// Deadline: with one, the walk reads the monotonic clock once per 1024
// candidates (the full scan: before a run of 1024 entries) and stops with
// `true` once it is reached; matches already delivered stay delivered.
//
// Concurrency: only shared locks. The postings read lock while candidates
// are computed and turned into keys, released before any document is
// visited; per candidate one shard read lock for the look-up, then the
// value's read lock while the fields are built, the tree tested and the
// callback runs; the full scan holds each shard's read lock while it visits
// that shard. The callback may take the postings read lock (order: shard,
// value, postings) but must not write to the keyspace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "search/query/doc_fields.h"
#include "search/query/plan.h"
#include "search/query/tree.h"
#include "store/shard_map.h"
#include "store/store.h"

namespace velmor::search {
struct IndexDef;
}

namespace velmor::search::query {

// One passing document: its key text, its fields (valid during the call
// only) and, for an index ON JSON, the document itself (null for a hash).
using OnMatch =
    absl::FunctionRef<void(std::string_view key_text, const DocFields& fields, const nlohmann::ordered_json* json)>;

// Walks the candidates of `filter` on the index in database `db` (a valid
// database of `store`), calling `on_match` for each passing document in walk
// order. `deadline` is a monotonic instant in µs. True only when the walk
// stopped at the deadline.
bool filter_each(const store::Store& store, uint64_t db, const IndexDef& index, const Filter& filter,
                 const InKeys* in_keys, std::optional<int64_t> deadline, OnMatch on_match);

// Asked before each candidate (or scanned entry): false ends the walk.
using WantsMore = absl::FunctionRef<bool()>;
// `filter_each` for a caller that may need only some of the matches: the
// walk ends, without the timed-out flag, as soon as `more` answers false.
bool filter_each_while(const store::Store& store, uint64_t db, const IndexDef& index, const Filter& filter,
                       const InKeys* in_keys, std::optional<int64_t> deadline, OnMatch on_match, WantsMore more);

// True when a Text node is reachable from the root through And and Or only
// (a Phrase, or a Text below Not or Optional, does not count).
bool has_words(const Filter& filter) noexcept;

// The key texts of the shard whose deadline has passed (wall clock); empty,
// without reading the clock, when the shard has no deadline.
// REQUIRES: the shard's read lock.
TextSet expired_in(const store::shard_map::ShardMap& map);

// True when every document the tree matches gets the same score, so that a
// page may be ordered by key alone. `has_text_fields`: the index has a TEXT
// field without NOINDEX.
bool every_match_scores_the_same(const Filter& filter, bool has_text_fields) noexcept;

}  // namespace velmor::search::query
