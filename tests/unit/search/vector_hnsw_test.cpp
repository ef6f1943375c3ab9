// HNSW graphs: storage operations, insertion and its link budgets, removal,
// restore from a saved graph, and KNN over the graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "search/vector/flat.h"
#include "search/vector/hnsw.h"
#include "search/vector/live_index.h"

namespace velmor::search::vector {
namespace {

using ::velmor::vector::DistanceMetric;

// Gives a vector that is zero except for scale at axis. The index is unchecked, so axis must be
// below dim. At scale 1, two vectors on different axes have squared distance 1 + 1 = 2, and each
// is at 1 from the origin; the hub test builds on that gap.
std::vector<float> unit(std::size_t dim, std::size_t axis, float scale = 1.0f) {
  std::vector<float> v(dim, 0.0f);
  v[axis] = scale;
  return v;
}

// Fills n vectors with normally distributed floats from a generator seeded by the argument, so
// equal arguments give equal vectors within a build. The tests draw their queries with another
// seed than the stored vectors, so a query is not simply a stored vector.
std::vector<std::vector<float>> random_vectors(std::size_t n, std::size_t dim, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out)
    for (float& x : v) x = d(rng);
  return out;
}

// Copies the layer-0 links of a node out of the slots. slots() is null until a graph holds its
// first vector and is not checked here, so call this only after an insert or a restore that kept a
// vector.
std::vector<uint32_t> layer0(const HnswIndex& g, uint32_t id) {
  std::vector<uint32_t> out;
  g.slots()->read_links(id, out);
  return out;
}

TEST(VectorHnsw, ANewGraphHasNothingAndDeletesNothing) {
  auto g = HnswIndex::make(16, 200);
  // Slots need a vector length, and an empty graph has none yet. vector(0) must therefore answer
  // with nothing instead of reading through the null pointer.
  EXPECT_EQ(g->slots(), nullptr);
  EXPECT_FALSE(g->vector(0));
  {
    ExclusiveHold hold(g->nodes);
    // Id 0 was not handed out yet. Deleting it must leave the counters alone, or the graph would
    // report a tombstone for a node that did not exist. The nodes lock is held exclusively around
    // the call.
    g->delete_node(0);
  }
  EXPECT_EQ(g->live(), 0u);
  EXPECT_EQ(g->tombstones(), 0u);
  EXPECT_EQ(g->changes(), 0u);
  // The multiplier is 1 / ln(M); for M = 16 that is 1 / 2.7726, about 0.3607.
  EXPECT_DOUBLE_EQ(g->level_mult(), 1.0 / std::log(16.0));
  EXPECT_TRUE(knn_hnsw(*g, std::vector<float>{1, 2}, 5, 10, DistanceMetric::L2).empty());
}

TEST(VectorHnsw, FirstInsertCreatesSlotsAndTheEntryPoint) {
  auto g = HnswIndex::make(16, 200);
  hnsw_insert_doc(*g, "a", {3, 4}, DistanceMetric::L2);
  ASSERT_NE(g->slots(), nullptr);
  EXPECT_EQ(g->slots()->dim(), 2u);
  EXPECT_EQ(g->live(), 1u);
  // Ids start at 0, and the first node becomes the entry whatever level it drew.
  EXPECT_EQ(g->entry_point(), std::optional<uint32_t>(0));
  EXPECT_EQ(g->id_of("a"), std::optional<uint32_t>(0));
  EXPECT_EQ(g->changes(), 1u);
  EXPECT_TRUE(layer0(*g, 0).empty());
}

TEST(VectorHnsw, CosineVectorsAreStoredAtUnitLength) {
  auto g = HnswIndex::make(16, 200);
  hnsw_insert_doc(*g, "a", {3, 4}, DistanceMetric::Cosine);
  auto v = g->vector(0);
  ASSERT_TRUE(v);
  // {3, 4} has length 5, so it is stored as {3/5, 4/5}. The comparison allows for rounding in the
  // division.
  EXPECT_FLOAT_EQ((*v)[0], 0.6f);
  EXPECT_FLOAT_EQ((*v)[1], 0.8f);
  // A positive multiple of a stored vector is found at distance ~0.
  auto r = knn_hnsw(*g, std::vector<float>{30, 40}, 1, 10, DistanceMetric::Cosine);
  ASSERT_EQ(r.size(), 1u);
  // The query is 50 long. Its dot product with the stored unit vector is 30 * 0.6 + 40 * 0.8 = 50,
  // so the distance comes to 1 - 50/50 = 0 only if the query's own length is divided out as well.
  EXPECT_NEAR(r[0].distance, 0.0f, 1e-6);
}

TEST(VectorHnsw, DeletingTombstonesOnceAndReplacingReusesTheId) {
  auto g = HnswIndex::make(16, 200);
  // Ids follow the order of insertion, so k0 to k3 get 0 to 3. The literal ids below depend on
  // this.
  for (int i = 0; i < 4; ++i) hnsw_insert_doc(*g, "k" + std::to_string(i), {float(i), 0}, DistanceMetric::L2);
  EXPECT_FALSE(layer0(*g, 1).empty());
  unindex_vector(LiveIndex::of(g), "k1");
  EXPECT_FALSE(g->vector(1));
  EXPECT_TRUE(layer0(*g, 1).empty());
  EXPECT_EQ(g->live(), 3u);
  EXPECT_EQ(g->tombstones(), 1u);
  // The deleted node keeps its place in the table with an empty key and no links, and its id waits
  // in the free list for a later insert.
  EXPECT_EQ(g->free_id_list(), std::vector<uint32_t>{1});
  EXPECT_TRUE(g->table.get(1)->key.empty());
  unindex_vector(LiveIndex::of(g), "k1");  // gone already: nothing
  unindex_vector(LiveIndex::of(g), "never");
  EXPECT_EQ(g->tombstones(), 1u);
  EXPECT_EQ(g->live(), 3u);

  // Replacing k2: its old node dies and the freed id goes back to it at once.
  const uint64_t epoch = g->reuse_epoch();
  hnsw_insert_doc(*g, "k2", {9, 9}, DistanceMetric::L2);
  // Ids 1 and 2 are both free at this moment, and the one freed last is taken first. The old k2
  // adds a tombstone and the new one uses it up, which leaves the count at 1.
  EXPECT_EQ(g->id_of("k2"), std::optional<uint32_t>(2));
  EXPECT_EQ(g->live(), 3u);
  EXPECT_EQ(g->tombstones(), 1u);
  EXPECT_EQ(g->reuse_epoch(), epoch + 1);
  EXPECT_EQ((*g->vector(2))[0], 9.0f);
  // The next new key takes the other freed id, and never links to itself.
  hnsw_insert_doc(*g, "k9", {1, 1}, DistanceMetric::L2);
  EXPECT_EQ(g->id_of("k9"), std::optional<uint32_t>(1));
  EXPECT_EQ(g->tombstones(), 0u);
  const auto own = layer0(*g, 1);
  EXPECT_EQ(std::count(own.begin(), own.end(), 1u), 0);
  // The list of id 1 was empty after the deletion, so whatever is in it now was linked for k9.
  EXPECT_FALSE(own.empty());
}

TEST(VectorHnsw, AVectorOfAnotherLengthRemovesTheOldOneAndAddsNothing) {
  auto g = HnswIndex::make(16, 200);
  hnsw_insert_doc(*g, "a", {1, 2}, DistanceMetric::L2);
  hnsw_insert_doc(*g, "b", {1, 3}, DistanceMetric::L2);
  // The first insert fixed the length at 2. The old "a" is removed before the new vector is
  // refused for its length of 3, so the key ends up with no vector at all, and id 0 stays a
  // tombstone.
  hnsw_insert_doc(*g, "a", {1, 2, 3}, DistanceMetric::L2);
  EXPECT_FALSE(g->id_of("a"));
  EXPECT_EQ(g->live(), 1u);
  EXPECT_EQ(g->tombstones(), 1u);
  auto r = knn_hnsw(*g, std::vector<float>{1, 2}, 5, 10, DistanceMetric::L2);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].key, "b");
  // A query of another length than the graph's gets an empty answer, even though "b" is live.
  EXPECT_TRUE(knn_hnsw(*g, std::vector<float>{1, 2, 3}, 5, 10, DistanceMetric::L2).empty());
}

TEST(VectorHnsw, LayerZeroListsGrowTo36ThenArePrunedTo32) {
  // A hub at the origin and orthogonal unit vectors around it: every newcomer
  // is nearest to the hub and links to it, so the hub takes one back link per
  // insert; its neighbours are all equally far, so pruning keeps 32.
  auto g = HnswIndex::make(16, 200);
  const std::size_t dim = 48;
  // One level for the hub and one for each of the 40 points. With all of them at 0 there is just
  // one layer, so every link shows up in the lists read here. The variable is shared between tests
  // and has to be cleared afterwards.
  testing::FORCED_LEVELS.assign(41, 0);
  hnsw_insert_doc(*g, "hub", std::vector<float>(dim, 0.0f), DistanceMetric::L2);
  for (std::size_t i = 0; i < 40; ++i) {
    hnsw_insert_doc(*g, "p" + std::to_string(i), unit(dim, i), DistanceMetric::L2);
    const std::size_t links = g->slots()->link_count(0);
    // Insert i leaves i + 1 links on the hub, up to 36 at i = 35. The next one would make 37, so
    // the list is cut to 32 and grows again from there: 33, 34 and 35 for i = 37, 38 and 39. The
    // slack of four spares a pruning on each insert.
    if (i < 36) {
      EXPECT_EQ(links, i + 1) << i;
    } else if (i == 36) {
      EXPECT_EQ(links, 32u);
    }
    EXPECT_LE(links, 36u);
  }
  testing::FORCED_LEVELS.clear();
  for (uint32_t id = 0; id < g->table.size(); ++id) {
    const auto l = layer0(*g, id);
    EXPECT_LE(l.size(), 36u);
    // A set drops repeats, so equal sizes mean that no neighbour is listed twice, neither by
    // linking nor by pruning.
    EXPECT_EQ(std::set<uint32_t>(l.begin(), l.end()).size(), l.size()) << "duplicate link on " << id;
  }
}

TEST(VectorHnsw, AHigherLevelTakesTheEntryAndDeletedEntriesAreReplaced) {
  auto g = HnswIndex::make(4, 50);
  // Levels are handed out in insertion order: "a" and "b" get 0, "c" gets 2 and "d" gets 0. "c"
  // rises above the old top layer and so takes over the entry.
  testing::FORCED_LEVELS = {0, 0, 2, 0};
  hnsw_insert_doc(*g, "a", {0, 0}, DistanceMetric::L2);
  hnsw_insert_doc(*g, "b", {1, 0}, DistanceMetric::L2);
  hnsw_insert_doc(*g, "c", {2, 0}, DistanceMetric::L2);
  EXPECT_EQ(g->entry_point(), std::optional<uint32_t>(2));
  {
    HnswNode* c = g->table.get(2);
    // The upper lists are read under the node's own mutex. upper[0] is layer 1 and upper[1] is
    // layer 2; the links of layer 0 live in the slots.
    base::MutexLock hold(c->mu);
    ASSERT_EQ(c->upper.size(), 2u);  // above the old top layer: no one to link to
    EXPECT_TRUE(c->upper[0].empty());
    EXPECT_TRUE(c->upper[1].empty());
  }
  unindex_vector(LiveIndex::of(g), "c");
  // Searches start elsewhere; the next insert becomes the entry.
  auto r = knn_hnsw(*g, std::vector<float>{0, 0}, 5, 10, DistanceMetric::L2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].key, "a");
  hnsw_insert_doc(*g, "d", {3, 0}, DistanceMetric::L2);
  // "d" has level 0, below the 2 of the removed "c", and still becomes the entry. A dead entry
  // gives way to the next insert regardless of level.
  EXPECT_EQ(g->entry_point(), g->id_of("d"));
  testing::FORCED_LEVELS.clear();
}

TEST(VectorHnsw, RemovingTheOnlyDocumentLeavesADeadEntryPoint) {
  auto g = HnswIndex::make(16, 200);
  hnsw_insert_doc(*g, "a", {1, 1}, DistanceMetric::L2);
  unindex_vector(LiveIndex::of(g), "a");
  EXPECT_EQ(g->live(), 0u);
  EXPECT_EQ(g->tombstones(), 1u);
  // Removal does not clear the entry point, so an id read from it may name a dead node. Code that
  // starts from it has to check that the node is live.
  EXPECT_EQ(g->entry_point(), std::optional<uint32_t>(0));
  EXPECT_TRUE(knn_hnsw(*g, std::vector<float>{1, 1}, 5, 10, DistanceMetric::L2).empty());
  hnsw_insert_doc(*g, "b", {2, 2}, DistanceMetric::L2);
  // The new document takes over the dead id 0, and the entry point names a live node again.
  EXPECT_EQ(g->id_of("b"), std::optional<uint32_t>(0));
  EXPECT_EQ(g->entry_point(), std::optional<uint32_t>(0));
  EXPECT_EQ(knn_hnsw(*g, std::vector<float>{1, 1}, 5, 10, DistanceMetric::L2).size(), 1u);
}

TEST(VectorHnsw, SearchLayerSkipsDeadEntriesAndReturnsALoneNode) {
  auto g = HnswIndex::make(16, 200);
  hnsw_insert_doc(*g, "a", {1, 1}, DistanceMetric::L2);
  {
    SharedHold hold(g->nodes);
    // The arguments after the query are the entry id, the width and the layer. The walk runs with
    // the nodes lock held shared.
    auto w = search_layer(*g, std::vector<float>{0, 0}, 0, 5, 0, DistanceMetric::L2);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].id, 0u);
    // L2 is the squared distance with no root taken: 1 * 1 + 1 * 1 = 2.
    EXPECT_EQ(w[0].distance, 2.0f);
    // An entry id beyond the table gives an empty list and is not used as an index.
    EXPECT_TRUE(search_layer(*g, std::vector<float>{0, 0}, 500, 5, 0, DistanceMetric::L2).empty());
  }
  unindex_vector(LiveIndex::of(g), "a");
  SharedHold hold(g->nodes);
  EXPECT_TRUE(search_layer(*g, std::vector<float>{0, 0}, 0, 5, 0, DistanceMetric::L2).empty());
}

// A graph of 499 documents must give the exact answer, not an approximate one. Both indexes get
// the same vectors under the same keys, and the results are compared with their keys, distances
// and order.
TEST(VectorHnsw, SmallGraphsAnswerExactlyAsTheFlatIndex) {
  for (DistanceMetric metric : {DistanceMetric::L2, DistanceMetric::Ip}) {
    auto g = HnswIndex::make(8, 40);
    VectorIndex flat;
    const auto vs = random_vectors(499, 8, 7);
    for (std::size_t i = 0; i < vs.size(); ++i) {
      hnsw_insert_doc(*g, "d" + std::to_string(i), vs[i], metric);
      flat.insert("d" + std::to_string(i), vs[i]);
    }
    ASSERT_EQ(g->live(), 499u);
    for (const auto& q : random_vectors(20, 8, 99)) {
      EXPECT_EQ(knn_hnsw(*g, q, 10, 10, metric), knn_flat(flat, q, 10, metric));
      // A k above the number of documents returns all 499 of them, although the width passed in is
      // 10.
      EXPECT_EQ(knn_hnsw(*g, q, 1000, 10, metric).size(), 499u);
    }
    EXPECT_TRUE(knn_hnsw(*g, vs[0], 0, 10, metric).empty());
  }
}

TEST(VectorHnsw, LargeGraphsFindMostTrueNeighbours) {
  auto g = HnswIndex::make(16, 100);
  VectorIndex flat;
  const auto vs = random_vectors(3000, 16, 11);
  for (std::size_t i = 0; i < vs.size(); ++i) {
    hnsw_insert_doc(*g, "d" + std::to_string(i), vs[i], DistanceMetric::L2);
    flat.insert("d" + std::to_string(i), vs[i]);
  }
  // A tenth deleted: walks step around the tombstones.
  for (std::size_t i = 0; i < vs.size(); i += 10) {
    unindex_vector(LiveIndex::of(g), "d" + std::to_string(i));
    flat.remove("d" + std::to_string(i));
  }
  std::size_t found = 0;
  std::size_t wanted = 0;
  for (const auto& q : random_vectors(50, 16, 5)) {
    const auto want = knn_flat(flat, q, 10, DistanceMetric::L2);
    const auto got = knn_hnsw(*g, q, 10, 64, DistanceMetric::L2);
    // Tombstones met on the way must not use up places in the result: each query still gets its
    // full ten.
    ASSERT_EQ(got.size(), 10u);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
                               [](const KnnResult& a, const KnnResult& b) { return a.distance < b.distance; }));
    std::set<std::string> truth;
    for (const auto& r : want) truth.insert(r.key);
    for (const auto& r : got) found += truth.count(r.key);
    wanted += want.size();
  }
  // 50 queries with 10 neighbours each make 500 wanted keys, of which at least 450 must be found.
  // The walk is approximate, so a full match is not demanded.
  EXPECT_GE(static_cast<double>(found) / static_cast<double>(wanted), 0.9);
}

TEST(VectorHnsw, AGraphSearchWidensToKWhenKIsAboveTheWidth) {
  // 1000 live nodes take the graph road. EF_RUNTIME 10 and the floor of 50
  // are both below these k: the layer-0 walk must be k wide to find k hits.
  auto g = HnswIndex::make(16, 40);
  const auto vs = random_vectors(1000, 8, 23);
  for (std::size_t i = 0; i < vs.size(); ++i) hnsw_insert_doc(*g, "d" + std::to_string(i), vs[i], DistanceMetric::L2);
  ASSERT_EQ(g->live(), 1000u);
  const auto q = random_vectors(1, 8, 3)[0];
  for (const uint64_t k : {51u, 100u, 200u}) {
    SCOPED_TRACE(k);
    const auto got = knn_hnsw(*g, q, k, 10, DistanceMetric::L2);
    // k = 51 is the closest case: a walk 50 wide could return 50 hits at most and would come up
    // one short.
    ASSERT_EQ(got.size(), k);
    std::set<std::string> keys;
    for (const auto& r : got) keys.insert(r.key);
    EXPECT_EQ(keys.size(), k) << "each document once";
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
                               [](const KnnResult& a, const KnnResult& b) { return a.distance < b.distance; }));
  }
}

TEST(VectorHnsw, ResultsNeverNameADeletedOrReassignedNode) {
  auto g = HnswIndex::make(16, 200);
  hnsw_insert_doc(*g, "near", {0, 0}, DistanceMetric::L2);
  hnsw_insert_doc(*g, "mid", {1, 0}, DistanceMetric::L2);
  std::vector<Candidate> found;
  uint64_t epoch;
  {
    SharedHold hold(g->nodes);
    // The epoch is read under the same hold as the walk, so it belongs to the ids found. A
    // different value later means that an id may have passed to another document.
    epoch = g->reuse_epoch();
    found = search_layer(*g, std::vector<float>{0, 0}, 0, 10, 0, DistanceMetric::L2);
  }
  ASSERT_EQ(found.size(), 2u);
  // Meanwhile "near" goes and its id is given to a far document.
  unindex_vector(LiveIndex::of(g), "near");
  hnsw_insert_doc(*g, "far", {100, 0}, DistanceMetric::L2);
  ASSERT_EQ(g->id_of("far"), std::optional<uint32_t>(0));
  {
    SharedHold hold(g->nodes);
    // The epoch is out of date by now, so the distances in found cannot be relied on. Id 0 was
    // found at distance 0 but now holds "far" at 100 * 100 = 10000, so it has to be measured and
    // sorted again, which puts "mid" first.
    auto r = into_results(*g, std::vector<float>{0, 0}, DistanceMetric::L2, found, 10, epoch);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], (KnnResult{"mid", 1.0f}));
    EXPECT_EQ(r[1], (KnnResult{"far", 10000.0f}));
  }
  unindex_vector(LiveIndex::of(g), "mid");
  unindex_vector(LiveIndex::of(g), "far");
  SharedHold hold(g->nodes);
  // Here the epoch matches, yet both nodes are dead. Liveness is checked whatever the epoch says.
  EXPECT_TRUE(into_results(*g, std::vector<float>{0, 0}, DistanceMetric::L2, found, 10, g->reuse_epoch()).empty());
}

// --- restore

std::optional<RestoredNode> saved(std::string key, std::vector<float> v, std::vector<std::vector<uint64_t>> layers = {}) {
  // layers[0] holds the links of layer 0 and the others those of the upper layers. Without layers
  // the node is restored at level 0 with no links.
  return RestoredNode{std::move(key), std::move(v), std::move(layers)};
}

TEST(VectorHnswRestore, HolesBecomeDeadIdsReusedLowestFirst) {
  std::vector<std::optional<RestoredNode>> pos(10);
  // Positions 3, 5 and 8 stay unset and are the holes. A position is the node's id, so the holes
  // must keep their places or the saved links would point at other nodes.
  for (uint64_t i : {0, 1, 2, 4, 6, 7, 9}) pos[i] = saved("k" + std::to_string(i), {float(i), 0});
  auto g = HnswIndex::restore(16, 200, std::move(pos), 0);
  EXPECT_EQ(g->live(), 7u);
  EXPECT_EQ(g->tombstones(), 3u);
  // Dead ids made by a restore do not count as reuse, while the restored graph does report
  // changes.
  EXPECT_EQ(g->reuse_epoch(), 0u);
  EXPECT_NE(g->changes(), 0u);
  EXPECT_FALSE(g->vector(3));
  EXPECT_EQ(g->table.size(), 10u);
  for (uint32_t want : {3u, 5u, 8u}) {
    hnsw_insert_doc(*g, "new" + std::to_string(want), {1, 1}, DistanceMetric::L2);
    EXPECT_EQ(g->id_of("new" + std::to_string(want)), std::optional<uint32_t>(want));
  }
  EXPECT_EQ(g->tombstones(), 0u);
}

TEST(VectorHnswRestore, CleansLinksAndRefusesVectorsOfAnotherLength) {
  std::vector<std::optional<RestoredNode>> pos(5);
  // Five positions are restored, so link 7 is out of range and link 0 is the node itself; 1, 2 and
  // 1 remain. Four saved layers make level 3, and the empty third one counts too.
  pos[0] = saved("a", {0, 0}, {{7, 0, 1, 2, 1}, {2}, {}, {2}});
  pos[1] = saved("b", {1, 0, 5}, {{0}});  // another length: dead
  pos[2] = saved("c", {2, 0}, {});
  pos[4] = saved("e", {4, 0}, {{3, 0}});
  auto g = HnswIndex::restore(16, 200, std::move(pos), 1);
  EXPECT_EQ(g->live(), 3u);
  EXPECT_EQ(g->tombstones(), 2u);
  EXPECT_FALSE(g->id_of("b"));
  EXPECT_EQ(layer0(*g, 0), (std::vector<uint32_t>{1, 2, 1}));  // out of range and self gone; hole and duplicate stay
  // Id 3 is a hole and yet stays in the list. Links of a restored graph may lead to dead nodes, so
  // walks have to check each node they reach.
  EXPECT_EQ(layer0(*g, 4), (std::vector<uint32_t>{3, 0}));
  EXPECT_TRUE(layer0(*g, 2).empty());
  EXPECT_EQ(g->table.get(0)->level, 3u);
  EXPECT_EQ(g->table.get(2)->level, 0u);
  {
    HnswNode* a = g->table.get(0);
    base::MutexLock hold(a->mu);
    // The empty list keeps its place. Dropping it would move the links of layer 3 down to layer 2.
    EXPECT_EQ(a->upper, (std::vector<std::vector<uint32_t>>{{2}, {}, {2}}));
  }
  // The saved entry named a dead id: some live node serves instead.
  const auto e = g->entry_point();
  ASSERT_TRUE(e);
  EXPECT_TRUE(g->vector(*e));
  // The restored graph is searched like any other.
  auto r = knn_hnsw(*g, std::vector<float>{4, 0}, 1, 10, DistanceMetric::L2);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].key, "e");
}

TEST(VectorHnswRestore, EmptyAndAllHoleGraphs) {
  auto empty = HnswIndex::restore(16, 200, {}, std::nullopt);
  EXPECT_EQ(empty->slots(), nullptr);
  EXPECT_FALSE(empty->entry_point());

  std::vector<std::optional<RestoredNode>> holes(3);
  auto g = HnswIndex::restore(16, 200, std::move(holes), 2);
  // Holes carry no vector, so there is no length to create slots with, and the saved entry 2 has
  // no live node to fall back on.
  EXPECT_EQ(g->slots(), nullptr);
  EXPECT_FALSE(g->entry_point());
  EXPECT_EQ(g->tombstones(), 3u);
  // The first insert creates the slots and takes the lowest dead id.
  hnsw_insert_doc(*g, "x", {1, 2}, DistanceMetric::L2);
  EXPECT_EQ(g->id_of("x"), std::optional<uint32_t>(0));
  EXPECT_EQ(g->entry_point(), std::optional<uint32_t>(0));
  EXPECT_EQ(knn_hnsw(*g, std::vector<float>{1, 2}, 3, 10, DistanceMetric::L2).size(), 1u);
}

TEST(VectorHnswRestore, TheSavedEntryServesOnlyWhenItNamesALiveNode) {
  struct Case {
    const char* name;
    std::optional<uint64_t> saved_entry;
    std::optional<uint32_t> want;  // none: any live node
  };
  const Case cases[] = {
      {"a live node", 2, 2},
      {"a hole", 1, std::nullopt},
      {"a refused node", 3, std::nullopt},
      {"past the slots", 99, std::nullopt},
      {"past 32 bits", uint64_t{1} << 32, std::nullopt},
      {"none saved", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids 0 and 2 become live. Id 1 is a hole, and id 3 is refused because its vector has length 1
    // where the first one has 2.
    std::vector<std::optional<RestoredNode>> pos(4);
    pos[0] = saved("a", {0, 0});
    pos[2] = saved("c", {2, 0});
    pos[3] = saved("d", {1});
    auto g = HnswIndex::restore(16, 200, std::move(pos), c.saved_entry);
    const auto e = g->entry_point();
    ASSERT_TRUE(e);
    // Just the case of a live saved entry fixes the id. In the others either live node will do,
    // and the check below covers that.
    if (c.want) { EXPECT_EQ(*e, *c.want); }
    EXPECT_TRUE(g->vector(*e)) << "the entry is live";
  }
}

TEST(VectorHnswRestore, ASecondNodeOfTheSameKeyIsADeadId) {
  std::vector<std::optional<RestoredNode>> pos(3);
  // The first node of a key wins: id 0 keeps "a" and id 1 becomes a dead id, although saved links
  // still lead to it and it is the saved entry.
  pos[0] = saved("a", {0, 0}, {{1, 2}});
  pos[1] = saved("a", {5, 5}, {{0}});
  pos[2] = saved("b", {1, 0}, {{0, 1}});
  auto g = HnswIndex::restore(16, 200, std::move(pos), 1);
  EXPECT_EQ(g->live(), 2u);
  EXPECT_EQ(g->tombstones(), 1u);
  EXPECT_EQ(g->id_of("a"), std::optional<uint32_t>(0));
  EXPECT_FALSE(g->vector(1));
  // Removing the key leaves no node of it behind to be found.
  hnsw_remove(*g, "a");
  // The query equals the vector of the refused second node. Had that node stayed live, it would
  // come back at distance 0 under a key that was just removed.
  const auto r = knn_hnsw(*g, std::vector<float>{5, 5}, 5, 10, DistanceMetric::L2);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].key, "b");
}

TEST(VectorHnswRestore, ASavedMBelowTwoIsNotRestored) {
  std::vector<std::optional<RestoredNode>> pos(1);
  pos[0] = saved("a", {1, 1});
  // With M = 1 the level multiplier 1 / ln(M) would divide by zero. The refusal is a null pointer,
  // so callers of restore must check the result before using it.
  EXPECT_EQ(HnswIndex::restore(1, 200, std::move(pos), 0), nullptr);
}

}  // namespace
}  // namespace velmor::search::vector
