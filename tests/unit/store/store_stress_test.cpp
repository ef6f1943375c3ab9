// Many threads on one store: reads, writes, expiring writes, two-shard writes
// and flushes at once. Run under TSan as well: race-free is part of the check.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "keyspace/expiry.h"
#include "keyspace/lazyfree.h"
#include "stats/stats.h"
#include "store/store.h"

using namespace velmor;

namespace {

// Keys reported to the observer so far. Relaxed adds are enough, because the total is read only
// after join has ordered every writer's adds before it.
std::atomic<uint64_t> g_announced{0};
std::atomic<bool> g_wrong_identity{false};
// Not atomic: it is set before the observer is installed and before a thread starts, and from then
// on it is only read.
uintptr_t g_identity = 0;

// Checks that each announcement carries this store's identity and one of its two database indexes,
// then adds the number of keys. It notes a failure in a flag, which the test checks once the
// threads are done.
void count_announced(uintptr_t store, uint32_t db, std::span<const types::key_bytes::KeyBytes> keys) {
  if (store != g_identity || db > 1) g_wrong_identity = true;
  g_announced.fetch_add(keys.size(), std::memory_order_relaxed);
}

// Each value is written as its key, a colon and the writer's thread number, so a reader can tell
// from the value alone whether it belongs to the key it asked for.
std::string key_name(unsigned n) { return std::string("key:").append(std::to_string(n)); }

TEST(StoreStress, MixedOperationsKeepEveryShardConsistent) {
  constexpr int THREADS = 8;
  constexpr int OPS = 50000;
  constexpr unsigned KEYS = 1500;
  constexpr std::size_t SHARDS = 16;
  store::Store s = store::new_store(2, SHARDS);
  g_identity = store::identity_of(s);
  g_announced = 0;
  keyspace::expiry::set_written_over_observer(count_announced);
  // Both counters belong to the process and may already hold counts from other tests, so only
  // their growth from here is compared.
  const uint64_t expired0 = stats::EXPIRED_KEYS.load();
  const uint64_t freed0 = keyspace::lazyfree::FREED.load();
  std::atomic<uint64_t> handed_over{0};
  std::atomic<bool> torn{false};

  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(1234 + t);
      const std::string tag = std::string(":").append(std::to_string(t));
      for (int i = 0; i < OPS; ++i) {
        const std::size_t db = rng() % 2;
        const std::string key = key_name(rng() % KEYS);
        // Out of 1000 picks, 600 read, 200 write, 100 write with a deadline, 90 write two keys, 5
        // clear a database and 5 take its maps out.
        const unsigned pick = rng() % 1000;
        if (pick < 600) {
          auto r = store::shard_for(s, db, key).read();
          if (auto v = r.map().get(key)) {
            std::string_view got = v->as_str().view();
            // The colon is part of the comparison so that one key cannot pass for a longer one:
            // for "key:1" the value "key:15:3" starts with "key:15", not "key:1:".
            if (got.substr(0, key.size() + 1) != key + ":") torn = true;
          }
        } else if (pick < 800) {
          auto w = store::shard_for(s, db, key).write();
          w.map().insert_str(std::string_view(key), key + tag);
        } else if (pick < 900) {
          // Deadlines around now: some are already past, so later writes find
          // them expired and queue announcements.
          const uint64_t now = store::shard_map::wall_ms();
          // Gives now - 5 to now + 4 milliseconds.
          const uint64_t deadline = now - 5 + rng() % 10;
          auto w = store::shard_for(s, db, key).write();
          w.map().insert_str_expiring(key, key + tag, deadline);
        } else if (pick < 990) {
          // Two keys of one database, locked in ascending shard order.
          const std::string other = key_name(rng() % KEYS);
          std::size_t a = store::shard_of(key, SHARDS), b = store::shard_of(other, SHARDS);
          const store::Db& d = store::db_of(s, db);
          // Two keys, or the same key picked twice, can fall in one shard. One guard then serves
          // both writes, as a second exclusive lock on that shard would wait for the first.
          if (a == b) {
            auto w = (*d)[a]->write_after_spinning();
            w.map().insert_str(std::string_view(key), key + tag);
            w.map().insert_str(std::string_view(other), other + tag);
          } else {
            // With one lock order for all threads, no two of them can each hold a shard the other
            // waits for. w1 always holds the lower shard: with a = 9 and b = 4 it covers `other`,
            // and `key` is written through w2.
            auto w1 = (*d)[std::min(a, b)]->write_after_spinning();
            auto w2 = (*d)[std::max(a, b)]->write_after_spinning();
            (a < b ? w1 : w2).map().insert_str(std::string_view(key), key + tag);
            (a < b ? w2 : w1).map().insert_str(std::string_view(other), other + tag);
          }
        } else if (pick < 995) {
          store::clear_db(store::db_of(s, db));
        } else {
          store::TakenDb taken = store::take_db(store::db_of(s, db));
          // Remembers how many keys went to background freeing, so that the end of the test can
          // wait for all of them.
          handed_over += taken.keys_removed;
          keyspace::lazyfree::free_later(std::move(taken.maps), taken.keys_removed);
        }
      }
    });
  }
  // The observer is taken away only after the last writer has ended; removed earlier, it would
  // miss keys that the expired counter still counts.
  for (auto& th : threads) th.join();
  keyspace::expiry::set_written_over_observer(nullptr);

  EXPECT_FALSE(torn.load());
  EXPECT_FALSE(g_wrong_identity.load());
  // Without this, the equality below would also hold for a run in which no write ever met an
  // expired key.
  EXPECT_GT(g_announced.load(), 0u);
  // Every key a write found expired was counted once and announced once.
  EXPECT_EQ(g_announced.load(), stats::EXPIRED_KEYS.load() - expired0);
  // With no writer left, the counts published on each shard must equal what its map holds, and no
  // queued key may remain.
  for (const store::Db& db : *s) {
    for (const auto& shard : *db) {
      auto r = shard->read();
      EXPECT_EQ(shard->deadline_count(), r.map().ttl.len());
      EXPECT_EQ(shard->has_keys(), r.map().len() != 0);
      EXPECT_TRUE(r.map().expired_on_write.empty());
      // The guard `r` is the only holder, so the lock word must be exactly one reader; a writer or
      // waiter mark left over from the run would show here.
      EXPECT_EQ(shard->raw_lock().raw(), store::shard_lock::RwLock::READER_ONE);
    }
  }
  while (keyspace::lazyfree::FREED.load() < freed0 + handed_over.load()) std::this_thread::yield();
}

}  // namespace
