/*
 * Checks the signed and unsigned integer keys that give doubles one strict order, NaNs and both
 * zeros included. One test compares neighbours in an ascending list, the other pins exact key
 * values.
 */
#include "numbers/total_order.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace velmor::numbers {
namespace {

// The sign is forced both ways because the sign of the library's quiet NaN is not something to
// rely on.
double nan_with_sign(bool negative) {
  const double q = std::numeric_limits<double>::quiet_NaN();
  return negative ? -std::abs(q) : std::abs(q);
}

// Every value strictly above the one before it, under both keys.
TEST(TotalOrder, RanksEveryKindOfValueInOrder) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> ascending = {
      nan_with_sign(true), -inf, -std::numeric_limits<double>::max(), -1.5, -1.0,
      -std::numeric_limits<double>::denorm_min(), -0.0, 0.0, std::numeric_limits<double>::denorm_min(),
      1.0, 1.5, std::numeric_limits<double>::max(), inf, nan_with_sign(false)};
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(total_order(ascending[i - 1]), total_order(ascending[i]));
    EXPECT_LT(total_order_unsigned(ascending[i - 1]), total_order_unsigned(ascending[i]));
  }
}

TEST(TotalOrder, KeysOfPositiveNumbersAreTheirBitsAndNegativeZeroSitsJustBelow) {
  EXPECT_EQ(total_order(0.0), 0);
  // The raw bits of -0.0 read as the smallest signed integer, so negatives need remapping to land
  // just below zero. The unsigned key is the signed one moved up by 2^63, which turns -1 into 2^63
  // - 1.
  EXPECT_EQ(total_order(-0.0), -1);
  EXPECT_EQ(total_order(2.0), std::bit_cast<int64_t>(2.0));
  EXPECT_EQ(total_order_unsigned(0.0), uint64_t{1} << 63);
  EXPECT_EQ(total_order_unsigned(-0.0), (uint64_t{1} << 63) - 1);
}

}  // namespace
}  // namespace velmor::numbers
