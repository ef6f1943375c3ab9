/*
 * Keeps a running total of heap bytes and tests it against the memory limit. CountingAllocator's
 * operations pass size changes to `add`, which writes the calling thread's counter; `used` sums
 * the counters and `counted` takes off the excluded bytes. `over_limit` caches that result in
 * RECENT, so that most calls far from the limit skip the sum.
 */
#include "mem/memory_use.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>



namespace velmor {
std::atomic<uint64_t> RUNTIME_MAXMEMORY{0};
}  // namespace velmor

namespace velmor::mem::memory_use {

Counter COUNTS[SLOTS];
std::atomic<uint64_t> THREADS{0};
constinit thread_local int64_t MINE = -1;
NotCounted NOT_COUNTED;
std::atomic<uint64_t> REPLICA_QUEUED{0};
std::atomic<uint64_t> RECENT{0};
std::atomic<bool> NEAR{false};
constinit thread_local uint32_t CALLS = 0;

int64_t take_slot() noexcept {
  // The atomic fetch_add gives each thread a different number: 511 is the last private slot, while
  // 512 and above all become SHARED_SLOT.
  if (MINE < 0) {
    uint64_t n = THREADS.fetch_add(1, std::memory_order_relaxed);
    MINE = static_cast<int64_t>(std::min<uint64_t>(n, SHARED_SLOT));
  }
  return MINE;
}

uint64_t used() noexcept {
  uint64_t handed = std::min<uint64_t>(THREADS.load(std::memory_order_relaxed), SHARED_SLOT);
  // Signed, because a thread that frees another's blocks goes negative: 100 in one slot and -60 in
  // another make 40.
  int64_t sum = 0;
  for (uint64_t i = 0; i < handed; ++i) sum += COUNTS[i].bytes.load(std::memory_order_relaxed);
  sum += COUNTS[SHARED_SLOT].bytes.load(std::memory_order_relaxed);
  return sum > 0 ? static_cast<uint64_t>(sum) : 0;
}

uint64_t counted() noexcept {
  int64_t nc = NOT_COUNTED.bytes.load(std::memory_order_relaxed);
  uint64_t excluded = nc > 0 ? static_cast<uint64_t>(nc) : 0;
  uint64_t queued = REPLICA_QUEUED.load(std::memory_order_relaxed);
  excluded = excluded > std::numeric_limits<uint64_t>::max() - queued
                 ? std::numeric_limits<uint64_t>::max()
                 : excluded + queued;
  uint64_t u = used();
  return u > excluded ? u - excluded : 0;
}

bool over_limit() noexcept {
  uint64_t limit = RUNTIME_MAXMEMORY.load(std::memory_order_relaxed);
  if (limit == 0) return false;
  uint32_t c = CALLS++;
  uint64_t margin = std::max<uint64_t>(limit / 8, 4194304);
  uint64_t recent = RECENT.load(std::memory_order_relaxed);
  uint64_t with_margin =
      recent > std::numeric_limits<uint64_t>::max() - margin ? std::numeric_limits<uint64_t>::max()
                                                             : recent + margin;
  // Judged from the last recount, not the present one. With a limit of 100 MiB the margin is 12.5
  // MiB, so every call recounts once RECENT reaches 87.5 MiB.
  bool near = with_margin >= limit;
  if (near != NEAR.load(std::memory_order_relaxed)) NEAR.store(near, std::memory_order_relaxed);
  // Not near implies `recent` is below `limit`, so this path answers false.
  if (c % 32 != 0 && !near) return recent > limit;
  uint64_t now = counted();
  RECENT.store(now, std::memory_order_relaxed);
  return now > limit;
}

namespace {
// The C library's malloc serves blocks aligned to 16 bytes; larger alignments,
// or alignments above the size, need posix_memalign.
bool plain(std::size_t size, std::size_t align) { return align <= 16 && align <= size; }

void* aligned(std::size_t size, std::size_t align) {
  void* p = nullptr;
  // posix_memalign rejects alignments smaller than a pointer, hence the floor of 8.
  if (posix_memalign(&p, std::max<std::size_t>(align, 8), size) != 0) return nullptr;
  return p;
}
}  // namespace

void* CountingAllocator::allocate(std::size_t size, std::size_t align) noexcept {
  void* p = plain(size, align) ? std::malloc(size) : aligned(size, align);
  if (p) add(static_cast<int64_t>(size));
  return p;
}

void* CountingAllocator::allocate_zeroed(std::size_t size, std::size_t align) noexcept {
  void* p;
  if (plain(size, align)) {
    p = std::calloc(size, 1);
  } else {
    p = aligned(size, align);
    if (p) std::memset(p, 0, size);
  }
  if (p) add(static_cast<int64_t>(size));
  return p;
}

// `size` must equal the size last counted for the block, or the total drifts.
void CountingAllocator::deallocate(void* p, std::size_t size, std::size_t) noexcept {
  std::free(p);
  add(-static_cast<int64_t>(size));
}

void* CountingAllocator::reallocate(void* p, std::size_t old_size, std::size_t align,
                                    std::size_t new_size) noexcept {
  void* q;
  if (plain(new_size, align)) {
    q = std::realloc(p, new_size);
  } else {
    // realloc promises no alignment above 16, so the block is moved by hand. Shrinking 32 bytes to
    // 8 at alignment 16 also comes here.
    q = aligned(new_size, align);
    if (q) {
      std::memcpy(q, p, std::min(old_size, new_size));
      std::free(p);
    }
  }
  // On failure the old block stays valid and counted.
  if (q) add(static_cast<int64_t>(new_size) - static_cast<int64_t>(old_size));
  return q;
}

void allocation_failed(std::size_t size, std::size_t align) noexcept {
  // No allocation here: the heap is what failed.
  char line[128];
  int n = std::snprintf(line, sizeof line, "memory allocation of %zu bytes (alignment %zu) failed\n",
                        size, align);
  if (n > 0) (void)!fwrite(line, 1, static_cast<std::size_t>(n), stderr);
  std::abort();
}

}  // namespace velmor::mem::memory_use
