#include "base/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace {

using namespace velmor::base::clock;

uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// The derived wall time agrees with the real-time clock, on the first reading
// of a thread (no offset taken yet) and after the offset was refreshed.
TEST(Clock, WallTimeFromTheMonotonicReadingMatchesTheRealClock) {
  std::thread([] {
    EXPECT_LE(distance(wall_ms_at(mono_us()), real_ms()), 2u);
    const int64_t first = mono_us();
    while (mono_us() - first < 2 * OFFSET_REFRESH_US) {
    }
    EXPECT_LE(distance(wall_ms_at(mono_us()), real_ms()), 2u);
  }).join();
}

TEST(Clock, CommandTimeIsSetForTheCommandAndKeptByNestedOnes) {
  ASSERT_EQ(COMMAND_WALL_MS.load(), 0u);
  const int64_t start = mono_us();
  {
    const CommandTime outer(start);
    const uint64_t seen = COMMAND_WALL_MS.load();
    EXPECT_LE(distance(seen, real_ms()), 2u);
    {
      const CommandTime inner(start + 5'000'000);
      EXPECT_EQ(COMMAND_WALL_MS.load(), seen);
    }
    EXPECT_EQ(COMMAND_WALL_MS.load(), seen);
  }
  EXPECT_EQ(COMMAND_WALL_MS.load(), 0u);
}

}  // namespace
