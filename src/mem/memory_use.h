// memory_use: per-thread accounting of every heap byte the server allocates.
//
// Every allocation adds its size to the calling thread's counter and every free
// subtracts it (the thread that frees, not the one that allocated), so a single
// counter may go negative; only the sum over all counters means anything. The
// sum is the server's used memory (INFO, MEMORY, the memory-limit tests).
//
// Concurrency: counters 0..511 belong to one thread each and are written with a
// relaxed load + store (no locked read-modify-write); counter 512 is shared by
// the 513th and later threads and updated with fetch_add. Each counter sits on
// its own 128-byte line so writers never share a cache line. Readers sum with
// relaxed loads while writers go on: the sum is exact only to within the
// allocations in flight. RECENT and NEAR are plain shared figures written by
// whichever thread recounts last; a stale value only delays a recount.
//
// Hot path: `add` runs on every allocation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velmor {
// The memory limit in force in bytes; 0 means no limit. Start-up sets it from
// `maxmemory`, CONFIG SET maxmemory changes it; eviction, connections and INFO
// read it with plain loads.
extern std::atomic<uint64_t> RUNTIME_MAXMEMORY;

}  // namespace velmor

namespace velmor::mem::memory_use {

inline constexpr std::size_t SLOTS = 513;
inline constexpr std::size_t SHARED_SLOT = 512;

struct alignas(128) Counter {
  std::atomic<int64_t> bytes{0};
};

extern Counter COUNTS[SLOTS];
// Slot numbers handed out so far; only grows, slots are never reused.
extern std::atomic<uint64_t> THREADS;
// This thread's slot, -1 until its first allocation or free.
extern constinit thread_local int64_t MINE;

// Bytes other subsystems declare as held outside the memory-limit figure
// (entries removed while still referenced, snapshot images). Negative reads as 0.
struct alignas(128) NotCounted {
  std::atomic<int64_t> bytes{0};
};
extern NotCounted NOT_COUNTED;
// Bytes queued in the replication hub for replicas; stored by the hub only.
extern std::atomic<uint64_t> REPLICA_QUEUED;
// The counted figure of the last full recount by `over_limit`.
extern std::atomic<uint64_t> RECENT;
// True while RECENT is within the safety margin of the limit. CONFIG SET of the
// limit clears it; the entry slab allocator reads it to relist slabs eagerly.
extern std::atomic<bool> NEAR;
// Over-limit tests made on this thread (wrapping).
extern constinit thread_local uint32_t CALLS;

// The slot of the calling thread, taking one on first use.
int64_t take_slot() noexcept;

// Adds `delta` bytes (negative for frees) to the calling thread's counter.
inline void add(int64_t delta) noexcept {
  int64_t slot = MINE;
  if (slot < 0) [[unlikely]] slot = take_slot();
  std::atomic<int64_t>& c = COUNTS[slot].bytes;
  if (slot != static_cast<int64_t>(SHARED_SLOT)) [[likely]] {
    c.store(c.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  } else {
    c.fetch_add(delta, std::memory_order_relaxed);
  }
}

// Sum of the counters handed out so far, clamped below at 0.
uint64_t used() noexcept;
// used() minus (max(NOT_COUNTED, 0) + REPLICA_QUEUED), saturating, never below 0.
uint64_t counted() noexcept;
// The memory-limit test: no when RUNTIME_MAXMEMORY is 0; otherwise whether the
// counted figure exceeds the limit, recounting on the thread's first test, every
// 32nd test and every test while within max(limit/8, 4 MiB) of the limit.
bool over_limit() noexcept;

// The global allocator's four operations, for code that manages raw blocks
// itself. Sizes are never 0; `align` is a power of two. They count exactly the
// sizes they are given. Failure returns null and changes no counter.
struct CountingAllocator {
  static void* allocate(std::size_t size, std::size_t align) noexcept;
  static void* allocate_zeroed(std::size_t size, std::size_t align) noexcept;
  static void deallocate(void* p, std::size_t size, std::size_t align) noexcept;
  static void* reallocate(void* p, std::size_t old_size, std::size_t align,
                          std::size_t new_size) noexcept;
};

// Ends the process after an allocation of `size` bytes (alignment `align`)
// failed. Allocation failure is never recovered from.
[[noreturn]] void allocation_failed(std::size_t size, std::size_t align) noexcept;

}  // namespace velmor::mem::memory_use
