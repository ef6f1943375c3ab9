/*
 * Checks the process-wide byte accounting behind the memory limit. Threads add what they allocate
 * and free to signed counter slots, used() reads the sum, counted() takes the exclusions off it,
 * and over_limit() judges that figure against the limit, often from a cached copy. The tests share
 * one set of counters, so they compare against a figure read beforehand and give back what they
 * took. Those that store limits, exclusions or cached figures hold a LimitGuard.
 */
#include "mem/memory_use.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "mem/figures.h"
#include "config/config.h"

using namespace velmor;

namespace {

// Signed, because one slot may fall below zero when its thread frees blocks that another thread
// allocated; only the sum over the slots is meaningful as usage.
int64_t slot_bytes(int64_t slot) { return mem::memory_use::COUNTS[slot].bytes.load(); }

// Keeps the compiler from eliding a new/delete pair.
void escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

// Restores the process-wide memory-limit state a test changed.
struct LimitGuard {
  // Stores fixed idle values, not the ones found at construction. CALLS is not among them, so a
  // test that depends on the recount turn sets it itself.
  ~LimitGuard() {
    RUNTIME_MAXMEMORY.store(0);
    mem::memory_use::NEAR.store(false);
    mem::memory_use::RECENT.store(0);
    mem::memory_use::NOT_COUNTED.bytes.store(0);
    mem::memory_use::REPLICA_QUEUED.store(0);
  }
};

// Needs two unshared slots. Slots are not handed back when a thread exits, so this has to run
// before the test below uses them up in the same process.
TEST(MemoryUse, FreeOnAnotherThreadMovesBytesBetweenSlotsAndKeepsTheSum) {
  constexpr std::size_t kSize = 4000;
  void* block = nullptr;
  int64_t slot_a = -1, slot_b = -1, a_before = 0, b_before = 0, a_after = 0, b_after = 0;
  uint64_t used_before = mem::memory_use::used();
  std::thread a([&] {
    slot_a = mem::memory_use::take_slot();
    a_before = slot_bytes(slot_a);
    block = mem::memory_use::CountingAllocator::allocate(kSize, 8);
    a_after = slot_bytes(slot_a);
  });
  a.join();
  EXPECT_EQ(a_after - a_before, static_cast<int64_t>(kSize));
  EXPECT_EQ(mem::memory_use::used(), used_before + kSize);
  std::thread b([&] {
    slot_b = mem::memory_use::take_slot();
    b_before = slot_bytes(slot_b);
    mem::memory_use::CountingAllocator::deallocate(block, kSize, 8);
    b_after = slot_bytes(slot_b);
  });
  b.join();
  EXPECT_NE(slot_a, slot_b);
  // This thread never allocated the block, so its slot drops by 4000 while the first thread's slot
  // keeps its +4000, and the two cancel in used().
  EXPECT_EQ(b_after - b_before, -static_cast<int64_t>(kSize));
  EXPECT_EQ(mem::memory_use::used(), used_before);
}

TEST(MemoryUse, ThreadsPastTheFirst512ShareTheLastSlotAndTheSumStaysExact) {
  constexpr std::size_t kSize = 96;
  std::vector<void*> blocks;
  std::vector<int64_t> slots;
  // Reserved before used_before is read: the vectors' own buffers go through the counted operator
  // new, and growing them inside the loop would shift the sum. The loop starts at most SHARED_SLOT
  // + 8 threads, well within this capacity.
  blocks.reserve(2 * mem::memory_use::SHARED_SLOT);
  slots.reserve(2 * mem::memory_use::SHARED_SLOT);
  uint64_t used_before = mem::memory_use::used();
  // Enough short-lived threads to be sure some land on the shared slot.
  while (mem::memory_use::THREADS.load() < mem::memory_use::SHARED_SLOT + 8) {
    void* p = nullptr;
    int64_t slot = -1;
    std::thread t([&] {
      slot = mem::memory_use::take_slot();
      p = mem::memory_use::CountingAllocator::allocate(kSize, 16);
    });
    t.join();
    blocks.push_back(p);
    slots.push_back(slot);
  }
  EXPECT_EQ(slots.back(), static_cast<int64_t>(mem::memory_use::SHARED_SLOT));
  EXPECT_EQ(mem::memory_use::used(), used_before + blocks.size() * kSize);
  // All the blocks are freed from this one thread, so its slot takes the whole decrease while the
  // slots of the exited threads stay raised.
  for (void* p : blocks) mem::memory_use::CountingAllocator::deallocate(p, kSize, 16);
  EXPECT_EQ(mem::memory_use::used(), used_before);
}

TEST(MemoryUse, ReallocateCountsTheSignedDifference) {
  int64_t slot = mem::memory_use::take_slot();
  void* p = mem::memory_use::CountingAllocator::allocate(1000, 8);
  // Read after the first 1000 bytes were counted, so the later differences are relative to a live
  // block: 200 - 1000 = -800, then +4800 gives 4000, and freeing all 5000 ends at -1000.
  int64_t before = slot_bytes(slot);
  p = mem::memory_use::CountingAllocator::reallocate(p, 1000, 8, 200);
  EXPECT_EQ(slot_bytes(slot) - before, -800);
  p = mem::memory_use::CountingAllocator::reallocate(p, 200, 64, 5000);  // aligned path
  EXPECT_EQ(slot_bytes(slot) - before, 4000);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  mem::memory_use::CountingAllocator::deallocate(p, 5000, 64);
  EXPECT_EQ(slot_bytes(slot) - before, -1000);
}

TEST(MemoryUse, ZeroedAllocationIsZeroAndCounted) {
  int64_t slot = mem::memory_use::take_slot();
  for (std::size_t align : {std::size_t{8}, std::size_t{4096}}) {
    int64_t before = slot_bytes(slot);
    auto* p = static_cast<unsigned char*>(mem::memory_use::CountingAllocator::allocate_zeroed(3000, align));
    ASSERT_NE(p, nullptr);
    for (std::size_t i = 0; i < 3000; ++i) ASSERT_EQ(p[i], 0) << i;
    // The count is the 3000 bytes asked for at both alignments; padding for the 4096 case does not
    // enter it.
    EXPECT_EQ(slot_bytes(slot) - before, 3000);
    mem::memory_use::CountingAllocator::deallocate(p, 3000, align);
  }
}

TEST(MemoryUse, OperatorNewAndDeleteAreCounted) {
  uint64_t before = mem::memory_use::used();
  auto* v = new std::vector<char>(100000);
  // The vector object and its buffer are separate allocations, so both pointers have to escape.
  escape(v);
  escape(v->data());
  // A lower bound only, since the vector object counts too and the allocator may round sizes up.
  // The figure after the delete must match exactly.
  EXPECT_GE(mem::memory_use::used(), before + 100000);
  delete v;
  EXPECT_EQ(mem::memory_use::used(), before);
  auto* arr = new char[777];
  escape(arr);
  EXPECT_GE(mem::memory_use::used(), before + 777);
  delete[] arr;
  EXPECT_EQ(mem::memory_use::used(), before);
}

TEST(MemoryUse, NegativeSumsAndExclusionsClampAtZero) {
  LimitGuard guard;
  uint64_t used = mem::memory_use::used();
  // Takes the sum to -5000, which used() reports as 0. Adding the same amount back restores the
  // old figure, which shows that the clamp applies to the reading and not to the stored counters.
  mem::memory_use::add(-static_cast<int64_t>(used) - 5000);
  EXPECT_EQ(mem::memory_use::used(), 0u);
  mem::memory_use::add(static_cast<int64_t>(used) + 5000);
  EXPECT_EQ(mem::memory_use::used(), used);

  // A negative exclusion counts as zero; subtracting it would push counted() above used().
  mem::memory_use::NOT_COUNTED.bytes.store(-1000000);
  EXPECT_EQ(mem::memory_use::counted(), mem::memory_use::used());
  mem::memory_use::NOT_COUNTED.bytes.store(1000);
  mem::memory_use::REPLICA_QUEUED.store(500);
  EXPECT_EQ(mem::memory_use::counted(), mem::memory_use::used() - 1500);
  // With NOT_COUNTED still at 1000, a wrapping sum would come to 999 and leave counted() just
  // under used() instead of at 0.
  mem::memory_use::REPLICA_QUEUED.store(UINT64_MAX);  // saturates, never wraps
  EXPECT_EQ(mem::memory_use::counted(), 0u);
}

TEST(MemoryUse, OverLimitMarginAndRecountRules) {
  LimitGuard guard;
  constexpr uint64_t MiB = 1024 * 1024;
  struct Case {
    uint64_t limit;
    uint64_t recent;
    bool near;
  };
  // Margin is max(limit / 8, 4 MiB): 12.5 MiB for 100 MiB, 4 MiB for 16 MiB.
  const Case cases[] = {
      {100 * MiB, 100 * MiB - 100 * MiB / 8 - 1, false},
      {100 * MiB, 100 * MiB - 100 * MiB / 8, true},
      {16 * MiB, 12 * MiB - 1, false},
      {16 * MiB, 12 * MiB, true},
  };
  // The cases sit on either side of the edge: with a 100 MiB limit, 87.5 MiB is already near and
  // one byte less is not.
  for (const Case& c : cases) {
    RUNTIME_MAXMEMORY.store(c.limit);
    mem::memory_use::RECENT.store(c.recent);
    // Starts from the opposite value, so the check below passes only if over_limit() wrote the
    // flag.
    mem::memory_use::NEAR.store(!c.near);
    mem::memory_use::CALLS = 1;  // not a recount turn
    bool over = mem::memory_use::over_limit();
    EXPECT_EQ(mem::memory_use::NEAR.load(), c.near) << c.limit << " " << c.recent;
    if (!c.near) {
      // Far from the limit and off the 1-in-32 turn: answered from RECENT.
      EXPECT_EQ(mem::memory_use::RECENT.load(), c.recent);
      EXPECT_FALSE(over);
    } else {
      EXPECT_EQ(mem::memory_use::RECENT.load(), mem::memory_use::counted());
    }
  }
  // Every 32nd test recounts even far from the limit.
  RUNTIME_MAXMEMORY.store(1ull << 50);
  // One byte against a limit of 2^50 is far from near, so only the turn set by CALLS can cause the
  // recount.
  mem::memory_use::RECENT.store(1);
  mem::memory_use::CALLS = 32;
  EXPECT_FALSE(mem::memory_use::over_limit());
  EXPECT_EQ(mem::memory_use::RECENT.load(), mem::memory_use::counted());
  // Over the limit.
  RUNTIME_MAXMEMORY.store(1);
  mem::memory_use::CALLS = 0;
  EXPECT_TRUE(mem::memory_use::over_limit());
}

TEST(MemoryUse, NoLimitLeavesTheCachedFiguresAlone) {
  LimitGuard guard;
  RUNTIME_MAXMEMORY.store(0);
  mem::memory_use::RECENT.store(12345);
  mem::memory_use::NEAR.store(true);
  // Zero falls on the 1-in-32 turn, so an untouched RECENT shows that a limit of 0 is settled
  // before any recount.
  mem::memory_use::CALLS = 0;
  EXPECT_FALSE(mem::memory_use::over_limit());
  EXPECT_EQ(mem::memory_use::RECENT.load(), 12345u);
  EXPECT_TRUE(mem::memory_use::NEAR.load());
}

TEST(MemoryUse, PeakIsRaisedByReadersAndNeverLowered) {
  auto [used, peak] = mem::figures::used_and_peak();
  EXPECT_GE(peak, used);
  // Drops any higher earlier peak, so the next read has to raise it to exactly the usage it sees
  // while the block is live.
  mem::figures::PEAK_USED.store(0);
  auto* block = new char[1 << 20];
  escape(block);
  auto [used2, peak2] = mem::figures::used_and_peak();
  delete[] block;
  EXPECT_EQ(peak2, used2);
  auto [used3, peak3] = mem::figures::used_and_peak();
  EXPECT_LT(used3, used2);
  EXPECT_EQ(peak3, peak2);
}

TEST(MemoryUse, StartupFigureIsSetOnce) {
  mem::figures::record_startup_used();
  uint64_t first = mem::figures::STARTUP_USED.load();
  EXPECT_GT(first, 0u);
  // Kept live across the second call, so usage is higher by then and an overwritten figure would
  // differ from the first.
  auto* block = new char[1 << 20];
  escape(block);
  mem::figures::record_startup_used();
  EXPECT_EQ(mem::figures::STARTUP_USED.load(), first);
  delete[] block;
}

}  // namespace
