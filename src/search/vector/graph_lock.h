// search::vector (graph_lock): the reader/writer lock of an HNSW graph's
// node table, key map and entry point.
//
// It prefers writers: once a writer waits no new reader gets in, so the
// stream of searches and inserts that hold a graph shared cannot starve a
// delete or the reuse of a freed id. And it tells a reader when a writer
// waits, so a long search can let the writer through at a point of its own
// choosing (`yield_to_writer`) instead of holding it off until it ends;
// a plain std::shared_mutex can do neither.
//
// One 32-bit word, so std::atomic::wait/notify map onto a plain futex:
//   bit 31       a writer holds the lock
//   bit 30       at least one reader sleeps waiting for the writers to leave
//   bits 20..29  writers waiting (they keep new readers out)
//   bits 0..19   readers holding the lock
//
// Concurrency: every member may be called from any thread; a thread that
// holds the lock shared must not take it shared again (a writer waiting in
// between would deadlock the two holds).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "base/thread_annotations.h"

namespace velmor::search::vector {

class VELMOR_CAPABILITY("graph lock") GraphLock {
 public:
  GraphLock() noexcept = default;
  GraphLock(const GraphLock&) = delete;
  GraphLock& operator=(const GraphLock&) = delete;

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
    if ((s & WAITERS_MASK) == 0) std::abort();  // waiter count overflowed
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

  void unlock() noexcept VELMOR_RELEASE() {
    const uint32_t prev = word_.fetch_and(~(WRITER | READER_SLEEPS), std::memory_order_release);
    if (prev & (READER_SLEEPS | WAITERS_MASK)) word_.notify_all();
  }

  // Whether a writer waits for the lock (a hint: it may be gone already).
  bool writer_waiting() const noexcept { return (word_.load(std::memory_order_relaxed) & WAITERS_MASK) != 0; }

  // Lets a waiting writer go first: gives the shared hold up and takes it
  // back, which waits for every writer that was waiting. Nothing when no
  // writer waits. REQUIRES: the caller holds the lock shared; what it read
  // under the hold may have changed when this returns.
  void yield_to_writer() noexcept VELMOR_REQUIRES_SHARED(this) VELMOR_NO_THREAD_SAFETY_ANALYSIS {
    if (!writer_waiting()) return;
    unlock_shared();
    lock_shared();
  }

  // The raw word (tests).
  uint32_t state() const noexcept { return word_.load(std::memory_order_relaxed); }

 private:
  static constexpr uint32_t WRITER = 1u << 31;
  static constexpr uint32_t READER_SLEEPS = 1u << 30;
  static constexpr uint32_t WAITER_ONE = 1u << 20;
  static constexpr uint32_t WAITERS_MASK = 0x3FFu << 20;
  static constexpr uint32_t READERS_MASK = WAITER_ONE - 1;

  std::atomic<uint32_t> word_{0};
};

class VELMOR_SCOPED_CAPABILITY SharedHold {
 public:
  explicit SharedHold(GraphLock& l) noexcept VELMOR_ACQUIRE_SHARED(l) : l_(l) { l_.lock_shared(); }
  ~SharedHold() VELMOR_RELEASE() { l_.unlock_shared(); }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  GraphLock& l_;
};

class VELMOR_SCOPED_CAPABILITY ExclusiveHold {
 public:
  explicit ExclusiveHold(GraphLock& l) noexcept VELMOR_ACQUIRE(l) : l_(l) { l_.lock(); }
  ~ExclusiveHold() VELMOR_RELEASE() { l_.unlock(); }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

 private:
  GraphLock& l_;
};

}  // namespace velmor::search::vector
