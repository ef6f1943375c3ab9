// When the automatic rewrite folds the log into dump.vmr.
#include <gtest/gtest.h>

#include <cstdint>

#include "persistence/aof/checkpoint.h"

namespace velmor::persistence::aof {
namespace {

constexpr uint64_t MiB = 1024 * 1024;

TEST(AutoRewrite, GrowthOverTheBaseAndTheMinimumSize) {
  struct Case {
    const char* what;
    uint64_t size, base, percentage, min_size;
    bool due;
  };
  // Growth is the size beyond the base in percent of the base: 199 over 100 is 99, one short of
  // the limit, and 200 reaches it. Sizes are unsigned, so 70 MiB over a base of 80 MiB must not be
  // subtracted blindly: the difference would wrap to a huge growth and start a rewrite.
  const Case cases[] = {
      {"below the minimum, whatever the growth", 63 * MiB, 10 * MiB, 100, 64 * MiB, false},
      {"at the minimum and 540% grown", 64 * MiB, 10 * MiB, 100, 64 * MiB, true},
      {"no base: the minimum alone decides", 64 * MiB, 0, 100, 64 * MiB, true},
      {"smaller than its base: no growth", 70 * MiB, 80 * MiB, 1, 64 * MiB, false},
      {"grown just under the percentage", 199, 100, 100, 0, false},
      {"grown exactly the percentage", 200, 100, 100, 0, true},
      {"0% turns it off", UINT64_MAX, 1, 0, 0, false},
      {"growth times 100 saturates instead of wrapping", UINT64_MAX, 1, 1000, 0, true},
  };
  for (const Case& c : cases) EXPECT_EQ(auto_rewrite_due(c.size, c.base, c.percentage, c.min_size), c.due) << c.what;
}

}  // namespace
}  // namespace velmor::persistence::aof
