// The wait table: first-come first-served lines that keep a waiter's place
// across wake-ups, wake-ups that are never lost (handed on by a ticket that
// leaves, never taken by another database), signals, counts and clear.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "blocking/slot.h"
#include "blocking/wait_table.h"

using namespace velmor::blocking;
using namespace velmor::blocking::wait_table;

namespace {

constexpr Line POPS = Line::kPops;

class WaitTableTest : public ::testing::Test {
 protected:
  std::shared_ptr<WaitTable> table = std::make_shared<WaitTable>();

  // A ticket queued on (db, key), recorded as parked there.
  std::pair<std::shared_ptr<Ticket>, WakeReceiver> park(uint64_t db, std::string_view key) {
    auto t = table->new_ticket();
    WakeReceiver rx = table->enqueue_in(POPS, db, key, t);
    const std::string_view keys[] = {key};
    t->parks_in(db, keys, POPS);
    return {std::move(t), std::move(rx)};
  }
};

TEST_F(WaitTableTest, WakesTheOldestWaiterOnlyAndKeepsItsPlaceWhenItRequeues) {
  auto [t1, r1] = park(0, "k");
  auto [t2, r2] = park(0, "k");
  table->notify_signal(0, "k");
  EXPECT_EQ(r1.poll(), WakeState::kFired);
  EXPECT_EQ(r2.poll(), WakeState::kPending);
  // Already awake at the front: a second write wakes nobody behind it.
  table->notify_signal(0, "k");
  EXPECT_EQ(r2.poll(), WakeState::kPending);

  // The woken waiter found nothing and queues again: same place, fresh receiver.
  WakeReceiver again = table->enqueue_in(POPS, 0, "k", t1);
  EXPECT_TRUE(table->someone_ahead(0, "k", t2->id()));
  EXPECT_FALSE(table->someone_ahead(0, "k", t1->id()));
  table->notify_signal(0, "k");
  EXPECT_EQ(again.poll(), WakeState::kFired);
  EXPECT_EQ(r2.poll(), WakeState::kPending);
}

TEST_F(WaitTableTest, AWakeUpAWaiterDoesNotUseGoesToTheNextWhenItLeaves) {
  auto [t1, r1] = park(0, "k");
  auto [t2, r2] = park(0, "k");
  auto [t3, r3] = park(0, "k");
  table->notify_signal(0, "k");
  EXPECT_EQ(r1.poll(), WakeState::kFired);
  t1.reset();  // the client went away with the wake-up in hand
  EXPECT_EQ(r2.poll(), WakeState::kFired);
  EXPECT_EQ(r3.poll(), WakeState::kPending);

  // Leaving explicitly passes nothing on; the ticket's release after it finds
  // nothing left to do.
  table->dequeue_in(POPS, 0, "k", t2->id());
  t2.reset();
  EXPECT_EQ(r3.poll(), WakeState::kPending);
  table->wake_next_in(POPS, 0, "k", 0);
  EXPECT_EQ(r3.poll(), WakeState::kFired);
}

TEST_F(WaitTableTest, DatabasesHaveTheirOwnLines) {
  auto [t0, r0] = park(0, "k");
  auto [t1, r1] = park(1, "k");
  // A write of k in database 1 wakes its own waiter, although the waiter of
  // database 0 is older and at the front of a line under the same name.
  table->notify_signal(1, "k");
  EXPECT_EQ(r1.poll(), WakeState::kFired);
  EXPECT_EQ(r0.poll(), WakeState::kPending);
  EXPECT_FALSE(table->someone_ahead(1, "k", t1->id()));
  table->notify_signal(0, "k");
  EXPECT_EQ(r0.poll(), WakeState::kFired);
}

TEST_F(WaitTableTest, DeadTicketsAreSkippedAndPrunedWhileGroupReadsDoNotCountAhead) {
  auto old = table->new_ticket();
  WakeReceiver old_rx = table->enqueue_in(POPS, 0, "k", old);  // never parked: no release
  auto reader = table->new_ticket();
  WakeReceiver reader_rx = table->enqueue_in(Line::kGroupReads, 0, "k", reader);
  auto [t, rx] = park(0, "k");
  EXPECT_TRUE(table->someone_ahead(0, "k", t->id()));
  old.reset();
  EXPECT_FALSE(table->someone_ahead(0, "k", t->id()));
  table->notify_signal(0, "k");
  EXPECT_EQ(rx.poll(), WakeState::kFired);
  EXPECT_EQ(reader_rx.poll(), WakeState::kFired);
  const WaitTable::BlockingKeys counts = table->blocking_keys();
  EXPECT_EQ(counts.keys, 1u);
  EXPECT_EQ(counts.group_keys, 1u);
}

TEST_F(WaitTableTest, SignalsFireTogetherOnceAndClearClosesEveryWait) {
  EXPECT_TRUE(table->is_empty());
  EXPECT_EQ(table->blocking_keys().keys, 0u);
  WakeReceiver a = table->register_signal(0, "s");
  WakeReceiver b = table->register_signal(0, "s");
  WakeReceiver other = table->register_signal(2, "s");
  table->notify_signal(0, "s");
  EXPECT_EQ(a.poll(), WakeState::kFired);
  EXPECT_EQ(b.poll(), WakeState::kFired);
  EXPECT_EQ(other.poll(), WakeState::kPending);
  // One-shot: a fired registration is gone; a second write finds none.
  EXPECT_EQ(a.poll(), WakeState::kClosed);

  { WakeReceiver gone = table->register_signal(3, "s"); }
  table->prune_signals(3, "s");
  auto [t, rx] = park(0, "k");
  ASSERT_EQ(table->keys_in_maps().size(), 2u);  // (2, s) and (0, k)
  table->clear();
  EXPECT_TRUE(table->is_empty());
  EXPECT_EQ(other.poll(), WakeState::kClosed);
  EXPECT_EQ(rx.poll(), WakeState::kClosed);
  t.reset();  // its lines are gone: the release finds nothing
}

TEST_F(WaitTableTest, AWakerSetAfterTheWakeRunsAtOnce) {
  auto [t, rx] = park(0, "k");
  table->notify_signal(0, "k");
  int calls = 0;
  rx.set_waker([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(Deadlines, SaturateInsteadOfOverflowing) {
  EXPECT_EQ(deadline_after(1000, 500), 1500);
  EXPECT_EQ(deadline_after(1000, UINT64_MAX), NO_DEADLINE);
  EXPECT_EQ(deadline_after(NO_DEADLINE - 10, 10), NO_DEADLINE);
  EXPECT_EQ(deadline_after(NO_DEADLINE - 10, 9), NO_DEADLINE - 1);
}

// Writers and waiters on several threads: every waiter is served exactly
// once and no wake-up is lost (each waiter re-queues until it takes an item).
TEST(WaitTableThreads, EveryWaiterGetsAnItem) {
  auto table = std::make_shared<WaitTable>();
  constexpr int WAITERS = 4;
  constexpr int ROUNDS = 300;
  std::atomic<int> items{0};
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < WAITERS; ++w) {
    threads.emplace_back([&] {
      for (int r = 0; r < ROUNDS; ++r) {
        auto t = table->new_ticket();
        for (;;) {
          WakeReceiver rx = table->enqueue_in(POPS, 0, "q", t);
          int have = items.load();
          if (have > 0 && items.compare_exchange_strong(have, have - 1)) break;
          while (rx.poll() == WakeState::kPending) std::this_thread::yield();
        }
        table->dequeue_in(POPS, 0, "q", t->id());
        table->wake_next_in(POPS, 0, "q", t->id());
        served.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < WAITERS * ROUNDS; ++i) {
      items.fetch_add(1);
      table->notify_signal(0, "q");
      while (items.load() > 2) std::this_thread::yield();
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(served.load(), WAITERS * ROUNDS);
  EXPECT_TRUE(table->is_empty());
}

}  // namespace
