/*
 * Keeps the peak and start-up figures of used memory in relaxed atomics, updated without a lock.
 */
#include "commands/memory.h"

#include "memory_use.h"

namespace commands::memory {

std::atomic<uint64_t> PEAK_USED{0};
std::atomic<uint64_t> STARTUP_USED{0};

void raise_peak(uint64_t used) noexcept {
  uint64_t peak = PEAK_USED.load(std::memory_order_relaxed);
  while (used > peak && !PEAK_USED.compare_exchange_weak(peak, used, std::memory_order_relaxed)) {
  }
}

std::pair<uint64_t, uint64_t> used_and_peak() noexcept {
  uint64_t used = memory_use::used();
  uint64_t peak = PEAK_USED.load(std::memory_order_relaxed);
  raise_peak(used);
  // `peak` was loaded before the raise, so used 120 over an old peak of 100 must give {120, 120}.
  return {used, peak > used ? peak : used};
}

void record_startup_used() noexcept {
  uint64_t expected = 0;
  // Zero stands for "not recorded", so later calls keep the first nonzero figure.
  STARTUP_USED.compare_exchange_strong(expected, memory_use::used(), std::memory_order_relaxed);
}

}  // namespace commands::memory
