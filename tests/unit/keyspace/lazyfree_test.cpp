#include "keyspace/lazyfree.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace velmor;

namespace {

// An object that records, when destroyed, the thread it died on and its place in
// the order of destructions; it can be told to hold its destructor until let go.
struct Probe {
  struct Log {
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::string> threads;
  };
  Log* log;
  int id;
  std::shared_future<void> gate;  // destruction waits for it when valid

  Probe(Log* l, int i, std::shared_future<void> g = {}) : log(l), id(i), gate(std::move(g)) {}
  Probe(Probe&& o) noexcept : log(std::exchange(o.log, nullptr)), id(o.id), gate(std::move(o.gate)) {}
  ~Probe() {
    if (!log) return;
    if (gate.valid()) gate.wait();
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard g(log->mu);
    log->order.push_back(id);
    log->threads.push_back(name);
  }
};

void wait_until_freed(uint64_t freed_target) {
  while (keyspace::lazyfree::FREED.load() < freed_target) std::this_thread::yield();
}

// One test for the whole life of an item: counted pending while it waits, freed
// on the named thread in sending order, then counted freed.
TEST(Lazyfree, FreesOnItsThreadInOrderAndMovesCounters) {
  Probe::Log log;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  uint64_t pending0 = keyspace::lazyfree::PENDING.load();
  uint64_t freed0 = keyspace::lazyfree::FREED.load();

  keyspace::lazyfree::free_later(Probe(&log, 1, gate), 15);  // blocks the worker until opened
  keyspace::lazyfree::free_later(Probe(&log, 2), 1);
  keyspace::lazyfree::free_later(std::vector<Probe>{}, 0);
  std::vector<Probe> batch;
  batch.emplace_back(&log, 3);
  batch.emplace_back(&log, 4);
  keyspace::lazyfree::free_later(std::move(batch), 2);

  EXPECT_EQ(keyspace::lazyfree::PENDING.load(), pending0 + 18);
  EXPECT_EQ(keyspace::lazyfree::FREED.load(), freed0);
  {
    std::lock_guard g(log.mu);
    EXPECT_TRUE(log.order.empty());
  }
  open.set_value();
  wait_until_freed(freed0 + 18);
  // PENDING is lowered right after FREED is raised.
  while (keyspace::lazyfree::PENDING.load() != pending0) std::this_thread::yield();

  std::lock_guard g(log.mu);
  EXPECT_EQ(log.order, (std::vector<int>{1, 2, 3, 4}));
  for (const auto& t : log.threads) EXPECT_EQ(t, "velmor-lazyfree");
}

int refuse_to_start(void* (*)(void*), void*) { return EAGAIN; }

TEST(Lazyfree, WorkerThatCannotStartFreesInPlace) {
  keyspace::lazyfree::worker::Worker broken(refuse_to_start);
  Probe::Log log;
  uint64_t pending0 = keyspace::lazyfree::PENDING.load();
  uint64_t freed0 = keyspace::lazyfree::FREED.load();
  keyspace::lazyfree::hand_over(broken, std::make_unique<keyspace::lazyfree::Boxed<Probe>>(Probe(&log, 7)), 15);
  // Freed before hand_over returned, on this thread, and settled as the worker would.
  ASSERT_EQ(log.order, (std::vector<int>{7}));
  char self[32] = {};
  pthread_getname_np(pthread_self(), self, sizeof self);
  EXPECT_EQ(log.threads[0], self);
  EXPECT_EQ(keyspace::lazyfree::FREED.load(), freed0 + 15);
  EXPECT_EQ(keyspace::lazyfree::PENDING.load(), pending0);
}

TEST(Lazyfree, PrivateWorkerDrainsBeforeItsThreadEnds) {
  Probe::Log log;
  uint64_t freed0 = keyspace::lazyfree::FREED.load();
  {
    keyspace::lazyfree::worker::Worker w;
    for (int i = 0; i < 100; ++i)
      keyspace::lazyfree::hand_over(w, std::make_unique<keyspace::lazyfree::Boxed<Probe>>(Probe(&log, i)), 1);
  }
  wait_until_freed(freed0 + 100);
  std::lock_guard g(log.mu);
  ASSERT_EQ(log.order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(log.order[i], i);
}

TEST(Lazyfree, SyncFlushCountsOutsideTransactionsAndResetKeepsPending) {
  uint64_t freed0 = keyspace::lazyfree::FREED.load();
  keyspace::lazyfree::count_sync_flush(7);
  EXPECT_EQ(keyspace::lazyfree::FREED.load(), freed0 + 7);
  keyspace::lazyfree::QUEUED_DEPTH++;
  keyspace::lazyfree::count_sync_flush(7);
  keyspace::lazyfree::QUEUED_DEPTH--;
  EXPECT_EQ(keyspace::lazyfree::FREED.load(), freed0 + 7);

  keyspace::lazyfree::PENDING.fetch_add(3);
  uint64_t pending = keyspace::lazyfree::PENDING.load();
  keyspace::lazyfree::reset_stats();
  EXPECT_EQ(keyspace::lazyfree::FREED.load(), 0u);
  EXPECT_EQ(keyspace::lazyfree::PENDING.load(), pending);
  std::string info;
  keyspace::lazyfree::append_info(info);
  EXPECT_EQ(info, "lazyfree_pending_objects:" + std::to_string(pending) +
                      "\r\nlazyfreed_objects:0\r\n");
  keyspace::lazyfree::PENDING.fetch_sub(3);
}

}  // namespace
