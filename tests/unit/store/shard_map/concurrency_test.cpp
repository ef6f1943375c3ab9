// What the shard map allows several threads to do at once: readers stamping
// the same entries under a shared lock, and holders releasing an entry while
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
