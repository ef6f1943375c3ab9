// shard_lock: the reader/writer lock of one shard, a single 64-bit word.
//
// Callers: store::ShardLock (store.h) wraps it with the shard's map and the
// release work of a write hold. Other reader/writer state whose waiting writer
// must keep new readers out takes it on its own (base::ReaderLock and
// base::WriterLock hold it for a scope): the label index, the ACL user table,
// the WATCH registries, the expiry targets and the replication state's texts
// and tap list.
//
// Why our own: a waiting writer must keep new readers out, or a steady stream of
// readers on a hot shard would starve every writer. glibc's pthread_rwlock and
// std::shared_mutex prefer readers, so they do not qualify.
//
// The word (0 = unlocked, nobody waiting):
//   bit 0        a writer holds the lock
//   bit 1        someone sleeps (or is about to) in std::atomic::wait on the word;
//                the releaser that sees it clears it and wakes everyone
//   bits 2..21   writers waiting; while non-zero no new reader gets in
//   bits 22..63  readers holding the lock
//
// Fast paths are one compare-and-swap (write, read) or one fetch_sub (read
// release). Slow paths spin briefly, then sleep on the word.
//
// Concurrency contract: not re-entrant. A thread holding the read lock that asks
// for it again can deadlock behind a waiting writer; a thread holding the write
// lock must not ask for either side again. Acquisitions are acquire, releases are
// release: everything written under the write lock is visible to the next holder.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/cpu_relax.h"
#include "base/thread_annotations.h"

namespace velmor::store::shard_lock {

using base::cpu_relax;

class VELMOR_CAPABILITY("shard lock") RwLock {
 public:
  static constexpr uint64_t WRITER = 1;
  static constexpr uint64_t PARKED = 2;
  static constexpr uint64_t WAITER_ONE = uint64_t{1} << 2;
  static constexpr uint64_t WAITERS_MASK = ((uint64_t{1} << 20) - 1) << 2;
  static constexpr uint64_t READER_ONE = uint64_t{1} << 22;
  static constexpr uint64_t READERS_MASK = ~(READER_ONE - 1);

  RwLock() noexcept = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Shared side. Waits while a writer holds the lock or any writer waits.
  void lock_shared() noexcept VELMOR_ACQUIRE_SHARED() {
    uint64_t s = word_.load(std::memory_order_relaxed);
    if ((s & (WRITER | WAITERS_MASK)) == 0 &&
        word_.compare_exchange_weak(s, s + READER_ONE, std::memory_order_acquire,
                                    std::memory_order_relaxed))
      return;
    lock_shared_slow();
  }
  bool try_lock_shared() noexcept VELMOR_TRY_ACQUIRE_SHARED(true) {
    uint64_t s = word_.load(std::memory_order_relaxed);
    while ((s & (WRITER | WAITERS_MASK)) == 0) {
      if (word_.compare_exchange_weak(s, s + READER_ONE, std::memory_order_acquire,
                                      std::memory_order_relaxed))
        return true;
    }
    return false;
  }
  // REQUIRES: the caller holds the read lock.
  void unlock_shared() noexcept VELMOR_RELEASE_SHARED() {
    uint64_t prev = word_.fetch_sub(READER_ONE, std::memory_order_release);
    // Only the last reader out can let anyone in (a waiting writer).
    if ((prev & READERS_MASK) == READER_ONE && (prev & PARKED)) wake_all();
  }

  // Exclusive side: one compare-and-swap from unlocked, else the slow path.
  void lock() noexcept VELMOR_ACQUIRE() {
    uint64_t s = 0;
    if (word_.compare_exchange_strong(s, WRITER, std::memory_order_acquire,
                                      std::memory_order_relaxed))
      return;
    lock_slow();
  }
  bool try_lock() noexcept VELMOR_TRY_ACQUIRE(true) {
    uint64_t s = 0;
    return word_.compare_exchange_strong(s, WRITER, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  // For writers that lock several shards in a row: spins up to 50 µs, trying
  // the compare-and-swap only when the word reads unlocked, then blocks.
  void lock_after_spinning() noexcept VELMOR_ACQUIRE();
  // REQUIRES: the caller holds the write lock.
  void unlock() noexcept VELMOR_RELEASE() {
    uint64_t s = WRITER;
    if (word_.compare_exchange_strong(s, 0, std::memory_order_release,
                                      std::memory_order_relaxed))
      return;
    // Others wait: drop the writer bit and the sleeper mark together, then wake.
    uint64_t prev = word_.fetch_and(~(WRITER | PARKED), std::memory_order_release);
    if (prev & PARKED) word_.notify_all();
  }

  // The raw word (tests and diagnostics); racy by nature.
  uint64_t raw() const noexcept { return word_.load(std::memory_order_relaxed); }
  bool is_write_locked() const noexcept { return raw() & WRITER; }

 private:
  void lock_shared_slow() noexcept;
  void lock_slow() noexcept;
  void wake_all() noexcept;
  // Sleeps until the word differs from `seen` (which gets PARKED set first).
  // Returns the word as read after waking.
  uint64_t park(uint64_t seen) noexcept;

  std::atomic<uint64_t> word_{0};
};

}  // namespace velmor::store::shard_lock
