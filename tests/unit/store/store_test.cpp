/*
 * Checks the store from its shape up to operations on whole databases: shard selection, what a
 * shard publishes when a write guard is released, clearing, taking and swapping maps, and the time
 * series label index. Most cases write through a guard inside a block of its own, because counts
 * and announcements come out only when that guard is destroyed, and then look at the shard from
 * outside. The fixture routes announcements of expired keys into a log through a global pointer,
 * so a test can check their order, their identity and whether the shard was still locked.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keyspace/expiry.h"
#include "keyspace/lazyfree.h"
#include "stats/stats.h"
#include "types/hash.h"
#include "types/value.h"
#include "types/ts.h"

using namespace velmor;

namespace {

using store::ShardLock;
using store::shard_map::ShardMap;

uint64_t now_ms() { return store::shard_map::wall_ms(); }

// Records every announcement, with whether the announcing shard was still
// locked when it came.
struct Announced {
  uintptr_t store;
  uint32_t db;
  // Copies of the keys, so the record does not depend on the span's memory after the observer
  // returns.
  std::vector<std::string> keys;
  bool shard_was_locked;
};

// The mutex guards only `calls`. A test sets `watched` before the write whose announcement it
// wants to examine; while it is null, every record says the shard was not locked.
struct AnnounceLog {
  std::mutex mu;
  std::vector<Announced> calls;
  const ShardLock* watched = nullptr;
};
// The observer is a plain function and cannot capture the fixture, so it finds the current test's
// log here.
AnnounceLog* g_log = nullptr;

void record(uintptr_t store, uint32_t db, std::span<const types::key_bytes::KeyBytes> keys) {
  // The lock word is zero only when nobody holds the shard, so a reader would count as locked too.
  // It is sampled before the log's mutex is taken, as close to the announcement as possible.
  Announced a{store, db, {}, g_log->watched && g_log->watched->raw_lock().raw() != 0};
  for (const auto& k : keys) a.keys.emplace_back(k.view());
  std::lock_guard g(g_log->mu);
  g_log->calls.push_back(std::move(a));
}

// Gives each test an empty log and an installed observer. The log is set before the observer is
// installed and cleared after it is removed, so `record` never finds a null log.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log = &log_;
    keyspace::expiry::set_written_over_observer(record);
  }
  void TearDown() override {
    keyspace::expiry::set_written_over_observer(nullptr);
    g_log = nullptr;
  }
  static types::VelmorValue str(std::string_view s) {
    return types::VelmorValue::from_string(types::shared_bytes::SharedBytes::make(s));
  }
  // Keys with a deadline already 10 s past; stored under expiry hold-free
  // writes, which do not look at the old key.
  static void put_expired(ShardMap& m, std::string_view key) {
    m.insert_expiring(key, str("old"), now_ms() - 10'000);
  }
  AnnounceLog log_;
};

// The expected counts are eight shards per thread, rounded up to a power of two: 12 threads give
// 96, hence 128, and 17 give 136, hence 256. Zero, which hardware_concurrency may return when it
// cannot tell, counts like 8 threads.
TEST(StoreShape, ShardCountRule) {
  struct Case {
    unsigned threads;
    std::size_t shards;
  } cases[] = {{0, 64}, {1, 8}, {8, 64}, {12, 128}, {16, 128}, {17, 256}, {64, 512}};
  for (const auto& c : cases) EXPECT_EQ(store::shard_count_for(c.threads), c.shards) << c.threads;
}

// The shard is the low bits of the key's hash: the offset basis ends in 0x25, and 0x325 & 63 = 37.
// This works only for shard counts that are powers of two.
TEST(StoreShape, ShardOfIsMaskedFnv1a) {
  // The empty key hashes to the FNV-1a offset basis, 0xcbf29ce484222325.
  EXPECT_EQ(store::shard_of("", 64), 37u);
  EXPECT_EQ(store::shard_of("", 1), 0u);
  // Published FNV-1a 64 vectors: "a" = 0xaf63dc4c8601ec8c, "foobar" = 0x85944171f73967e8.
  EXPECT_EQ(store::shard_of("a", uint64_t{1} << 32), 0x8601ec8cu);
  EXPECT_EQ(store::shard_of("foobar", 256), 0xe8u);
  // The explicit length keeps the zero byte in the key. The byte 0xff shows that bytes are hashed
  // unsigned; sign-extended, it would flip the upper bits of the hash as well.
  EXPECT_EQ(store::shard_of(std::string_view("\0\xff", 2), 1024),
            ((((0xcbf29ce484222325ull ^ 0) * 0x100000001b3ull) ^ 0xff) * 0x100000001b3ull) & 1023);
}

TEST(StoreShape, NewStoreGivesEveryShardItsIdentity) {
  store::Store s = store::new_store(3, 16);
  ASSERT_EQ(s->size(), 3u);
  for (uint32_t d = 0; d < 3; ++d) {
    ASSERT_EQ((*s)[d]->size(), 16u);
    for (const auto& shard : *(*s)[d]) {
      ASSERT_TRUE(shard->has_identity());
      EXPECT_EQ(shard->identity().store, store::identity_of(s));
      EXPECT_EQ(shard->identity().db, d);
      EXPECT_EQ(shard->raw_lock().raw(), 0u);
      EXPECT_FALSE(shard->has_keys());
      EXPECT_EQ(shard->deadline_count(), 0u);
      // A new shard's map has no buckets; storage comes with the first insert.
      EXPECT_EQ(shard->read().map().bucket_count(), 0u);
    }
  }
  EXPECT_EQ(&store::shard_for(s, 2, "k"), (*(*s)[2])[store::shard_of("k", 16)].get());
  EXPECT_EQ(store::default_shard_count(), store::shard_count_for(std::thread::hardware_concurrency()));
}

TEST(StoreShapeDeathTest, BrokenInvariantsEndTheProcess) {
  // In this style the child process runs the test binary anew instead of going on from a fork,
  // which is the dependable way when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  store::Store s = store::new_store(2, 4);
  EXPECT_DEATH(store::shard_for(s, 2, "k"), "database index 2 out of range");
  EXPECT_DEATH(store::swap_kv_with_staging(s, store::new_store(3, 4)),
               "staging store db count mismatch");
  // The database counts agree here, so the check of the shard counts is the one reached.
  EXPECT_DEATH(store::swap_kv_with_staging(s, store::new_store(2, 8)),
               "staging shard count mismatch");
}

// The key and deadline counts are kept beside the lock and can be read without taking it, as this
// test does while it holds the write guard itself. They therefore show the state at the last
// release, not the writes in progress. `now_cache` is -1 under a write guard and 0 for a reader
// afterwards.
TEST_F(StoreTest, WriteReleaseRepublishesCountsAndArmsTheClockOnlyWhileHeld) {
  ShardLock shard;
  {
    auto w = shard.write();
    EXPECT_EQ(w.map().now_cache, -1);
    w.map().insert_expiring("a", str("1"), now_ms() + 60'000);
    w.map().insert("b", str("2"));
    // Not yet published while held.
    EXPECT_FALSE(shard.has_keys());
    EXPECT_EQ(shard.deadline_count(), 0u);
  }
  EXPECT_TRUE(shard.has_keys());
  EXPECT_EQ(shard.deadline_count(), 1u);
  EXPECT_EQ(shard.read().map().now_cache, 0);
  {
    // The other way to take the write lock must follow the same rules on release.
    auto w = shard.write_after_spinning();
    EXPECT_EQ(w.map().now_cache, -1);
    // "a" had a deadline, so removing it must lower the deadline count as well as the key count.
    w.map().remove("a");
    w.map().remove("b");
  }
  EXPECT_FALSE(shard.has_keys());
  EXPECT_EQ(shard.deadline_count(), 0u);
  EXPECT_EQ(shard.raw_lock().raw(), 0u);
}

// The hashes with field deadlines of a shard are counted through every kind
// of write and published at the release, as the deadlines are.
TEST_F(StoreTest, WriteReleasePublishesTheHashesWithFieldDeadlines) {
  // Builds a hash whose one field has a deadline a minute ahead; the key itself gets none, so only
  // the field hash count is concerned.
  auto field_hash = [] {
    types::HashInner h;
    h.fields.insert("f", types::ElemBytes("v"));
    h.expiries.insert("f", now_ms() + 60'000);
    return types::VelmorValue::from_expiring_hash(std::move(h));
  };
  ShardLock shard;
  {
    auto w = shard.write();
    w.map().insert("a", field_hash());
    w.map().insert("b", field_hash());
    w.map().insert("c", str("x"));
    EXPECT_EQ(w.map().field_hash_count(), 2u);
    EXPECT_EQ(shard.field_hash_count(), 0u);
  }
  EXPECT_EQ(shard.field_hash_count(), 2u);
  {
    auto w = shard.write();
    // Starting from two, the string over "a" takes one off, the hash over "c" adds one and
    // removing "b" takes one off, which leaves one.
    w.map().insert("a", str("a string now"));
    w.map().insert("c", field_hash());
    w.map().remove("b");
    EXPECT_EQ(w.map().field_hash_count(), 1u);
    // The count must travel with the map: the emptied map reports zero, and moving the contents
    // back brings the one to be published at release.
    ShardMap moved = std::move(w.map());
    EXPECT_EQ(w.map().field_hash_count(), 0u);
    w.map() = std::move(moved);
  }
  EXPECT_EQ(shard.field_hash_count(), 1u);
  // The temporary guard lives until the end of this statement, so the new count is already
  // published on the next line.
  shard.write().map().clear();
  EXPECT_EQ(shard.field_hash_count(), 0u);
}

// Writes over expired keys announce them once, after the unlock, in the order
// found, under the shard's identity; a write that finds none announces nothing;
// a shard without identity announces nothing at all.
TEST_F(StoreTest, ExpiredKeysAreAnnouncedAfterTheUnlockInOrder) {
  // With one shard per database, every key lands in the watched shard. Database 1 is used so that
  // an index wrongly left at zero would be noticed.
  store::Store s = store::new_store(2, 1);
  ShardLock& shard = *(*(*s)[1])[0];
  log_.watched = &shard;
  {
    auto w = shard.write();
    put_expired(w.map(), "x");
    put_expired(w.map(), "y");
    put_expired(w.map(), "z");
  }
  EXPECT_TRUE(log_.calls.empty());

  uint64_t expired0 = stats::EXPIRED_KEYS.load();
  {
    auto w = shard.write();
    // The keys are overwritten as z, then x, although they were stored as x, y, z. The expected
    // list thus tells the order of discovery from the order of storage.
    w.map().insert("z", str("new"));
    w.map().insert("fresh", str("new"));  // absent key: nothing queued
    w.map().insert("x", str("new"));
    EXPECT_TRUE(log_.calls.empty());  // nothing before the release
  }
  ASSERT_EQ(log_.calls.size(), 1u);
  EXPECT_EQ(log_.calls[0].store, store::identity_of(s));
  EXPECT_EQ(log_.calls[0].db, 1u);
  EXPECT_EQ(log_.calls[0].keys, (std::vector<std::string>{"z", "x"}));
  EXPECT_FALSE(log_.calls[0].shard_was_locked);
  // Two, not three: "y" has expired as well, but no write touched it.
  EXPECT_EQ(stats::EXPIRED_KEYS.load(), expired0 + 2);
  EXPECT_TRUE(shard.read().map().expired_on_write.empty());
  EXPECT_EQ(shard.deadline_count(), 1u);  // "y" is still listed

  {
    auto w = shard.write();
    w.map().insert("x", str("again"));  // live now: not announced
  }
  EXPECT_EQ(log_.calls.size(), 1u);

  ShardLock lone;  // no identity
  {
    auto w = lone.write();
    put_expired(w.map(), "q");
  }
  {
    auto w = lone.write();
    w.map().insert("q", str("new"));
  }
  EXPECT_EQ(log_.calls.size(), 1u);
  // The queue is empty after the release even though there was no identity to announce the key
  // under.
  EXPECT_TRUE(lone.read().map().expired_on_write.empty());
}

// Fills one shard until its table's capacity first passes 100 (small: must
// still be at most 127) or 127 (large). Returns the keys inserted.
std::size_t fill_to_capacity(ShardMap& m, bool above_127) {
  // Counts the inserts and also numbers the keys. Capacity is seven eighths of the buckets, as in
  // 896 for 1024, so 128 buckets give 112, which ends the small fill, and 256 give 224, which ends
  // the large one.
  std::size_t n = 0;
  while (m.capacity() <= (above_127 ? 127u : 100u)) m.insert_str(std::string("key:").append(std::to_string(n++)), "v");
  return n;
}

// One shard sits on each side of the 127 limit. Capacity and hash keys are noted beforehand,
// because equal hash keys afterwards mean the same table was emptied in place and different ones
// mean a new map took its place.
TEST_F(StoreTest, ClearDbKeepsSmallTablesAndDropsLargeOnes) {
  store::Store s = store::new_store(1, 2);
  const store::Db& db = (*s)[0];
  std::size_t small_keys = 0, large_keys = 0;
  std::size_t small_cap, large_cap;
  std::array<uint64_t, 4> small_hk, large_hk;
  {
    auto w = (*db)[0]->write();
    small_keys = fill_to_capacity(w.map(), false);
    // A key with a deadline, so the clear must empty the deadline list and its published count
    // too; it is the + 1 in the expected total.
    w.map().insert_str_expiring("ttl", "v", now_ms() + 60'000);
    small_cap = w.map().capacity();
    small_hk = w.map().hash_keys();
  }
  {
    auto w = (*db)[1]->write();
    large_keys = fill_to_capacity(w.map(), true);
    large_cap = w.map().capacity();
    large_hk = w.map().hash_keys();
  }
  ASSERT_LE(small_cap, 127u);
  ASSERT_GT(large_cap, 127u);
  EXPECT_TRUE((*db)[0]->has_keys());
  EXPECT_EQ((*db)[0]->deadline_count(), 1u);

  store::Cleared c = store::clear_db(db);
  EXPECT_EQ(c.keys_removed, small_keys + 1 + large_keys);
  EXPECT_EQ(c.values_freed, c.keys_removed);
  // Only the dropped table counts as discarded; the small one kept its storage.
  EXPECT_EQ(c.discarded_capacity, large_cap);

  {
    auto r = (*db)[0]->read();
    EXPECT_EQ(r.map().len(), 0u);
    EXPECT_EQ(r.map().capacity(), small_cap);  // storage kept
    EXPECT_EQ(r.map().hash_keys(), small_hk);
    EXPECT_EQ(r.map().ttl.len(), 0u);
  }
  {
    auto r = (*db)[1]->read();
    EXPECT_EQ(r.map().len(), 0u);
    EXPECT_EQ(r.map().bucket_count(), 0u);  // a fresh map without storage
    EXPECT_NE(r.map().hash_keys(), large_hk);
  }
  for (const auto& shard : *db) {
    EXPECT_FALSE(shard->has_keys());
    EXPECT_EQ(shard->deadline_count(), 0u);
    EXPECT_TRUE(shard->has_identity());
  }
  // Both still work as maps.
  {
    auto w = (*db)[1]->write();
    w.map().insert_str(std::string_view("k"), "v");
    EXPECT_TRUE(w.map().peek("k").has_value());
  }

  store::Store two = store::new_store(2, 2);
  for (std::size_t d = 0; d < 2; ++d) {
    auto w = (*(*two)[d])[0]->write();
    // Database 0 gets 5 keys and database 1 gets 10, which makes the 15 expected from clearing the
    // whole store. Tables this small are kept, so no capacity is discarded.
    for (int i = 0; i < 5 * static_cast<int>(d + 1); ++i) w.map().insert_str(std::to_string(i), "v");
  }
  store::Cleared all = store::clear_store(two);
  EXPECT_EQ(all.keys_removed, 15u);
  EXPECT_EQ(all.discarded_capacity, 0u);
}

// Unlike a clear, this hands the full maps to the caller, one for each shard in shard order, empty
// ones included. A shard with a small table gets a new map of the same capacity, and one with a
// large table gets a map without storage.
TEST_F(StoreTest, TakeDbMovesMapsOutForBackgroundFreeing) {
  store::Store s = store::new_store(1, 4);
  const store::Db& db = (*s)[0];
  std::size_t large_keys = 0;
  std::size_t large_cap;
  {
    auto w = (*db)[1]->write();
    for (int i = 0; i < 10; ++i) w.map().insert_str(std::string("k").append(std::to_string(i)), "v");
  }
  {
    auto w = (*db)[2]->write();
    large_keys = fill_to_capacity(w.map(), true);
    large_cap = w.map().capacity();
  }
  std::size_t small_cap = (*db)[1]->read().map().capacity();

  store::TakenDb t = store::take_db(db);
  ASSERT_EQ(t.maps.size(), 4u);
  EXPECT_EQ(t.keys_removed, 10 + large_keys);
  EXPECT_EQ(t.values_freed, t.keys_removed);
  EXPECT_EQ(t.discarded_capacity, large_cap);
  EXPECT_EQ(t.maps[1].len(), 10u);
  EXPECT_TRUE(t.maps[1].peek("k3").has_value());
  EXPECT_EQ(t.maps[2].len(), large_keys);
  EXPECT_EQ(t.maps[0].len(), 0u);

  EXPECT_EQ((*db)[0]->read().map().bucket_count(), 0u);
  EXPECT_EQ((*db)[1]->read().map().capacity(), small_cap);  // same capacity, empty
  EXPECT_EQ((*db)[1]->read().map().len(), 0u);
  // Different hash keys show that the shard got a new map of equal size and does not share the one
  // taken out.
  EXPECT_NE((*db)[1]->read().map().hash_keys(), t.maps[1].hash_keys());
  EXPECT_EQ((*db)[2]->read().map().bucket_count(), 0u);
  for (const auto& shard : *db) EXPECT_FALSE(shard->has_keys());

  uint64_t freed0 = keyspace::lazyfree::FREED.load();
  uint64_t weight = t.keys_removed;
  // FREED advances by the weight given here, so the loop below ends once the background work on
  // these maps is done.
  keyspace::lazyfree::free_later(std::move(t.maps), weight);
  while (keyspace::lazyfree::FREED.load() < freed0 + weight) std::this_thread::yield();
}

// Maps change places while each shard keeps its lock and identity. Keys go straight into shard 0
// of database 1, whatever their hash, and are looked up in that same shard.
TEST_F(StoreTest, SwapWithStagingMovesMapsAndKeepsIdentities) {
  store::Store live = store::new_store(2, 2);
  store::Store staging = store::new_store(2, 2);
  ShardLock& live_shard = *(*(*live)[1])[0];
  {
    auto w = live_shard.write();
    w.map().insert_str(std::string_view("old-live"), "v");
  }
  {
    auto w = (*(*staging)[1])[0]->write();
    w.map().insert_str(std::string_view("loaded"), "v");
    // This expired key is loaded in staging but overwritten after the swap, so its announcement
    // shows whose identity is used.
    put_expired(w.map(), "stale");
  }
  store::swap_kv_with_staging(live, staging);

  EXPECT_TRUE(live_shard.read().map().peek("loaded").has_value());
  EXPECT_FALSE(live_shard.read().map().peek("old-live").has_value());
  EXPECT_TRUE((*(*staging)[1])[0]->read().map().peek("old-live").has_value());
  EXPECT_EQ(live_shard.identity().store, store::identity_of(live));
  EXPECT_EQ(live_shard.deadline_count(), 1u);  // republished by the swap's release
  EXPECT_FALSE((*(*staging)[1])[0]->deadline_count());

  log_.watched = &live_shard;
  {
    auto w = live_shard.write();
    w.map().insert_str(std::string_view("stale"), "new");
  }
  ASSERT_EQ(log_.calls.size(), 1u);
  // The identity belongs to the shard and not to the map, so a key that came from staging is
  // announced under the live store.
  EXPECT_EQ(log_.calls[0].store, store::identity_of(live));
  EXPECT_EQ(log_.calls[0].db, 1u);
  EXPECT_EQ(log_.calls[0].keys, (std::vector<std::string>{"stale"}));
  EXPECT_FALSE(log_.calls[0].shard_was_locked);
}

// Makes a series value with the given labels and no samples, since the index is built from labels
// alone.
types::VelmorValue series(std::initializer_list<std::pair<const char*, const char*>> labels) {
  types::TsInner ts;
  for (auto [n, v] : labels) ts.labels.emplace(n, v);
  return types::VelmorValue::from_time_series(std::move(ts));
}

// The index has one map per database, from "name=value" to the keys of the series that carry that
// label. A database without labelled series has no map at all, and `db()` then returns null.
TEST_F(StoreTest, LabelIndexRebuildsPerDatabaseAndClears) {
  store::Store s = store::new_store(3, 4);
  auto index = std::make_shared<store::TsLabelIndex>();
  store::rebuild_ts_label_index(s, *index);
  EXPECT_TRUE(index->read([](const auto& c) { return c.dbs.empty(); }));

  auto put = [&](std::size_t db, std::string_view key, types::VelmorValue v) {
    auto w = store::shard_for(s, db, key).write();
    w.map().insert(key, std::move(v));
  };
  put(0, "temp:1", series({{"sensor", "a"}, {"room", "kitchen"}}));
  put(1, "temp:2", series({{"sensor", "a"}}));
  // The explicit length covers "bin" and one byte 0xff, which never occurs in valid UTF-8, so the
  // raw key and its text form can differ.
  put(1, std::string_view("bin\xff", 4), series({{"room", "hall"}}));
  // A string that merely reads like a label must not be indexed; only series are.
  put(0, "plain", str("sensor=a"));
  store::rebuild_ts_label_index(s, *index);

  index->read([&](const store::TsLabelIndex::Content& c) {
    ASSERT_EQ(c.dbs.size(), 2u);
    const store::TsLabelIndex::Map* d0 = c.db(0);
    const store::TsLabelIndex::Map* d1 = c.db(1);
    // A failed ASSERT returns from this lambda only, which is enough to keep the null pointers
    // from being used below; the rest of the test still runs.
    ASSERT_TRUE(d0 && d1);
    EXPECT_EQ(c.db(2), nullptr);
    // The same label in two databases lists each database's own keys.
    ASSERT_TRUE(d0->contains("sensor=a"));
    EXPECT_EQ(d0->find("sensor=a")->second.size(), 1u);
    EXPECT_TRUE(d0->find("sensor=a")->second.contains("temp:1"));
    EXPECT_TRUE(d1->find("sensor=a")->second.contains("temp:2"));
    EXPECT_TRUE(d0->find("room=kitchen")->second.contains("temp:1"));
    // Keys are kept in their text form.
    std::string bin_text(types::key_bytes::text_of(std::string_view("bin\xff", 4)).view());
    EXPECT_TRUE(d1->find("room=hall")->second.contains(bin_text));
  });

  // Database 2 has no map at this point, so the swap must also carry that absence over to database
  // 1.
  store::swap_ts_label_index_dbs(*index, 1, 2);
  index->read([&](const store::TsLabelIndex::Content& c) {
    EXPECT_EQ(c.db(1), nullptr);
    ASSERT_NE(c.db(2), nullptr);
    EXPECT_TRUE(c.db(2)->find("sensor=a")->second.contains("temp:2"));
  });
  // Clearing one database must leave the entries of the others alone, hence the look at database
  // 0.
  store::clear_ts_label_index_db(*index, 2);
  index->read([&](const store::TsLabelIndex::Content& c) {
    EXPECT_EQ(c.db(2), nullptr);
    EXPECT_NE(c.db(0), nullptr);
  });

  store::clear_ts_label_index(*index);
  EXPECT_TRUE(index->read([](const auto& c) { return c.dbs.empty(); }));
  // A rebuild after the data went away leaves it empty again.
  store::clear_store(s);
  store::rebuild_ts_label_index(s, *index);
  EXPECT_TRUE(index->read([](const auto& c) { return c.dbs.empty(); }));
}

}  // namespace
