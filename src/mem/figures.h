// mem::figures: the memory figures MEMORY and INFO report beside the
// accounting counters: the peak of used memory and the figure at start-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

namespace velmor::mem::figures {

// Highest used memory any reader has observed; raised only, never lowered.
extern std::atomic<uint64_t> PEAK_USED;
// Used memory when start-up finished its preparations; written once.
extern std::atomic<uint64_t> STARTUP_USED;

// Reads used memory, raises PEAK_USED to it, returns (used, peak).
std::pair<uint64_t, uint64_t> used_and_peak() noexcept;
// Raises PEAK_USED to `used` (fetch-maximum).
void raise_peak(uint64_t used) noexcept;
// Sets STARTUP_USED from the current used memory unless already set.
void record_startup_used() noexcept;

// Highest resident size read_proc_status has seen; raised only.
extern std::atomic<uint64_t> PEAK_RSS;
struct ProcSizes {
  uint64_t rss = 0;       // resident bytes (0 when unreadable)
  uint64_t peak_rss = 0;  // max(PEAK_RSS before, rss)
  uint64_t vsize = 0;     // virtual bytes (0 when unreadable)
};
// The process sizes from /proc/self/statm; raises PEAK_RSS.
ProcSizes read_proc_status() noexcept;
// "<n>B" below 1024, else two decimals and K, M or G (powers of 1024).
std::string human_bytes(uint64_t n);

}  // namespace velmor::mem::figures
