// The LATENCY GRAPH chart, drawn exactly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/latency/latency.h"

using namespace velmor;
using stats::latency::LatencySample;

namespace {

// The expected texts below have this ruler at 80 dashes even when the chart has a single column.
const std::string RULER = std::string(80, '-') + "\n";

TEST(LatencyGraph, OneSampleIsALowMarkWithItsAgeBelow) {
  const std::vector<LatencySample> s = {{995, 250}};
  // The sample is 1000 - 995 = 5 seconds old, so its label reads 5, s downwards. With one sample
  // high equals low, and it gets the low mark on the last of four chart rows, above a blank row.
  EXPECT_EQ(commands::latency::graph("command", s, 1000),
            "command - high 250 ms, low 250 ms (all time high 250 ms)\n" + RULER +
                " \n \n \n_\n \n5\ns\n");
}

TEST(LatencyGraph, LowestAndHighestSamples) {
  const std::vector<LatencySample> s = {{990, 100}, {1000, 200}};
  // Read this by column: the older sample is the low mark over 10s, the newer a full bar over 0s.
  // The shorter label is padded with a space so that rows stay equally wide.
  EXPECT_EQ(commands::latency::graph("e", s, 1000),
            "e - high 200 ms, low 100 ms (all time high 200 ms)\n" + RULER +
                " #\n |\n |\n_|\n  \n10\n0s\ns \n");
}

TEST(LatencyGraph, AgeLabels) {
  struct Case {
    uint64_t age;
    std::string label;
  };
  // Ages sit on both sides of a unit change, and the remainder is dropped: 3599 / 60 gives 59m.
  const std::vector<Case> cases = {{59, "59s"}, {60, "1m"}, {3599, "59m"}, {3600, "1h"}, {86400, "1d"}};
  for (const Case& c : cases) {
    const std::vector<LatencySample> s = {{100000 - c.age, 5}};
    const std::string g = commands::latency::graph("e", s, 100000);
    std::string down;
    for (char ch : c.label) down += std::string(1, ch) + "\n";
    EXPECT_TRUE(g.ends_with(" \n" + down)) << c.label << "\n" << g;
  }
  // A sample newer than now is 0 seconds old.
  const std::vector<LatencySample> future = {{2000, 5}};
  EXPECT_TRUE(commands::latency::graph("e", future, 1000).ends_with("0\ns\n"));
}

TEST(LatencyGraph, EightyOneSamplesMakeTwoBlocks) {
  std::vector<LatencySample> s;
  // Identical samples make identical columns, so only the split after column 80 shapes the output.
  for (uint64_t i = 0; i < 81; ++i) s.push_back({1000, 7});
  const std::string g = commands::latency::graph("e", s, 1000);
  const std::string block80 = std::string(80, ' ') + "\n" + std::string(80, ' ') + "\n" + std::string(80, ' ') +
                              "\n" + std::string(80, '_') + "\n" + std::string(80, ' ') + "\n" +
                              std::string(80, '0') + "\n" + std::string(80, 's') + "\n";
  const std::string block1 = " \n \n \n_\n \n0\ns\n";
  EXPECT_EQ(g, "e - high 7 ms, low 7 ms (all time high 7 ms)\n" + RULER + block80 + "\n" + block1);
}

}  // namespace
