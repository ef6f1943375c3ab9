// The text of a score in FT.SEARCH replies and FT.INFO: every rule of the
// choice between integer, plain and exponent form, and the digits of each.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "commands/search/search.h"

namespace {

using velmor::commands::search::score_text;

// One double and the exact text it must give; behaviour is printed when the row fails.
struct Case {
  const char* behaviour;
  double value;
  const char* text;
};

// Results are compared as text, which tells -0 from 0 and lets NaN be checked although it equals
// nothing, itself included.
TEST(ScoreText, EachFormAndItsDigits) {
  const double inf = std::numeric_limits<double>::infinity();
  // The large rows sit on both sides of the digits + 7 limit. 2^70 has 17 shortest digits and
  // exponent 21, below 24, so it stays plain; 2^80 also has 17 digits but its exponent is 24, so
  // it takes the exponent form. Among the fractions, 0.0012345 and 1e-7 both end at the seventh
  // decimal place yet are written differently, so the place of the last digit does not decide
  // alone.
  const Case cases[] = {
      {"NaN", std::nan(""), "nan"},
      {"negative zero keeps its sign", -0.0, "-0"},
      {"zero", 0.0, "0"},
      {"infinity", inf, "inf"},
      {"minus infinity", -inf, "-inf"},
      {"a whole number is an integer", 3.0, "3"},
      {"a negative whole number", -12.0, "-12"},
      {"2^62 is still an integer", 4611686018427387904.0, "4611686018427387904"},
      {"-2^62 is still an integer", -4611686018427387904.0, "-4611686018427387904"},
      // Past 2^62: the shortest digits, then zeros up to the units, never
      // the binary value's exact digits.
      {"2^62 + 1024 in plain digits", 4611686018427388928.0, "4611686018427389000"},
      {"2^70 in plain digits", 1180591620717411303424.0, "1180591620717411300000"},
      {"-2^70 in plain digits", -1180591620717411303424.0, "-1180591620717411300000"},
      {"2^63", 9223372036854775808.0, "9223372036854776000"},
      // Exponent form once the exponent reaches digits + 7.
      {"12 digits, exponent 18: plain", 5.00000000001e18, "5000000000010000000"},
      {"11 digits, exponent 18: the exponent", 5.0000000001e18, "5.0000000001e+18"},
      {"2^80 needs the exponent", 1208925819614629174706176.0, "1.2089258196146292e+24"},
      {"1e22", 1e22, "1e+22"},
      {"1.5e20", 1.5e20, "1.5e+20"},
      {"-1.5e20", -1.5e20, "-1.5e+20"},
      {"1e300", 1e300, "1e+300"},
      {"the largest double", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      // Fractions.
      {"1.5", 1.5, "1.5"},
      {"-0.5", -0.5, "-0.5"},
      {"123.456", 123.456, "123.456"},
      {"a fraction beside a large integer part", 123456789.5, "123456789.5"},
      {"0.001", 0.001, "0.001"},
      {"0.0012345: six places after the last digit is plain", 0.0012345, "0.0012345"},
      {"0.0078125", 0.0078125, "0.0078125"},
      {"0.1 + 0.2 keeps its shortest digits", 0.1 + 0.2, "0.30000000000000004"},
      {"1e-6 is plain", 1e-6, "0.000001"},
      {"2.5e-5 is plain", 2.5e-5, "0.000025"},
      {"1e-7 takes the exponent", 1e-7, "1e-7"},
      {"1.2345e-5", 1.2345e-5, "1.2345e-5"},
      {"1.2345e-4: an exponent of magnitude 4", 1.2345e-4, "1.2345e-4"},
      {"-1.2345e-4", -1.2345e-4, "-1.2345e-4"},
      {"2^-10", 0.0009765625, "9.765625e-4"},
      {"the smallest normal double", std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {"the smallest subnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const Case& c : cases) EXPECT_EQ(score_text(c.value), c.text) << c.behaviour;
}

// Shortest digits may name another integer than the stored one and still read back.
// 4611686018427388928 is written as 4611686018427389000, which is 72 away, while neighbouring
// doubles there are 1024 apart. The literal 9007199254740993 is 2^53 + 1, which no double holds,
// so v is already 9007199254740992 before score_text sees it.
TEST(ScoreText, EveryTextReadsBackAsTheSameDouble) {
  const double values[] = {1180591620717411303424.0, 4611686018427388928.0, 0.1 + 0.2, 123456789.5, 2.5e-5,
                           1.2345e-5, 1e-7, 6.02214076e23, 9007199254740993.0};
  // Equality is exact on purpose: a tolerance would hide a lost last digit.
  for (double v : values) EXPECT_EQ(std::stod(score_text(v)), v) << score_text(v);
}

}  // namespace
