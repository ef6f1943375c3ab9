// gate_lock: the reader/writer word behind the command gate and the write
// gate, which write_order also uses as the short lock of each stripe's table;
// and Turn, the word write_order's per-key waiters sleep on.
//
// Callers: command_gate, write_gate and write_order only. Shard locks have their
// own lock (store/shard_lock.h); this one differs in what the gates need and the
// shard lock does not offer: timed waits (gates are waited for in bounded tries
// with a condition re-checked between tries), a non-blocking exclusive take that
// can be advanced one step at a time (a worker thread closing the command gate
// must not sleep), and the re-entrant shared take of the command gate's
// late-taker lock. It is 4 bytes so that 4096 stripes stay packed.
//
// Semantics: an exclusive taker first claims the lock (sets CLAIMED, which only
// one taker can hold) and then waits for the shared holders to drain. From the
// claim on, no plain shared taker gets in, so a waiting writer is never starved
// by a stream of readers. A claim can be given back before it completes
// (`abandon_claim`), which lets the readers back in.
//
// The word:
//   bit 0        CLAIMED: an exclusive taker holds the lock or waits for readers
//   bit 1        PARKED: someone sleeps (or is about to) on the word; whoever
//                releases something clears it and wakes every sleeper
//   bits 2..31   shared holders
//
// Sleeping is a futex wait on the word (with a timeout for the timed forms);
// every release that can let someone in wakes all sleepers when PARKED is set.
//
// Concurrency contract: the word has no owner; any thread may release what some
// thread took (the command gate's non-blocking close relies on this only for
// threads that never move, but nothing here checks it). Not re-entrant except
// for `lock_shared_reentrant`. Takes are acquire, releases are release.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/thread_annotations.h"

namespace velmor::sync::gate_lock {

using Clock = std::chrono::steady_clock;

class VELMOR_CAPABILITY("gate lock") RwLock {
 public:
  static constexpr uint32_t CLAIMED = 1;
  static constexpr uint32_t PARKED = 2;
  static constexpr uint32_t READER_ONE = 4;
  static constexpr uint32_t READERS_MASK = ~(READER_ONE - 1);

  RwLock() noexcept = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // ---- shared side ------------------------------------------------------
  // Plain shared takes wait while the lock is claimed.
  bool try_lock_shared() noexcept VELMOR_TRY_ACQUIRE_SHARED(true) {
    uint32_t s = word_.load(std::memory_order_relaxed);
    while ((s & CLAIMED) == 0) {
      if (word_.compare_exchange_weak(s, s + READER_ONE, std::memory_order_acquire,
                                      std::memory_order_relaxed))
        return true;
    }
    return false;
  }
  void lock_shared() noexcept VELMOR_ACQUIRE_SHARED() {
    if (!try_lock_shared()) (void)lock_shared_slow(false, nullptr);
  }
  // False when `deadline` passed first; nothing is held then.
  bool lock_shared_until(Clock::time_point deadline) noexcept VELMOR_TRY_ACQUIRE_SHARED(true) {
    return try_lock_shared() || lock_shared_slow(false, &deadline);
  }

  // Re-entrant shared take (the late-taker lock): gets in while any shared
  // holder remains, even past a claim; waits only while an exclusive taker has
  // the lock to itself.
  bool try_lock_shared_reentrant() noexcept VELMOR_TRY_ACQUIRE_SHARED(true) {
    uint32_t s = word_.load(std::memory_order_relaxed);
    while ((s & CLAIMED) == 0 || (s & READERS_MASK) != 0) {
      if (word_.compare_exchange_weak(s, s + READER_ONE, std::memory_order_acquire,
                                      std::memory_order_relaxed))
        return true;
    }
    return false;
  }
  void lock_shared_reentrant() noexcept VELMOR_ACQUIRE_SHARED() {
    if (!try_lock_shared_reentrant()) (void)lock_shared_slow(true, nullptr);
  }
  bool lock_shared_reentrant_until(Clock::time_point deadline) noexcept
      VELMOR_TRY_ACQUIRE_SHARED(true) {
    return try_lock_shared_reentrant() || lock_shared_slow(true, &deadline);
  }

  // REQUIRES: the caller holds a shared take.
  void unlock_shared() noexcept VELMOR_RELEASE_SHARED() {
    const uint32_t prev = word_.fetch_sub(READER_ONE, std::memory_order_release);
    // Only the last reader out lets anyone in (a claimer waiting to drain).
    if ((prev & READERS_MASK) == READER_ONE && (prev & PARKED)) wake_all();
  }

  // ---- exclusive side ---------------------------------------------------
  // One step of an exclusive take, never waiting: claims the lock if nobody
  // has, and reports whether the claim is complete (no shared holder left).
  // `claimed` carries the caller's state between steps (start with false).
  // A caller that stops stepping with `claimed` true must `abandon_claim`.
  // Not annotated: a step that returns false may still leave a claim held.
  bool step_lock(bool& claimed) noexcept {
    if (!claimed) {
      uint32_t s = word_.load(std::memory_order_relaxed);
      for (;;) {
        if (s & CLAIMED) return false;
        if (word_.compare_exchange_weak(s, s | CLAIMED, std::memory_order_acquire,
                                        std::memory_order_relaxed))
          break;
      }
      claimed = true;
    }
    return (word_.load(std::memory_order_acquire) & READERS_MASK) == 0;
  }
  // Gives back a claim that has not completed (or a completed one: same as
  // unlock). REQUIRES: the caller holds the claim.
  void abandon_claim() noexcept VELMOR_RELEASE() { unlock(); }

  // Immediate exclusive take: succeeds only with no claimer and no reader.
  bool try_lock() noexcept VELMOR_TRY_ACQUIRE(true) {
    uint32_t s = word_.load(std::memory_order_relaxed);
    while ((s & (CLAIMED | READERS_MASK)) == 0) {
      if (word_.compare_exchange_weak(s, s | CLAIMED, std::memory_order_acquire,
                                      std::memory_order_relaxed))
        return true;
    }
    return false;
  }
  void lock() noexcept VELMOR_ACQUIRE() {
    if (!try_lock()) (void)lock_slow(nullptr);
  }
  // False when `deadline` passed first; the claim is given back then, so the
  // readers held back by it get in again.
  bool lock_until(Clock::time_point deadline) noexcept VELMOR_TRY_ACQUIRE(true) {
    return try_lock() || lock_slow(&deadline);
  }
  // REQUIRES: the caller holds the lock exclusively (or a claim).
  void unlock() noexcept VELMOR_RELEASE() {
    const uint32_t prev = word_.fetch_and(~(CLAIMED | PARKED), std::memory_order_release);
    if (prev & PARKED) wake_word();
  }

  // The raw word (tests and diagnostics); racy by nature.
  uint32_t raw() const noexcept { return word_.load(std::memory_order_relaxed); }
  uint32_t readers() const noexcept { return raw() / READER_ONE; }
  bool is_claimed() const noexcept { return raw() & CLAIMED; }

 private:
  bool lock_shared_slow(bool reentrant, const Clock::time_point* deadline) noexcept;
  // Unchecked: the lock's own slow path, which gives back a claim it took
  // step by step when the deadline passes.
  bool lock_slow(const Clock::time_point* deadline) noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS;
  void wake_all() noexcept;
  void wake_word() noexcept;
  // Sleeps while the word still reads `seen` (PARKED is set first), until woken
  // or `deadline`. False when the deadline has passed.
  bool park(uint32_t seen, const Clock::time_point* deadline) noexcept;

  std::atomic<uint32_t> word_{0};
};

static_assert(sizeof(RwLock) == 4);

// A word that waiters sleep on until someone moves it on (an event count). The
// waiter reads the turn under the lock that guards what it waits for, notes
// there that it waits, lets go of the lock and sleeps; whoever changes that
// state under the same lock and finds a waiter noted moves the turn on, and
// wakes the sleepers after letting go of the lock. A move between the read
// and the sleep makes the sleep return at once, so no wake-up is lost. Waits
// may return without a move (a waiter always looks again).
//
// Word: bit 0 SLEEPER (someone sleeps or is about to), bits 1..31 the turn.
class Turn {
 public:
  static constexpr uint32_t SLEEPER = 1;
  static constexpr uint32_t STEP = 2;

  // The current turn, to pass to `wait`.
  uint32_t read() const noexcept { return word_.load(std::memory_order_acquire) & ~SLEEPER; }
  // Spins briefly, then sleeps, while the turn is still `seen`.
  void wait(uint32_t seen) noexcept;
  // Moves the turn on; true when a sleeper must be woken with `wake`.
  bool advance() noexcept {
    uint32_t v = word_.load(std::memory_order_relaxed);
    while (!word_.compare_exchange_weak(v, (v + STEP) & ~SLEEPER, std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
    return (v & SLEEPER) != 0;
  }
  // Wakes every sleeper.
  void wake() noexcept;

 private:
  std::atomic<uint32_t> word_{0};
};

static_assert(sizeof(Turn) == 4);

// A deadline `length` after now; a length too long to add means no limit.
Clock::time_point deadline_after(std::chrono::nanoseconds length) noexcept;

}  // namespace velmor::sync::gate_lock
