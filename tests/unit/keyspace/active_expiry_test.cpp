#include "keyspace/active_expiry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/hash_slot.h"
#include "fixture.h"
#include "stats/stats.h"

using namespace velmor;

namespace {

using keyspace::active_expiry::Cycle;
using expiry_test::REC;
using expiry_test::StoreTest;

// Wall time fixed unless moved; the monotonic clock moves by `step_ns` at every
// reading, so a pass's budget runs out after a chosen number of readings.
class FakeClock final : public keyspace::active_expiry::Clock {
 public:
  uint64_t mono_ns() override { return mono += step_ns; }
  uint64_t wall_ms() override { return wall; }
  void sleep_ns(uint64_t ns) override { slept.push_back(ns); }
  uint64_t mono = 0, step_ns = 0, wall = 0;
  std::vector<uint64_t> slept;
};

// Batch sizes seen by the cycle, forwarded to the real removal.
std::vector<std::size_t> BATCHES;
void counting_batch(const store::Store& s, uint32_t db, std::span<const types::key_bytes::KeyBytes> keys, uint64_t now,
                    const std::optional<keyspace::expiry::Target>& target) {
  BATCHES.push_back(keys.size());
  commands::helpers::expire_batch(s, db, keys, now, target);
}

class CycleTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    BATCHES.clear();
    clock.wall = keyspace::expiry::now_ms();
  }
  // n keys, all in the shard of "seed" in database 0, due by 1 s.
  std::vector<std::string> fill_one_shard(std::size_t n) {
    std::vector<std::string> keys;
    const std::size_t want = store::shard_of("seed", 8);
    for (int i = 0; keys.size() < n; ++i) {
      std::string k = "k" + std::to_string(i);
      if (store::shard_of(k, 8) != want) continue;
      put(k, clock.wall - 1000);
      keys.push_back(k);
    }
    return keys;
  }
  std::size_t keys_left() {
    std::size_t n = 0;
    for (const auto& db : *s)
      for (const auto& sh : *db) n += sh->read().map().len();
    return n;
  }
  FakeClock clock;
};

TEST(ActiveExpiryRules, ThreadCountByCpus) {
  struct Case {
    std::optional<std::size_t> cpus;
    unsigned threads;
  } cases[] = {{std::nullopt, 1}, {1, 1}, {7, 1}, {8, 2}, {15, 3}, {16, 4}};
  for (const Case& c : cases) EXPECT_EQ(keyspace::active_expiry::thread_count(c.cpus), c.threads);
}

TEST(ActiveExpiryRules, AdaptiveInterval) {
  struct Case {
    bool budget;
    uint64_t due, examined, interval;
  } cases[] = {
      {true, 50, 400, keyspace::active_expiry::FAST_SLEEP_NS},
      {true, 40, 400, keyspace::active_expiry::NORMAL_SLEEP_NS},  // exactly 10 %
      {true, 0, 0, keyspace::active_expiry::NORMAL_SLEEP_NS},
      {false, 400, 400, keyspace::active_expiry::NORMAL_SLEEP_NS},  // visited every shard
  };
  for (const Case& c : cases) EXPECT_EQ(keyspace::active_expiry::next_interval(c.budget, c.due, c.examined), c.interval);
}

TEST_F(CycleTest, ThreeThousandDueKeysGoInCollectionsOf1024) {
  fill_one_shard(3000);
  Cycle cycle(s, 0, 1, clock);
  cycle.set_batch(counting_batch);
  const uint64_t active0 = keyspace::expiry::EXPIRED_KEYS_ACTIVE.load();
  cycle.wake();
  EXPECT_EQ(BATCHES, (std::vector<std::size_t>{1024, 1024, 952}));
  EXPECT_EQ(keys_left(), 0u);
  EXPECT_EQ(keyspace::expiry::EXPIRED_KEYS_ACTIVE.load() - active0, 3000u);
  EXPECT_EQ(REC.events.size(), 3000u);
  EXPECT_TRUE(REC.propagated.empty());  // nobody listens
  EXPECT_EQ(cycle.interval_ns(), keyspace::active_expiry::NORMAL_SLEEP_NS);
}

TEST_F(CycleTest, PropagatedRemovalsGoInBatchesOf64) {
  listen();
  fill_one_shard(100);
  Cycle cycle(s, 0, 1, clock);
  cycle.set_batch(counting_batch);
  cycle.wake();
  EXPECT_EQ(BATCHES, (std::vector<std::size_t>{64, 36}));
  EXPECT_EQ(REC.propagated.size(), 100u);
  EXPECT_EQ(keys_left(), 0u);
}

TEST_F(CycleTest, DeadlineEqualToNowSurvivesThePass) {
  put("now", clock.wall);
  put("before", clock.wall - 1);
  Cycle cycle(s, 0, 1, clock);
  cycle.wake();
  EXPECT_TRUE(present_raw("now"));
  EXPECT_FALSE(present_raw("before"));
  clock.wall += 1;
  cycle.wake();
  EXPECT_FALSE(present_raw("now"));
}

TEST_F(CycleTest, PassEndsOnBudgetAndResumesWhereItStopped) {
  // Two threads' worth of shards: this one owns shards 1, 3, 5, 7 of 4 dbs.
  for (uint64_t db = 0; db < 4; ++db)
    for (int i = 0; i < 200; ++i) put("d" + std::to_string(i), clock.wall - 1000, db);
  clock.step_ns = 30'000'000;  // every reading is past the 25 ms budget
  Cycle cycle(s, 1, 2, clock);
  cycle.set_batch(counting_batch);
  const auto start = cycle.cursor();
  cycle.wake();
  // One shard's collection, then the budget check ended the pass.
  EXPECT_EQ(BATCHES.size(), 1u);
  EXPECT_EQ(cycle.cursor(), start);
  EXPECT_EQ(cycle.interval_ns(), keyspace::active_expiry::FAST_SLEEP_NS);  // all examined were due
  clock.step_ns = 0;
  cycle.wake();
  EXPECT_EQ(cycle.interval_ns(), keyspace::active_expiry::NORMAL_SLEEP_NS);
  // Thread 1 emptied its odd shards and left the even ones to thread 0.
  std::size_t even_keys = 0;
  for (uint64_t db = 0; db < 4; ++db)
    for (std::size_t sh = 0; sh < 8; ++sh) {
      auto r = (*store::db_of(s, db))[sh]->read();
      if (sh % 2 == 1) {
        EXPECT_EQ(r.map().len(), 0u) << db << "/" << sh;
      } else {
        even_keys += r.map().len();
      }
    }
  EXPECT_GT(even_keys, 0u);
}

TEST_F(CycleTest, SwitchesAndLoadsStopThePass) {
  fill_one_shard(10);
  Cycle cycle(s, 0, 1, clock);
  keyspace::expiry::ACTIVE.store(false);
  cycle.wake();
  EXPECT_EQ(keys_left(), 10u);
  keyspace::expiry::ACTIVE.store(true);
  keyspace::expiry::CRON_PAUSED.store(true);
  cycle.wake();
  EXPECT_EQ(keys_left(), 10u);
  keyspace::expiry::CRON_PAUSED.store(false);
  keyspace::expiry::LOADING.fetch_add(1);
  cycle.wake();
  // A batch collected before the load started removes nothing either.
  std::vector<types::key_bytes::KeyBytes> keys;
  for (const auto& k : fill_one_shard(10)) keys.emplace_back(k);
  commands::helpers::expire_batch(s, 0, keys, clock.wall, std::nullopt);
  EXPECT_EQ(keys_left(), 10u);
  keyspace::expiry::lower(keyspace::expiry::LOADING);
  cycle.wake();
  EXPECT_EQ(keys_left(), 0u);
}

TEST_F(CycleTest, ReplicaFollowingDeletionsRemovesNothing) {
  auto st = std::make_shared<replication::ReplState>();
  st->is_replica.store(true);
  st->master_sends_expired_keys.store(true);
  keyspace::expiry::register_target(store::identity_of(s), {st, nullptr});
  fill_one_shard(5);
  Cycle cycle(s, 0, 1, clock);
  cycle.wake();
  EXPECT_EQ(keys_left(), 5u);
  st->master_sends_expired_keys.store(false);  // now it expires keys itself
  Cycle own(s, 0, 1, clock);
  own.wake();
  EXPECT_EQ(keys_left(), 0u);
  EXPECT_TRUE(REC.propagated.empty());
}

TEST_F(CycleTest, KeysOfSparedSlotsOutliveThePass) {
  const std::vector<std::string> keys = fill_one_shard(5);
  std::vector<uint16_t> slots;
  for (const std::string& k : keys) slots.push_back(base::hash_slot::key_hash_slot(k));
  keyspace::expiry::spare_slots(slots);
  Cycle cycle(s, 0, 1, clock);
  cycle.wake();
  EXPECT_EQ(keys_left(), 5u);
  keyspace::expiry::unspare_slots(slots);
  cycle.wake();
  EXPECT_EQ(keys_left(), 0u);
}

TEST_F(CycleTest, HorizonIsRenewedTowardNowPlus20s) {
  put("far", clock.wall + 60'000);
  auto& shard = store::shard_for(s, 0, "far");
  keyspace::active_expiry::renew_horizon(shard, clock.wall);
  {
    auto r = shard.read();
    EXPECT_EQ(r.map().ttl.far_floor(), clock.wall + 20'000);
    EXPECT_FALSE(r.map().ttl.rescanning());
  }
  // Within [now + 2 s, now + 22 s]: left alone.
  keyspace::active_expiry::renew_horizon(shard, clock.wall + 1000);
  EXPECT_EQ(shard.read().map().ttl.far_floor(), clock.wall + 20'000);
  // 1 s ahead of the horizon: renewed.
  keyspace::active_expiry::renew_horizon(shard, clock.wall + 19'000);
  EXPECT_EQ(shard.read().map().ttl.far_floor(), clock.wall + 39'000);
}

}  // namespace

namespace {

// The cycle on its own thread while command threads write, read and lazily
// expire the same keys: every due key is removed once, by exactly one road,
// and announced once.
TEST_F(CycleTest, CycleThreadAndCommandThreadsRemoveEachKeyOnce) {
  const uint64_t expired0 = stats::EXPIRED_KEYS.load();
  std::atomic<bool> stop{false};
  std::thread cycle_thread([&] {
    keyspace::expiry::MAY_BLOCK = true;
    keyspace::active_expiry::Cycle c(s, 0, 1, keyspace::active_expiry::real_clock());
    while (!stop.load()) c.wake();
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        const std::string k = "w" + std::to_string(i % 500);
        const uint64_t now = keyspace::expiry::now_ms();
        if ((i + t) % 3 == 0) {
          put(k, now - 1);  // already due
        } else if ((i + t) % 3 == 1) {
          commands::helpers::lazy_expire_key(s, 0, k);
        } else {
          commands::helpers::set_expiry(s, 0, k, now - 1);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  cycle_thread.join();
  // Whatever is left is due: one final pass removes it.
  Cycle last(s, 0, 1, keyspace::active_expiry::real_clock());
  last.wake();
  EXPECT_EQ(keys_left(), 0u);
  std::lock_guard g(REC.mu);
  // Every removal (lazy, active or written over) was counted and announced once.
  EXPECT_EQ(stats::EXPIRED_KEYS.load() - expired0, REC.removed.size());
  EXPECT_EQ(REC.events.size(), REC.removed.size());
}

}  // namespace

namespace {

std::size_t capacity_of_shard(const store::Store& s, std::size_t shard) {
  return (*store::db_of(s, 0))[shard]->read().map().bucket_count();
}

TEST_F(CycleTest, MaintenanceShrinksEmptiedShardsAtMostOnceASecond) {
  std::vector<std::string> keys = fill_one_shard(2000);
  const std::size_t shard = store::shard_of("seed", 8);
  const std::size_t full = capacity_of_shard(s, shard);
  Cycle cycle(s, 0, 1, clock);
  clock.step_ns = 1'000;  // far less than a second per reading
  cycle.wake();           // expires every key; maintenance not due yet
  ASSERT_EQ(keys_left(), 0u);
  EXPECT_EQ(capacity_of_shard(s, shard), full);
  clock.mono += 1'000'000'000;  // a second later
  cycle.wake();
  EXPECT_LT(capacity_of_shard(s, shard), full);
}

}  // namespace
