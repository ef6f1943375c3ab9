// Slab compaction over a real store: sparse slabs empty out, every key keeps
// its value and deadline, held entries stay put, and sweeps run safely beside
// readers and writers (run under TSan as well).
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mem/compaction.h"
#include "mem/value_slab.h"
#include "store/compaction.h"
#include "store/entry.h"
#include "store/store.h"

using namespace velmor;

namespace {

// Makes stores whose slabs are mostly holes, runs compaction sweeps over them and checks what
// readers then find: values, deadlines and entry addresses. Filling and thinning come first, then
// sweeps repeated until one reports the end of the run. Values are computed from the key alone, so
// any thread can verify what it reads without a shared record of writes. The sweep settings and
// hit counter are shared by the process, so the fixture sets the former and tests compare
// differences of the latter.
constexpr std::size_t SHARDS = 8;

std::string key_of(unsigned n) {
  std::string k = "key:" + std::to_string(n);
  // Every 50th key is long enough that its entry is boxed and its string is a
  // slab object of its own.
  if (n % 50 == 0) k.append(3000, 'k');
  return k;
}
// Starts with up to 16 bytes of the key, so a value that ends up under another key is noticed:
// "key:12" gives those 6 bytes plus 24 of padding. Long keys get 1516 bytes.
std::string value_of(const std::string& key) {
  return key.substr(0, 16) + std::string(key.size() > 100 ? 1500 : 24, 'v');
}

// Copies the string while the shard's read lock is held, since the view points into storage that a
// writer or a sweep may change afterwards. An absent key gives nullopt.
std::optional<std::string> read(const store::Store& s, const std::string& key) {
  const store::ShardRead r = store::shard_for(s, 0, key).read();
  const auto v = r.map().get(key);
  if (!v) return std::nullopt;
  return std::string(v->as_str().view());
}

// Fills the store, then deletes nine keys in ten so that the slabs they used
// become sparse. Returns the numbers of the keys kept.
std::vector<unsigned> fill_sparse(const store::Store& s, unsigned keys) {
  std::vector<unsigned> kept;
  for (unsigned i = 0; i < keys; ++i) {
    const std::string k = key_of(i);
    store::ShardWrite w = store::shard_for(s, 0, k).write();
    // Adding the key's number makes each deadline different, so one attached to the wrong key
    // would be caught.
    if (i % 7 == 0)
      w.map().insert_str_expiring(k, value_of(k), uint64_t{4102444800000} + i);
    else
      w.map().insert_str(k, value_of(k));
  }
  for (unsigned i = 0; i < keys; ++i) {
    // Keeps 3, 13, 23 and so on; 200000 keys leave 20000.
    if (i % 10 == 3) {
      kept.push_back(i);
      continue;
    }
    const std::string k = key_of(i);
    // The write lock is a temporary, released at the end of this statement, so other threads get
    // in between removals.
    store::shard_for(s, 0, k).write().map().remove(k);
  }
  return kept;
}

class SlabCompaction : public ::testing::Test {
 protected:
  void SetUp() override {
    mem::compaction::set_enabled(true);
    // At 0 no amount of waste is too small to act on. The old value is saved because the setting
    // outlives the test.
    ignore_ = mem::compaction::IGNORE_BYTES.exchange(0);
  }
  void TearDown() override { mem::compaction::IGNORE_BYTES.store(ignore_); }

  // Sweeps until a sweep ends the run; totals.
  static store::compaction::Sweep sweep_all(const store::Store& s) {
    store::compaction::Sweep total;
    // One run may take several sweeps; the bound keeps a run that does not end from hanging the
    // test.
    for (int i = 0; i < 64; ++i) {
      const store::compaction::Sweep one = store::compaction::sweep(s, false);
      total.selected += one.selected;
      total.moved += one.moved;
      total.missed += one.missed;
      if (one.ended) break;
    }
    return total;
  }

  uint64_t ignore_ = 0;
};

TEST_F(SlabCompaction, EmptiesSparseSlabsAndKeepsEveryKey) {
  const store::Store s = store::new_store(1, SHARDS);
  const std::vector<unsigned> kept = fill_sparse(s, 200000);
  const uint64_t reserved_before = mem::value_slab::fill().reserved;
  const uint64_t hits_before = mem::compaction::HITS.load();

  const store::compaction::Sweep total = sweep_all(s);
  EXPECT_GT(total.selected, 0u);
  EXPECT_GT(total.moved, 0u);
  // The counter may already hold hits from earlier tests, so only its growth is compared.
  EXPECT_EQ(mem::compaction::HITS.load() - hits_before, total.moved);
  EXPECT_LT(mem::value_slab::fill().reserved, reserved_before);

  for (unsigned i : kept) {
    const std::string k = key_of(i);
    ASSERT_EQ(read(s, k), value_of(k)) << "key " << i;
    const store::ShardRead r = store::shard_for(s, 0, k).read();
    const auto with = r.map().get_expiring(k);
    ASSERT_TRUE(with.has_value());
    // Key 63, for instance, is a multiple of 7 and ends in 3, so it survives with its own deadline
    // plus 63, while key 3 must have none.
    if (i % 7 == 0)
      EXPECT_EQ(with->second, uint64_t{4102444800000} + i);
    else
      EXPECT_FALSE(with->second.has_value());
  }
  // Every deadline-list cell points at the entry its key now has.
  for (const auto& shard : *(*s)[0]) {
    const store::ShardRead r = shard->read();
    // Counting both lists against the recorded length catches a lost or repeated cell, which the
    // pointer check alone would miss.
    std::size_t cells = 0;
    for (const auto* list : {&r.map().ttl.near(), &r.map().ttl.far()})
      for (const store::entry::Entry* e : *list) {
        // Compares addresses, not contents: moving an entry without updating its cell would leave
        // the old address here.
        EXPECT_EQ(r.map().entry_of(e->key()), e);
        ++cells;
      }
    EXPECT_EQ(cells, r.map().ttl.len());
  }
}

TEST_F(SlabCompaction, HeldEntriesAreMissesAndMoveOnceLetGo) {
  const store::Store s = store::new_store(1, SHARDS);
  const std::vector<unsigned> kept = fill_sparse(s, 100000);
  std::vector<store::entry::EntryRef> held;
  for (unsigned i : kept) {
    const std::string k = key_of(i);
    const store::ShardRead r = store::shard_for(s, 0, k).read();
    // The reference outlives the read lock, which ends with this iteration, and pins the entry
    // during the sweep.
    held.emplace_back(r.map().entry_of(k));
  }
  const store::compaction::Sweep first = store::compaction::sweep(s, false);
  ASSERT_GT(first.selected, 0u);
  // Held entries never move; only the strings of boxed entries may.
  EXPECT_GT(first.missed, 0u);
  for (std::size_t j = 0; j < kept.size(); ++j) {
    const std::string k = key_of(kept[j]);
    const store::ShardRead r = store::shard_for(s, 0, k).read();
    // The held reference keeps the old address from being reused, so equal pointers mean that the
    // entry stayed where it was.
    EXPECT_EQ(r.map().entry_of(k), held[j].get());
  }

  // The references must go before sweeping again, or the same entries would be missed once more.
  held.clear();
  const store::compaction::Sweep total = sweep_all(s);
  EXPECT_GT(total.moved, 0u);
  for (unsigned i : kept) {
    const std::string k = key_of(i);
    ASSERT_EQ(read(s, k), value_of(k));
  }
}

TEST_F(SlabCompaction, ThresholdsDecideWhetherAPassRuns) {
  const store::Store s = store::new_store(1, SHARDS);
  fill_sparse(s, 50000);
  // 2^50 bytes is far more waste than this store can have, so the pass declines even though
  // compaction is enabled.
  mem::compaction::IGNORE_BYTES.store(uint64_t{1} << 50);
  EXPECT_EQ(store::compaction::pass(s, false), 0u);
  mem::compaction::IGNORE_BYTES.store(0);
  // Now the threshold is met and the switch alone holds the pass back; with both conditions met
  // below, entries move.
  mem::compaction::set_enabled(false);
  EXPECT_EQ(store::compaction::pass(s, false), 0u);
  mem::compaction::set_enabled(true);
  EXPECT_GT(store::compaction::pass(s, false), 0u);
  EXPECT_FALSE(mem::compaction::RUNNING.load());
}

TEST_F(SlabCompaction, SweepsBesideReadersAndWriters) {
  const store::Store s = store::new_store(1, SHARDS);
  constexpr unsigned KEYS = 10000;
  fill_sparse(s, KEYS);
  std::atomic<bool> stop{false};
  // Workers only raise this flag; it is checked once they have all been joined.
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(77 + t);
      while (!stop.load(std::memory_order_relaxed)) {
        const std::string k = key_of(rng() % KEYS);
        const unsigned pick = rng() % 10;
        // Of ten picks, six read, two insert, one removes and one holds an entry. A missing key is
        // no error, since other threads remove keys; only a present value that differs from the
        // computed one counts.
        if (pick < 6) {
          if (std::optional<std::string> v = read(s, k); v && *v != value_of(k)) torn = true;
        } else if (pick < 8) {
          store::shard_for(s, 0, k).write().map().insert_str(k, value_of(k));
        } else if (pick < 9) {
          store::shard_for(s, 0, k).write().map().remove(k);
        } else {
          // A holder of an entry outside any lock, as a snapshot would be.
          std::optional<store::entry::EntryRef> ref;
          {
            // The lock ends with this block, so the comparison below relies on the reference alone
            // to keep the entry's bytes intact while sweeps and writers go on.
            const store::ShardRead r = store::shard_for(s, 0, k).read();
            if (const store::entry::Entry* e = r.map().entry_of(k)) ref.emplace(e);
          }
          if (ref && std::string((*ref)->view().as_str().view()) != value_of(k)) torn = true;
        }
      }
    });
  }
  for (int i = 0; i < 6; ++i) {
    // Refilling each round makes new sparse slabs for the sweeps to work on, and adds writes that
    // compete with the workers.
    fill_sparse(s, KEYS);
    for (int j = 0; j < 3; ++j)
      if (store::compaction::sweep(s, false).ended) break;
  }
  // Must come before the joins, as the workers loop until they see it.
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
}

}  // namespace
