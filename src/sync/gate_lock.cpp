#include "sync/gate_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "base/cpu_relax.h"

namespace velmor::sync::gate_lock {

namespace {

// Re-reads of the word before a waiter sleeps. Gate holds are one command
// long, so a short spin catches most hand-overs without a system call.
constexpr int SPINS_BEFORE_SLEEP = 64;

using base::cpu_relax;

uint32_t* futex_word(std::atomic<uint32_t>& w) noexcept {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return reinterpret_cast<uint32_t*>(&w);
}

void wake_all_on(std::atomic<uint32_t>& w) noexcept {
  syscall(SYS_futex, futex_word(w), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

Clock::time_point deadline_after(std::chrono::nanoseconds length) noexcept {
  const Clock::time_point now = Clock::now();
  if (length.count() < 0) return now;
  if (length > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(length);
}

void RwLock::wake_word() noexcept { wake_all_on(word_); }

void RwLock::wake_all() noexcept {
  const uint32_t prev = word_.fetch_and(~PARKED, std::memory_order_relaxed);
  if (prev & PARKED) wake_word();
}

bool RwLock::park(uint32_t s, const Clock::time_point* deadline) noexcept {
  if ((s & PARKED) == 0) {
    // Announce the sleeper. If the word moved meanwhile, look again instead.
    if (!word_.compare_exchange_strong(s, s | PARKED, std::memory_order_relaxed,
                                       std::memory_order_relaxed))
      return true;
    s |= PARKED;
  }
  // From here every release that could let us in sees PARKED, clears it and
  // wakes; a change of the word before we sleep makes the wait return at once.
  timespec ts{};
  timespec* tsp = nullptr;
  if (deadline != nullptr && *deadline != Clock::time_point::max()) {
    const Clock::time_point now = Clock::now();
    if (now >= *deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now);
    ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    tsp = &ts;
  }
  syscall(SYS_futex, futex_word(word_), FUTEX_WAIT_PRIVATE, s, tsp, nullptr, 0);
  return deadline == nullptr || Clock::now() < *deadline;
}

bool RwLock::lock_shared_slow(bool reentrant, const Clock::time_point* deadline) noexcept {
  int spins = 0;
  for (;;) {
    uint32_t s = word_.load(std::memory_order_relaxed);
    const bool open = (s & CLAIMED) == 0 || (reentrant && (s & READERS_MASK) != 0);
    if (open) {
      if (word_.compare_exchange_weak(s, s + READER_ONE, std::memory_order_acquire,
                                      std::memory_order_relaxed))
        return true;
      continue;
    }
    if (spins < SPINS_BEFORE_SLEEP) {
      ++spins;
      cpu_relax();
      continue;
    }
    if (!park(s, deadline)) {
      // One last look: the lock may have opened just as the time ran out.
      return reentrant ? try_lock_shared_reentrant() : try_lock_shared();
    }
  }
}

bool RwLock::lock_slow(const Clock::time_point* deadline) noexcept {
  bool claimed = false;
  int spins = 0;
  for (;;) {
    if (step_lock(claimed)) return true;
    if (spins < SPINS_BEFORE_SLEEP) {
      ++spins;
      cpu_relax();
      continue;
    }
    const uint32_t s = word_.load(std::memory_order_relaxed);
    // Before the claim we wait for CLAIMED to clear; after it, for the readers
    // to drain. Either way the word must change before we can get on.
    const bool waiting = claimed ? (s & READERS_MASK) != 0 : (s & CLAIMED) != 0;
    if (!waiting) continue;
    if (!park(s, deadline)) {
      if (step_lock(claimed)) return true;
      // Giving back the claim lets the held-back readers in again.
      if (claimed) abandon_claim();
      return false;
    }
  }
}

void Turn::wait(uint32_t seen) noexcept {
  for (int spins = 0; spins < SPINS_BEFORE_SLEEP; ++spins) {
    if (read() != seen) return;
    cpu_relax();
  }
  uint32_t v = word_.load(std::memory_order_relaxed);
  if ((v & ~SLEEPER) != seen) return;
  if ((v & SLEEPER) == 0 &&
      !word_.compare_exchange_strong(v, v | SLEEPER, std::memory_order_relaxed, std::memory_order_relaxed)) {
    // Moved meanwhile, or another sleeper announced itself: sleep only in the
    // second case.
    if (v != (seen | SLEEPER)) return;
  }
  syscall(SYS_futex, futex_word(word_), FUTEX_WAIT_PRIVATE, seen | SLEEPER, nullptr, nullptr, 0);
}

void Turn::wake() noexcept { wake_all_on(word_); }

}  // namespace velmor::sync::gate_lock
