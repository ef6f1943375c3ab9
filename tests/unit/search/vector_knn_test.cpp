// Flat KNN, the order of distances, the best-k collector, KNN among offered
// documents and among admitted graph nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "search/postings/postings_lock.h"
#include "search/vector/filtered.h"
#include "search/vector/flat.h"
#include "search/vector/hnsw.h"

namespace velmor::search::vector {
namespace {

using ::velmor::vector::DistanceMetric;
constexpr float INF = std::numeric_limits<float>::infinity();
// Both NaNs differ in the sign bit alone, which copysign sets explicitly. The total order places
// them at opposite ends by that bit.
const float NAN_POS = std::copysign(std::numeric_limits<float>::quiet_NaN(), 1.0f);
const float NAN_NEG = std::copysign(std::numeric_limits<float>::quiet_NaN(), -1.0f);

// Keeps the order of the results, so comparing the returned list checks the ranking as well as the
// keys.
std::vector<std::string> keys_of(const std::vector<KnnResult>& r) {
  std::vector<std::string> out;
  for (const auto& x : r) out.push_back(x.key);
  return out;
}

TEST(VectorKnn, DistancesOrderByTheTotalOrderOfFloats) {
  // Each neighbouring pair is tested in both directions, so the order has to be strict. Plain <
  // would fail here: it holds -0.0 and 0.0 equal and is false for any comparison with a NaN.
  const float ascending[] = {NAN_NEG, -INF, -1.0f, -0.0f, 0.0f, 1e-30f, 1.0f, INF, NAN_POS};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_TRUE(total_less(ascending[i], ascending[i + 1])) << i;
    EXPECT_FALSE(total_less(ascending[i + 1], ascending[i])) << i;
  }
  EXPECT_GT(walk_order_key(NAN_NEG), walk_order_key(INF));  // walks put every NaN last
}

TEST(VectorKnnFlat, AnswersTheNearestOfTheQueryLength) {
  VectorIndex f;
  EXPECT_TRUE(knn_flat(f, std::vector<float>{0, 0}, 3, DistanceMetric::L2).empty());
  f.insert("a", {1, 0});
  f.insert("b", {3, 0});
  f.insert("c", {2, 0});
  // A flat index takes vectors of different lengths side by side. This one counts in size() but is
  // passed over by queries of length 2, for which it would otherwise be a candidate at distance 0.
  f.insert("long", {0, 0, 0});
  f.insert("a", {5, 0});  // replaced: only the second vector counts
  EXPECT_EQ(f.size(), 4u);
  const std::vector<float> q{0, 0};
  EXPECT_TRUE(knn_flat(f, q, 0, DistanceMetric::L2).empty());
  // Squared distances are 4 for "c", 9 for "b" and 25 for the replaced "a". With its first vector
  // "a" would lead at 1.
  EXPECT_EQ(keys_of(knn_flat(f, q, 2, DistanceMetric::L2)), (std::vector<std::string>{"c", "b"}));
  const auto all = knn_flat(f, q, 100, DistanceMetric::L2);
  EXPECT_EQ(all, (std::vector<KnnResult>{{"c", 4}, {"b", 9}, {"a", 25}}));
  EXPECT_TRUE(knn_flat(f, std::vector<float>{1, 1, 1, 1}, 5, DistanceMetric::L2).empty());
  f.remove("b");
  // Removing an unknown key does nothing.
  f.remove("never");
  EXPECT_EQ(keys_of(knn_flat(f, q, 5, DistanceMetric::L2)), (std::vector<std::string>{"c", "a"}));
}

TEST(VectorKnnFlat, CosineMeasuresByTheStoredNorm) {
  VectorIndex f;
  // A zero vector has no direction and its norm cannot be divided by. It is placed at distance 1,
  // as if it were orthogonal to the query.
  f.insert("zero", {0, 0});
  f.insert("same", {30, 40});
  f.insert("opposite", {-3, -4});
  // For "same" the dot product is 250 and the norms are 50 and 5, giving 1 - 250/250 = 0. For
  // "opposite" it is -25 with norms 5 and 5, giving 1 + 1 = 2.
  const auto r = knn_flat(f, std::vector<float>{3, 4}, 3, DistanceMetric::Cosine);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].key, "same");
  EXPECT_NEAR(r[0].distance, 0.0f, 1e-6);
  EXPECT_EQ(r[1], (KnnResult{"zero", 1.0f}));
  EXPECT_EQ(r[2].key, "opposite");
  EXPECT_NEAR(r[2].distance, 2.0f, 1e-6);
}

TEST(VectorBest, KeepsTheKNearestAndTheFirstOfEqualFarthest) {
  struct Case {
    const char* name;
    uint64_t k;
    std::vector<std::pair<std::string, float>> offers;
    std::vector<KnnResult> want;
  };
  // In the displacing case with k = 2, the list fills with 5 and 1; then 3 pushes out 5, and 0
  // pushes out 3, leaving 0 and 1. An offer equal to the farthest does not displace it, so the
  // earlier of two equals stays.
  const std::vector<Case> cases = {
      {"k 0 keeps nothing", 0, {{"a", 1}}, {}},
      {"fewer than k: all, sorted", 5, {{"a", 3}, {"b", 1}, {"c", 2}}, {{"b", 1}, {"c", 2}, {"a", 3}}},
      {"equal to the farthest of a full list: dropped", 2, {{"a", 1}, {"b", 2}, {"c", 2}}, {{"a", 1}, {"b", 2}}},
      {"below k equal distances are all kept", 3, {{"a", 2}, {"b", 2}}, {{"a", 2}, {"b", 2}}},
      {"nearer displaces the farthest", 2, {{"a", 5}, {"b", 1}, {"c", 3}, {"d", 0}}, {{"d", 0}, {"b", 1}}},
      {"+NaN ranks after +inf and goes first", 2, {{"n", NAN_POS}, {"i", INF}, {"x", 7}}, {{"x", 7}, {"i", INF}}},
      {"+NaN offered to a full list is dropped", 1, {{"i", INF}, {"n", NAN_POS}}, {{"i", INF}}},
  };
  for (const Case& c : cases) {
    Best b(c.k);
    for (const auto& [key, d] : c.offers) b.offer(key, d);
    // into_sorted consumes the collector, hence the move; b is not used after this.
    auto got = std::move(b).into_sorted();
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    // Equal distances come out in no defined order: compare them by key.
    for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_FALSE(total_less(got[i + 1].distance, got[i].distance));
    // Orders the result by distance and then by key, so that ties compare the same way each time.
    // Using the total order keeps this a valid sort order even with NaN among the distances.
    std::sort(got.begin(), got.end(), [](const KnnResult& a, const KnnResult& b) {
      return total_order_key(a.distance) != total_order_key(b.distance) ? total_less(a.distance, b.distance)
                                                                          : a.key < b.key;
    });
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].key, c.want[i].key) << c.name;
      // Plain equality is enough because no case expects a NaN back; a NaN would compare unequal
      // to itself.
      EXPECT_EQ(got[i].distance, c.want[i].distance) << c.name;
    }
  }
}

TEST(VectorBest, ReservesAtMost4097AndSortsManyOffers) {
  // The room reserved is k + 1, hence 4 for k = 3. For the largest k the limit has to apply before
  // the addition, since UINT64_MAX + 1 wraps to 0.
  EXPECT_EQ(Best(3).reserved(), 4u);
  EXPECT_EQ(Best(UINT64_MAX).reserved(), 4097u);  // k comes from clients
  Best b(50);
  std::mt19937 rng(3);
  std::vector<float> all;
  for (int i = 0; i < 2000; ++i) {
    const float d = std::uniform_real_distribution<float>(0, 100)(rng);
    all.push_back(d);
    b.offer("k" + std::to_string(i), d);
  }
  std::sort(all.begin(), all.end());
  const auto got = std::move(b).into_sorted();
  ASSERT_EQ(got.size(), 50u);
  // Distances alone are compared with the sorted prefix of all 2000 offers. Which key belongs to a
  // tied distance is left open.
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(got[i].distance, all[i]);
}

// The query is borrowed: a named vector or a span is taken, a temporary
// vector (freed before the first offer) does not compile.
template <class Query>
constexpr bool TAKES_QUERY = std::is_constructible_v<FilteredKnn, const LiveIndex&, Query, uint64_t, DistanceMetric>;
// A reference type in the trait stands for a named vector, a plain type for a temporary one.
static_assert(TAKES_QUERY<std::vector<float>&> && TAKES_QUERY<const std::vector<float>&>);
// A span owns nothing, so passing the span itself as a temporary is fine as long as the floats
// behind it outlive the object.
static_assert(TAKES_QUERY<std::span<const float>>);
// The const temporary is tested on its own because it could otherwise bind to a const reference.
static_assert(!TAKES_QUERY<std::vector<float>> && !TAKES_QUERY<const std::vector<float>>);

TEST(VectorFilteredKnn, MeasuresOnlyLiveKeysOfTheQueryLength) {
  // The same offers must give the same answer for both kinds of index. Of the two pointers in a
  // LiveIndex, the one matching its kind is set, and the helper below chooses by it.
  for (LiveIndex::Kind kind : {LiveIndex::Kind::Hnsw, LiveIndex::Kind::Flat}) {
    LiveIndex index = kind == LiveIndex::Kind::Hnsw ? LiveIndex::of(HnswIndex::make(16, 200))
                                                     : LiveIndex::of(VectorIndex::make());
    auto put = [&](std::string key, std::vector<float> v) {
      if (index.hnsw) {
        hnsw_insert_doc(*index.hnsw, std::move(key), std::move(v), DistanceMetric::L2);
      } else {
        index.flat->insert(std::move(key), std::move(v));
      }
    };
    put("a", {1, 0});
    put("b", {2, 0});
    put("gone", {0, 0});
    unindex_vector(index, "gone");
    // Just the flat index can hold a vector of another length. For the graph "long" is simply an
    // unknown key, so the offers cover both reasons for skipping it.
    if (index.flat) put("long", {0, 0, 0});
    const std::vector<float> query{0, 0};
    FilteredKnn knn(index, query, 5, DistanceMetric::L2);
    for (const char* key : {"b", "missing", "gone", "long", "a"}) knn.offer(key);
    // "gone" would lead at distance 0 if it were still measured. The result is sorted by distance
    // although "b" was offered before "a".
    EXPECT_EQ(std::move(knn).nearest(), (std::vector<KnnResult>{{"a", 1}, {"b", 4}}));
  }
}

TEST(VectorFilteredKnn, AKeyWhoseIdNowHoldsAnotherDocumentIsNotMeasured) {
  auto g = HnswIndex::make(16, 200);
  hnsw_insert_doc(*g, "a", {1, 0}, DistanceMetric::L2);
  hnsw_insert_doc(*g, "b", {2, 0}, DistanceMetric::L2);
  {
    ExclusiveHold hold(g->keys_lock);
    // The key map is changed under its own lock, held exclusively. Afterwards "stale" leads to id
    // 0, whose node carries the key "a".
    g->keys[std::string("stale")] = 0;  // names the node of "a"
  }
  const LiveIndex index = LiveIndex::of(g);
  const std::vector<float> query{0, 0};
  FilteredKnn knn(index, query, 5, DistanceMetric::L2);
  knn.offer("stale");
  knn.offer("b");
  // An offer has to compare the node's own key with the one looked up. Without that check "stale"
  // would be reported at distance 1, ahead of "b" at 4.
  EXPECT_EQ(keys_of(std::move(knn).nearest()), std::vector<std::string>{"b"});
}

TEST(VectorFilteredKnn, CosineOnAFlatIndexMeasuresAZeroVectorAtOne) {
  const LiveIndex index = LiveIndex::of(VectorIndex::make());
  index.flat->insert("zero", {0, 0});
  index.flat->insert("along", {5, 0});
  const std::vector<float> query{2, 0};
  FilteredKnn knn(index, query, 5, DistanceMetric::Cosine);
  knn.offer("zero");
  knn.offer("along");
  // For "along" the distance is 1 - 10 / (2 * 5) = 0, and the zero vector counts as 1. "zero" was
  // offered first but sorts last.
  EXPECT_EQ(std::move(knn).nearest(), (std::vector<KnnResult>{{"along", 0}, {"zero", 1}}));
}

TEST(VectorFilteredKnn, RowsWithoutAKeyAreSkippedAndTheDeadlineIsReadEvery1024Rows) {
  const LiveIndex index = LiveIndex::of(VectorIndex::make());
  std::vector<std::map<std::string, std::string>> rows;
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "k" + std::to_string(i);
    index.flat->insert(key, {float(i), 0});
    rows.push_back({{"__key", key}});
    // Makes 1500 rows without "__key" among 3000 with it. If they were counted, the clock would be
    // read at an earlier key and the result below would differ.
    if (i % 2 == 0) rows.push_back({{"other", key}});  // no key: not offered, not counted
  }
  const std::vector<float> q{0, 0};
  auto [all, late] = knn_filtered(index, q, 3, DistanceMetric::L2, rows, std::nullopt);
  EXPECT_FALSE(late);
  EXPECT_EQ(keys_of(all), (std::vector<std::string>{"k0", "k1", "k2"}));

  // Long past: the 1024th keyed row reads the clock and is not offered.
  auto [some, timed_out] = knn_filtered(index, std::vector<float>{5000, 0}, 1, DistanceMetric::L2, rows, int64_t{0});
  // From the query at 5000 the distance shrinks as i grows, so the single result names the last
  // document measured. The 1024th keyed row is k1023, which leaves k1022.
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(keys_of(some), std::vector<std::string>{"k1022"});
  // Deadlines are points on the monotonic clock in microseconds; this one lies 60 seconds ahead.
  // The scan reads the clock and goes on to the end.
  auto [again, not_yet] = knn_filtered(index, q, 1, DistanceMetric::L2, rows, base::clock::mono_us() + 60'000'000);
  EXPECT_FALSE(not_yet);
  EXPECT_EQ(keys_of(again), std::vector<std::string>{"k0"});
}

// --- among admitted nodes

struct Admitting : ::testing::Test {
  std::shared_ptr<HnswIndex> g = HnswIndex::make(8, 100);
  // Gives out the document ids by which filters select. They are separate from the graph's node
  // ids, so the two must not be mixed even where the numbers agree.
  std::shared_ptr<postings::PostingsLock> postings = postings::PostingsLock::make();
  // One bit for each document id, 64 to a word, set by admit().
  std::vector<uint64_t> bits;

  // Stores each document in the postings and in the graph under the same key. Keys start at "d0"
  // on each call, so a second call would replace documents instead of adding more.
  void build(std::size_t n, std::size_t dim) {
    std::mt19937_64 rng(21);
    std::normal_distribution<float> d;
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<float> v(dim);
      for (float& x : v) x = d(rng);
      const std::string key = "d" + std::to_string(i);
      // The key needs a document id here, or doc_id() and the filters built from it could not
      // resolve the node.
      postings->submit_write(key, {}, true);
      hnsw_insert_doc(*g, key, std::move(v), DistanceMetric::L2);
    }
  }
  // The lookup is dereferenced unchecked, so the key must have gone through build() first.
  uint32_t doc_id(const std::string& key) { return *postings->read()->key_ids().get(key); }
  void admit(const std::string& key) {
    const uint32_t id = doc_id(key);
    // Grows the words as needed. Id 130 needs word 130 / 64 = 2, so three words, and sets bit 130
    // % 64 = 2 in it.
    if (bits.size() <= id / 64) bits.resize(id / 64 + 1, 0);
    bits[id / 64] |= 1ull << (id % 64);
  }
};

TEST_F(Admitting, AGraphWithoutVectorsOrEntryFallsBack) {
  const Admit all = [](HnswNode&) { return true; };
  // With no entry there is nowhere to start the walk, so the caller is told to answer in another
  // way.
  EXPECT_TRUE(knn_hnsw_admitting(*g, std::vector<float>{0, 0}, DistanceMetric::L2, 3, 50, all, std::nullopt,
                                 std::nullopt)
                  .fall_back);
  hnsw_insert_doc(*g, "a", {1, 1}, DistanceMetric::L2);
  const auto wrong = knn_hnsw_admitting(*g, std::vector<float>{0, 0, 0}, DistanceMetric::L2, 3, 50, all,
                                        std::nullopt, std::nullopt);
  // A query of another length is different: no stored vector can match it, so the empty result is
  // the answer and no fallback is asked for.
  EXPECT_FALSE(wrong.fall_back);
  EXPECT_TRUE(wrong.results.empty());
}

TEST_F(Admitting, OnlyCandidatesEnterTheResultAndIdsAreCachedInNodes) {
  build(600, 8);
  // Admits every third document, 200 of 600, which makes the number in a key enough to tell
  // whether it may appear.
  for (int i = 0; i < 600; i += 3) admit("d" + std::to_string(i));
  const Admit among = admit_among(*postings, bits);
  const std::vector<float> q(8, 0.1f);
  const auto out = knn_hnsw_admitting(*g, q, DistanceMetric::L2, 10, 100, among, std::nullopt, std::nullopt);
  ASSERT_FALSE(out.fall_back);
  EXPECT_FALSE(out.timed_out);
  ASSERT_EQ(out.results.size(), 10u);
  for (const auto& r : out.results) EXPECT_EQ(std::stoi(r.key.substr(1)) % 3, 0) << r.key;
  // The true nearest admitted documents, measured one by one.
  Best truth(10);
  for (int i = 0; i < 600; i += 3) {
    const std::string key = "d" + std::to_string(i);
    SharedHold hold(g->nodes);
    // The node's vector is read while the nodes lock is held, so the node cannot change during the
    // measurement.
    truth.offer(key, graph_distance(DistanceMetric::L2, q, *g->vector(*g->id_of(key))));
  }
  const auto want = std::move(truth).into_sorted();
  std::size_t hits = 0;
  for (const auto& r : out.results)
    for (const auto& w : want) hits += r.key == w.key;
  // The walk is approximate, so two of the ten true neighbours may be missed, while the filter
  // check above allows no exception.
  EXPECT_GE(hits, 8u);
  // Resolved ids stay with the nodes.
  const uint32_t id = *g->id_of(out.results[0].key);
  // The test stores the document id it resolved in the node, so that later tests of the same node
  // can do without the key lookup.
  EXPECT_EQ(g->table.get(id)->doc_id.load(), doc_id(out.results[0].key));
}

TEST_F(Admitting, AFilterAdmittingNothingMeasuresEveryReachableNode) {
  build(300, 4);
  const Admit none = [](HnswNode&) { return false; };
  const auto out = knn_hnsw_admitting(*g, std::vector<float>(4, 0.0f), DistanceMetric::L2, 5, 50, none,
                                      std::nullopt, std::nullopt);
  EXPECT_FALSE(out.fall_back);
  EXPECT_TRUE(out.results.empty());
  // Nodes that are not admitted are still measured and walked through. As the result stays empty,
  // there is no farthest hit to end the walk, and the width of 50 does not limit it: all 300 nodes
  // are measured, each once.
  EXPECT_EQ(testing::LAST_ADMITTING_DISTANCES, 300u);
}

TEST_F(Admitting, ABudgetOfThreeMeasuresTheEntryAndTwoNeighbours) {
  build(50, 4);
  const Admit all = [](HnswNode&) { return true; };
  const auto out =
      knn_hnsw_admitting(*g, std::vector<float>(4, 0.0f), DistanceMetric::L2, 5, 50, all, 3, std::nullopt);
  EXPECT_TRUE(out.fall_back);
  // The counter belongs to the latest call, so it is read before the next search below overwrites
  // it. The budget ends the walk after exactly three measurements and asks for a fallback.
  EXPECT_EQ(testing::LAST_ADMITTING_DISTANCES, 3u);
  // A budget of 1000 cannot run out on 50 nodes, so the walk ends normally.
  EXPECT_FALSE(knn_hnsw_admitting(*g, std::vector<float>(4, 0.0f), DistanceMetric::L2, 5, 50, all, 1000,
                                  std::nullopt)
                   .fall_back);
}

TEST_F(Admitting, APassedDeadlineEndsTheWalkWithSortedResults) {
  build(2000, 4);
  const Admit all = [](HnswNode&) { return true; };
  const auto out = knn_hnsw_admitting(*g, std::vector<float>(4, 0.0f), DistanceMetric::L2, 5, 400, all,
                                      std::nullopt, int64_t{0});
  // Running out of time and running out of budget are reported apart. After a deadline the hits
  // collected so far are kept, sorted and cut to k, and the caller is not sent elsewhere.
  EXPECT_FALSE(out.fall_back);
  EXPECT_TRUE(out.timed_out);
  EXPECT_LE(out.results.size(), 5u);
  EXPECT_FALSE(out.results.empty());
  EXPECT_TRUE(std::is_sorted(out.results.begin(), out.results.end(),
                             [](const KnnResult& a, const KnnResult& b) { return a.distance < b.distance; }));
}

TEST_F(Admitting, ReusedIdsAreCheckedAgainstTheTestAfterTheWalk) {
  build(10, 2);
  // Node ids 0 to 9 hold d0 to d9. Candidate 0 fails the odd test, 1 passes, and 999 lies beyond
  // the table.
  std::vector<Candidate> c = {{0.5f, 0}, {0.7f, 1}, {0.9f, 999}};
  // Parses the key of the node, which works because all ten nodes are live. Id 999 has to be
  // dropped before this test is called, as there is no node to pass to it.
  const Admit odd = [](HnswNode& n) { return std::stoi(n.key.substr(1)) % 2 == 1; };
  SharedHold hold(g->nodes);
  keep_admitted(*g, c, odd);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].id, 1u);
}

}  // namespace
}  // namespace velmor::search::vector
