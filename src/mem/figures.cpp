/*
 * Gathers process memory figures and formats byte counts. The peaks are sampled: they rise only
 * when a reader calls in, through compare-and-swap loops that let concurrent readers keep the
 * largest value.
 */
#include "mem/figures.h"

#include <unistd.h>

#include <cstdio>

#include "mem/memory_use.h"

namespace velmor::mem::figures {

std::atomic<uint64_t> PEAK_USED{0};
std::atomic<uint64_t> STARTUP_USED{0};
std::atomic<uint64_t> PEAK_RSS{0};

void raise_peak(uint64_t used) noexcept {
  uint64_t peak = PEAK_USED.load(std::memory_order_relaxed);
  // A failed exchange reloads `peak`, so the loop ends once this value is stored or another thread
  // has stored one at least as large.
  while (used > peak && !PEAK_USED.compare_exchange_weak(peak, used, std::memory_order_relaxed)) {
  }
}

std::pair<uint64_t, uint64_t> used_and_peak() noexcept {
  uint64_t used = mem::memory_use::used();
  uint64_t peak = PEAK_USED.load(std::memory_order_relaxed);
  raise_peak(used);
  return {used, peak > used ? peak : used};
}

void record_startup_used() noexcept {
  uint64_t expected = 0;
  // Zero marks the figure as unset, so the exchange succeeds for the first nonzero reading and
  // later calls change nothing.
  STARTUP_USED.compare_exchange_strong(expected, mem::memory_use::used(), std::memory_order_relaxed);
}

ProcSizes read_proc_status() noexcept {
  ProcSizes out;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long long pages_v = 0, pages_r = 0;
    // The first two fields of statm are total and resident size, counted in pages; unless both
    // parse, the sizes stay 0.
    if (std::fscanf(f, "%llu %llu", &pages_v, &pages_r) == 2) {
      const long page = ::sysconf(_SC_PAGESIZE);
      const uint64_t ps = page > 0 ? static_cast<uint64_t>(page) : 4096;
      out.vsize = pages_v * ps;
      out.rss = pages_r * ps;
    }
    std::fclose(f);
  }
  uint64_t peak = PEAK_RSS.load(std::memory_order_relaxed);
  while (out.rss > peak && !PEAK_RSS.compare_exchange_weak(peak, out.rss, std::memory_order_relaxed)) {
  }
  out.peak_rss = peak > out.rss ? peak : out.rss;
  return out;
}

std::string human_bytes(uint64_t n) {
  char buf[64];
  const double d = static_cast<double>(n);
  // The unit is chosen before rounding: 1536 gives "1.50K", while 1048575 is still below the M
  // limit and prints as "1024.00K".
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%lluB", static_cast<unsigned long long>(n));
  } else if (n < 1048576) {
    std::snprintf(buf, sizeof buf, "%.2fK", d / 1024);
  } else if (n < 1073741824) {
    std::snprintf(buf, sizeof buf, "%.2fM", d / 1048576);
  } else {
    std::snprintf(buf, sizeof buf, "%.2fG", d / 1073741824);
  }
  return buf;
}

}  // namespace velmor::mem::figures
