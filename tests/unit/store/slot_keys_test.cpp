// Keys kept by hash slot (cluster mode): every write keeps each slot's chain,
// its links and its count equal to what a walk over the whole table finds
// (churn that rehashes in place included), and walks in slices list every key
// that stays through them exactly once while writers run. Run under TSan as
// well.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/hash_slot.h"
#include "keyspace/expiry.h"
#include "store/entry.h"
#include "store/shard_map.h"
#include "store/slot_keys.h"
#include "store/store.h"
#include "types/shared_bytes.h"
#include "types/value.h"

using namespace velmor;
using store::entry::Entry;
using store::shard_map::ShardMap;

namespace {

uint16_t slot_of(std::string_view key) { return base::hash_slot::key_hash_slot(key); }

// Entries made while keys are kept by slot carry the links in front of them,
// so the switch is turned while no entry exists: at the start and the end of
// each case, whose maps all die inside it.
class SlotKeys : public ::testing::Test {
 protected:
  void SetUp() override { store::slot_keys::keep_keys_by_slot(true); }
  void TearDown() override { store::slot_keys::keep_keys_by_slot(false); }
};

// Every link names a full bucket whose entry, of the same slot, links back.
// A walk alone would not see a link left naming the bucket a key moved out
// of: the bucket's old bytes still point at that key until another lands
// there.
void expect_links_name_their_neighbours(const ShardMap& m) {
  using store::entry::NO_LINK;
  using store::entry::SlotLinks;
  for (std::size_t b = 0; b < m.bucket_count(); ++b) {
    const std::optional<store::entry::Slot> s = m.slot_at(b);
    if (!s) continue;
    const Entry* e = s->entry();
    const auto links_back = [&](uint32_t link, uint32_t SlotLinks::*back) {
      if (link == NO_LINK) return;
      ASSERT_LT(link, m.bucket_count()) << e->key();
      const std::optional<store::entry::Slot> n = m.slot_at(link);
      ASSERT_TRUE(n.has_value()) << e->key() << " links to the empty bucket " << link;
      ASSERT_EQ(n->entry()->links().*back, b) << e->key() << " and " << n->entry()->key();
      ASSERT_EQ(slot_of(n->entry()->key()), slot_of(e->key())) << e->key() << " and " << n->entry()->key();
    };
    ASSERT_NO_FATAL_FAILURE(links_back(e->links().next, &SlotLinks::prev));
    ASSERT_NO_FATAL_FAILURE(links_back(e->links().prev, &SlotLinks::next));
    if (e->links().prev == NO_LINK) {
      ASSERT_EQ(m.slot_head(slot_of(e->key())), e) << e->key() << " begins no chain";
    }
  }
}

// Every key of the map on its slot's chain once, chains holding nothing else,
// and each count the chain's length.
void expect_chains_match_table(const ShardMap& m) {
  ASSERT_NO_FATAL_FAILURE(expect_links_name_their_neighbours(m));
  std::map<uint16_t, std::multiset<std::string>> table;
  m.for_each_entry([&](const Entry& e) { table[slot_of(e.key())].insert(std::string(e.key())); });
  std::vector<uint64_t> counts(store::slot_keys::SLOTS, 0);
  m.add_slot_counts(counts);
  std::set<uint16_t> slots;
  for (const auto& [slot, keys] : table) slots.insert(slot);
  for (uint32_t slot = 0; slot < counts.size(); ++slot)
    if (counts[slot] != 0) slots.insert(static_cast<uint16_t>(slot));
  uint64_t listed = 0;
  for (const uint16_t slot : slots) {
    std::multiset<std::string> chain;
    for (const Entry* e = m.slot_head(slot); e != nullptr; e = m.next_in_slot(e)) {
      chain.insert(std::string(e->key()));
      ASSERT_LE(chain.size(), m.len()) << "a chain that loops, slot " << slot;
    }
    const auto it = table.find(slot);
    const std::multiset<std::string> want = it == table.end() ? std::multiset<std::string>{} : it->second;
    ASSERT_EQ(chain, want) << "slot " << slot;
    ASSERT_EQ(m.slot_count(slot), want.size()) << "slot " << slot;
    ASSERT_EQ(counts[slot], want.size()) << "slot " << slot;
    listed += chain.size();
  }
  ASSERT_EQ(listed, m.len());
}

std::string key_for(std::mt19937_64& rng) {
  // A few crowded slots (hash tags) among many sparse ones.
  const unsigned n = static_cast<unsigned>(rng() % 400);
  if (rng() % 3 == 0) return "{tag" + std::to_string(n % 3) + "}:" + std::to_string(n);
  return "key:" + std::to_string(n);
}

types::VelmorValue big_string(std::size_t n, char c) {
  return types::VelmorValue::from_string(types::shared_bytes::SharedBytes::make(std::string(n, c)));
}

enum class Op {
  insert_str,         // a new key, or a rebuilt entry in the same bucket
  set_str,            // in place when it fits, else rebuilt
  insert_boxed,       // a boxed value (a string too long to be inline)
  insert_expired,     // a deadline already past: the next write replaces it
  insert_expiring,    // a deadline ahead
  remove,
  remove_if_due,
  remove_if,
  put_back,           // an entry moved in from another map (MOVE)
  compaction_move,    // an entry copied to new memory in its bucket
  churn,              // many keys in and out: tombstones, in-place rehash, growth
  shrink,             // a sparse table made small again
  clear,
};

constexpr Op OPS[] = {Op::insert_str,     Op::set_str,         Op::insert_boxed, Op::insert_expired,
                      Op::insert_expiring, Op::remove,         Op::remove_if_due, Op::remove_if,
                      Op::put_back,       Op::compaction_move, Op::churn,        Op::shrink,
                      Op::clear};

void apply(ShardMap& m, ShardMap& other, Op op, std::mt19937_64& rng) {
  const std::string key = key_for(rng);
  const uint64_t now = store::shard_map::wall_ms();
  switch (op) {
    case Op::insert_str:
      (void)m.insert_str(key, std::string(rng() % 40, 'v'));
      break;
    case Op::set_str:
      (void)m.set_str(key, std::string(rng() % 40, 's'));
      break;
    case Op::insert_boxed:
      (void)m.insert(key, big_string(5000, 'b'));
      break;
    case Op::insert_expired:
      (void)m.insert_str_expiring(key, "gone", now - 1000);
      break;
    case Op::insert_expiring:
      (void)m.insert_str_expiring(key, "later", now + 3600 * 1000);
      break;
    case Op::remove:
      (void)m.remove(key);
      break;
    case Op::remove_if_due:
      (void)m.remove_if_due(types::key_bytes::KeyBytes(key), now);
      break;
    case Op::remove_if:
      (void)m.remove_if(key, [&](const store::shard_map::ValueRef&) { return rng() % 2 == 0; });
      break;
    case Op::put_back: {
      (void)other.insert_str(key, "from the other map");
      if (std::optional<store::entry::Taken> t = other.remove(key)) {
        store::shard_map::PutBack r = m.put_back(std::move(*t));
        (void)r;
      }
      break;
    }
    case Op::compaction_move: {
      for (std::size_t i = 0; i < m.bucket_count(); ++i) {
        const std::optional<store::entry::Slot> s = m.slot_at(i);
        if (!s || rng() % 8 != 0) continue;
        Entry* e = s->entry();
        if (e->refs() != 1) continue;
        const std::size_t size = e->size();
        m.repoint(i, Entry::moved_copy(e));
        Entry::free_moved(e, size);
      }
      break;
    }
    case Op::churn:
      for (int i = 0; i < 300; ++i) {
        const std::string k = "churn:" + std::to_string(rng() % 600);
        if (rng() % 2 == 0) {
          (void)m.insert_str(k, "c");
        } else {
          (void)m.remove(k);
        }
      }
      break;
    case Op::shrink:
      for (int i = 0; i < 600; ++i) (void)m.remove("churn:" + std::to_string(i));
      m.shrink();
      break;
    case Op::clear:
      if (rng() % 4 == 0) m.clear();
      break;
  }
}

TEST_F(SlotKeys, EveryWriteKeepsTheChainsEqualToTheTable) {
  for (const Op op : OPS) {
    // Each operation alone, then in a random mix with the others.
    std::mt19937_64 rng(static_cast<uint64_t>(op) * 7919 + 1);
    ShardMap m;
    ShardMap other;
    for (int i = 0; i < 300; ++i) (void)m.insert_str(key_for(rng), "seed");
    for (int i = 0; i < 40; ++i) {
      apply(m, other, op, rng);
      ASSERT_NO_FATAL_FAILURE(expect_chains_match_table(m)) << "after op " << static_cast<int>(op);
    }
    for (int i = 0; i < 400; ++i) {
      const Op mixed = OPS[rng() % std::size(OPS)];
      apply(m, other, mixed, rng);
      ASSERT_NO_FATAL_FAILURE(expect_chains_match_table(m)) << "after op " << static_cast<int>(mixed);
    }
  }
}

// The entry in each bucket of the table.
std::vector<const Entry*> buckets_of(const ShardMap& m) {
  std::vector<const Entry*> out(m.bucket_count(), nullptr);
  for (std::size_t i = 0; i < out.size(); ++i)
    if (const std::optional<store::entry::Slot> s = m.slot_at(i)) out[i] = s->entry();
  return out;
}

// Removing the oldest key and adding a new one, with 447 keys live in a table
// of 1024 buckets (capacity 896), leaves tombstones until no free capacity is
// left; with under half the capacity live the table then rehashes in place,
// and keys that sat past their home group move to new buckets.
//
// Which keys sit past their home group, if any, follows from the map's hash
// keys, so with random ones a rehash that left the chains behind broke them
// on some runs only. Each seed here gives a layout (found by trying seeds) in
// which the rehash moves keys of crowded slots, whose neighbours' links must
// follow them: such a rehash breaks a chain on every run.
TEST_F(SlotKeys, ChurnThatRehashesInPlaceKeepsTheChains) {
  constexpr std::size_t LIVE = 447;  // the most an in-place rehash allows: 447 + 1 <= 896 / 2
  constexpr int ROUNDS = 40000;
  // Some crowded slots (hash tags), so chains hold many keys, among sparse ones.
  const auto key = [](int i) {
    return i % 3 == 0 ? "{crowd" + std::to_string(i % 7) + "}:" + std::to_string(i) : "churn:" + std::to_string(i);
  };
  for (const uint64_t seed : {2u, 6u, 10u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ShardMap m(896, store::shard_map::HashSeed{seed});
    ASSERT_EQ(m.bucket_count(), 1024u);
    std::deque<std::string> live;
    int next = 0;
    for (; live.size() < LIVE; ++next) {
      live.push_back(key(next));
      ASSERT_FALSE(m.insert_str(live.back(), "v").has_value());
    }
    int moves = 0;
    std::vector<const Entry*> before = buckets_of(m);
    for (const int last = next + ROUNDS; next < last; ++next) {
      ASSERT_TRUE(m.remove(live.front()).has_value()) << live.front();
      live.pop_front();
      live.push_back(key(next));
      ASSERT_FALSE(m.insert_str(live.back(), "v").has_value());
      // Every round, as the links are cheap to check: one left naming a
      // bucket its key moved out of is seen before the next key lands there.
      ASSERT_NO_FATAL_FAILURE(expect_links_name_their_neighbours(m)) << "round " << next;
      // One round empties one bucket and fills one: more changed buckets mean
      // that a rehash moved keys, and the chains must have followed them.
      const std::vector<const Entry*> after = buckets_of(m);
      std::size_t changed = 0;
      for (std::size_t i = 0; i < after.size(); ++i) changed += after[i] != before[i];
      if (changed > 2) {
        ++moves;
        ASSERT_NO_FATAL_FAILURE(expect_chains_match_table(m)) << "after the rehash of round " << next;
      }
      before = after;
    }
    EXPECT_EQ(m.bucket_count(), 1024u);  // rehashed in place, never grown
    EXPECT_GT(moves, 0);
    // The table holds the live keys and nothing else, and the chains the table.
    ASSERT_EQ(m.len(), LIVE);
    for (const std::string& k : live) ASSERT_TRUE(m.peek(k).has_value()) << k;
    ASSERT_NO_FATAL_FAILURE(expect_chains_match_table(m));
  }
}

TEST_F(SlotKeys, MovedMapsTakeTheirChainsAlong) {
  ShardMap a;
  for (int i = 0; i < 1000; ++i) (void)a.insert_str("{x}" + std::to_string(i), "v");
  ShardMap b(std::move(a));
  expect_chains_match_table(a);
  expect_chains_match_table(b);
  EXPECT_EQ(b.slot_count(slot_of("{x}")), 1000u);
  ShardMap c;
  (void)c.insert_str("other", "v");
  c = std::move(b);
  expect_chains_match_table(c);
  EXPECT_EQ(c.slot_count(slot_of("{x}")), 1000u);
  EXPECT_EQ(c.slot_count(slot_of("other")), 0u);
}

TEST_F(SlotKeys, AKeyLivesInTheShardOfItsSlot) {
  store::Store s = store::new_store(1, 16);
  const store::Db& db = store::db_of(s, 0);
  for (const std::string key : {"a", "{a}b", "user:1000", "", "{}", "{x}y{z}"}) {
    EXPECT_EQ(&store::shard_for(s, 0, key), &store::slot_keys::shard_of_slot(db, slot_of(key))) << key;
  }
}

void fill(const store::Store& s, const std::string& prefix, int n) {
  for (int i = 0; i < n; ++i) {
    const std::string key = prefix + std::to_string(i);
    store::ShardWrite w = store::shard_for(s, 0, key).write();
    (void)w.map().insert_str(key, "v");
  }
}

std::vector<std::string> listed(const store::Db& db, uint16_t slot, uint64_t limit) {
  std::vector<std::string> out;
  store::slot_keys::walk(db, slot, limit, [&](const Entry& e) { out.emplace_back(e.key()); });
  return out;
}

TEST_F(SlotKeys, WalksAndCountsFollowTheSlot) {
  store::Store s = store::new_store(1, 8);
  const store::Db& db = store::db_of(s, 0);
  fill(s, "{big}", 5000);  // several slices, more than a bulk hold
  fill(s, "{small}", 7);   // one
  fill(s, "spread:", 500);
  const uint16_t big = slot_of("{big}");
  const uint16_t small = slot_of("{small}");
  EXPECT_EQ(store::slot_keys::count(db, big), 5000u);
  EXPECT_EQ(store::slot_keys::count(db, small), 7u);
  struct Case {
    uint16_t slot;
    uint64_t limit;
    std::size_t want;
  };
  for (const Case c : {Case{big, UINT64_MAX, 5000}, Case{big, 1000, 1000}, Case{big, 512, 512}, Case{big, 513, 513},
                       Case{small, 100, 7}, Case{small, 3, 3}, Case{big, 0, 0}}) {
    const std::vector<std::string> keys = listed(db, c.slot, c.limit);
    EXPECT_EQ(keys.size(), c.want) << c.slot << " " << c.limit;
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size()) << "a key listed twice";
    for (const std::string& k : keys) EXPECT_EQ(slot_of(k), c.slot) << k;
  }
  // The same order twice while nothing changes.
  EXPECT_EQ(listed(db, big, UINT64_MAX), listed(db, big, UINT64_MAX));
  // Many slots at once: every key of each, once, whatever their sizes (one
  // beyond a hold of the lock, empty ones, many small ones in few holds).
  std::vector<uint16_t> many = {big, small, slot_of("nothing here")};
  for (int i = 0; i < 500; i += 3) many.push_back(slot_of("spread:" + std::to_string(i)));
  std::sort(many.begin(), many.end());
  many.erase(std::unique(many.begin(), many.end()), many.end());
  std::multiset<std::string> want;
  for (const uint16_t slot : many)
    for (const std::string& k : listed(db, slot, UINT64_MAX)) want.insert(k);
  for (const std::size_t shards_worth : {std::size_t{1}, many.size()}) {
    std::multiset<std::string> got;
    for (std::size_t at = 0; at < many.size(); at += shards_worth) {
      const std::span<const uint16_t> part(many.data() + at, std::min(shards_worth, many.size() - at));
      const uint64_t n = store::slot_keys::walk_many(db, part, [&](const Entry& e) { got.insert(std::string(e.key())); });
      EXPECT_LE(n, got.size());
    }
    EXPECT_EQ(got, want);
  }
  std::vector<uint64_t> walked(store::slot_keys::SLOTS, 0);
  for (const auto& shard : *db) {
    store::ShardRead r = shard->read();
    r.map().for_each_entry([&](const Entry& e) { ++walked[slot_of(e.key())]; });
  }
  EXPECT_EQ(store::slot_keys::counts(db), walked);
}

TEST_F(SlotKeys, FlushesEmptyTheChains) {
  store::Store s = store::new_store(2, 8);
  fill(s, "{f}", 2000);
  const uint16_t slot = slot_of("{f}");
  (void)store::clear_db(store::db_of(s, 0));
  EXPECT_EQ(store::slot_keys::count(store::db_of(s, 0), slot), 0u);
  EXPECT_TRUE(listed(store::db_of(s, 0), slot, UINT64_MAX).empty());
  fill(s, "{f}", 100);
  store::TakenDb taken = store::take_db(store::db_of(s, 0));
  EXPECT_EQ(store::slot_keys::count(store::db_of(s, 0), slot), 0u);
  for (const ShardMap& m : taken.maps) expect_chains_match_table(m);
}

TEST_F(SlotKeys, AStagingSwapBringsTheStagedChains) {
  store::Store live = store::new_store(1, 8);
  store::Store staging = store::new_store(1, 8);
  fill(live, "{old}", 50);
  fill(staging, "{new}", 700);
  store::swap_kv_with_staging(live, staging);
  EXPECT_EQ(store::slot_keys::count(store::db_of(live, 0), slot_of("{new}")), 700u);
  EXPECT_EQ(store::slot_keys::count(store::db_of(live, 0), slot_of("{old}")), 0u);
  EXPECT_EQ(listed(store::db_of(live, 0), slot_of("{new}"), UINT64_MAX).size(), 700u);
}

// Writers take keys out, put new ones in, rewrite values (rebuilt entries),
// grow and shrink the shard while walkers list the slot in slices. Every key
// that stays through a walk is listed by it, and none twice.
TEST_F(SlotKeys, WalksInSlicesMissNothingThatStaysWhileWritersRun) {
  constexpr int STAYING = 3000;
  constexpr int WRITERS = 3;
  constexpr int WALKERS = 2;
  store::Store s = store::new_store(1, 4);
  const store::Db& db = store::db_of(s, 0);
  const uint16_t slot = slot_of("{w}");
  fill(s, "{w}stay:", STAYING);
  fill(s, "{w}churn:", 3000);
  std::atomic<bool> stop{false};
  std::atomic<int> walks{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < WRITERS; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(77 + t);
      while (!stop.load(std::memory_order_relaxed)) {
        // Writers wait for no one: leave the walkers' slices room to run.
        std::this_thread::yield();
        const std::string churn = "{w}churn:" + std::to_string(rng() % 6000);
        store::ShardWrite w = store::shard_for(s, 0, churn).write();
        switch (rng() % 4) {
          case 0:
            (void)w.map().remove(churn);
            break;
          case 1:
            (void)w.map().insert_str(churn, std::string(rng() % 100, 'x'));
            break;
          case 2: {
            // A staying key rebuilt with a longer value: a new entry in its bucket.
            const std::string stay = "{w}stay:" + std::to_string(rng() % STAYING);
            (void)w.map().insert_str(stay, std::string(rng() % 200, 'y'));
            break;
          }
          default:
            if (rng() % 50 == 0) w.map().shrink();
            (void)w.map().insert_str("other:" + std::to_string(rng() % 100000), "o");
            break;
        }
      }
    });
  }
  for (int t = 0; t < WALKERS; ++t) {
    threads.emplace_back([&] {
      while (walks.load() < 16) {
        std::set<std::string> seen;
        int stays = 0;
        store::slot_keys::walk(db, slot, UINT64_MAX, [&](const Entry& e) {
          const std::string k(e.key());
          if (!seen.insert(k).second) bad.fetch_add(1);
          if (k.starts_with("{w}stay:")) ++stays;
        });
        if (stays != STAYING) bad.fetch_add(1);
        walks.fetch_add(1);
      }
    });
  }
  for (int t = WRITERS; t < WRITERS + WALKERS; ++t) threads[t].join();
  stop = true;
  for (int t = 0; t < WRITERS; ++t) threads[t].join();
  EXPECT_EQ(bad.load(), 0);
  for (const auto& shard : *db) {
    store::ShardRead r = shard->read();
    expect_chains_match_table(r.map());
  }
}

// What a writer does to the shard while a walk stands between its first two
// slices, on the key the walk would visit next (and the one after it).
enum class Between { remove_next, remove_next_two, rebuild_next, move_next, expire_next, persist_next, grow, shrink };

// The walk resumes right where it stood: every key it had not reached yet and
// that is still there is listed, in chain order, once.
TEST_F(SlotKeys, AWalkResumesWhereItStoodWhateverHappenedToThatKey) {
  for (const Between what : {Between::remove_next, Between::remove_next_two, Between::rebuild_next, Between::move_next,
                             Between::expire_next, Between::persist_next, Between::grow, Between::shrink}) {
    store::Store s = store::new_store(1, 4);
    const store::Db& db = store::db_of(s, 0);
    const uint16_t slot = slot_of("{r}");
    fill(s, "{r}", 2000);
    const uint64_t later = store::shard_map::wall_ms() + 3600 * 1000;
    if (what == Between::persist_next) {
      for (int i = 0; i < 2000; ++i) ASSERT_TRUE(commands::helpers::set_expiry(s, 0, "{r}" + std::to_string(i), later));
    }
    store::ShardLock& shard = store::slot_keys::shard_of_slot(db, slot);
    std::string other;
    for (int i = 0; other.empty(); ++i) {
      const std::string tag = "{q" + std::to_string(i) + "}";
      if (slot_of(tag) != slot && &store::slot_keys::shard_of_slot(db, slot_of(tag)) == &shard) other = tag;
    }
    const std::vector<std::string> order = listed(db, slot, UINT64_MAX);
    ASSERT_EQ(order.size(), 2000u);
    const std::size_t next = store::slot_keys::SLICE;
    std::vector<std::string> want = order;
    switch (what) {
      case Between::remove_next:
        want.erase(want.begin() + next);
        break;
      case Between::remove_next_two:
        want.erase(want.begin() + next, want.begin() + next + 2);
        break;
      default:
        break;
    }
    const auto write = [&] {
      // A deadline given or taken away remakes the key's entry (these take
      // the shard's lock themselves).
      if (what == Between::expire_next) {
        EXPECT_TRUE(commands::helpers::set_expiry(s, 0, order[next], later));
        return;
      }
      if (what == Between::persist_next) {
        EXPECT_TRUE(commands::helpers::clear_expiry(s, 0, order[next]));
        return;
      }
      store::ShardWrite w = shard.write();
      ShardMap& m = w.map();
      switch (what) {
        case Between::expire_next:
        case Between::persist_next:
          break;
        case Between::remove_next:
          (void)m.remove(order[next]);
          break;
        case Between::remove_next_two:
          (void)m.remove(order[next]);
          (void)m.remove(order[next + 1]);
          break;
        case Between::rebuild_next:
          (void)m.insert_str(order[next], std::string(3000, 'r'));
          break;
        case Between::move_next:
          for (std::size_t i = 0; i < m.bucket_count(); ++i) {
            const std::optional<store::entry::Slot> sl = m.slot_at(i);
            if (!sl || sl->entry()->key() != order[next]) continue;
            Entry* e = sl->entry();
            const std::size_t size = e->size();
            m.repoint(i, Entry::moved_copy(e));
            Entry::free_moved(e, size);
          }
          break;
        case Between::grow:
          for (int i = 0; i < 20000; ++i) (void)m.insert_str("{r}grown" + std::to_string(i), "g");
          break;
        case Between::shrink:
          for (int i = 0; i < 20000; ++i) (void)m.remove(other + std::to_string(i));
          EXPECT_TRUE(m.sparse());
          m.shrink();
          break;
      }
    };
    if (what == Between::shrink) {
      // A table grown by keys of another slot of the shard, to be shrunk
      // between slices.
      store::ShardWrite w = shard.write();
      for (int i = 0; i < 20000; ++i) (void)w.map().insert_str(other + std::to_string(i), "q");
    }
    std::vector<std::string> got;
    std::thread writer;
    store::slot_keys::walk(db, slot, UINT64_MAX, [&](const Entry& e) {
      got.emplace_back(e.key());
      if (got.size() != next) return;
      // The last key of the first slice: the writer runs before the second.
      writer = std::thread(write);
      while ((shard.raw_lock().raw() & store::shard_lock::RwLock::WAITERS_MASK) == 0) std::this_thread::yield();
    });
    if (writer.joinable()) writer.join();
    // Keys added behind the walk's position (at the head) are not its to list.
    std::erase_if(got, [](const std::string& k) { return k.starts_with("{r}grown"); });
    EXPECT_EQ(got, want) << "case " << static_cast<int>(what);
  }
}

// A flush while a walk stands between slices ends the walk; it lists nothing
// of what comes after.
TEST_F(SlotKeys, AFlushEndsAWalkInSlices) {
  store::Store s = store::new_store(1, 4);
  const store::Db& db = store::db_of(s, 0);
  fill(s, "{f}", 5000);
  const store::ShardLock& shard = store::slot_keys::shard_of_slot(db, slot_of("{f}"));
  std::size_t seen = 0;
  std::thread flusher;
  store::slot_keys::walk(db, slot_of("{f}"), UINT64_MAX, [&](const Entry&) {
    if (++seen != 1) return;
    // Under the read lock: the flush waits for the slice to end, and the
    // waiting writer keeps the next slice out until it is done.
    flusher = std::thread([&] { (void)store::clear_db(db); });
    while ((shard.raw_lock().raw() & store::shard_lock::RwLock::WAITERS_MASK) == 0) std::this_thread::yield();
  });
  flusher.join();
  EXPECT_EQ(seen, store::slot_keys::SLICE);
  EXPECT_EQ(store::slot_keys::count(db, slot_of("{f}")), 0u);
}

}  // namespace
