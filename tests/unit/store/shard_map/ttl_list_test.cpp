// Deadline lists: near/far placement, swap-removal with position fix-up, the
// far-list rule during a rescan, and the rescan protocol's invariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/entry.h"
#include "store/ttl_list.h"
#include "store/shard_map/fixture.h"

using namespace velmor;

namespace {

using store::entry::Entry;
using store::ttl_list::FAR_BIT;
using store::ttl_list::TtlList;

// Entries with deadlines, released at the end of the test.
class TtlListTest : public testing::Test {
 protected:
  ~TtlListTest() override {
    for (Entry* e : made_) Entry::release(e);
  }
  Entry* entry(uint64_t deadline) {
    Entry* e = Entry::string(store_map_test::numbered("key", made_.size()), "v", deadline);
    made_.push_back(e);
    return e;
  }
  // Every listed entry names its cell, the sum matches, and the far floor and
  // rescan invariants hold.
  void check(const TtlList& l) {
    unsigned __int128 sum = 0;
    for (std::size_t i = 0; i < l.near().size(); ++i) {
      EXPECT_EQ(l.near()[i]->ttl_pos(), i);
      sum += l.near()[i]->deadline();
    }
    for (std::size_t i = 0; i < l.far().size(); ++i) {
      const Entry* e = l.far()[i];
      EXPECT_EQ(e->ttl_pos(), i | FAR_BIT);
      EXPECT_GE(e->deadline(), l.far_floor());
      if (l.rescanning() && i < l.far_cursor()) {
        EXPECT_GE(e->deadline(), l.horizon());
      }
      sum += e->deadline();
    }
    EXPECT_TRUE(sum == l.deadline_sum());
  }
  std::vector<Entry*> made_;
};

// A list whose horizon is `horizon` after a finished rescan.
void settle_at(TtlList& l, uint64_t now) {
  l.start_rescan(now);
  while (!l.rescan_step()) {
  }
}

TEST_F(TtlListTest, DeadlineEqualToTheHorizonGoesFar) {
  TtlList l;
  settle_at(l, 1000);  // horizon 21000
  ASSERT_EQ(l.horizon(), 21000u);
  Entry* below = entry(20999);
  Entry* at = entry(21000);
  l.push(below);
  l.push(at);
  EXPECT_EQ(below->ttl_pos(), 0u);
  EXPECT_EQ(at->ttl_pos(), 0u | FAR_BIT);
  check(l);
}

TEST_F(TtlListTest, NewListsAreAllFarUntilTheFirstRescan) {
  TtlList l;
  Entry* e = entry(1);
  l.push(e);
  EXPECT_EQ(l.far().size(), 1u);
  EXPECT_TRUE(l.needs_rescan(0));
}

TEST_F(TtlListTest, TakingTheLastElementMovesNothing) {
  TtlList l;
  settle_at(l, 0);
  std::vector<Entry*> near;
  for (int i = 0; i < 4; ++i) {
    near.push_back(entry(100 + i));
    l.push(near.back());
  }
  l.take(near[3]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(near[i]->ttl_pos(), static_cast<uint32_t>(i));
  l.take(near[0]);  // the last one fills the hole
  EXPECT_EQ(near[2]->ttl_pos(), 0u);
  EXPECT_EQ(l.near().size(), 2u);
  check(l);
}

TEST_F(TtlListTest, TakeBelowTheFarCursorMovesAnAlreadyDueTailNear) {
  TtlList l;
  settle_at(l, 0);  // horizon 20000
  // Far list: [a, b, c, tail_due, tail_far] with a, b far beyond any horizon.
  Entry* a = entry(1'000'000);
  Entry* b = entry(1'000'001);
  Entry* c = entry(1'000'002);
  Entry* tail_far = entry(1'000'003);
  Entry* tail_due = entry(50'000);
  for (Entry* e : {a, b, c, tail_far, tail_due}) l.push(e);
  ASSERT_EQ(l.far().size(), 5u);
  // A rescan toward horizon 60000 has passed cells 0 and 1.
  l.start_rescan(40'000);
  ASSERT_EQ(l.horizon(), 60'000u);
  ASSERT_FALSE(l.rescan_step(2));
  ASSERT_EQ(l.far_cursor(), 2u);
  // Taking `a` (cell 0) would move tail_due into a passed cell although it is
  // under the new horizon: it goes near, and the cell is refilled.
  l.take(a);
  EXPECT_EQ(tail_due->ttl_pos(), 0u);
  EXPECT_EQ(l.near().size(), 1u);
  EXPECT_EQ(tail_far->ttl_pos(), 0u | FAR_BIT);
  EXPECT_EQ(l.far().size(), 3u);
  check(l);
  while (!l.rescan_step()) {
  }
  check(l);
}

TEST_F(TtlListTest, RelistMovesOnlyFarEntriesNowUnderTheHorizon) {
  TtlList l;
  settle_at(l, 0);  // horizon 20000
  Entry* near = entry(10);
  Entry* far_stays = entry(30'000);
  Entry* far_moves = entry(40'000);
  for (Entry* e : {near, far_stays, far_moves}) l.push(e);
  l.relist(near);
  l.relist(far_stays);
  EXPECT_EQ(near->ttl_pos(), 0u);
  EXPECT_EQ(far_stays->ttl_pos(), 0u | FAR_BIT);
  // The deadline of far_moves drops under the horizon.
  l.adjust_sum(far_moves->deadline(), 15'000);
  far_moves->set_deadline(15'000);
  l.relist(far_moves);
  EXPECT_EQ(far_moves->ttl_pos(), 1u);
  EXPECT_EQ(l.far().size(), 1u);
  check(l);
}

TEST_F(TtlListTest, TakeOverPutsTheReplacementInTheOldCell) {
  TtlList l;
  settle_at(l, 0);
  Entry* old = entry(50'000);
  Entry* other = entry(60'000);
  l.push(old);
  l.push(other);
  Entry* repl = entry(5'000);  // now under the horizon
  l.take_over(old, repl);
  EXPECT_EQ(repl->ttl_pos(), 0u);
  EXPECT_EQ(l.near()[0], repl);
  EXPECT_EQ(l.far().size(), 1u);
  EXPECT_EQ(other->ttl_pos(), 0u | FAR_BIT);
  check(l);
}

TEST_F(TtlListTest, RescanNeedFollowsTheFarFloor) {
  TtlList l;
  settle_at(l, 100'000);  // far floor 120000
  EXPECT_FALSE(l.needs_rescan(100'000));
  EXPECT_FALSE(l.needs_rescan(117'999));
  EXPECT_TRUE(l.needs_rescan(118'000));  // floor at or below now + 2 s
  EXPECT_TRUE(l.needs_rescan(97'999));   // floor beyond now + 22 s
  l.start_rescan(118'000);
  EXPECT_FALSE(l.needs_rescan(118'000));  // one is running
}

TEST_F(TtlListTest, RescanInBoundedStepsKeepsEveryInvariantUnderConcurrentWrites) {
  TtlList l;
  std::mt19937_64 rng(7);
  std::vector<Entry*> listed;
  uint64_t now = 0;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 3000; ++i) {
      Entry* e = entry(now + rng() % 60'000);
      l.push(e);
      listed.push_back(e);
    }
    ASSERT_TRUE(l.needs_rescan(now));
    l.start_rescan(now);
    check(l);
    bool done = false;
    while (!done) {
      done = l.rescan_step(500);
      // Writers between steps: take some entries, add others.
      for (int k = 0; k < 40 && !listed.empty(); ++k) {
        std::size_t at = rng() % listed.size();
        l.take(listed[at]);
        listed[at] = listed.back();
        listed.pop_back();
      }
      for (int k = 0; k < 20; ++k) {
        Entry* e = entry(now + rng() % 60'000);
        l.push(e);
        listed.push_back(e);
      }
      check(l);
    }
    EXPECT_EQ(l.far_floor(), l.horizon());
    EXPECT_EQ(l.far_cursor(), 0u);
    EXPECT_EQ(l.near_cursor(), 0u);
    for (const Entry* e : l.far()) EXPECT_GE(e->deadline(), l.horizon());
    EXPECT_EQ(l.len(), listed.size());
    now += 19'000;
  }
}

TEST_F(TtlListTest, ClearKeepsTheHorizonAndFloor) {
  TtlList l;
  settle_at(l, 5'000);
  l.push(entry(1));
  l.push(entry(90'000));
  l.start_rescan(80'000);
  l.clear();
  EXPECT_EQ(l.len(), 0u);
  EXPECT_TRUE(l.deadline_sum() == 0);
  EXPECT_EQ(l.far_cursor(), 0u);
  EXPECT_EQ(l.near_cursor(), 0u);
  EXPECT_EQ(l.horizon(), 100'000u);
  EXPECT_EQ(l.far_floor(), 25'000u);
  EXPECT_TRUE(l.rescanning());
}

}  // namespace
