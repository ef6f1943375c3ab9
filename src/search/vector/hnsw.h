// search::vector (hnsw): the HNSW graph of one VECTOR field: its storage,
// the walk of one layer, insertion with publishing, removal, restore from a
// saved graph, and the KNN searches over it (plain, and admitting only the
// nodes a test accepts).
//
// A graph is shared by reference count (the index definition holds it,
// running searches and the compaction worker clone the reference), so it
// lives until its last holder lets go. Node ids are dense u32 from 0; an id
// is a node's position in the node table and its slot in `slots` at once. A
// deleted node keeps its id (a tombstone) until an insert reuses it.
//
// Locks, outermost first:
//   - `nodes`, the graph lock. Searches, and inserts while they search and
//     publish a fresh id, hold it shared; deleting a node and publishing a
//     reused id hold it exclusively. Long walks let a waiting writer through
//     every fourth expansion (GraphLock::yield_to_writer), so what a walk
//     read may change under it: it re-tests present bytes and compares
//     `reuse_epoch` before it turns ids into keys.
//   - inside it, one at a time and briefly: `keys_lock` (the key map),
//     `entry_lock` (the entry point), `free_mu` (the freed ids), a node's `mu`
//     (its upper lists, and changes to its layer-0 record), `journal_mu`.
//     A search's admission test may take the index's postings read lock
//     inside `nodes`.
//   - a node's `key` and `level` change only under the exclusive hold of
//     `nodes`, so any shared holder reads them without the node's mutex;
//     `doc_id` is an atomic a searcher may fill in (the same value always).
//   - `slots` is read without locks (see slots.h); `live`, `tombstones`,
//     `reuse_epoch`, `changes`, `compacting` and `dropped` are atomics read
//     without one.
//
// While `compacting` is set the removals and writes of the graph are
// journaled, so that the compaction worker can bring the rebuilt graph in
// step with them before it is installed (compaction.h).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/thread_annotations.h"
#include "search/text/seeded_hash.h"
#include "search/vector/graph_lock.h"
#include "search/vector/knn_result.h"
#include "search/vector/slots.h"
#include "vector/distance.h"

namespace velmor::search::vector {

using ::velmor::vector::DistanceMetric;
using slots::NO_ID;

// One node of a graph. A dead node has an empty key, no upper lists, level 0
// and doc_id NO_ID.
struct HnswNode {
  std::string key;  // the document key; changes under `nodes` held exclusively
  uint64_t level = 0;  // top layer; changes under `nodes` held exclusively
  std::atomic<uint32_t> doc_id{NO_ID};  // postings id, NO_ID while unknown
  // Guards `upper`; also held while the node's layer-0 record is changed.
  mutable base::Mutex mu;
  // Links on layers 1..level: upper[l - 1] is layer l (may hold fewer lists
  // than `level`; a missing list is empty).
  std::vector<std::vector<uint32_t>> upper VELMOR_GUARDED_BY(mu);
};

// One node of a saved graph, as the snapshot reader hands it over.
struct RestoredNode {
  std::string key;
  std::vector<float> vector;  // as it was stored (unit length under COSINE)
  std::vector<std::vector<uint64_t>> layers;  // layer 0 first
};

// A (distance, node id) pair of a walk.
struct Candidate {
  float distance;
  uint32_t id;
};

// Sorts nearest first under the total order of floats (the id plays no part).
void sort_by_distance(std::vector<Candidate>& v);

// The node table: an append-only table of node pointers in segments that
// never move. A position is claimed from a counter and stored later, in any
// order; an entry is found by position without a lock and is visible only
// once completely written.
class NodeTable {
 public:
  NodeTable() = default;
  ~NodeTable();
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  // Positions claimed so far.
  uint64_t size() const noexcept { return claimed_.load(std::memory_order_acquire); }
  uint32_t claim() noexcept { return static_cast<uint32_t>(claimed_.fetch_add(1, std::memory_order_acq_rel)); }
  // Stores the node at a claimed position; the table owns it from then on.
  void store(uint32_t id, HnswNode* node);
  // The node at `id`, or null when none is stored there (yet).
  HnswNode* get(uint32_t id) const noexcept;

 private:
  static constexpr int SEGMENTS = 27;  // 64 << 26 entries in the last: past 2^32
  std::atomic<std::atomic<HnswNode*>*>& segment(int s) noexcept { return segs_[s]; }
  std::array<std::atomic<std::atomic<HnswNode*>*>, SEGMENTS> segs_{};
  std::atomic<uint64_t> claimed_{0};
};

using KeyMap = absl::flat_hash_map<std::string, uint32_t, text::SeededHash, std::equal_to<>>;

class HnswIndex {
 public:
  // An empty graph: no node, no slots yet, no entry point. M below 2 makes
  // no sense (the level factor 1 / ln M is not finite); callers refuse it.
  HnswIndex(uint64_t m, uint64_t ef_construction);
  ~HnswIndex();
  HnswIndex(const HnswIndex&) = delete;
  HnswIndex& operator=(const HnswIndex&) = delete;

  static std::shared_ptr<HnswIndex> make(uint64_t m, uint64_t ef_construction) {
    return std::make_shared<HnswIndex>(m, ef_construction);
  }

  // A graph rebuilt from a saved one: one element per node id from 0, a hole
  // (none) for an id that was dead. Holes, nodes whose vector length
  // differs from the first node's and nodes of a key an earlier node already
  // has become dead ids (lowest reused first);
  // links out of range or to the node itself are dropped; a saved entry point
  // that names no live node is replaced by some live node. Null when m < 2
  // (the caller then fills the field from its documents).
  static std::shared_ptr<HnswIndex> restore(uint64_t m, uint64_t ef_construction,
                                            std::vector<std::optional<RestoredNode>> positions,
                                            std::optional<uint64_t> entry);

  // Whether the graph was rebuilt from a saved one: such a graph is kept
  // when the indexes are refilled at start-up, and brought in line with the
  // documents instead of being built again.
  bool restored() const noexcept { return restored_; }

  uint64_t m() const noexcept { return m_; }
  uint64_t m0() const noexcept { return m0_; }
  uint64_t ef_construction() const noexcept { return ef_construction_; }
  double level_mult() const noexcept { return level_mult_; }

  // Layer 0 storage; null until the first vector (or a restore) creates it.
  slots::Slots* slots() const noexcept { return slots_.load(std::memory_order_acquire); }
  // Creates the slots for `dim` once; a racing creator gets the winner's.
  slots::Slots& make_slots(uint64_t dim);

  // The stored vector of a live id; none when no slots, the block is not
  // reserved or the id is not live.
  std::optional<std::span<const float>> vector(uint32_t id) const noexcept;
  // Tombstones a node: present byte 0, layer-0 links cleared, the node made
  // dead, the id appended to the free list, live - 1, tombstones + 1. Quiet
  // for an id that is not live.
  void delete_node(uint32_t id) VELMOR_REQUIRES(nodes);

  // The node id of a key, if the key has a node (takes `keys_lock`).
  std::optional<uint32_t> id_of(std::string_view key) const VELMOR_EXCLUDES(keys_lock);
  // The id of the first key the map yields, if any (takes `keys_lock`).
  std::optional<uint32_t> any_key_id() const VELMOR_EXCLUDES(keys_lock);
  // A copy of the keys that have a node (takes `keys_lock`).
  std::vector<std::string> key_list() const VELMOR_EXCLUDES(keys_lock);
  std::optional<uint32_t> entry_point() const VELMOR_EXCLUDES(entry_lock);
  std::vector<uint32_t> free_id_list() const VELMOR_EXCLUDES(free_mu);

  uint64_t live() const noexcept { return live_.load(std::memory_order_acquire); }
  uint64_t tombstones() const noexcept { return tombstones_.load(std::memory_order_acquire); }
  uint64_t reuse_epoch() const noexcept { return reuse_epoch_.load(std::memory_order_acquire); }
  // Zero for a new graph; raised by every insert, non-zero for a restored one.
  uint64_t changes() const noexcept { return changes_.load(std::memory_order_acquire); }

  // The graph lock (see the file comment).
  mutable GraphLock nodes;
  NodeTable table;  // positions claimed and stored under `nodes`

  mutable GraphLock keys_lock VELMOR_ACQUIRED_AFTER(nodes);
  KeyMap keys VELMOR_GUARDED_BY(keys_lock);
  mutable GraphLock entry_lock VELMOR_ACQUIRED_AFTER(nodes);
  std::optional<uint32_t> entry VELMOR_GUARDED_BY(entry_lock);
  mutable base::Mutex free_mu VELMOR_ACQUIRED_AFTER(nodes);
  std::vector<uint32_t> free_ids VELMOR_GUARDED_BY(free_mu);  // the last is reused first

  std::atomic<uint64_t> live_{0};
  std::atomic<uint64_t> tombstones_{0};
  std::atomic<uint64_t> reuse_epoch_{0};
  std::atomic<uint64_t> changes_{0};
  // Set while the compaction worker rebuilds this graph.
  std::atomic<bool> compacting{false};
  // Set, for good, once the index holding this graph is being dropped with
  // its documents: every removal would otherwise ask for a rebuild of a
  // graph about to be freed, and a rebuild running stops at its next check.
  std::atomic<bool> dropped{false};

  // The journal of a graph being compacted: the writes and removals made
  // while `compacting` is set, and, once the rebuilt graph is installed, that
  // graph: later writes through a stale reference of this one reach it too.
  struct JournalEntry {
    std::string key;
    std::optional<std::vector<float>> vector;  // none: a removal
    DistanceMetric metric = DistanceMetric::L2;
    uint32_t doc_id = NO_ID;
  };
  mutable base::Mutex journal_mu;
  std::vector<JournalEntry> journal VELMOR_GUARDED_BY(journal_mu);
  std::shared_ptr<HnswIndex> successor VELMOR_GUARDED_BY(journal_mu);
  // Set with `successor`, for good: this graph was replaced by a rebuild.
  std::atomic<bool> retired{false};

 private:
  const uint64_t m_;
  const uint64_t m0_;
  const uint64_t ef_construction_;
  const double level_mult_;
  bool restored_ = false;  // set by restore before the graph is shared
  std::atomic<slots::Slots*> slots_{nullptr};
};

// Best-first walk of one layer from `entry`, keeping the ef nearest live
// nodes met; nearest first, each id once, only live nodes. Empty when the
// entry is not live. `query` has the graph's dimension (unit length under
// COSINE). REQUIRES: `nodes` held shared, `ef` >= 1.
std::vector<Candidate> search_layer(const HnswIndex& g, std::span<const float> query, uint32_t entry, uint64_t ef,
                                    uint64_t layer, DistanceMetric metric) VELMOR_REQUIRES_SHARED(g.nodes);

// Puts a document's vector into the graph, replacing the vector the key had:
// the old node is deleted first, so a vector of another length than the
// graph's leaves the key without one. COSINE vectors are scaled to unit
// length. `doc_id` is the postings id, NO_ID when unknown. Takes the graph's
// locks itself.
void hnsw_insert_doc(HnswIndex& g, std::string key, std::vector<float> vector, DistanceMetric metric,
                     uint32_t doc_id = NO_ID) VELMOR_EXCLUDES(g.nodes);
// Whether the key has a live node whose stored vector equals `stored`
// element by element (`stored` as the graph keeps it: unit length under
// COSINE). Takes the graph's locks itself.
bool holds_vector(const HnswIndex& g, std::string_view key, std::span<const float> stored) VELMOR_EXCLUDES(g.nodes);
// Removes the key's node (a tombstone); nothing when the key has none.
void hnsw_remove(HnswIndex& g, std::string_view key) VELMOR_EXCLUDES(g.nodes);

// The metric's distance between a query (or stored vector) and a stored
// vector of the graph: squared L2, or 1 - dot under COSINE and IP.
float graph_distance(DistanceMetric metric, std::span<const float> a, std::span<const float> b) noexcept;

// The k nearest documents, nearest first. Below 500 live nodes every live
// node is measured (exact); above, the graph is walked with width
// max(k, ef_runtime, 50). Empty when the graph never stored a vector or the
// query's length is not the graph's.
std::vector<KnnResult> knn_hnsw(const HnswIndex& g, std::span<const float> query, uint64_t k, uint64_t ef_runtime,
                                DistanceMetric metric) VELMOR_EXCLUDES(g.nodes);

// Turns candidates (nearest first, found while `reuse_epoch` was `epoch`)
// into at most k hits; re-measures them when ids were reused meanwhile, and
// skips candidates that are no longer live. REQUIRES: `nodes` held shared.
std::vector<KnnResult> into_results(const HnswIndex& g, std::span<const float> query, DistanceMetric metric,
                                    std::vector<Candidate> candidates, uint64_t k, uint64_t epoch)
    VELMOR_REQUIRES_SHARED(g.nodes);

// An admission test over nodes (it may fill in the node's doc_id).
using Admit = std::function<bool(HnswNode&)>;

// Keeps, in order, the candidates whose node exists and passes `admit`.
// REQUIRES: `nodes` held shared.
void keep_admitted(const HnswIndex& g, std::vector<Candidate>& candidates, const Admit& admit)
    VELMOR_REQUIRES_SHARED(g.nodes);

// The outcome of a search among admitted nodes: the hits with a timed-out
// flag, or a request to measure the candidates by brute force instead.
struct AdmittingOutcome {
  bool fall_back = false;
  std::vector<KnnResult> results;
  bool timed_out = false;
};
// The k nearest admitted nodes: every reachable node guides the walk, only
// admitted ones enter the result. Falls back when the graph never stored a
// vector or has no entry, or when layer 0 would take more than `budget`
// distance computations. `deadline` is a monotonic instant in µs
// (base::clock::mono_us); reaching it ends the walk with what it has.
// `query` is unit length under COSINE; `ef` >= 1.
AdmittingOutcome knn_hnsw_admitting(const HnswIndex& g, std::span<const float> query, DistanceMetric metric,
                                    uint64_t k, uint64_t ef, const Admit& admit, std::optional<uint64_t> budget,
                                    std::optional<int64_t> deadline) VELMOR_EXCLUDES(g.nodes);

namespace testing {
// Distance computations of the last knn_hnsw_admitting on this thread.
inline thread_local uint64_t LAST_ADMITTING_DISTANCES = 0;
// Levels the next inserts on this thread draw, in order, instead of random ones.
inline thread_local std::vector<uint64_t> FORCED_LEVELS;
}  // namespace testing

}  // namespace velmor::search::vector
