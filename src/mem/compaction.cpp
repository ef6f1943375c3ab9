/*
 * Holds the switches and counters of slab compaction and decides from them whether the current
 * waste justifies work. waste() takes a snapshot of the slab fill, which worth_running compares
 * with an absolute and a percentage threshold.
 */
#include "mem/compaction.h"

#include "mem/value_slab.h"

namespace velmor::mem::compaction {

std::atomic<bool> ENABLED{true};
std::atomic<uint64_t> IGNORE_BYTES{67108864};
std::atomic<uint32_t> THRESHOLD_LOWER{20};
std::atomic<uint32_t> CYCLE_MAX{10};
base::Mutex SWITCH;
std::atomic<uint64_t> HITS{0};
std::atomic<uint64_t> MISSES{0};
std::atomic<bool> RUNNING{false};

void set_enabled(bool on) {
  base::MutexLock lock(SWITCH);
  ENABLED.store(on, std::memory_order_relaxed);
}

std::string info() {
  std::string out = "active_defrag_running:";
  out += RUNNING.load(std::memory_order_relaxed) ? "1" : "0";
  out += "\r\nactive_defrag_hits:" + std::to_string(HITS.load(std::memory_order_relaxed));
  out += "\r\nactive_defrag_misses:" + std::to_string(MISSES.load(std::memory_order_relaxed));
  out += "\r\nactive_defrag_panics:0\r\nactive_defrag_disabled_by_panics:0\r\n";
  return out;
}

Waste waste() {
  const value_slab::Fill f = value_slab::fill();
  return Waste{f.live > f.reserved ? 0 : f.reserved - f.live, f.live};
}

// Both tests are strict and must pass. With the initial settings, 70 MiB wasted beside 400 MiB
// live does not start a run (70 > 64, but 7000 < 8000), yet keeps one going (70 > 32, 7000 >
// 4000). The gap stops runs from flapping around one threshold.
bool worth_running(const Waste& w, bool halved) noexcept {
  uint64_t ignore = IGNORE_BYTES.load(std::memory_order_relaxed);
  uint64_t lower = THRESHOLD_LOWER.load(std::memory_order_relaxed);
  if (halved) {
    ignore /= 2;
    lower /= 2;
  }
  // f × 100 > l × lower, in 128 bits so that no product wraps.
  return w.fragmentation > ignore &&
         static_cast<unsigned __int128>(w.fragmentation) * 100 > static_cast<unsigned __int128>(w.live) * lower;
}

}  // namespace velmor::mem::compaction
