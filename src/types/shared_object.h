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
//     std::shared_mutex / pthread_rwlock, which prefer readers. It also tells
//     a reader when a writer waits, so a long read (a vector graph's search,
//     search/vector/graph_lock.h) can let the writer through at a point of its
//     own choosing (`yield_to_writer`) instead of holding it off until it ends.
//   - Frozen values: a snapshot that keeps a big value to encode after its cut
//     (instead of inside it, where every writer of the server waits) marks the
//     value's lock frozen while it holds the lock shared. Until the value is
//     encoded no writer gets the lock: a writer that finds the mark calls
//     FROZEN_HOOK, which encodes the value for every snapshot still waiting for
//     it (under the lock held shared) and clears the mark. So the snapshot sees
//     the value as it was at its cut, the writer of that key pays for the copy,
//     and nobody else waits. Readers ignore the mark.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "base/thread_annotations.h"

namespace velmor::types {

class RwLock;

// Called by a writer that finds a value's lock frozen, before it takes the
// lock; returns once the mark is gone. Installed by the snapshot writer; a
// frozen lock without a hook is simply thawed.
using FrozenHook = void (*)(RwLock&);
inline std::atomic<FrozenHook> FROZEN_HOOK{nullptr};
// Values frozen and not yet encoded, over every snapshot in progress: while
// 0, nothing needs to look for the mark.
inline std::atomic<uint64_t> FROZEN_VALUES{0};

// One 32-bit word, so std::atomic::wait/notify map onto a plain futex:
//   bit 31       a writer holds the lock
//   bit 30       at least one reader sleeps waiting for the writers to leave
//   bit 29       frozen: a snapshot waits to encode the value (see above)
//   bits 20..28  writers waiting (they keep new readers out)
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
    for (;;) {
      if (word_.load(std::memory_order_acquire) & FROZEN) settle_frozen();
      // Announce the wait first: from here on no new reader enters.
      s = word_.fetch_add(WAITER_ONE, std::memory_order_relaxed) + WAITER_ONE;
      if ((s & WAITERS_MASK) == 0) std::abort();  // waiter count overflowed into the frozen bit
      for (;;) {
        if (s & FROZEN) {
          // Frozen while this writer waited (a snapshot held the lock
          // shared): stop keeping readers out, since the encoding reads it.
          const uint32_t prev = word_.fetch_and(~READER_SLEEPS, std::memory_order_relaxed);
          word_.fetch_sub(WAITER_ONE, std::memory_order_relaxed);
          if (prev & READER_SLEEPS) word_.notify_all();
          break;
        }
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

  // The frozen mark (see the file comment). freeze: REQUIRES the caller holds
  // the lock shared, so that no writer is inside. thaw: the value's snapshots
  // have what they need; writers waiting for it go on.
  void freeze() noexcept { word_.fetch_or(FROZEN, std::memory_order_relaxed); }
  void thaw() noexcept {
    // Release: the encoding published before the mark goes is seen by the
    // writer that then takes the lock.
    word_.fetch_and(~FROZEN, std::memory_order_release);
    word_.notify_all();
  }
  bool frozen() const noexcept { return (word_.load(std::memory_order_acquire) & FROZEN) != 0; }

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

  // The raw word (tests and diagnostics).
  uint32_t state() const noexcept { return word_.load(std::memory_order_relaxed); }

 private:
  static constexpr uint32_t WRITER = 1u << 31;
  static constexpr uint32_t READER_SLEEPS = 1u << 30;
  static constexpr uint32_t FROZEN = 1u << 29;
  static constexpr uint32_t WAITER_ONE = 1u << 20;
  static constexpr uint32_t WAITERS_MASK = 0x1FFu << 20;
  static constexpr uint32_t READERS_MASK = WAITER_ONE - 1;

  // Out of the writer's way until the hook has encoded the value; a lock
  // frozen without a hook (nothing can encode it) is thawed.
  void settle_frozen() noexcept {
    if (FrozenHook hook = FROZEN_HOOK.load(std::memory_order_acquire)) {
      hook(*this);
    } else {
      thaw();
    }
  }

  std::atomic<uint32_t> word_{0};
};

// Encodes a frozen value for its snapshots now, if it is frozen: for callers
// that want the copy made before they take any shard lock.
// REQUIRES: the caller holds neither side of `l`.
inline void settle_if_frozen(RwLock& l) noexcept {
  if (!l.frozen()) return;
  if (FrozenHook hook = FROZEN_HOOK.load(std::memory_order_acquire)) {
    hook(l);
  } else {
    l.thaw();
  }
}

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
