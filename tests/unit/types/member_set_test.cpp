#include "types/member_set.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace velmor::types::member_set {
namespace {

std::string name(int i) { return "m" + std::to_string(i); }

MemberSet filled(int n) {
  MemberSet s;
  for (int i = 0; i < n; ++i) s.insert_bytes(name(i));
  return s;
}

// Every member is found through the index at its own position, and the index
// holds nothing else.
void expect_consistent(const MemberSet& s) {
  std::set<std::string> seen;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::string m(s.at(i).view());
    EXPECT_TRUE(seen.insert(m).second) << "duplicate " << m;
    const ElemBytes* found = s.get(m);
    ASSERT_NE(found, nullptr) << m;
    EXPECT_EQ(found, &s.at(i));
  }
}

TEST(MemberSet, InsertKeepsTheStoredHandleAndFindsByBytes) {
  MemberSet s;
  ElemBytes first("a");
  EXPECT_TRUE(s.insert(first));
  EXPECT_FALSE(s.insert(ElemBytes("a")));
  EXPECT_TRUE(s.get("a")->same_allocation(first));
  EXPECT_FALSE(s.insert_bytes("a"));
  EXPECT_TRUE(s.insert_bytes(""));  // the empty string is a member of its own
  EXPECT_FALSE(s.insert(ElemBytes("")));
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s.get("b"), nullptr);
  EXPECT_TRUE(s.remove("").has_value());
  EXPECT_FALSE(s.remove("").has_value());
  EXPECT_TRUE(s.contains("a"));
}

TEST(MemberSet, RemovalsInAnyOrderKeepIndexAndVectorInStep) {
  MemberSet s = filled(1000);
  for (int i = 0; i < 1000; i += 3) ASSERT_TRUE(s.remove(name(i)).has_value());
  expect_consistent(s);
  EXPECT_EQ(s.size(), 666u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(s.contains(name(i)), i % 3 != 0) << i;
}

TEST(MemberSet, SparseIndexShrinksAndEmptySetGivesStorageBack) {
  MemberSet s = filled(4096);
  const std::size_t full = s.index_capacity();
  for (int i = 0; i < 4000; ++i) s.remove(name(i));
  EXPECT_LT(s.index_capacity(), full / 8);
  expect_consistent(s);
  // Emptying a large index at once gives every byte back.
  MemberSet big = filled(4096);
  big.retain_if([](const ElemBytes&) { return false; });
  EXPECT_EQ(big.index_capacity(), 0u);
  EXPECT_EQ(big.table_bytes(), sizeof(MemberSet::Members));
  EXPECT_TRUE(big.insert_bytes("again"));
  EXPECT_TRUE(big.contains("again"));
}

TEST(MemberSet, SmallIndexDoesNotShrink) {
  MemberSet s = filled(40);
  const std::size_t cap = s.index_capacity();
  ASSERT_LE(cap, 64u);
  for (int i = 0; i < 39; ++i) s.remove(name(i));
  EXPECT_EQ(s.index_capacity(), cap);
}

TEST(MemberSet, RandomDistinctTakesEachPathAndNeverRepeats) {
  MemberSet s = filled(30);
  Rng rng(7);
  EXPECT_TRUE(s.random_distinct(0, rng).empty());
  // count >= size: every member in table order.
  auto all = s.random_distinct(30, rng);
  ASSERT_EQ(all.size(), 30u);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_TRUE(all[i].same_allocation(s.at(i)));
  EXPECT_EQ(s.random_distinct(1000, rng).size(), 30u);
  // 3 × count = size (rejection) and size / 3 < count < size (reservoir).
  for (uint64_t count : {10u, 11u, 29u}) {
    auto some = s.random_distinct(count, rng);
    ASSERT_EQ(some.size(), count);
    std::set<std::string> distinct;
    for (const auto& m : some) {
      EXPECT_TRUE(s.contains(m.view()));
      distinct.insert(std::string(m.view()));
    }
    EXPECT_EQ(distinct.size(), count);
  }
}

TEST(MemberSet, RandomChoicesReachEveryMember) {
  MemberSet s = filled(8);
  Rng rng(11);
  std::map<std::string, int> hits;
  for (int i = 0; i < 4000; ++i) ++hits[std::string(s.random(rng)->view())];
  ASSERT_EQ(hits.size(), 8u);
  // Expected 500 each; a fair draw stays far inside these bounds.
  for (const auto& [m, n] : hits) EXPECT_GT(n, 350) << m;
  MemberSet empty;
  EXPECT_EQ(empty.random(rng), nullptr);
  EXPECT_FALSE(empty.pop_random(rng).has_value());
}

TEST(MemberSet, PopRandomDrainsWithoutReplacement) {
  MemberSet s = filled(200);
  Rng rng(3);
  std::set<std::string> popped;
  while (auto m = s.pop_random(rng)) EXPECT_TRUE(popped.insert(std::string(m->view())).second);
  EXPECT_EQ(popped.size(), 200u);
  EXPECT_TRUE(s.empty());
  EXPECT_LE(s.index_capacity(), 64u);  // shrunk on the way down
}

TEST(MemberSet, RetainIfAndMovedSetKeepWorking) {
  MemberSet s = filled(500);
  s.retain_if([](const ElemBytes& m) { return m.view().back() == '7'; });
  EXPECT_EQ(s.size(), 50u);
  expect_consistent(s);
  MemberSet moved = std::move(s);  // the index still reads the same vector
  EXPECT_TRUE(moved.contains("m17"));
  EXPECT_TRUE(moved.insert_bytes("new"));
  auto members = std::move(moved).take_members();
  EXPECT_EQ(members.size(), 51u);
  EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace velmor::types::member_set
