// Sorted-set rank order: scores as a total order (NaN, -0.0), then member bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "types/zset.h"

using namespace velmor;

namespace velmor::types {
namespace {

// Builds sorted sets, changes scores and membership, and reads back the resulting order, ranks and
// reference counts. A set answers lookups by member and also keeps its entries ranked, so a change
// has to reach both sides; comparing order() with entries(), score_of and rank_of shows whether it
// did. ranks() flattens the order into member texts so that an expected order can be written as a
// plain list.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

std::vector<std::string> ranks(const SortedSetInner& z) {
  std::vector<std::string> out;
  for (const ZEntry& e : z.order()) out.emplace_back(e.member.view());
  return out;
}

TEST(SortedSetOrder, ScoreThenBytesWithNaNOnTopAndSignedZerosEqual) {
  SortedSetInner z;
  // The sign of a NaN has no effect: nan2 goes in first and with -NaN, yet ranks after nan1,
  // because the scores tie and the bytes decide.
  z.insert(ElemBytes("nan2"), -NaN);
  z.insert(ElemBytes("inf"), Inf);
  z.insert(ElemBytes("nan1"), NaN);
  z.insert(ElemBytes("b"), 0.0);
  // If -0.0 ranked below 0.0, ab would come before a. As equals they fall back to bytes, giving a,
  // ab, b.
  z.insert(ElemBytes("ab"), -0.0);
  z.insert(ElemBytes("a"), 0.0);
  z.insert(ElemBytes("minf"), -Inf);
  z.insert(ElemBytes("neg"), -1.5);
  z.insert(ElemBytes(std::string("\xff", 1)), 0.0);  // bytes compare unsigned
  EXPECT_EQ(ranks(z), (std::vector<std::string>{"minf", "neg", "a", "ab", "b",
                                                 std::string("\xff", 1), "inf", "nan1",
                                                 "nan2"}));
  EXPECT_EQ(z.size(), 9u);
}

TEST(SortedSetOrder, ScoreOrderTable) {
  struct Case {
    double a, b;
    int want;  // sign of a <=> b
  };
  const Case cases[] = {
      {NaN, NaN, 0}, {NaN, Inf, 1},  {-Inf, NaN, -1}, {-0.0, 0.0, 0},
      {1.0, 2.0, -1}, {2.0, 1.0, 1}, {-NaN, NaN, 0},
  };
  for (const Case& c : cases) {
    auto r = score_order(c.a, c.b);
    // Folds the ordering into -1, 0 or 1 so it can be compared with the table.
    int got = r < 0 ? -1 : (r > 0 ? 1 : 0);
    EXPECT_EQ(got, c.want) << c.a << " vs " << c.b;
  }
}

TEST(SortedSetInsert, NewScoreMovesTheMemberAndLeavesOnePair) {
  SortedSetInner z;
  z.insert(ElemBytes("x"), 1);
  z.insert(ElemBytes("y"), 2);
  z.insert(ElemBytes("z"), 3);
  z.insert(ElemBytes("x"), 10);
  EXPECT_EQ(ranks(z), (std::vector<std::string>{"y", "z", "x"}));
  EXPECT_EQ(z.order().size(), 3u);
  EXPECT_EQ(*z.score_of("x"), 10.0);
  z.insert(ElemBytes("x"), 10);  // unchanged score: still exactly one pair
  z.insert(ElemBytes("n"), NaN);
  z.insert(ElemBytes("n"), NaN);  // NaN equals NaN, so the old pair is found and removed
  EXPECT_EQ(z.order().size(), 4u);
  // From the top score to the lowest one present: n moves from last place to first.
  z.insert(ElemBytes("n"), -0.0);
  EXPECT_EQ(ranks(z), (std::vector<std::string>{"n", "y", "z", "x"}));
  EXPECT_TRUE(z.remove("y"));
  EXPECT_FALSE(z.remove("y"));
  EXPECT_EQ(z.order().size(), z.entries().size());
}

TEST(SortedSetInsert, BothIndexesShareOneEntry) {
  SortedSetInner z;
  ElemBytes m("member-of-some-length");
  z.insert(m, 1);
  EXPECT_EQ(m.ref_count(), 2u);  // caller, the set's one entry
  // The count stays at 2 because the existing entry is moved, with no second holder of the member
  // bytes.
  z.rescore("member-of-some-length", 2);
  EXPECT_EQ(m.ref_count(), 2u);
  EXPECT_EQ(z.order().begin()->score, 2.0);
  z.remove("member-of-some-length");
  EXPECT_EQ(m.ref_count(), 1u);
}

TEST(SortedSetRanks, RankFollowsInsertsRescoresAndRemovalsAndSurvivesAClone) {
  SortedSetInner z;
  for (int i = 0; i < 500; ++i) z.insert_new(ElemBytes("m" + std::to_string(i)), i % 50);
  // Rank = entries below: 10 per lower score, then the equal-score members
  // whose bytes come first ("m107" leads "m157" ... "m57", "m7" at score 7).
  EXPECT_EQ(z.rank_of("m107"), (std::pair<std::size_t, double>{70, 7.0}));
  EXPECT_EQ(z.rank_of("m7"), (std::pair<std::size_t, double>{79, 7.0}));
  EXPECT_EQ(z.rank_of("nope"), std::nullopt);
  const ZEntry* e = z.find("m107");
  ASSERT_NE(e, nullptr);
  z.rescore(e, -1);
  EXPECT_EQ(z.rank_of("m107"), (std::pair<std::size_t, double>{0, -1.0}));
  EXPECT_EQ(z.find("m107"), e);  // the entry moved, its address did not
  EXPECT_EQ(z.order().at(0)->member.view(), "m107");
  EXPECT_TRUE(z.remove("m0"));
  // Below m1 are m107 at -1 and the nine members left at score 0. Within score 1, m1 leads as a
  // prefix of m101 and ahead of m51.
  EXPECT_EQ(z.rank_of("m1"), (std::pair<std::size_t, double>{1 + 9, 1.0}));
  const SortedSetInner copy = z.deep_clone();
  ASSERT_EQ(copy.size(), z.size());
  for (std::size_t r = 0; r < z.size(); r += 37) {
    const ZEntry& want = *z.order().at(r);
    EXPECT_EQ(copy.rank_of(want.member.view()), (std::pair<std::size_t, double>{r, want.score}));
    EXPECT_TRUE(copy.order().at(r)->member.same_allocation(want.member));
  }
}

}  // namespace
}  // namespace velmor::types
