// shared_object: the reference-counted allocation behind every collection value
// (value kinds 1-10), and the reader/writer lock it carries.
//
// A SharedObject<T> is one heap allocation: an atomic 64-bit reference count, a
// RwLock, then the representation T. Every handle to it sees the same data, so a
// write through one handle is seen through all of them; the lock is what makes
// that safe.
//
// Concurrency contract:
//   - `refs` changes only atomically; the holder that brings it to zero frees the
//     object (types::VelmorValue does that, dispatching on the value kind).
//   - `value` is read under `lock` held shared and changed under `lock` held
//     exclusively. In the keyspace lock order the value's lock comes last, after
//     the shard locks; nothing else is taken while it is held.
//   - RwLock prefers writers: once a writer waits, no new reader gets in, so a
//     stream of readers cannot starve a writer. That is why it is ours and not
//     std::shared_mutex / pthread_rwlock, which prefer readers.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "base/thread_annotations.h"

namespace velmor::types {

// One 32-bit word, so std::atomic::wait/notify map onto a plain futex:
//   bit 31       a writer holds the lock
//   bit 30       at least one reader sleeps waiting for the writers to leave
//   bits 20..29  writers waiting (they keep new readers out)
//   bits 0..19   readers holding the lock
class VELMOR_CAPABILITY("value lock") RwLock {
 public:
  RwLock() noexcept = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock_shared() noexcept VELMOR_ACQUIRE_SHARED() {
    uint32_t s = word_.load(std::memory_order_relaxed);
    for (;;) {
      if ((s & (WRITER | WAITERS_MASK)) == 0) {
        if ((s & READERS_MASK) == READERS_MASK) std::abort();  // 2^20 readers: broken invariant
        if (word_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                        std::memory_order_relaxed))
          return;
        continue;
      }
      if ((s & READER_SLEEPS) == 0) {
        if (!word_.compare_exchange_weak(s, s | READER_SLEEPS, std::memory_order_relaxed))
          continue;
        s |= READER_SLEEPS;
      }
      word_.wait(s, std::memory_order_relaxed);
      s = word_.load(std::memory_order_relaxed);
    }
  }

  bool try_lock_shared() noexcept VELMOR_TRY_ACQUIRE_SHARED(true) {
    uint32_t s = word_.load(std::memory_order_relaxed);
    while ((s & (WRITER | WAITERS_MASK)) == 0 && (s & READERS_MASK) != READERS_MASK) {
      if (word_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed))
        return true;
    }
    return false;
  }

  void unlock_shared() noexcept VELMOR_RELEASE_SHARED() {
    uint32_t prev = word_.fetch_sub(1, std::memory_order_release);
    assert((prev & READERS_MASK) != 0);
    // The last reader out lets a waiting writer in.
    if ((prev & READERS_MASK) == 1 && (prev & WAITERS_MASK) != 0) word_.notify_all();
  }

  void lock() noexcept VELMOR_ACQUIRE() {
    uint32_t s = 0;
    if (word_.compare_exchange_strong(s, WRITER, std::memory_order_acquire,
                                      std::memory_order_relaxed))
      return;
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

  bool try_lock() noexcept VELMOR_TRY_ACQUIRE(true) {
    uint32_t s = 0;
    return word_.compare_exchange_strong(s, WRITER, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }

  void unlock() noexcept VELMOR_RELEASE() {
    uint32_t prev = word_.fetch_and(~(WRITER | READER_SLEEPS), std::memory_order_release);
    assert(prev & WRITER);
    if (prev & (READER_SLEEPS | WAITERS_MASK)) word_.notify_all();
  }

  // The raw word (tests and diagnostics).
  uint32_t state() const noexcept { return word_.load(std::memory_order_relaxed); }

 private:
  static constexpr uint32_t WRITER = 1u << 31;
  static constexpr uint32_t READER_SLEEPS = 1u << 30;
  static constexpr uint32_t WAITER_ONE = 1u << 20;
  static constexpr uint32_t WAITERS_MASK = 0x3FFu << 20;
  static constexpr uint32_t READERS_MASK = WAITER_ONE - 1;

  std::atomic<uint32_t> word_{0};
};

class VELMOR_SCOPED_CAPABILITY ReadGuard {
 public:
  explicit ReadGuard(RwLock& l) noexcept VELMOR_ACQUIRE_SHARED(l) : l_(l) { l_.lock_shared(); }
  ~ReadGuard() VELMOR_RELEASE() { l_.unlock_shared(); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  RwLock& l_;
};

class VELMOR_SCOPED_CAPABILITY WriteGuard {
 public:
  explicit WriteGuard(RwLock& l) noexcept VELMOR_ACQUIRE(l) : l_(l) { l_.lock(); }
  ~WriteGuard() VELMOR_RELEASE() { l_.unlock(); }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  RwLock& l_;
};

// The kind-independent head of every shared object; a value handle points here.
struct ObjectHeader {
  std::atomic<uint64_t> refs{1};
  RwLock lock;

  // One more reference. 2^63 holders would be a broken invariant.
  void retain() noexcept {
    if (refs.fetch_add(1, std::memory_order_relaxed) >> 63) std::abort();
  }
  // Gives a reference back; true when it was the last one and the caller must
  // free the object.
  [[nodiscard]] bool release() noexcept {
    return refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }
};

template <class T>
struct SharedObject : ObjectHeader {
  T value VELMOR_GUARDED_BY(lock);

  explicit SharedObject(T&& v) : value(std::move(v)) {}

  // The value of an object no other thread can reach yet (made here and not
  // yet stored), which is filled without taking its lock.
  T& unpublished() VELMOR_NO_THREAD_SAFETY_ANALYSIS { return value; }
};

}  // namespace velmor::types
