#include "replication/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace channel = velmor::replication::channel;

// Sends and takes interleaved so that the queue's read part is cut off many
// times, and whole takes happen both on a fresh queue and after single
// takes: every item comes out once, in the order sent.
TEST(ReplChannel, KeepsSendOrderAcrossSingleAndWholeTakes) {
  auto [tx, rx] = channel::make<int>();
  std::vector<int> got, batch;
  int next = 0;
  // (items sent, single takes, then one whole take or not)
  const struct {
    int send, single;
    bool whole;
  } rounds[] = {{1, 1, false}, {200, 150, false}, {300, 100, true}, {5, 0, true},
                {1000, 999, false}, {70, 71, false}, {0, 0, true}};
  for (const auto& r : rounds) {
    for (int i = 0; i < r.send; ++i) ASSERT_TRUE(tx.send(next++));
    for (int i = 0; i < r.single; ++i) {
      std::optional<int> v = rx.try_recv();
      ASSERT_TRUE(v);
      got.push_back(*v);
    }
    if (r.whole && rx.recv_all_for(batch, std::chrono::milliseconds(0)))
      got.insert(got.end(), batch.begin(), batch.end());
  }
  while (std::optional<int> v = rx.try_recv()) got.push_back(*v);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(next));
  for (int i = 0; i < next; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(rx.recv_all_for(batch, std::chrono::milliseconds(0)));
  EXPECT_TRUE(batch.empty());
}

// Several senders against one receiver taking whole batches: nothing is
// lost or duplicated, and each sender's items keep their order.
TEST(ReplChannel, WholeTakesUnderConcurrentSenders) {
  auto [tx, rx] = channel::make<std::pair<int, int>>();
  constexpr int SENDERS = 4, EACH = 20000;
  std::vector<std::thread> senders;
  for (int s = 0; s < SENDERS; ++s)
    senders.emplace_back([s, tx = tx] {
      for (int i = 0; i < EACH; ++i) tx.send({s, i});
    });
  { auto drop = std::move(tx); }
  std::vector<int> next(SENDERS, 0);
  std::vector<std::pair<int, int>> batch;
  int total = 0;
  while (total < SENDERS * EACH) {
    if (!rx.recv_all_for(batch, std::chrono::milliseconds(100))) continue;
    for (auto [s, i] : batch) {
      ASSERT_EQ(i, next[static_cast<std::size_t>(s)]);
      ++next[static_cast<std::size_t>(s)];
      ++total;
    }
  }
  for (std::thread& t : senders) t.join();
  EXPECT_FALSE(rx.recv_all_for(batch, std::chrono::milliseconds(0)));
  EXPECT_TRUE(rx.senders_gone());
}

// A lingering receiver is not woken by lazy sends but is by a plain one, or
// by the last sender going; a plain item queued before the linger began ends
// it at once. Lazy and plain items keep one order. (A fault here hangs.)
TEST(ReplChannel, LingerEndsOnAPlainSendOrTheLastSender) {
  constexpr auto LONG = std::chrono::hours(1);
  auto [tx, rx] = channel::make<int>();
  std::vector<int> batch;
  ASSERT_TRUE(tx.send_lazy(1));
  ASSERT_TRUE(tx.send_lazy(2));
  ASSERT_TRUE(tx.send(3));
  ASSERT_TRUE(rx.recv_all_lingering(batch, LONG));
  EXPECT_EQ(batch, (std::vector<int>{1, 2, 3}));

  std::vector<int> got;
  std::atomic<std::size_t> taken{0};
  std::thread receiver([&] {
    std::vector<int> b;
    while (got.size() < 2 && rx.recv_all_lingering(b, LONG)) {
      got.insert(got.end(), b.begin(), b.end());
      taken.store(got.size());
    }
    // Only the sender's end can finish this one.
    EXPECT_FALSE(rx.recv_all_lingering(b, LONG));
  });
  ASSERT_TRUE(tx.send_lazy(4));
  ASSERT_TRUE(tx.send(5));
  while (taken.load() < 2) std::this_thread::yield();
  { auto drop = std::move(tx); }
  receiver.join();
  EXPECT_EQ(got, (std::vector<int>{4, 5}));
}
