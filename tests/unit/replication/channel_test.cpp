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
