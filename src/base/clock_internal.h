// base::clock (internal): how a thread pairs the real-time clock with the
// monotonic one to derive wall-clock times from monotonic readings.
//
// Internal to base/clock.cpp; a header of its own so that the unit tests can
// drive the pairing with clocks they make up (a thread stopped at a chosen
// instant cannot be arranged with the real ones).
#pragma once

#include <cstdint>

namespace velmor::base::clock::internal {

// A pairing reads the real-time clock between two monotonic readings and sets
// it against their midpoint, so it is off by at most half their spread. A
// thread stopped between its readings (preempted, or its virtual CPU
// descheduled by the host: milliseconds on a loaded machine) would put every
// wall time derived from the pairing behind the real clock by as long as it
// was stopped, for the commands of the next OFFSET_REFRESH_US, and a relative
// deadline they set would fall that much short of the one asked for. So a
// pairing whose readings lie further apart than TIGHT_PAIRING_US (a few
// hundred nanoseconds is usual) is read again, up to PAIRING_TRIES times,
// and the tightest is kept.
inline constexpr int PAIRING_TRIES = 4;
inline constexpr int64_t TIGHT_PAIRING_US = 4;

struct Pairing {
  // Real-time microseconds minus monotonic microseconds.
  int64_t real_minus_mono_us = 0;
  // The monotonic reading that closed the pairing kept.
  int64_t taken_at_us = 0;
};

// `mono` and `real` read the clocks in microseconds.
template <class Mono, class Real>
Pairing pair_clocks(Mono&& mono, Real&& real) {
  Pairing best;
  int64_t best_spread = 0;
  for (int i = 0; i < PAIRING_TRIES; ++i) {
    const int64_t before = mono();
    const int64_t wall = real();
    const int64_t after = mono();
    const int64_t spread = after - before;
    if (i == 0 || spread < best_spread) {
      best_spread = spread;
      best = {wall - (before + spread / 2), after};
    }
    if (spread <= TIGHT_PAIRING_US) break;
  }
  return best;
}

}  // namespace velmor::base::clock::internal
