#include "base/clock.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/clock_internal.h"

namespace {

using namespace velmor::base::clock;

// A wall time derived between two readings of the real-time clock lies
// between them, give or take the millisecond that the pairing's rounding may
// cross; however long the thread is stopped in between.
void expect_between(uint64_t before, uint64_t wall, uint64_t after) {
  EXPECT_LE(before, wall + 1);
  EXPECT_LE(wall, after + 1);
}

// The derived wall time agrees with the real-time clock, on the first reading
// of a thread (no offset taken yet) and after the offset was refreshed.
TEST(Clock, WallTimeFromTheMonotonicReadingMatchesTheRealClock) {
  std::thread([] {
    uint64_t before = real_ms();
    uint64_t wall = wall_ms_at(mono_us());
    expect_between(before, wall, real_ms());
    const int64_t first = mono_us();
    while (mono_us() - first < 2 * OFFSET_REFRESH_US) {
    }
    before = real_ms();
    wall = wall_ms_at(mono_us());
    expect_between(before, wall, real_ms());
  }).join();
}

// Made-up clocks that return scripted readings, in microseconds.
struct ScriptedClock {
  std::vector<int64_t> readings;
  std::size_t taken = 0;
  int64_t operator()() { return readings.at(taken++); }
};

// The real-time clock runs 5000 us ahead of the monotonic one in every case;
// a thread stopped between readings must not move the pairing off that.
TEST(Clock, APairingIsNotSkewedByAThreadStoppedBetweenItsReadings) {
  struct Case {
    const char* name;
    std::vector<int64_t> mono;
    std::vector<int64_t> real;
    int64_t offset;
    int64_t taken_at;
  };
  const Case cases[] = {
      {"readings close together: the real clock is set against their midpoint", {1000, 1002}, {6001}, 5000, 1002},
      // Set against the later monotonic reading, as a pairing of one real and
      // one monotonic reading would, it would put the wall time 3 ms behind.
      {"stopped after reading the real clock: paired again", {1000, 4000, 4010, 4012}, {6000, 9011}, 5000, 4012},
      {"stopped before reading the real clock: paired again", {1000, 4001, 4010, 4012}, {9000, 9011}, 5000, 4012},
      // Real readings taken at 2500, 3000, 5060 and 5100 on the monotonic clock.
      {"stopped at every try: the tightest pairing is kept, off by at most half its spread",
       {0, 3000, 3000, 5000, 5000, 5100, 5100, 9100},
       {7500, 8000, 10060, 10100},
       5010,
       5100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClock mono{c.mono};
    ScriptedClock real{c.real};
    const internal::Pairing p = internal::pair_clocks(mono, real);
    EXPECT_EQ(p.real_minus_mono_us, c.offset);
    EXPECT_EQ(p.taken_at_us, c.taken_at);
    EXPECT_EQ(mono.taken, c.mono.size()) << "every scripted pairing is read, and no more";
  }
}

TEST(Clock, CommandTimeIsSetForTheCommandAndKeptByNestedOnes) {
  ASSERT_EQ(COMMAND_WALL_MS.load(), 0u);
  const uint64_t before = real_ms();
  const int64_t start = mono_us();
  {
    const CommandTime outer(start);
    const uint64_t seen = COMMAND_WALL_MS.load();
    expect_between(before, seen, real_ms());
    {
      const CommandTime inner(start + 5'000'000);
      EXPECT_EQ(COMMAND_WALL_MS.load(), seen);
    }
    EXPECT_EQ(COMMAND_WALL_MS.load(), seen);
  }
  EXPECT_EQ(COMMAND_WALL_MS.load(), 0u);
}

}  // namespace
