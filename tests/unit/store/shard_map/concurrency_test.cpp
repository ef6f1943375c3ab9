// What the shard map allows several threads to do at once: readers stamping
// the same entries under a shared lock, readers judging a hash whose fields a
// writer changes under the value's lock, and holders releasing an entry while
// the map's writer lets go of it (the left-held hand-over). Run under TSan.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mem/memory_use.h"
#include "store/access.h"
#include "store/shard_map.h"
#include "store/shard_map/fixture.h"
#include "types/hash.h"
#include "types/shared_object.h"

using namespace velmor;

namespace {

using store::entry::Entry;
using store::entry::EntryRef;
using store::entry::Taken;
using store::shard_map::ShardMap;

TEST(ShardMapConcurrency, ReadersStampTheSameEntriesAtOnce) {
  ShardMap m;
  for (int i = 0; i < 64; ++i) m.insert_str(store_map_test::numbered("k", i), "value");
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&m, t] {
      // Alternate LRU and LFU templates so both stamping paths race.
      store::access::STAMP = t % 2 ? static_cast<int32_t>(0x40000000 | t)
                                   : static_cast<int32_t>(0x80000000u | (7u << 8));
      for (int round = 0; round < 2000; ++round) {
        store::access::COUNTED_KEYS.fill = 0;
        for (int i = 0; i < 64; ++i) {
          auto v = m.get(store_map_test::numbered("k", i));
          ASSERT_TRUE(v.has_value());
          ASSERT_EQ(v->as_str().view(), "value");
        }
      }
      store::access::STAMP = 0;
    });
  }
  for (auto& r : readers) r.join();
  for (int i = 0; i < 64; ++i) EXPECT_NE(*m.access(store_map_test::numbered("k", i)), 0u);
}

// A hash writer works under the shard's read lock and the value's write
// lock, as the hash commands do, while readers look the hash up: they read
// its deadlines' bound without the value's lock and only try that lock, so
// they see it live or gone, and neither waits for the other.
TEST(ShardMapConcurrency, ReadersJudgeAHashItsWriterChanges) {
  ShardMap m;
  m.now_cache = store_map_test::NOW;
  {
    types::HashInner h;
    for (const char* f : {"a", "b"}) {
      h.fields.insert(f, types::ElemBytes("v"));
      h.expiries.insert(f, store_map_test::NOW - 1);
    }
    m.insert("h", types::VelmorValue::from_expiring_hash(std::move(h)));
  }
  auto& hash = m.entry_of("h")->boxed().object<types::HashInner>();
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::thread writer([&] {
    // The readers run before the first change, so that they overlap the
    // writer however the threads are scheduled.
    while (started.load(std::memory_order_acquire) < 3) std::this_thread::yield();
    for (int round = 0; round < 20000; ++round) {
      types::WriteGuard g(hash.lock);
      // b alive in odd rounds: the hash flips between live and gone.
      hash.value.expiries.insert("b", round % 2 ? store_map_test::NOW + 1000 : store_map_test::NOW - 1);
    }
    stop.store(true, std::memory_order_release);
  });
  std::vector<std::thread> readers;
  std::atomic<uint64_t> seen_live{0}, seen_gone{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      (m.peek("h") ? seen_live : seen_gone).fetch_add(1);
      started.fetch_add(1, std::memory_order_release);
      while (!stop.load(std::memory_order_acquire)) (m.peek("h") ? seen_live : seen_gone).fetch_add(1);
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_GT(seen_live.load() + seen_gone.load(), 0u);
  EXPECT_TRUE(m.peek("h").has_value());  // the last round left b alive
}

TEST(ShardMapConcurrency, LeftHeldAccountingBalancesWhoeverReleasesLast) {
  int64_t start = mem::memory_use::NOT_COUNTED.bytes.load();
  for (int round = 0; round < 300; ++round) {
    ShardMap m;
    m.insert_str("k", std::string(round % 2 ? 7000 : 100, 'x'));
    std::vector<EntryRef> refs;
    for (int t = 0; t < 3; ++t) refs.emplace_back(m.entry_of("k"));
    std::atomic<bool> go{false};
    std::vector<std::thread> holders;
    for (auto& r : refs) {
      holders.emplace_back([&go, ref = std::move(r)]() mutable {
        while (!go.load(std::memory_order_acquire)) {
        }
        EXPECT_EQ(ref->view().as_str().size() % 100, 0u);
        EntryRef dropped = std::move(ref);
      });
    }
    go.store(true, std::memory_order_release);
    m.remove("k");  // the map's reference goes while the holders release theirs
    for (auto& h : holders) h.join();
  }
  EXPECT_EQ(mem::memory_use::NOT_COUNTED.bytes.load(), start);
}

}  // namespace
