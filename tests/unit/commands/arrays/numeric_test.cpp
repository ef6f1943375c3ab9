// AROP's numeric-element rule: the one-pass reading of plain decimals must give
// exactly what the general reading (decimal grammar, then the correctly rounded
// library parse) gives, and refuse what it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "commands/arrays/arrays_internal.h"

namespace arrays_numeric_test {
namespace {

using velmor::commands::arrays::detail::numeric_element;

// The reference: ASCII-space trim, the decimal grammar by hand, strtod.
std::optional<double> reference(const std::string& s) {
  // The text kept is the half-open range from b to e. For a string of spaces both meet, the
  // trimmed text is empty and the digit check below refuses it.
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  const std::string t = s.substr(b, e - b);
  std::size_t i = 0, digits = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  // Digits on both sides of the point go into one count, so "1." and ".5" pass while "." has none
  // and is refused.
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  // An exponent needs at least one digit of its own: "1e" and "1e+" leave x at 0 and are refused.
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t x = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++x;
    if (x == 0) return std::nullopt;
  }
  // Anything left over refuses the whole text, as in "1.2.3" or "0x10", where reading stops at the
  // x. The grammar has to come before strtod, which would also take hexadecimal, "inf" and "nan".
  if (i != t.size()) return std::nullopt;
  const double v = std::strtod(t.c_str(), nullptr);
  // 1e309 overflows to infinity and is refused, while 1e-400 underflows to zero and stays a
  // number.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

void expect_same(const std::string& s) {
  const std::optional<double> want = reference(s);
  const std::optional<double> got = numeric_element(s);
  // A failed ASSERT leaves just this helper, not the calling test. It also keeps the code below
  // from reading an empty result.
  ASSERT_EQ(got.has_value(), want.has_value()) << "'" << s << "'";
  if (want) {
    // Bit for bit: the sign of zero included.
    uint64_t a, b;
    // Comparing the doubles with == would treat -0 and 0 as equal, so the bytes are compared
    // instead.
    std::memcpy(&a, &*got, 8);
    std::memcpy(&b, &*want, 8);
    EXPECT_EQ(a, b) << "'" << s << "' gives " << *got << " not " << *want;
  }
}

TEST(NumericElement, AgreesWithTheGeneralReading) {
  // Several cases sit at the edge of what a double holds exactly: 9007199254740993 is 2^53 + 1 and
  // must round, and 1e22 is the largest power of ten with an exact double, so 1e23 must round too.
  const char* cases[] = {
      "0", "-0", "+0", "-0.000", "7", "+7", "-7", "12.5", "0.1", "0.3", "-2500.999", "9007199254740992",
      "9007199254740993", "1234567890123456789", "12345678901234567890", "0.1e1", "1e22", "1e23", "1e-22",
      "4.35e-21", "-1.5E+3", "3.14159265358979", "123456.789012345678", "1.7976931348623157e308", "1e309",
      "1e-400", "00012", "1.", ".5", "5.e3", "1e", "1e+", "e5", "+", "-", "", ".", "1.2.3", "1e5.5", "0x10",
      "1_000", "inf", "nan", "12 ", " 12", "\t3.5\n", "1 2", "--1", "+-1", "1e0000000000000000000001",
  };
  for (const char* c : cases) expect_same(c);
}

TEST(NumericElement, AgreesOnRandomDecimals) {
  // The fixed seed gives the same strings on each run, so a failure can be repeated.
  std::mt19937_64 rng(33);
  const char alphabet[] = "0123456789.eE+-";
  for (int i = 0; i < 200000; ++i) {
    std::string s;
    if (i % 2 == 0) {
      // Well-formed decimals of every length near the fast path's limits.
      if (rng() % 3 == 0) s += "-";
      // With 1 to 12 digits before the point and 0 to 11 after, a number has up to 23 digits, more
      // than a 64-bit integer can hold.
      const int int_digits = 1 + int(rng() % 12);
      const int frac_digits = int(rng() % 12);
      for (int k = 0; k < int_digits; ++k) s += char('0' + rng() % 10);
      if (frac_digits > 0) {
        s += '.';
        for (int k = 0; k < frac_digits; ++k) s += char('0' + rng() % 10);
      }
      if (rng() % 4 == 0) s += "e" + std::to_string(int(rng() % 60) - 30);
    } else {
      const int len = 1 + int(rng() % 10);
      // The array's size counts the closing zero byte; taking one off keeps that byte out of the
      // strings.
      for (int k = 0; k < len; ++k) s += alphabet[rng() % (sizeof alphabet - 1)];
    }
    expect_same(s);
    // Stops at the first mismatch, which would otherwise be followed by up to 200000 more reports.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace arrays_numeric_test
