/*
 * Reads the system clocks as integers and derives wall time from a monotonic reading by adding an
 * offset cached per thread, so most calls in a busy stretch need no clock read.
 */
#include "base/clock.h"

#include <time.h>

#include "base/clock_internal.h"

namespace velmor::base::clock {

namespace {

struct Offset {
  bool taken = false;
  int64_t taken_at_us = 0;
  // Wall-clock microseconds minus monotonic microseconds.
  int64_t us = 0;
};

thread_local Offset OFFSET;

int64_t to_us(const timespec& ts) noexcept {
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t real_us() noexcept {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return to_us(ts);
}

}  // namespace

int64_t mono_us() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return to_us(ts);
}

uint64_t real_ms() noexcept {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint64_t wall_ms_at(int64_t mono) noexcept {
  Offset& o = OFFSET;
  // With a pairing taken at 5000, a reading of 5999 reuses the offset, while 6000, or one before
  // 5000, pairs the clocks again.
  if (!o.taken || mono - o.taken_at_us >= OFFSET_REFRESH_US || mono < o.taken_at_us) {
    const internal::Pairing p = internal::pair_clocks(mono_us, real_us);
    o.taken = true;
    o.taken_at_us = p.taken_at_us;
    o.us = p.real_minus_mono_us;
  }
  const int64_t wall_us = mono + o.us;
  // Clamped because a negative sum would become a huge unsigned value.
  return wall_us <= 0 ? 0 : static_cast<uint64_t>(wall_us / 1000);
}

}  // namespace velmor::base::clock
