// KNN among a query's exact candidates: the method chosen, declining, stale
// hits re-checked and un-indexed, and a pass cut short by the deadline.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "search/query/fixture.h"
#include "search/query/knn_planned.h"

namespace knn_planned_test {
namespace {

using namespace query_fixture;
using Keys = std::vector<std::string>;

// Packs the coordinates as two raw 4-byte floats in memory order, 8 bytes in all, to fit the two
// dimensions of field v in Points.
std::string blob(float x, float y) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &x, 4);
  std::memcpy(out.data() + 4, &y, 4);
  return out;
}

// The query vector is the origin, so in Points the distance of doc:i grows with i and the nearest
// documents are the lowest matching numbers.
q::Knn knn(uint64_t k, std::optional<q::HybridPolicy> policy = std::nullopt) {
  q::Knn c;
  c.k = k;
  c.field = "v";
  c.vector = {0.0f, 0.0f};
  c.hybrid_policy = policy;
  return c;
}

// `n` documents doc:i at (i, 0); even ones tagged red, odd ones blue.
struct Points : Keyspace {
  // The field order is relied on below: fields[0] is the tag and fields[1] the vector, which run
  // passes on by position.
  Points(int n, s::Algorithm algorithm)
      : Keyspace({field("t", s::FieldType::Tag), vector_field("v", 2, algorithm)}) {
    for (int i = 0; i < n; ++i)
      put("doc:" + std::to_string(i), {{"t", i % 2 ? "blue" : "red"}, {"v", blob(static_cast<float>(i), 0)}});
  }
  // An empty result means the search declined. Otherwise the pair holds the hits, nearest first,
  // and a flag that is true when the deadline cut the pass short.
  std::optional<std::pair<std::vector<s::vector::KnnResult>, bool>> run(
      const q::Filter& f, const q::Knn& c, std::optional<int64_t> deadline = std::nullopt) {
    return q::knn_planned(store, catalogue, 0, def, f, nullptr, c, def.fields[1], deadline);
  }
};

Keys keys(const std::vector<s::vector::KnnResult>& hits) {
  Keys out;
  for (const auto& h : hits) out.push_back(h.key);
  return out;
}

TEST(KnnPlanned, MethodByPolicyGraphSizeAndCandidates) {
  using P = q::HybridPolicy;
  // For 10000 live documents the choice flips between 2449 and 2450 candidates. A bound that grows
  // with the square root of the live count would be near 1732 for 5000, so there the floor of 2000
  // decides, and it must be exceeded: 2000 still measures, 2001 walks the graph.
  const struct {
    const char* name;
    bool hnsw;
    std::optional<P> policy;
    uint64_t live, candidates, ef;
    bool graph;
  } cases[] = {
      {"flat always measures", false, P::Batches, 100000, 100000, 50, false},
      {"ADHOC_BF always measures", true, P::AdhocBf, 100000, 100000, 50, false},
      {"BATCHES below 500 live", true, P::Batches, 499, 100000, 50, false},
      {"BATCHES at 500 live", true, P::Batches, 500, 1, 50, true},
      {"no policy, small graph", true, std::nullopt, 499, 100000, 50, false},
      {"no policy, square-root rule met", true, std::nullopt, 10000, 2450, 50, true},
      {"no policy, square-root rule missed", true, std::nullopt, 10000, 2449, 50, false},
      {"no policy, floor of 2000", true, std::nullopt, 5000, 2000, 50, false},
      {"no policy, above the floor", true, std::nullopt, 5000, 2001, 50, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(q::knn_uses_graph(c.hnsw, c.policy, c.live, c.candidates, c.ef), c.graph) << c.name;
}

TEST(KnnPlanned, NearestAmongTheCandidates) {
  Points flat(40, s::Algorithm::Flat);
  const auto r = flat.run(flat.parse("@t:{blue}"), knn(3));
  ASSERT_TRUE(r);
  EXPECT_EQ(keys(r->first), (Keys{"doc:1", "doc:3", "doc:5"}));
  EXPECT_FALSE(r->second);

  Points graph(700, s::Algorithm::Hnsw);  // large enough for the graph walk
  // With 700 live documents BATCHES walks the graph, while ADHOC_BF measures. A graph walk is
  // approximate, so the checks cover the number of hits and their tag, not which red documents
  // came back.
  for (const auto policy : {q::HybridPolicy::Batches, q::HybridPolicy::AdhocBf}) {
    const auto g = graph.run(graph.parse("@t:{red}"), knn(5, policy));
    ASSERT_TRUE(g);
    ASSERT_EQ(g->first.size(), 5u);
    for (const auto& h : g->first) EXPECT_EQ(std::stoi(h.key.substr(4)) % 2, 0) << h.key;
  }
}

TEST(KnnPlanned, NothingWantedOrAVectorOfAnotherLengthFindsNothing) {
  Points flat(20, s::Algorithm::Flat);
  Points graph(600, s::Algorithm::Hnsw);
  q::Knn three = knn(3, q::HybridPolicy::Batches);
  three.vector = {0.0f, 0.0f, 0.0f};
  for (Points* k : {&flat, &graph}) {
    // Both clauses run against both indexes; 600 documents are enough for BATCHES to choose the
    // graph.
    for (const q::Knn& c : {knn(0, q::HybridPolicy::Batches), three}) {
      const auto r = k->run(k->parse("@t:{red}"), c);
      ASSERT_TRUE(r);  // answered, not declined
      EXPECT_TRUE(r->first.empty());
      EXPECT_FALSE(r->second);
    }
  }
}

TEST(KnnPlanned, DeclinesWithoutAnExactPlanOrAVectorField) {
  Points k(10, s::Algorithm::Flat);
  // The tag's ids are only a superset here, because the vector range still has to be evaluated;
  // ranking them could return documents outside the filter.
  const q::Filter superset{q::And{q::box(k.parse("@t:{red}")), q::box(q::Filter{q::VectorRange{"v", {0, 0}, std::nullopt, 1.0}})}};
  EXPECT_FALSE(k.run(superset, knn(3)));
  EXPECT_FALSE(q::knn_planned(k.store, k.catalogue, 0, k.def, k.parse("@t:{red}"), nullptr, knn(3), k.def.fields[0],
                              std::nullopt));  // a TAG field
  q::Knn unknown = knn(3);
  unknown.field = "w";
  EXPECT_FALSE(k.run(k.parse("@t:{red}"), unknown));
  EXPECT_FALSE(q::knn_planned(k.store, k.catalogue, 1, k.def, k.parse("@t:{red}"), nullptr, knn(3), k.def.fields[1],
                              std::nullopt));  // another database: no plan
}

TEST(KnnPlanned, StaleHitsAreUnindexedAndTheSearchRepeated) {
  Points k(10, s::Algorithm::Flat);
  k.drop_quietly("doc:0");
  // The key now holds a string, so it still exists but has no vector to rank.
  k.overwrite_quietly("doc:2",
                      velmor::types::VelmorValue::from_string(velmor::types::shared_bytes::SharedBytes::make("x")));
  // The two nearest entries in the index are the stale doc:0 and doc:2. Dropping them leaves
  // neither of the two wanted hits, so doc:4 and doc:6 come from searching again.
  const auto r = k.run(k.parse("@t:{red}"), knn(2));
  ASSERT_TRUE(r);
  EXPECT_EQ(keys(r->first), (Keys{"doc:4", "doc:6"}));
  EXPECT_FALSE(r->second);
  EXPECT_FALSE(k.def.postings->read()->key_ids().get("doc:0"));
  EXPECT_FALSE(k.def.postings->read()->key_ids().get("doc:2"));
}

TEST(KnnPlanned, ATimedOutPassDropsItsStaleHits) {
  // 1100 red documents: brute force measures 1024 of them before it reads
  // the clock and finds the deadline passed.
  Points k(2200, s::Algorithm::Flat);
  k.drop_quietly("doc:0");
  const auto r = k.run(k.parse("@t:{red}"), knn(3), velmor::base::clock::mono_us() - 1);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->second);
  // For k = 3 the pass had found doc:0, doc:2 and doc:4; the stale one is removed and its place is
  // not refilled with doc:6.
  EXPECT_EQ(keys(r->first), (Keys{"doc:2", "doc:4"}));
  // No further pass ran: the key is still in the index.
  EXPECT_TRUE(k.def.postings->read()->key_ids().get("doc:0"));
}

}  // namespace
}  // namespace knn_planned_test
