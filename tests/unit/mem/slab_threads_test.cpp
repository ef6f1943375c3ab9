// Frees across threads: the remote list, the published counts, and a stress
// run that must end with every slab empty (and be clean under TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "fresh_process.h"
#include "mem/memory_use.h"
#include "mem/value_slab.h"

using namespace velmor;

#if defined(__SANITIZE_THREAD__)
// The stress runs in a child that ends with _Exit, which skips the sanitizer's
// own exit-code report: stop at the first race instead.
extern "C" const char* __tsan_default_options() { return "halt_on_error=1"; }
#endif

namespace velmor::mem::value_slab {
namespace {

TEST(SlabThreads, RemoteFreeLowersTheFreerCounterAndLiveAtOnce) {
  RUN_IN_FRESH_PROCESS([] {
    constexpr int kCls = 4;  // 80 bytes
    void* p0 = alloc(kCls);
    void* p1 = alloc(kCls);
    void* p2 = alloc(kCls);
    SlabPtr h = header_of(p0);
    FRESH_CHECK(header_of(p1) == h && header_of(p2) == h);
    free(p0, kCls);                   // the owner's own free stays local
    FRESH_CHECK_EQ(h->live.load(), 0);  // nothing published yet

    int64_t freer_delta = 0;
    int32_t live_after_one = 0;
    std::thread([&] {
      mem::memory_use::add(0);  // take a counter slot
      std::atomic<int64_t>& mine = mem::memory_use::COUNTS[mem::memory_use::MINE].bytes;
      const int64_t before = mine.load();
      free(p1, kCls);
      live_after_one = h->live.load();
      free(p2, kCls);
      freer_delta = mine.load() - before;
    }).join();
    FRESH_CHECK_EQ(freer_delta, -2 * 80);
    FRESH_CHECK_EQ(live_after_one, -1);
    FRESH_CHECK_EQ(h->live.load(), -2);
    FRESH_CHECK(h->remote_free.load() == reinterpret_cast<uint64_t>(p2));
    FRESH_CHECK(h->state.load() == State::Owned);

    // The owner drains its local list first, then takes the remote list whole.
    FRESH_CHECK(alloc(kCls) == p0);
    FRESH_CHECK(h->remote_free.load() == reinterpret_cast<uint64_t>(p2));
    FRESH_CHECK(alloc(kCls) == p2);
    FRESH_CHECK_EQ(h->remote_free.load(), 0u);
    FRESH_CHECK(alloc(kCls) == p1);
    FRESH_CHECK(reinterpret_cast<uintptr_t>(alloc(kCls)) == slab_start(h) + 3 * 80);
  });
}

// Several generations of threads allocate, free their own objects, hand
// objects to each other and exit with objects still live; a flipping NEAR flag
// moves the relist limits under them. Every object carries a tag at both ends,
// so an object handed out twice is caught when one holder frees it.
TEST(SlabThreads, StressEndsWithEverySlabEmpty) {
  RUN_IN_FRESH_PROCESS([] {
    constexpr int kThreads = 6;
    constexpr int kWaves = 3;
    constexpr int kOps = 20000;
    constexpr int kClasses[] = {0, 1, 2, 5, 7, 31, 40, 108, 111};

    struct Obj {
      void* p;
      int cls;
      uint64_t tag;
    };
    struct Mailbox {
      std::mutex lock;
      std::vector<Obj> items;
    };
    std::vector<Mailbox> boxes(kThreads);

    auto stamp = [](const Obj& o) {
      const std::size_t size = OBJECT_SIZE[o.cls];
      std::memcpy(o.p, &o.tag, 8);
      std::memcpy(static_cast<char*>(o.p) + size - 8, &o.tag, 8);
    };
    auto release = [](const Obj& o) {
      const std::size_t size = OBJECT_SIZE[o.cls];
      uint64_t head, tail;
      std::memcpy(&head, o.p, 8);
      std::memcpy(&tail, static_cast<char*>(o.p) + size - 8, 8);
      FRESH_CHECK(head == o.tag && tail == o.tag);
      free(o.p, o.cls);
    };

    std::atomic<bool> running{true};
    std::thread flipper([&] {
      bool near = false;
      while (running.load()) {
        near = !near;
        mem::memory_use::NEAR.store(near);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      mem::memory_use::NEAR.store(false);
    });

    for (int wave = 0; wave < kWaves; ++wave) {
      std::vector<std::thread> workers;
      for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t, wave] {
          std::mt19937_64 rng(wave * 1000 + t);
          std::vector<Obj> mine;
          uint64_t seq = 0;
          auto drain = [&](Mailbox& box) {
            std::vector<Obj> taken;
            {
              std::lock_guard<std::mutex> g(box.lock);
              taken.swap(box.items);
            }
            for (const Obj& o : taken) release(o);
          };
          for (int op = 0; op < kOps; ++op) {
            const unsigned r = rng() % 100;
            if (r < 45 || mine.empty()) {
              Obj o{nullptr, kClasses[rng() % std::size(kClasses)],
                    (uint64_t(wave * kThreads + t + 1) << 40) | ++seq};
              o.p = alloc(o.cls);
              stamp(o);
              mine.push_back(o);
            } else if (r < 75) {
              const std::size_t i = rng() % mine.size();
              release(mine[i]);
              mine[i] = mine.back();
              mine.pop_back();
            } else if (r < 95) {
              Mailbox& box = boxes[rng() % kThreads];
              std::lock_guard<std::mutex> g(box.lock);
              box.items.push_back(mine.back());
              mine.pop_back();
            } else {
              drain(boxes[t]);
            }
          }
          // Leave half behind for the next wave, live in slabs this thread
          // no longer owns once it exits.
          for (std::size_t i = 0; i < mine.size(); ++i) {
            if (i % 2 == 0) {
              release(mine[i]);
            } else {
              Mailbox& box = boxes[i % kThreads];
              std::lock_guard<std::mutex> g(box.lock);
              box.items.push_back(mine[i]);
            }
          }
        });
      }
      for (std::thread& w : workers) w.join();
    }
    running.store(false);
    flipper.join();

    for (Mailbox& box : boxes) {
      for (const Obj& o : box.items) release(o);
      box.items.clear();
    }

    FRESH_CHECK_EQ(IN_USE.load(), 0u);
    Fill f = fill();
    FRESH_CHECK_EQ(f.reserved, 0u);
    FRESH_CHECK_EQ(f.live, 0u);
    for (int c = 0; c < CLASSES; ++c) FRESH_CHECK(PARTIAL_SLABS[c].slabs.empty());
    FRESH_CHECK_EQ(EMPTY_SLABS.slabs.size(), REGIONS.load() * (SLABS_PER_REGION - 1));
    for (uintptr_t start : REGION_LIST.starts) {
      for (std::size_t k = 1; k < SLABS_PER_REGION; ++k) {
        const SlabHeader* h = reinterpret_cast<const SlabHeader*>(start + HEADER_BYTES * k);
        FRESH_CHECK(h->state.load() == State::Empty);
      }
    }
  });
}

}  // namespace
}  // namespace velmor::mem::value_slab
