#include "store/shard_lock.h"

#include <chrono>
#include <cstdlib>

namespace velmor::store::shard_lock {

namespace {

// Re-reads of the word, each after one pause hint, before a waiter goes to
// sleep. Shard critical sections are short (one map operation), so most waits
// end within this budget and never reach the futex.
constexpr int SPINS_BEFORE_SLEEP = 128;

constexpr int PAUSES_PER_TRY = 32;
constexpr std::chrono::nanoseconds SPIN_BUDGET = std::chrono::microseconds(50);

}  // namespace

uint64_t RwLock::park(uint64_t s) noexcept {
  if ((s & PARKED) == 0) {
    if (!word_.compare_exchange_strong(s, s | PARKED, std::memory_order_relaxed,
                                       std::memory_order_relaxed))
      return s;  // the word moved on: look again before sleeping
    s |= PARKED;
  }
  // Every change of the word from here on comes with a notify_all as long as
  // PARKED stays set (the releasers clear it and notify), so this cannot miss a
  // wake-up; a change without notify only happens to a word without PARKED, and
  // then wait() does not block at all.
  word_.wait(s, std::memory_order_relaxed);
  return word_.load(std::memory_order_relaxed);
}

void RwLock::wake_all() noexcept {
  uint64_t prev = word_.fetch_and(~PARKED, std::memory_order_relaxed);
  if (prev & PARKED) word_.notify_all();
}

void RwLock::lock_shared_slow() noexcept {
  uint64_t s = word_.load(std::memory_order_relaxed);
  int spins = 0;
  for (;;) {
    if ((s & (WRITER | WAITERS_MASK)) == 0) {
      if (word_.compare_exchange_weak(s, s + READER_ONE, std::memory_order_acquire,
                                      std::memory_order_relaxed))
        return;
      continue;
    }
    if (spins < SPINS_BEFORE_SLEEP) {
      ++spins;
      cpu_relax();
      s = word_.load(std::memory_order_relaxed);
      continue;
    }
    s = park(s);
  }
}

void RwLock::lock_slow() noexcept {
  // Register as waiting first: from here on no new reader enters, so the
  // readers already inside drain and this writer gets its turn.
  uint64_t s = word_.fetch_add(WAITER_ONE, std::memory_order_relaxed) + WAITER_ONE;
  if ((s & WAITERS_MASK) == 0) std::abort();  // 2^20 waiting writers: count wrapped
  int spins = 0;
  for (;;) {
    if ((s & (WRITER | READERS_MASK)) == 0) {
      if (word_.compare_exchange_weak(s, (s - WAITER_ONE) | WRITER, std::memory_order_acquire,
                                      std::memory_order_relaxed))
        return;
      continue;
    }
    if (spins < SPINS_BEFORE_SLEEP) {
      ++spins;
      cpu_relax();
      s = word_.load(std::memory_order_relaxed);
      continue;
    }
    s = park(s);
  }
}

void RwLock::lock_after_spinning() noexcept {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (;;) {
    for (int i = 0; i < PAUSES_PER_TRY; ++i) cpu_relax();
    // Try only when the word reads free: a failing compare-and-swap would take
    // the line exclusive and slow down the holder's release.
    if (word_.load(std::memory_order_relaxed) == 0 && try_lock()) return;
    const Clock::time_point now = Clock::now();
    // A clock that reads earlier than `start` counts as "not yet passed".
    if (now >= start && now - start >= SPIN_BUDGET) break;
  }
  if (try_lock()) return;
  lock_slow();
}

}  // namespace velmor::store::shard_lock
