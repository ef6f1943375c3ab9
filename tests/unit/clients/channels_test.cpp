/*
 * Checks the two channel kinds: a one-shot that carries at most one value, and a bounded queue of
 * string frames fed by copies of one sender. The receiver polls and reads kPending while nothing
 * has come, kReady with a value, and kClosed once nothing more can come. Its waker runs on a send
 * and also when the sending side goes away, so a waiter notices the end without a second signal.
 * The tests drop an end by moving it into a scope that closes at once.
 */
#include "clients/channels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace velmor;

namespace velmor::clients {
namespace {

TEST(OneShot, ValueSentBeforeTheWaitIsAStoredPermit) {
  auto [tx, rx] = one_shot<int>();
  EXPECT_EQ(rx.try_take().state, Poll::kPending);
  EXPECT_TRUE(tx.send(7));
  // A send uses the sender up, so it is no longer armed although the receiver has not taken the
  // value yet.
  EXPECT_FALSE(tx.armed());
  int wakes = 0;
  rx.set_waker([&] { ++wakes; });  // installed late: called at once
  EXPECT_EQ(wakes, 1);
  Received<int> got = rx.try_take();
  ASSERT_EQ(got.state, Poll::kReady);
  EXPECT_EQ(*got.value, 7);
  EXPECT_EQ(rx.try_take().state, Poll::kClosed);  // taken once only
}

TEST(OneShot, DroppedSenderClosesWithoutValue) {
  auto [tx, rx] = one_shot<int>();
  int wakes = 0;
  rx.set_waker([&] { ++wakes; });
  EXPECT_EQ(wakes, 0);
  { OneShotSender<int> gone = std::move(tx); }
  EXPECT_EQ(wakes, 1);
  Received<int> got = rx.try_take();
  EXPECT_EQ(got.state, Poll::kClosed);
  EXPECT_FALSE(got.value.has_value());
}

TEST(OneShot, SendToAGoneReceiverReportsFalse) {
  auto [tx, rx] = one_shot<int>();
  { OneShotReceiver<int> gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
  // A default-constructed sender has no channel behind it and answers like one whose receiver is
  // gone.
  OneShotSender<int> empty;
  EXPECT_FALSE(empty.send(1));
}

TEST(OneShot, ReassigningASenderClosesTheOldChannel) {
  auto [tx1, rx1] = one_shot<int>();
  auto [tx2, rx2] = one_shot<int>();
  // The assignment must let go of the channel tx1 held before; otherwise rx1 would stay pending
  // with nobody left to send.
  tx1 = std::move(tx2);
  EXPECT_EQ(rx1.try_take().state, Poll::kClosed);
  EXPECT_TRUE(tx1.send(3));
  EXPECT_EQ(*rx2.try_take().value, 3);
}

TEST(OneShot, CrossThreadSendWakesExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = one_shot<Fired>();
    std::atomic<int> wakes{0};
    // The send races with set_waker: the waker runs either from the send or at once on being set,
    // and in both orders exactly one time.
    std::thread sender([&tx = tx] { tx.send(Fired{}); });
    rx.set_waker([&] { wakes.fetch_add(1); });
    sender.join();
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_EQ(rx.try_take().state, Poll::kReady);
  }
}

TEST(PushQueue, FullQueueRefusesUntilDrained) {
  auto [tx, rx] = push_channel(2);
  EXPECT_EQ(tx.try_send("a"), PushResult::kSent);
  EXPECT_EQ(tx.try_send("b"), PushResult::kSent);
  // The limit counts frames, and a refused frame is not kept: "c" never appears in the drain
  // below.
  EXPECT_EQ(tx.try_send("c"), PushResult::kFull);
  EXPECT_EQ(*rx.try_recv().value, "a");
  EXPECT_EQ(tx.try_send("d"), PushResult::kSent);
  EXPECT_EQ(*rx.try_recv().value, "b");
  EXPECT_EQ(*rx.try_recv().value, "d");
  EXPECT_EQ(rx.try_recv().state, Poll::kPending);
}

TEST(PushQueue, ClosesWhenTheLastSenderGoesAfterDraining) {
  auto [tx, rx] = push_channel(8);
  int wakes = 0;
  rx.set_waker([&] { ++wakes; });
  {
    PushSender copy = tx;
    EXPECT_EQ(tx.sender_count(), 2u);
    EXPECT_EQ(copy.try_send("x"), PushResult::kSent);
    EXPECT_EQ(wakes, 1);
  }
  EXPECT_EQ(tx.sender_count(), 1u);
  { PushSender last = std::move(tx); }
  EXPECT_EQ(wakes, 2);  // the last sender going wakes the writer too
  EXPECT_EQ(*rx.try_recv().value, "x");  // queued frames outlive the senders
  EXPECT_EQ(rx.try_recv().state, Poll::kClosed);
}

TEST(PushQueue, CountsTheBytesQueuedUntilTaken) {
  auto [tx, rx] = push_channel(8);
  PushSender other = tx;
  EXPECT_EQ(tx.try_send("abc"), PushResult::kSent);
  EXPECT_EQ(other.try_send(std::string(1000, 'x')), PushResult::kSent);
  // Both senders read one shared figure: 3 + 1000 bytes.
  EXPECT_EQ(tx.queued_bytes(), 1003u);
  EXPECT_EQ(other.queued_bytes(), 1003u);
  EXPECT_EQ(*rx.try_recv().value, "abc");
  EXPECT_EQ(tx.queued_bytes(), 1000u);
  { PushReceiver gone = std::move(rx); }  // frames left are dropped with it
  EXPECT_EQ(tx.queued_bytes(), 0u);
  EXPECT_EQ(PushSender().queued_bytes(), 0u);
}

TEST(PushQueue, SendAfterTheReceiverIsGoneReportsClosed) {
  auto [tx, rx] = push_channel(8);
  { PushReceiver gone = std::move(rx); }
  EXPECT_EQ(tx.try_send("x"), PushResult::kClosed);
}

TEST(PushQueue, ManyProducersLoseNothingBelowCapacity) {
  auto [tx, rx] = push_channel(PUSH_QUEUE_FRAMES);
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([sender = tx, t]() mutable {
      // The result is ignored here; a refused frame would show up as a gap in the numbers that
      // drain checks.
      for (int i = 0; i < 1000; ++i) sender.try_send(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  size_t got = 0;
  std::vector<int> next(4, 0);
  auto drain = [&] {
    for (Received<std::string> r = rx.try_recv(); r.state == Poll::kReady; r = rx.try_recv()) {
      int t = r.value->at(0) - '0';
      // next[t] is the number due from producer t. Frames of different producers may interleave in
      // any way.
      EXPECT_EQ(*r.value, std::to_string(t) + ":" + std::to_string(next[t]));  // per-producer order
      ++next[t];
      ++got;
    }
  };
  while (got < 4000) drain();
  for (auto& p : producers) p.join();
  EXPECT_EQ(got, 4000u);
}

}  // namespace
}  // namespace velmor::clients
