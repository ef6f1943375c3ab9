// The latency monitor: one sample per second keeping the largest, 160 kept,
// the all-time maximum, reset by name.
#include <gtest/gtest.h>

#include "stats/latency.h"

using namespace velmor;
using stats::latency::LatencyTracker;

namespace {

// Feeds the tracker explicit second stamps, so that sampling can be checked without a clock, then
// reads back the history kept per event name and the maximum kept beside it.
TEST(LatencyTracker, OneSamplePerSecondKeepsTheLargest) {
  LatencyTracker t;
  t.record_at("command", 120, 1000);
  t.record_at("command", 300, 1000);
  t.record_at("command", 50, 1000);
  const auto h = t.history("command");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].latency_ms, 300u);
  const auto l = t.latest();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].max_ms, 300u);
}

TEST(LatencyTracker, HistoryKeeps160ButTheMaximumRemembersDroppedSamples) {
  LatencyTracker t;
  // The 900 at second 1 is followed by 160 samples, seconds 2 to 161: 161 in all, so exactly one
  // falls out.
  t.record_at("e", 900, 1);
  for (uint64_t s = 2; s <= 161; ++s) t.record_at("e", 10, s);
  const auto h = t.history("e");
  ASSERT_EQ(h.size(), 160u);
  EXPECT_EQ(h.front().time, 2u);
  EXPECT_EQ(t.latest()[0].max_ms, 900u);
  EXPECT_TRUE(t.history("nosuch").empty());
}

TEST(LatencyTracker, ResetByNameOrAll) {
  LatencyTracker t;
  t.record_at("a", 1, 1);
  t.record_at("b", 1, 1);
  t.record_at("c", 1, 1);
  // Counts events really removed: the second "a" and the unknown name add nothing. An empty list
  // clears what is left, b and c.
  EXPECT_EQ(t.reset({"a", "a", "nosuch"}), 1u);
  EXPECT_EQ(t.reset({}), 2u);
  EXPECT_TRUE(t.latest().empty());
}

TEST(LatencyTracker, MillisecondsAreCapped) {
  EXPECT_EQ(stats::latency::capped_ms(1999), 1u);
  EXPECT_EQ(stats::latency::capped_ms(UINT64_MAX), UINT32_MAX);
}

}  // namespace
