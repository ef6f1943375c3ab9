// The scored candidate walk: every passing document with its score and its
// distance to the VECTOR_RANGE query vector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "commands/search/scored.h"
#include "search/query/fixture.h"

namespace scored_test {
namespace {

using namespace query_fixture;
namespace cs = velmor::commands::search;
namespace sc = velmor::search::score;

std::string blob(float x, float y) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &x, 4);
  std::memcpy(out.data() + 4, &y, 4);
  return out;
}

struct Docs : Keyspace {
  Docs()
      : Keyspace({field("title", s::FieldType::Text), field("n", s::FieldType::Numeric),
                  vector_field("v", 2, s::Algorithm::Flat)}) {
    put("doc:1", {{"title", "apple"}, {"n", "1"}, {"v", blob(1, 0)}});
    put("doc:2", {{"title", "apple apple pear"}, {"n", "2"}, {"v", blob(2, 0)}});
    put("doc:3", {{"title", "pear"}, {"n", "3"}, {"v", "short"}});
  }
  std::vector<cs::Match> search(const q::Filter& f, sc::Scorer scorer, bool* timed_out = nullptr,
                                std::optional<int64_t> deadline = std::nullopt) {
    auto [matches, late] = cs::filter_search_scored(store, 0, def, f, nullptr, deadline, scorer);
    if (timed_out) *timed_out = late;
    std::sort(matches.begin(), matches.end(), [](const cs::Match& a, const cs::Match& b) { return a.key < b.key; });
    return matches;
  }
};

TEST(FilterSearchScored, ScoresEveryPassingDocument) {
  Docs d;
  const std::vector<cs::Match> docscore = d.search(d.parse("@n:[1 2]"), sc::Scorer::Docscore);
  ASSERT_EQ(docscore.size(), 2u);
  for (const cs::Match& m : docscore) {
    EXPECT_EQ(m.score, 1.0) << m.key;  // the index's default document score
    EXPECT_FALSE(m.distance) << m.key;
  }
  const std::vector<cs::Match> bm25 = d.search(d.parse("apple"), sc::Scorer::Bm25Std);
  ASSERT_EQ(bm25.size(), 2u);
  EXPECT_EQ(bm25[0].key, "doc:1");
  EXPECT_EQ(bm25[1].key, "doc:2");
  EXPECT_GT(bm25[0].score, 0.0);
  EXPECT_GT(bm25[1].score, 0.0);
  EXPECT_NE(bm25[0].score, bm25[1].score);  // scored per document, not one constant
}

TEST(FilterSearchScored, ReportsTheRangeDistanceWhenTheVectorDecodes) {
  Docs d;
  q::VectorRange vr;
  vr.field = "v";
  vr.vector = {0, 0};
  vr.radius = 100;
  const q::Filter f = q::Filter::and_(d.parse("@n:[1 3]"), q::Filter{vr});
  // doc:3's blob does not decode: it fails the range and is not a match.
  const std::vector<cs::Match> m = d.search(f, sc::Scorer::Hamming);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].distance, 1.0f);
  EXPECT_EQ(m[1].distance, 4.0f);  // squared L2
  EXPECT_EQ(m[0].score, 0.0);

  // Not the range but under Or: it is no reachable VECTOR_RANGE, no distance.
  const q::Filter either{q::Or{q::box(d.parse("@n:[1 1]")), q::box(q::Filter{vr})}};
  for (const cs::Match& x : d.search(either, sc::Scorer::Docscore)) EXPECT_FALSE(x.distance) << x.key;
}

TEST(FilterSearchScored, PassesTheTimedOutFlagOn) {
  Docs d;
  for (int i = 0; i < 1100; ++i) d.put("doc:x" + std::to_string(i), {{"title", "t"}, {"n", "5"}});
  bool late = false;
  const std::vector<cs::Match> m =
      d.search(d.parse("@n:[5 5]"), sc::Scorer::Docscore, &late, velmor::base::clock::mono_us() - 1);
  EXPECT_TRUE(late);
  EXPECT_EQ(m.size(), 1023u);
}

}  // namespace
}  // namespace scored_test
