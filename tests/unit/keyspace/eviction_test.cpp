#include "keyspace/eviction.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "keyspace/expiry.h"
#include "sync/write_gate.h"
#include "sync/write_order.h"

using namespace velmor;

namespace {

using keyspace::eviction::Candidate;
using keyspace::eviction::Choice;
using keyspace::eviction::Policy;
using expiry_test::REC;
using expiry_test::StoreTest;
constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();

TEST(PolicyTest, ParseNames) {
  struct Case {
    const char* name;
    uint8_t policy;
  } cases[] = {
      {"noeviction", 0},     {"ALLKEYS-LRU", 1},   {"allKeys-LFU", 2},        {"allkeys-lrm", 3},
      {"allkeys-random", 4}, {"volatile-lru", 5},  {"volatile-lfu", 6},       {"volatile-lrm", 7},
      {"volatile-random", 8}, {"volatile-ttl", 9}, {"allkeys-lru ", 255},     {"lru", 255},
      {"", 255},             {"volatile-ttlx", 255},
  };
  for (const Case& c : cases) EXPECT_EQ(Policy::parse(c.name), c.policy) << c.name;
}

TEST(PolicyTest, PolicyDecidesTheStampKind) {
  struct Case {
    uint8_t policy;
    bool always;
    uint8_t track;
  } cases[] = {
      {Policy::NOEVICTION, false, 0},     {Policy::NOEVICTION, true, 1},  {Policy::ALLKEYS_LRU, false, 1},
      {Policy::VOLATILE_LFU, false, 3},   {Policy::ALLKEYS_LRM, true, 2}, {Policy::VOLATILE_TTL, false, 0},
      {Policy::ALLKEYS_RANDOM, true, 1},
  };
  for (const Case& c : cases) {
    keyspace::eviction::set_key_access_tracking(c.always);
    keyspace::eviction::set_policy(c.policy);
    EXPECT_EQ(keyspace::eviction::TRACK.load(), c.track) << int(c.policy);
    EXPECT_EQ(keyspace::eviction::RECORDING.load(), c.track != 0);
  }
  keyspace::eviction::set_key_access_tracking(false);
  keyspace::eviction::set_policy(Policy::NOEVICTION);
}

TEST(StampTest, LfuCounterGrowsAndDecays) {
  const uint32_t clock = keyspace::eviction::access_clock(std::chrono::steady_clock::now());
  const uint32_t minutes = (clock / 60) & 0xFFFF;
  auto lfu = [](uint32_t min, uint32_t c) { return 0x80000000u | (min << 8) | c; };
  // A fresh key starts at 5; at 5 the next access always counts; 255 stays.
  EXPECT_EQ(keyspace::eviction::Access::after_use(0, 3, clock) & 0xFF, 5u);
  EXPECT_EQ(keyspace::eviction::Access::after_use(lfu(minutes, 5), 3, clock) & 0xFF, 6u);
  EXPECT_EQ(keyspace::eviction::Access::after_use(lfu(minutes, 255), 3, clock) & 0xFF, 255u);
  // An LRU stamp counts as 5 under an LFU policy.
  EXPECT_EQ(keyspace::eviction::Access::after_use(0x40000000u, 3, clock) & 0xFF, 6u);
  // Decay: 10 untouched for 3 minutes reads 7; with decay off, 10.
  if (minutes >= 3) {
    EXPECT_EQ(keyspace::eviction::frequency(lfu(minutes - 3, 10)), 7u);
    keyspace::eviction::LFU_DECAY_MINUTES.store(0);
    EXPECT_EQ(keyspace::eviction::frequency(lfu(minutes - 3, 10)), 10u);
    keyspace::eviction::LFU_DECAY_MINUTES.store(1);
  }
  EXPECT_EQ(keyspace::eviction::frequency(0x40000000u), 5u);
  EXPECT_EQ(keyspace::eviction::idle_seconds(lfu(minutes, 9)), 0u);
  EXPECT_EQ(keyspace::eviction::idle_seconds(0x40000000u | ((clock - 100) & 0x3FFFFFFF)), 100u);
}

TEST(ScoreTest, ScoresByPolicy) {
  const uint32_t clock = 1'000'000;
  const uint32_t lru_at_900k = 0x40000000u | 900'000;
  EXPECT_EQ(keyspace::eviction::score_of(Policy::ALLKEYS_LRU, lru_at_900k, std::nullopt, clock), 100'000u);
  // Keys without an LRU stamp (left by an LFU policy) go first.
  EXPECT_EQ(keyspace::eviction::score_of(Policy::ALLKEYS_LRU, 0x80000005u, std::nullopt, clock), MAX);
  EXPECT_EQ(keyspace::eviction::score_of(Policy::ALLKEYS_LFU, 0, std::nullopt, clock), 250u);
  EXPECT_EQ(keyspace::eviction::score_of(Policy::VOLATILE_TTL, 0, 1000, clock), MAX - 1000);
  EXPECT_GT(keyspace::eviction::score_of(Policy::VOLATILE_TTL, 0, 1000, clock),
            keyspace::eviction::score_of(Policy::VOLATILE_TTL, 0, 2000, clock));
  EXPECT_EQ(keyspace::eviction::score_of(Policy::ALLKEYS_RANDOM, lru_at_900k, 5, clock), 0u);
}

TEST(ChoiceTest, PoolKeepsFiveByScoreFirstOfferedFirst) {
  Choice pool;
  int ids[8];
  auto c = [&](int i, uint64_t score) { return Candidate{0, 0, 0, &ids[i], score}; };
  pool.offer(c(0, 10), "a");
  pool.offer(c(1, 10), "b");  // equal: stays behind a
  pool.offer(c(2, 30), "c");  // new best
  pool.offer(c(0, 99), "a");  // same entry again: ignored
  pool.offer(c(3, 5), "d");
  pool.offer(c(4, 7), "e");
  pool.offer(c(5, 1), "f");  // pool full and lowest: dropped
  pool.offer(c(6, 20), "g");  // goes in, the last falls out
  std::vector<const void*> order;
  for (const Candidate& x : pool.candidates()) order.push_back(x.entry);
  EXPECT_EQ(order, (std::vector<const void*>{&ids[2], &ids[6], &ids[0], &ids[1], &ids[4]}));
  EXPECT_EQ(pool.best_key(), "c");
}

TEST(AllowedTest, CommandsAllowedWhileOutOfMemory) {
  for (const char* n : {"DEL", "UNLINK", "FLUSHALL", "ZREMRANGEBYSCORE", "EXPIRE", "MULTI"})
    EXPECT_TRUE(keyspace::eviction::allowed_when_out_of_memory(n)) << n;
  for (const char* n : {"SET", "del", "GET", "APPEND", "HSET"})
    EXPECT_FALSE(keyspace::eviction::allowed_when_out_of_memory(n)) << n;
}

// The used figure: 1,000 bytes per key in the test's store, plus a constant.
const store::Store* FIGURE_STORE = nullptr;
uint64_t EXTRA = 0;
uint64_t key_figure() {
  uint64_t n = 0;
  for (const auto& db : **FIGURE_STORE)
    for (const auto& sh : *db) n += sh->read().map().len();
  return n * 1000 + EXTRA;
}

class MakeRoomTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    FIGURE_STORE = &s;
    EXTRA = 0;
    keyspace::eviction::set_used_figure(key_figure);
    keyspace::eviction::STALLED_AT.store(0);
  }
  void TearDown() override {
    keyspace::eviction::set_used_figure(nullptr);
    keyspace::eviction::set_policy(Policy::NOEVICTION);
    keyspace::eviction::STALLED_AT.store(0);
    StoreTest::TearDown();
  }
  std::size_t count(uint64_t db = 0) {
    std::size_t n = 0;
    for (const auto& sh : *store::db_of(s, db)) n += sh->read().map().len();
    return n;
  }
};

TEST_F(MakeRoomTest, NoevictionRefusesOverTheLimitOnly) {
  for (int i = 0; i < 10; ++i) put("k" + std::to_string(i), std::nullopt);
  keyspace::eviction::set_policy(Policy::NOEVICTION);
  EXPECT_TRUE(keyspace::eviction::make_room_in(s, 10'000));  // at the limit
  EXPECT_FALSE(keyspace::eviction::make_room_in(s, 9'999));
  EXPECT_EQ(count(), 10u);
}

TEST_F(MakeRoomTest, AnEvictionOutsideAWriteCommandKeepsClearOfACut) {
  for (int i = 0; i < 20; ++i) put("k" + std::to_string(i), std::nullopt);
  keyspace::eviction::set_policy(Policy::ALLKEYS_RANDOM);
  std::promise<void> held, release;
  std::thread cutter([&, until = release.get_future()] {
    sync::write_gate::CutGuard cut = sync::write_gate::cut();
    held.set_value();
    until.wait();
  });
  held.get_future().wait();
  // A worker never waits for the slot: with the cut held it evicts nothing.
  EXPECT_FALSE(keyspace::eviction::make_room_in(s, 10'000));
  EXPECT_EQ(count(), 20u);
  // A plain thread waits for the cut's end, then evicts.
  std::thread plain([&] {
    keyspace::expiry::MAY_BLOCK = true;
    EXPECT_TRUE(keyspace::eviction::make_room_in(s, 10'000));
  });
  release.set_value();
  cutter.join();
  plain.join();
  EXPECT_EQ(count(), 10u);
}

TEST_F(MakeRoomTest, AllkeysPoliciesEvictDownToTheLimit) {
  for (uint8_t p : {Policy::ALLKEYS_LRU, Policy::ALLKEYS_LFU, Policy::ALLKEYS_RANDOM, Policy::ALLKEYS_LRM}) {
    REC.clear();
    listen();
    for (int i = 0; i < 100; ++i) put("k" + std::to_string(i), std::nullopt, i % 2);
    keyspace::eviction::set_policy(p);
    const uint64_t evicted0 = keyspace::eviction::EVICTED_KEYS.load();
    EXPECT_TRUE(keyspace::eviction::make_room_in(s, 60'000)) << int(p);
    EXPECT_EQ(count(0) + count(1), 60u);
    EXPECT_EQ(keyspace::eviction::EVICTED_KEYS.load() - evicted0, 40u);
    ASSERT_EQ(REC.events.size(), 40u);
    EXPECT_NE(REC.events[0].find(":evicted:"), std::string::npos);
    EXPECT_EQ(REC.propagated.size(), 40u);
    EXPECT_EQ(REC.propagated[0].find(" k"), REC.propagated[0].find("DEL") + 3);  // DEL, never UNLINK
    store::clear_store(s);
  }
}

TEST_F(MakeRoomTest, VolatilePoliciesEvictOnlyKeysWithDeadlines) {
  for (uint8_t p : {Policy::VOLATILE_LRU, Policy::VOLATILE_TTL, Policy::VOLATILE_RANDOM, Policy::VOLATILE_LFU}) {
    for (int i = 0; i < 20; ++i) put("timed" + std::to_string(i), future() + i);
    for (int i = 0; i < 20; ++i) put("plain" + std::to_string(i), std::nullopt);
    keyspace::eviction::set_policy(p);
    // Room for 25 keys: 15 timed keys go, no plain key.
    EXPECT_TRUE(keyspace::eviction::make_room_in(s, 25'000)) << int(p);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(present_raw("plain" + std::to_string(i)));
    // Room for 10 keys: every timed key goes, then eviction gives up.
    EXPECT_FALSE(keyspace::eviction::make_room_in(s, 10'000));
    EXPECT_EQ(count(), 20u);
    store::clear_store(s);
  }
}

TEST_F(MakeRoomTest, VolatileTtlTakesTheEarliestDeadline) {
  keyspace::eviction::SAMPLES.store(64);  // every key sampled
  for (int i = 0; i < 30; ++i) put("t" + std::to_string(i), future() + 1000 * i);
  keyspace::eviction::set_policy(Policy::VOLATILE_TTL);
  EXPECT_TRUE(keyspace::eviction::make_room_in(s, 29'000));
  EXPECT_FALSE(present_raw("t0"));
  EXPECT_TRUE(present_raw("t1"));
  keyspace::eviction::SAMPLES.store(5);
}

TEST_F(MakeRoomTest, StallStopsEvictingUntilMemoryFallsBelowTheMark) {
  const std::string big(2000, 'x');
  for (int i = 0; i < 3000; ++i) {
    const std::string k = "k" + std::to_string(i);
    store::shard_for(s, 0, k).write().map().insert_str(k, big);
  }
  keyspace::eviction::set_policy(Policy::ALLKEYS_RANDOM);
  // Memory that never comes down: each removal is "reallocated" elsewhere.
  EXTRA = 0;
  static uint64_t fixed = 0;
  fixed = key_figure();
  keyspace::eviction::set_used_figure([] { return fixed; });
  EXPECT_FALSE(keyspace::eviction::make_room_in(s, fixed - 1000));
  EXPECT_EQ(keyspace::eviction::STALLED_AT.load(), fixed);
  const std::size_t left = count();
  EXPECT_LT(left, 3000u);
  // Refused at once, nothing sampled or removed.
  EXPECT_FALSE(keyspace::eviction::make_room_in(s, fixed - 1000));
  EXPECT_EQ(count(), left);
  // Below the mark: eviction runs again.
  fixed -= 500;
  EXPECT_FALSE(keyspace::eviction::make_room_in(s, fixed - 1000));
  EXPECT_LT(count(), left);
}

// Holds write-order keys on a thread of its own until dropped, as a writer
// does between its apply and its record.
class Writer {
 public:
  Writer(std::vector<std::string> keys, bool shared) : thread_([this, keys = std::move(keys), shared] {
      sync::write_order::OrderGuard g = shared ? sync::write_order::lock_keys_shared(0, keys)
                                                : sync::write_order::lock_keys(0, keys);
      holding_ = true;
      while (!done_) std::this_thread::yield();
    }) {
    while (!holding_) std::this_thread::yield();
  }
  ~Writer() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> holding_{false}, done_{false};
  std::thread thread_;
};

// Under volatile-ttl with every key sampled, t0 is the best candidate and t1
// the next. A victim whose write-order key anyone holds (another writer, or
// this thread's own command) is passed over for the next candidate, at once:
// its DEL could otherwise reach the log before the write it removed.
TEST_F(MakeRoomTest, AVictimHeldByAWriterIsPassedOverWithoutWaiting) {
  struct Case {
    const char* name;
    std::vector<std::string> other;  // held by another thread
    bool shared;
    std::vector<std::string> mine;  // held by the evicting thread
    bool room;
    std::vector<std::string> kept, gone;
  } cases[] = {
      {"another writer holds it", {"t0"}, false, {}, true, {"t0"}, {"t1"}},
      {"another command holds it shared", {"t0"}, true, {}, true, {"t0"}, {"t1"}},
      {"the evicting command holds it", {}, false, {"t0"}, true, {"t0"}, {"t1"}},
      {"the evicting command holds another key", {"t0"}, false, {"zz"}, true, {"t0"}, {"t1"}},
      {"every candidate is held", {"t0", "t1", "t2", "t3", "t4", "t5"}, false, {}, false,
       {"t0", "t1", "t2", "t3", "t4", "t5"}, {}},
  };
  keyspace::eviction::SAMPLES.store(64);
  keyspace::eviction::set_policy(Policy::VOLATILE_TTL);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 6; ++i) put("t" + std::to_string(i), future() + 1000 * i);
    {
      std::optional<Writer> other;
      if (!c.other.empty()) other.emplace(c.other, c.shared);
      auto evicting = std::async(std::launch::async, [&] {
        sync::write_order::OrderGuard mine;
        if (!c.mine.empty()) mine = sync::write_order::lock_keys(0, c.mine);
        return keyspace::eviction::make_room_in(s, 5'000);
      });
      const bool waited = evicting.wait_for(std::chrono::seconds(20)) != std::future_status::ready;
      other.reset();  // lets an eviction that waits go on
      EXPECT_FALSE(waited) << "eviction waited for a held key";
      EXPECT_EQ(evicting.get(), c.room);
    }
    for (const std::string& k : c.kept) EXPECT_TRUE(present_raw(k)) << k;
    for (const std::string& k : c.gone) EXPECT_FALSE(present_raw(k)) << k;
    store::clear_store(s);
  }
  keyspace::eviction::SAMPLES.store(5);
}

// How the victim's key was held when its DEL was handed on.
std::vector<bool> HELD_AT_DEL;
void record_hold_at_del(const keyspace::expiry::Target&, uint32_t db, std::span<const std::string_view> words) {
  HELD_AT_DEL.push_back(sync::write_order::hold_of(db, words[1]).claimed);
}

// The DEL is handed on while the evictor holds the victim's key, so that no
// later write of it can be recorded in between, also when the evicting thread
// holds keys of its own command.
TEST_F(MakeRoomTest, TheDelIsHandedOnWhileTheVictimsKeyIsHeld) {
  keyspace::expiry::set_hooks({expiry_test::record_event, expiry_test::record_removed, record_hold_at_del});
  listen();
  keyspace::eviction::set_policy(Policy::ALLKEYS_RANDOM);
  for (const bool own_keys : {false, true}) {
    SCOPED_TRACE(own_keys ? "holding keys of its own" : "holding nothing");
    HELD_AT_DEL.clear();
    for (int i = 0; i < 10; ++i) put("k" + std::to_string(i), std::nullopt, i % 2);
    {
      sync::write_order::OrderGuard held;
      if (own_keys) held = sync::write_order::lock_keys(0, std::array{"own"});
      EXPECT_TRUE(keyspace::eviction::make_room_in(s, 6'000));
    }
    EXPECT_EQ(HELD_AT_DEL, std::vector<bool>(4, true));
    EXPECT_EQ(sync::write_order::keys_held(), 0u);
    store::clear_store(s);
  }
}

}  // namespace
