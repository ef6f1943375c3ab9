// The cluster state's lock order: the check that turns a lock taken out of
// order into an immediate, named failure instead of a rare deadlock.
#include <gtest/gtest.h>

#include "cluster/lock_order.h"

namespace lock_order_test {
namespace {

using velmor::cluster::lock_order::Rank;
using velmor::cluster::lock_order::Tracker;

TEST(LockOrderTracker, AscendingTakesPassAndAnyStepBackFails) {
  Tracker t;
  EXPECT_TRUE(t.take(Rank::save));
  EXPECT_TRUE(t.take(Rank::nodes));
  EXPECT_TRUE(t.take(Rank::slots));
  EXPECT_EQ(t.highest(), static_cast<uint8_t>(Rank::slots));
  // The node table after the slot table, and the same rank twice, both break
  // the order; a refused take records nothing.
  EXPECT_FALSE(t.take(Rank::nodes));
  EXPECT_FALSE(t.take(Rank::slots));
  EXPECT_EQ(t.highest(), static_cast<uint8_t>(Rank::slots));
  t.give(Rank::slots);
  EXPECT_TRUE(t.take(Rank::my_id));
  // The failure reports are never taken with a table held.
  EXPECT_FALSE(t.take(Rank::failure_reports));
  t.give(Rank::my_id);
  t.give(Rank::nodes);
  t.give(Rank::save);
  EXPECT_EQ(t.highest(), 0);
  EXPECT_TRUE(t.take(Rank::forgotten));
  EXPECT_TRUE(t.take(Rank::failure_reports));
  EXPECT_TRUE(t.take(Rank::leaf));
}

#ifndef NDEBUG
TEST(LockOrderDeathTest, OutOfOrderLocksEndTheProcessNamingBoth) {
  velmor::cluster::lock_order::RwLock slots(Rank::slots);
  velmor::cluster::lock_order::RwLock nodes(Rank::nodes);
  EXPECT_DEATH(
      {
        velmor::cluster::lock_order::Read s(slots);
        velmor::cluster::lock_order::Read n(nodes);
      },
      "taking the node table while holding the slot owner table");
}
#endif

}  // namespace
}  // namespace lock_order_test
