#include "client_pause/client_pause.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "stats/stats.h"

using namespace velmor;
using client_pause::Passage;

namespace {

constexpr int64_t FAR_US = int64_t{1} << 60;

// Each test starts with no pause, nothing held and no listener, and checks
// that it leaves the same.
class ReleaseOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    client_pause::clear_pause();
    ASSERT_EQ(client_pause::HELD.load(), 0u);
    ASSERT_EQ(client_pause::LETTING_GO_LEN.load(), 0u);
    blocked_at_start_ = stats::BLOCKED_CLIENTS.load();
    token_ = client_pause::listen_changed([this] { ++changes_; });
  }
  void TearDown() override {
    client_pause::unlisten_changed(token_);
    EXPECT_EQ(client_pause::HELD.load(), 0u);
    EXPECT_EQ(client_pause::LETTING_GO_LEN.load(), 0u);
    EXPECT_EQ(stats::BLOCKED_CLIENTS.load(), blocked_at_start_);
    client_pause::clear_pause();
  }

  static void pause_all() { ASSERT_FALSE(client_pause::pause_clients(100'000, false).has_value()); }
  static int64_t until() { return client_pause::PAUSE_UNTIL_MS.load(); }

  int changes_ = 0;
  int64_t blocked_at_start_ = 0;
  uint64_t token_ = 0;
};

TEST_F(ReleaseOrder, ClearWithNobodyHeldEndsThePauseAtOnce) {
  pause_all();
  EXPECT_GT(until(), 0);
  client_pause::clear_pause();
  EXPECT_EQ(until(), 0);
  EXPECT_EQ(changes_, 1);
  EXPECT_FALSE(client_pause::settling(FAR_US));
}

TEST_F(ReleaseOrder, HeldClientsAreLetThroughAndTheLastReportEndsTheRelease) {
  pause_all();
  auto a = std::make_unique<client_pause::Held>();
  auto b = std::make_unique<client_pause::Held>();
  EXPECT_EQ(client_pause::HELD.load(), 2u);
  EXPECT_EQ(stats::BLOCKED_CLIENTS.load(), blocked_at_start_ + 2);

  client_pause::clear_pause();
  EXPECT_EQ(until(), client_pause::LETTING_THROUGH);
  EXPECT_FALSE(client_pause::pause_in_force());
  // Nothing is held while held clients are let through; newcomers settle.
  const std::vector<std::string_view> ping{"PING"};
  EXPECT_FALSE(client_pause::held_in_gate(ping, {}));
  EXPECT_TRUE(client_pause::settling(FAR_US));

  EXPECT_EQ(a->release(11), Passage::let_through);
  EXPECT_EQ(b->release(12), Passage::let_through);
  EXPECT_EQ(stats::BLOCKED_CLIENTS.load(), blocked_at_start_);
  EXPECT_EQ(client_pause::LETTING_GO_LEN.load(), 2u);
  // Released ones stay counted until they report; dropping them later changes
  // nothing.
  a.reset();
  b.reset();
  EXPECT_EQ(client_pause::HELD.load(), 2u);

  client_pause::went_on(99);  // not let through: nothing
  client_pause::went_on(12);
  client_pause::went_on(12);  // reported twice: counted once
  EXPECT_EQ(client_pause::HELD.load(), 1u);
  EXPECT_EQ(until(), client_pause::LETTING_THROUGH);
  const int before = changes_;
  client_pause::went_on(11);
  EXPECT_EQ(until(), 0);
  EXPECT_EQ(changes_, before + 1);
  EXPECT_FALSE(client_pause::settling(FAR_US));
}

// A held client that leaves, or whose wait is dropped, gives its count back;
// the last one ends the release as a report would.
TEST_F(ReleaseOrder, DroppingAHeldClientUndoesItsCounts) {
  pause_all();
  {
    client_pause::Held gone;
    EXPECT_EQ(stats::BLOCKED_CLIENTS.load(), blocked_at_start_ + 1);
  }
  EXPECT_EQ(client_pause::HELD.load(), 0u);
  EXPECT_GT(until(), 0);

  auto held = std::make_unique<client_pause::Held>();
  client_pause::clear_pause();
  EXPECT_EQ(until(), client_pause::LETTING_THROUGH);
  held.reset();
  EXPECT_EQ(until(), 0);
}

// A pause that ends by its deadline, or a released client that finds no
// clear, goes through without joining the let-through list.
TEST_F(ReleaseOrder, ReleaseWithoutAClearGoesThrough) {
  client_pause::Held held;
  EXPECT_EQ(held.release(7), Passage::through);
  EXPECT_EQ(client_pause::HELD.load(), 0u);
  EXPECT_EQ(client_pause::LETTING_GO_LEN.load(), 0u);
}

TEST_F(ReleaseOrder, NewcomersSettleAtMostUntilTheirLimit) {
  pause_all();
  auto held = std::make_unique<client_pause::Held>();
  client_pause::clear_pause();
  EXPECT_EQ(held->release(5), Passage::let_through);
  const int before = changes_;
  // The limit has passed: the newcomer stops settling, and so does everyone.
  EXPECT_FALSE(client_pause::settling(base::clock::mono_us()));
  EXPECT_EQ(until(), 0);
  EXPECT_EQ(changes_, before + 1);
  EXPECT_FALSE(client_pause::settling(FAR_US));
  // The late report still gives the count back.
  client_pause::went_on(5);
  EXPECT_EQ(until(), 0);
}

TEST_F(ReleaseOrder, ANewPauseDuringTheReleaseHoldsAgain) {
  pause_all();
  auto held = std::make_unique<client_pause::Held>();
  client_pause::clear_pause();
  ASSERT_EQ(until(), client_pause::LETTING_THROUGH);
  pause_all();
  EXPECT_TRUE(client_pause::pause_in_force());
  EXPECT_FALSE(client_pause::settling(FAR_US));
  // Still held: the new pause holds it; its count stays until it leaves.
  held.reset();
  EXPECT_TRUE(client_pause::pause_in_force());
}

TEST_F(ReleaseOrder, AListenerIsWokenUntilItStopsListening) {
  int mine = 0;
  const uint64_t t = client_pause::listen_changed([&] { ++mine; });
  client_pause::notify_changed();
  EXPECT_EQ(mine, 1);
  client_pause::unlisten_changed(t);
  client_pause::notify_changed();
  EXPECT_EQ(mine, 1);
}

}  // namespace
