// HOTKEYS: saturating session ends, slot ranges and the top-key order.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "commands/hotkeys/hotkeys.h"

using namespace velmor::commands::hotkeys;

namespace {

TEST(Hotkeys, DurationsSaturate) {
  // The duration is scaled by 1000000 and added to the start: 1000 + 2 * 1000000 = 2001000.
  EXPECT_EQ(end_of(1000, 2), 2001000);
  EXPECT_EQ(end_of(1000, UINT64_MAX), INT64_MAX);
  EXPECT_EQ(end_of(INT64_MAX - 10, 1), INT64_MAX);
  // The largest duration whose product still fits, so the result is exact and not capped.
  EXPECT_EQ(end_of(0, static_cast<uint64_t>(INT64_MAX) / 1'000'000), INT64_MAX / 1'000'000 * 1'000'000);
}

TEST(Hotkeys, SlotRangesMergeRuns) {
  using R = std::vector<std::pair<uint16_t, uint16_t>>;
  EXPECT_EQ(slot_ranges(std::vector<uint16_t>{5, 6}), (R{{5, 6}}));
  EXPECT_EQ(slot_ranges(std::vector<uint16_t>{1, 3}), (R{{1, 1}, {3, 3}}));
  // Both ends of a range are inclusive, and a lone slot is a range from itself to itself.
  EXPECT_EQ(slot_ranges(std::vector<uint16_t>{0, 1, 2, 16383}), (R{{0, 2}, {16383, 16383}}));
}

TEST(Hotkeys, TopKeysLargestFirstTiesByBytesZeroesDropped) {
  using V = std::vector<std::pair<std::string, uint64_t>>;
  const V costs = {{"b", 5}, {"ab", 5}, {"a", 5}, {"z", 9}, {"none", 0}};
  EXPECT_EQ(top(costs, 10), (V{{"z", 9}, {"a", 5}, {"ab", 5}, {"b", 5}}));
  // The limit applies after sorting, so "a" beats "b" although "b" comes first in the input.
  EXPECT_EQ(top(costs, 2), (V{{"z", 9}, {"a", 5}}));
}

}  // namespace
