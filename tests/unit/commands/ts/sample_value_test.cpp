// Sample values: the short road for plain decimals must read exactly what the
// general float reader reads (sign of zero included), and everything else
// must still go the general road.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>
#include <string_view>

#include "base/utf8.h"
#include "commands/ts/ts.h"
#include "numbers/numbers.h"

namespace {

using velmor::numbers::parse_float_text;
using velmor::commands::ts::sample_value;

TEST(TsSampleValue, ReadsWhatTheFloatReaderReads) {
  constexpr std::string_view TEXTS[] = {
      "1.5", "0", "-0", "+0", "-0.0", "+.5", ".25", "7.", "0.1", "0.3", "-12.75", "123456789012345",
      "999999999999999", "0.000000000000001", "1.234567890123456", "1234567890123456", "9007199254740993",
      "00000000000000000001", "1e5", "-1.5E-3", "inf", "-nan", "", ".", "-", "+", "1.2.3", "1-", "--1", " 1",
      "1 ", "0x10", "1,5", "\xff",
  };
  for (std::string_view t : TEXTS) {
    const std::optional<double> want = velmor::base::utf8::valid(t) ? parse_float_text(t) : std::nullopt;
    const std::optional<double> got = sample_value(t);
    ASSERT_EQ(got.has_value(), want.has_value()) << t;
    if (!got || !want) continue;
    const double g = got.value_or(0.0), w = want.value_or(0.0);
    if (std::isnan(w)) {
      EXPECT_TRUE(std::isnan(g)) << t;
    } else {
      EXPECT_EQ(std::bit_cast<uint64_t>(g), std::bit_cast<uint64_t>(w)) << t;
    }
  }
}

}  // namespace
