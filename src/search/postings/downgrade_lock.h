// search::postings (downgrade_lock): the reader/writer lock of an index's
// postings.
//
// What the postings need and the other locks of the tree do not offer: a
// writer turns its hold into a read hold atomically (`downgrade`), so a
// search that applied the queued writes reads exactly what it applied, with
// no writer slipping in between. Like the value lock (types/shared_object.h)
// it prefers writers: once a writer waits, no new reader gets in, so a
// stream of searches cannot starve the tidier or a writer at the queue bound.
//
// The word (std::atomic::wait/notify on it):
//   bit 31       a writer holds the lock
//   bit 30       at least one reader sleeps waiting for the writers to leave
//   bits 20..29  writers waiting
//   bits 0..19   readers holding the lock
//
// Concurrency contract: not re-entrant. Takes are acquire, releases (and the
// downgrade) release.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "base/thread_annotations.h"

namespace velmor::search::postings {

class VELMOR_CAPABILITY("postings lock") DowngradeLock {
 public:
  DowngradeLock() noexcept = default;
  DowngradeLock(const DowngradeLock&) = delete;
  DowngradeLock& operator=(const DowngradeLock&) = delete;

  void lock_shared() noexcept VELMOR_ACQUIRE_SHARED() {
    uint32_t s = word_.load(std::memory_order_relaxed);
    for (;;) {
      if ((s & (WRITER | WAITERS_MASK)) == 0) {
        if ((s & READERS_MASK) == READERS_MASK) std::abort();  // 2^20 readers: broken invariant
        if (word_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
        continue;
      }
      if ((s & READER_SLEEPS) == 0) {
        if (!word_.compare_exchange_weak(s, s | READER_SLEEPS, std::memory_order_relaxed)) continue;
        s |= READER_SLEEPS;
      }
      word_.wait(s, std::memory_order_relaxed);
      s = word_.load(std::memory_order_relaxed);
    }
  }

  // REQUIRES: the caller holds a read hold.
  void unlock_shared() noexcept VELMOR_RELEASE_SHARED() {
    const uint32_t prev = word_.fetch_sub(1, std::memory_order_release);
    // The last reader out lets a waiting writer in.
    if ((prev & READERS_MASK) == 1 && (prev & WAITERS_MASK) != 0) word_.notify_all();
  }

  void lock() noexcept VELMOR_ACQUIRE() {
    uint32_t s = 0;
    if (word_.compare_exchange_strong(s, WRITER, std::memory_order_acquire, std::memory_order_relaxed)) return;
    // Announce the wait first: from here on no new reader enters.
    s = word_.fetch_add(WAITER_ONE, std::memory_order_relaxed) + WAITER_ONE;
    if ((s & WAITERS_MASK) == 0) std::abort();  // waiter count overflowed into bit 30
    for (;;) {
      if ((s & (WRITER | READERS_MASK)) == 0) {
        if (word_.compare_exchange_weak(s, (s - WAITER_ONE) | WRITER, std::memory_order_acquire,
                                        std::memory_order_relaxed))
          return;
        continue;
      }
      word_.wait(s, std::memory_order_relaxed);
      s = word_.load(std::memory_order_relaxed);
    }
  }

  // Succeeds only when nobody holds the lock; never waits.
  bool try_lock() noexcept VELMOR_TRY_ACQUIRE(true) {
    uint32_t s = word_.load(std::memory_order_relaxed);
    while ((s & (WRITER | READERS_MASK)) == 0) {
      if (word_.compare_exchange_weak(s, s | WRITER, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
    }
    return false;
  }

  // REQUIRES: the caller holds the write hold.
  void unlock() noexcept VELMOR_RELEASE() {
    const uint32_t prev = word_.fetch_and(~(WRITER | READER_SLEEPS), std::memory_order_release);
    if (prev & (READER_SLEEPS | WAITERS_MASK)) word_.notify_all();
  }

  // The write hold becomes a read hold with no moment unheld. Sleeping
  // readers are woken: they get in unless a writer waits (then they sleep
  // again until it is through).
  // REQUIRES: the caller holds the write hold.
  void downgrade() noexcept VELMOR_RELEASE() VELMOR_ACQUIRE_SHARED() {
    uint32_t s = word_.load(std::memory_order_relaxed);
    while (!word_.compare_exchange_weak(s, ((s & ~(WRITER | READER_SLEEPS)) + 1), std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
    if (s & READER_SLEEPS) word_.notify_all();
  }

  // The raw word (tests and diagnostics); racy by nature.
  uint32_t state() const noexcept { return word_.load(std::memory_order_relaxed); }
  bool write_held() const noexcept { return state() & WRITER; }
  uint32_t readers() const noexcept { return state() & READERS_MASK; }

 private:
  static constexpr uint32_t WRITER = 1u << 31;
  static constexpr uint32_t READER_SLEEPS = 1u << 30;
  static constexpr uint32_t WAITER_ONE = 1u << 20;
  static constexpr uint32_t WAITERS_MASK = 0x3FFu << 20;
  static constexpr uint32_t READERS_MASK = WAITER_ONE - 1;

  std::atomic<uint32_t> word_{0};
};

}  // namespace velmor::search::postings
