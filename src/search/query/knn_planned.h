// search::query (knn_planned): the k nearest documents among those a query's
// filter selects, when the planner (plan.h) turns the filter into an exact
// set of candidate ids.
//
// Each pass either measures every candidate (brute force) or walks the HNSW
// graph admitting only candidates into the result, chosen from the graph's
// size, the candidate count and the HYBRID_POLICY; then it checks each hit
// against the keyspace. A stale hit (key gone, expired, or of another kind)
// is un-indexed, its candidate bit cleared and the pass repeated; stale hits
// in four passes make the call decline, and so do a field that is not a
// vector field and a filter without an exact plan. FT.SEARCH then evaluates
// every document and offers the matches to a FilteredKnn.
//
// Deadline: a monotonic instant in µs; brute force reads the clock once per
// 1024 keys, the graph search its own way. Reaching it returns the hits
// gathered, stale ones dropped, with the timed-out flag.
//
// Concurrency: one lock at a time: the graph's `keys` then `nodes` read
// locks per chunk of 256 keys (the flat index's read lock likewise), the
// postings read lock to clear a stale bit, one shard read lock per hit in
// the stale check. Un-indexing a stale key takes the catalogue's read lock
// through the delete hook; the caller must not hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "search/query/plan.h"
#include "search/query/tree.h"
#include "search/schema.h"
#include "search/vector/knn_result.h"
#include "store/store.h"

namespace velmor::search {
struct IndexDef;
class Indexes;
}  // namespace velmor::search

namespace velmor::search::query {

// Passes that may find stale hits before the call declines.
inline constexpr int KNN_STALE_PASSES = 4;
// Below this many live vectors a graph is always measured by brute force.
inline constexpr uint64_t KNN_GRAPH_MIN_LIVE = 500;
// Without a policy, candidate sets up to this size are measured by brute force.
inline constexpr uint64_t KNN_BRUTE_FORCE_FLOOR = 2000;

// (hits nearest first, timed out); none when the call declines. `db` is the
// command's database; `catalogue` is the store's, for un-indexing stale keys.
std::optional<std::pair<std::vector<vector::KnnResult>, bool>> knn_planned(
    const store::Store& store, Indexes& catalogue, uint64_t db, const IndexDef& index, const Filter& filter,
    const InKeys* in_keys, const Knn& knn, const SchemaField& field, std::optional<int64_t> deadline);

// The method a pass takes: true for the graph search, false for brute force.
// `hnsw` tells a graph from a flat index; `live` is the graph's live vector
// count, `candidates` the candidate count, `ef` the search width.
bool knn_uses_graph(bool hnsw, std::optional<HybridPolicy> policy, uint64_t live, uint64_t candidates,
                    uint64_t ef) noexcept;

}  // namespace velmor::search::query
