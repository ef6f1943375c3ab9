// Slab states and lists, each scenario in a fresh process so that the
// process-wide lists hold exactly what the scenario put there.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "fresh_process.h"
#include "mem/memory_use.h"
#include "mem/value_slab.h"

using namespace velmor;

namespace velmor::mem::value_slab {
namespace {

std::size_t empty_slabs() {
  base::MutexLock g(EMPTY_SLABS.lock);
  return EMPTY_SLABS.slabs.size();
}

std::vector<SlabPtr> partial(int cls) {
  base::MutexLock g(PARTIAL_SLABS[cls].lock);
  return std::vector<SlabPtr>(PARTIAL_SLABS[cls].slabs.begin(), PARTIAL_SLABS[cls].slabs.end());
}

// Allocates `n` objects of `cls` on a thread that then exits, so the slabs
// holding them belong to nobody.
std::vector<void*> allocate_on_exited_thread(int cls, int n) {
  std::vector<void*> ps(n);
  std::thread([&] {
    for (void*& p : ps) p = alloc(cls);
  }).join();
  return ps;
}

TEST(SlabLifecycle, FirstAllocationMapsOneRegion) {
  RUN_IN_FRESH_PROCESS([] {
    FRESH_CHECK_EQ(REGIONS.load(), 0u);
    void* p = alloc(0);
    FRESH_CHECK_EQ(REGIONS.load(), 1u);
    FRESH_CHECK_EQ(IN_USE.load(), 1u);
    FRESH_CHECK_EQ(empty_slabs(), 30u);
    uintptr_t region;
    {
      base::MutexLock g(REGION_LIST.lock);
      FRESH_CHECK_EQ(REGION_LIST.starts.size(), 1u);
      region = REGION_LIST.starts[0];
    }
    FRESH_CHECK_EQ(region % REGION_BYTES, 0u);
    // Slab 1 serves at once; slab 2 waits on top of the empty stack.
    FRESH_CHECK(reinterpret_cast<uintptr_t>(p) == region + SLAB_BYTES);
    FRESH_CHECK(reinterpret_cast<uintptr_t>(header_of(p)) == region + HEADER_BYTES);
    FRESH_CHECK(reinterpret_cast<uintptr_t>(EMPTY_SLABS.slabs.back()) == region + 2 * HEADER_BYTES);
    FRESH_CHECK(header_of(p)->state.load() == State::Owned);
    // The whole 2 MiB is usable memory.
    std::memset(reinterpret_cast<void*>(region), 0, 64);
    std::memset(reinterpret_cast<void*>(region + REGION_BYTES - 4096), 1, 4096);
  });
}

TEST(SlabLifecycle, FullSlabIsRetiredAndAllocationContinuesInANewOne) {
  RUN_IN_FRESH_PROCESS([] {
    struct Case {
      int cls;
      uint32_t unused;  // bytes at the slab's end no object fits in
    };
    for (Case c : {Case{0, 0}, Case{2, 16}, Case{108, 3072}, Case{111, 0}}) {
      std::thread([c] {
        const int cls = c.cls;
        const int n = OBJECTS_PER_SLAB[cls];
        const uint32_t size = OBJECT_SIZE[cls];
        std::vector<void*> ps(n + 1);
        for (int i = 0; i < n; ++i) ps[i] = alloc(cls);
        SlabPtr first = header_of(ps[0]);
        for (int i = 0; i < n; ++i) {
          FRESH_CHECK(reinterpret_cast<uintptr_t>(ps[i]) == slab_start(first) + i * size);
        }
        FRESH_CHECK(first->state.load() == State::Owned);
        FRESH_CHECK_EQ(SLAB_BYTES - first->bump, c.unused);

        ps[n] = alloc(cls);
        SlabPtr second = header_of(ps[n]);
        FRESH_CHECK(second != first);
        FRESH_CHECK(reinterpret_cast<uintptr_t>(ps[n]) == slab_start(second));
        FRESH_CHECK(second->state.load() == State::Owned);
        FRESH_CHECK(first->state.load() == State::Released);  // full: above the relist limit
        FRESH_CHECK_EQ(first->live.load(), n);
        FRESH_CHECK_EQ(first->owner.load(), 0u);

        // Freeing every object of the retired slab empties it.
        for (int i = 0; i < n; ++i) free(ps[i], cls);
        FRESH_CHECK(first->state.load() == State::Empty);
        free(ps[n], cls);
      }).join();
    }
  });
}

TEST(SlabLifecycle, ReleasedSlabIsListedAtTheRelistLimit) {
  struct Case {
    bool near;
    int32_t listed_at;
  };
  for (Case c : {Case{false, 96}, Case{true, 126}}) {
    SCOPED_TRACE(c.near);
    RUN_IN_FRESH_PROCESS([c] {
      mem::memory_use::NEAR.store(c.near);
      std::vector<void*> ps = allocate_on_exited_thread(31, 128);  // exactly one slab
      SlabPtr h = header_of(ps[0]);
      for (void* p : ps) FRESH_CHECK(header_of(p) == h);
      FRESH_CHECK(h->state.load() == State::Released);
      for (int i = 0; i < 127; ++i) {
        free(ps[i], 31);
        const int32_t live = 127 - i;
        FRESH_CHECK_EQ(h->live.load(), live);
        FRESH_CHECK_EQ(h->state.load(), live <= c.listed_at ? State::Listed : State::Released);
      }
      FRESH_CHECK_EQ(partial(31).size(), 1u);
      free(ps[127], 31);
      FRESH_CHECK_EQ(h->state.load(), State::Empty);
      FRESH_CHECK(partial(31).empty());
    });
  }
}

TEST(SlabLifecycle, LastFreeOfListedSlabEmptiesItForAnyClass) {
  RUN_IN_FRESH_PROCESS([] {
    // Three slabs of 16 objects (limit 12), listed in the order s1, s2, s3.
    std::vector<void*> ps = allocate_on_exited_thread(108, 48);
    SlabPtr s[3] = {header_of(ps[0]), header_of(ps[16]), header_of(ps[32])};
    FRESH_CHECK(s[0] != s[1] && s[1] != s[2] && s[0] != s[2]);
    for (int k = 0; k < 3; ++k) {
      FRESH_CHECK(s[k]->state.load() == State::Released);
      for (int i = 0; i < 4; ++i) free(ps[16 * k + i], 108);
      FRESH_CHECK(s[k]->state.load() == State::Listed);
      FRESH_CHECK_EQ(s[k]->partial_index, static_cast<uint64_t>(k));
    }
    for (int i = 4; i < 16; ++i) std::memset(ps[i], 0xAB, OBJECT_SIZE[108]);

    const uint64_t in_use = IN_USE.load();
    const uint32_t generation = s[0]->generation.load();
    for (int i = 4; i < 16; ++i) free(ps[i], 108);

    FRESH_CHECK(s[0]->state.load() == State::Empty);
    FRESH_CHECK_EQ(s[0]->generation.load(), generation + 1);
    FRESH_CHECK_EQ(IN_USE.load(), in_use - 1);
    // The last element took the emptied slab's place.
    std::vector<SlabPtr> list = partial(108);
    FRESH_CHECK_EQ(list.size(), 2u);
    FRESH_CHECK(list[0] == s[2] && list[1] == s[1]);
    FRESH_CHECK_EQ(s[2]->partial_index, 0u);
    FRESH_CHECK_EQ(s[1]->partial_index, 1u);
    // The pages were given back: they read as zeros.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(slab_start(s[0]));
    for (std::size_t i = 0; i < SLAB_BYTES; ++i) FRESH_CHECK_EQ(bytes[i], 0);

    // The emptied slab serves another class next.
    void* other = alloc(40);
    FRESH_CHECK(header_of(other) == s[0]);
    FRESH_CHECK_EQ(s[0]->cls.load(), 40);
    FRESH_CHECK(s[0]->state.load() == State::Owned);
    FRESH_CHECK_EQ(IN_USE.load(), in_use);
    // A thread needing class 108 takes the most recently listed slab.
    std::thread([&] {
      void* q = alloc(108);
      FRESH_CHECK(header_of(q) == s[1]);
      FRESH_CHECK(partial(108) == std::vector<SlabPtr>{s[2]});
      free(q, 108);
    }).join();
    free(other, 40);
  });
}

TEST(SlabLifecycle, ThreadExitLeavesNoOwnedSlab) {
  RUN_IN_FRESH_PROCESS([] {
    SlabPtr all_freed, few_live, full;
    std::thread([&] {
      void* a[10];
      for (void*& p : a) p = alloc(0);
      for (void* p : a) free(p, 0);
      all_freed = header_of(a[0]);
      for (int i = 0; i < 10; ++i) few_live = header_of(alloc(3));
      for (int i = 0; i < 16; ++i) full = header_of(alloc(108));
      FRESH_CHECK(all_freed->state.load() == State::Owned);
      FRESH_CHECK(full->state.load() == State::Owned);
      FRESH_CHECK_EQ(IN_USE.load(), 3u);
    }).join();
    FRESH_CHECK(all_freed->state.load() == State::Empty);
    FRESH_CHECK(few_live->state.load() == State::Listed);
    FRESH_CHECK_EQ(few_live->live.load(), 10);
    FRESH_CHECK(full->state.load() == State::Released);
    FRESH_CHECK_EQ(full->live.load(), 16);
    for (SlabPtr h : {all_freed, few_live, full}) FRESH_CHECK_EQ(h->owner.load(), 0u);
    FRESH_CHECK_EQ(IN_USE.load(), 2u);
  });
}

TEST(SlabLifecycle, FillCountsOwnedSlabsWhole) {
  RUN_IN_FRESH_PROCESS([] {
    FRESH_CHECK_EQ(fill().reserved, 0u);
    FRESH_CHECK_EQ(fill().live, 0u);
    void* a = alloc(0);
    void* b = alloc(50);
    Fill f = fill();
    FRESH_CHECK_EQ(f.reserved, 2 * SLAB_BYTES);
    FRESH_CHECK_EQ(f.live, f.reserved);

    std::vector<void*> ps = allocate_on_exited_thread(3, 10);  // 10 × 64 bytes, listed
    f = fill();
    FRESH_CHECK_EQ(f.reserved, 3 * SLAB_BYTES);
    FRESH_CHECK_EQ(f.live, 2 * SLAB_BYTES + 10 * 64);
    for (void* p : ps) free(p, 3);
    free(a, 0);
    free(b, 50);
    f = fill();
    FRESH_CHECK_EQ(f.reserved, 2 * SLAB_BYTES);  // the owned slabs stay owned
    FRESH_CHECK_EQ(f.live, 2 * SLAB_BYTES);
  });
}

// Uses the allocator from a thread-local destructor that runs after the
// allocator's own thread-exit hook.
struct LateUser {
  struct Seen {
    Life life;
    State after_alloc;
    int32_t live_after_alloc;
    uint64_t owner_after_alloc;
    int64_t counted_after_alloc;
    State after_free;
    int64_t counted_after_free;
  };
  static inline Seen seen;

  void touch() {}
  ~LateUser() {
    std::atomic<int64_t>& mine = mem::memory_use::COUNTS[mem::memory_use::MINE].bytes;
    const int64_t before = mine.load();
    void* p = alloc(5);
    SlabPtr h = header_of(p);
    seen.life = MINE.life;
    seen.after_alloc = h->state.load();
    seen.live_after_alloc = h->live.load();
    seen.owner_after_alloc = h->owner.load();
    seen.counted_after_alloc = mine.load() - before;
    free(p, 5);
    seen.after_free = h->state.load();
    seen.counted_after_free = mine.load() - before;
  }
};
thread_local LateUser late_user;

TEST(SlabLifecycle, DestroyedCacheStillAllocatesAndFrees) {
  RUN_IN_FRESH_PROCESS([] {
    std::thread([] {
      late_user.touch();  // registered before the allocator's hook, so destroyed after it
      free(alloc(1), 1);
    }).join();
    const LateUser::Seen& s = LateUser::seen;
    FRESH_CHECK(s.life == Life::Destroyed);
    // The borrowed slab went straight back, holding exactly the one object.
    FRESH_CHECK(s.after_alloc == State::Listed);
    FRESH_CHECK_EQ(s.live_after_alloc, 1);
    FRESH_CHECK_EQ(s.owner_after_alloc, 0u);
    FRESH_CHECK_EQ(s.counted_after_alloc, 96);
    FRESH_CHECK(s.after_free == State::Empty);
    FRESH_CHECK_EQ(s.counted_after_free, 0);
    FRESH_CHECK_EQ(IN_USE.load(), 0u);
  });
}

// What compaction does when it picks a listed slab.
void evacuate(SlabPtr h, int cls) {
  base::MutexLock e(EVACUATION.lock);
  base::MutexLock l(PARTIAL_SLABS[cls].lock);
  unlist(PARTIAL_SLABS[cls], h);
  h->state.store(State::Evacuating);
  EVACUATION.records.push_back({h, cls, h->generation.load()});
}

TEST(SlabLifecycle, EvacuatedSlabReturnsToCirculationOrEmpties) {
  RUN_IN_FRESH_PROCESS([] {
    std::vector<void*> ps = allocate_on_exited_thread(7, 10);
    SlabPtr h = header_of(ps[0]);
    FRESH_CHECK(h->state.load() == State::Listed);

    // Not emptied: back on the partial list.
    evacuate(h, 7);
    FRESH_CHECK(partial(7).empty());
    free(ps[0], 7);
    FRESH_CHECK(h->state.load() == State::Evacuating);
    FRESH_CHECK(partial(7).empty());
    finish_evacuation();
    FRESH_CHECK(h->state.load() == State::Listed);
    FRESH_CHECK(partial(7) == std::vector<SlabPtr>{h});
    FRESH_CHECK(EVACUATION.records.empty());

    // Emptied while evacuating: the last free gives it back at once, and the
    // stale record is skipped.
    evacuate(h, 7);
    const uint32_t generation = h->generation.load();
    for (int i = 1; i < 10; ++i) free(ps[i], 7);
    FRESH_CHECK(h->state.load() == State::Empty);
    FRESH_CHECK_EQ(h->generation.load(), generation + 1);
    FRESH_CHECK_EQ(IN_USE.load(), 0u);
    finish_evacuation();
    FRESH_CHECK(h->state.load() == State::Empty);
    FRESH_CHECK(partial(7).empty());
    FRESH_CHECK_EQ(empty_slabs(), 31u);
  });
}

// Slabs emptied under a hold keep their pages and serve nobody until the hold
// ends; then they give the pages back and serve any class again. A slab
// handed out while held would have live objects zeroed at the hold's end.
TEST(SlabLifecycle, SlabsEmptiedUnderAPurgeHoldWaitForItsEnd) {
  RUN_IN_FRESH_PROCESS([] {
    std::vector<void*> ps = allocate_on_exited_thread(108, 48);
    const SlabPtr s[3] = {header_of(ps[0]), header_of(ps[16]), header_of(ps[32])};
    for (void* p : ps) std::memset(p, 0xAB, OBJECT_SIZE[108]);
    const uint64_t in_use = IN_USE.load();
    const std::size_t empties = empty_slabs();
    std::vector<void*> during;
    std::size_t empties_at_end = 0;
    {
      const PurgeHold outer;
      {
        const PurgeHold nested;  // acts as the outer one: its end gives nothing back
        for (void* p : ps) free(p, 108);
      }
      for (const SlabPtr h : s) FRESH_CHECK(h->state.load() == State::Empty);
      FRESH_CHECK_EQ(IN_USE.load(), in_use - 3);
      FRESH_CHECK_EQ(empty_slabs(), empties);
      FRESH_CHECK_EQ(*reinterpret_cast<const unsigned char*>(slab_start(s[1]) + 100), 0xAB);
      // New objects of any class come from elsewhere.
      for (const int cls : {40, 50, 108}) {
        void* p = alloc(cls);
        for (const SlabPtr h : s) FRESH_CHECK(header_of(p) != h);
        std::memset(p, 0x5C, OBJECT_SIZE[cls]);
        during.push_back(p);
      }
      empties_at_end = empty_slabs();
    }
    FRESH_CHECK_EQ(empty_slabs(), empties_at_end + 3);
    for (const SlabPtr h : s) {
      const unsigned char* bytes = reinterpret_cast<const unsigned char*>(slab_start(h));
      for (std::size_t i = 0; i < SLAB_BYTES; i += 512) FRESH_CHECK_EQ(bytes[i], 0);
    }
    const int classes[3] = {40, 50, 108};
    for (int k = 0; k < 3; ++k) {
      const unsigned char* bytes = static_cast<const unsigned char*>(during[k]);
      for (std::size_t i = 0; i < OBJECT_SIZE[classes[k]]; ++i) FRESH_CHECK_EQ(bytes[i], 0x5C);
    }
    void* again = alloc(60);
    FRESH_CHECK(header_of(again) == s[0] || header_of(again) == s[1] || header_of(again) == s[2]);
    free(again, 60);
    for (int k = 0; k < 3; ++k) free(during[k], classes[k]);
  });
}

}  // namespace
}  // namespace velmor::mem::value_slab
