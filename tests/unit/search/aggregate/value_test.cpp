// Expression values: the text form of numbers, the number form of texts, the
// truth of each kind, and how a row's field reads.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "search/aggregate/value.h"

namespace aggregate_value_test {
namespace {

namespace a = velmor::search::aggregate;
using a::Value;

// Negative zero loses its sign, and no magnitude switches to an exponent: large values are padded
// with zeros. 0.1 + 0.2 needs all 17 digits because fewer would read back as a different double,
// while 1e23 needs just one digit before its zeros.
TEST(ExpressionValue, NumberTextIsIntegerBelow1e15ElseShortestPositional) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {2, "2"},
      {-42, "-42"},
      {2.5, "2.5"},
      {12.75, "12.75"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {999999999999999, "999999999999999"},
      {-999999999999999, "-999999999999999"},
      {1e15, "1000000000000000"},
      {1e23, "100000000000000000000000"},  // shortest digits, not the double's exact value
      {-1.5e16, "-15000000000000000"},
      {std::nan(""), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(a::number_text(c.x), c.text) << c.text;
}

// The significant digits of a decimal text: no sign, point, exponent, or
// leading and trailing zeros.
std::string significant(std::string_view text) {
  // Both 1500 and 1.5e+03 reduce to "15". The size of the number is lost here, so a caller has to
  // check it separately.
  std::string d;
  for (char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') d += c;
  }
  // If every digit is zero the search returns npos and the erase empties the string.
  d.erase(0, d.find_first_not_of('0'));
  while (!d.empty() && d.back() == '0') d.pop_back();
  return d;
}

TEST(ExpressionValue, NumberTextIsTheShortestRoundTrip) {
  // Decimal-looking values take a shortcut and the rest the general digit
  // search; both must read back exactly, with no more digits than needed.
  std::mt19937_64 rng(11);
  // The three sources cover different digit lengths: decimals of up to eight digits, raw bit
  // patterns across the whole exponent range, and sevenths, whose fractions mostly do not end.
  for (int i = 0; i < 60000; ++i) {
    double x;
    switch (i % 3) {
      case 0:
        x = static_cast<double>(rng() % 100000000) / std::pow(10.0, static_cast<double>(rng() % 14));
        break;
      case 1:
        x = std::bit_cast<double>(rng());
        break;
      default:
        x = static_cast<double>(rng() % 100000) / 7.0;
        break;
    }
    // Raw bit patterns can also be NaN or infinity. NaN would fail the equality below even if its
    // text were right, and zero has no significant digits to compare.
    if (!std::isfinite(x) || x == 0) continue;
    if (rng() & 1) x = -x;
    const std::string text = a::number_text(x);
    ASSERT_EQ(text.find('e'), std::string::npos) << text;
    // Equality is exact, with no tolerance: the text must lead back to the same double.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), x) << text;
    char sci[32];
    // Without a precision argument to_chars writes the fewest digits that still round-trip, which
    // makes it the reference for length. It adds no terminating null, so the view's length comes
    // from r.ptr.
    const auto r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    EXPECT_EQ(significant(text), significant(std::string_view(sci, static_cast<std::size_t>(r.ptr - sci)))) << text;
  }
}

// The truth of a text depends on whether it is empty, not on its number: "0" and "false" are both
// true though they read as 0. A text that is no float also has the number 0, so as_num alone
// cannot tell it from a real zero.
TEST(ExpressionValue, FormsOfEachKind) {
  struct Case {
    const char* what;
    Value v;
    double num;
    const char* text;
    bool truth;
  } cases[] = {
      {"null", Value::null(), 0, "", false},
      {"zero", Value::number(0), 0, "0", false},
      {"negative zero", Value::number(-0.0), 0, "0", false},
      {"NaN is true", Value::number(std::nan("")), std::nan(""), "NaN", true},
      {"number", Value::number(-2.5), -2.5, "-2.5", true},
      {"true", Value::boolean(true), 1, "1", true},
      {"false", Value::boolean(false), 0, "0", false},
      {"empty text", Value::text(""), 0, "", false},
      {"text 0 is a non-empty text", Value::text("0"), 0, "0", true},
      {"float text", Value::text("1.50"), 1.5, "1.50", true},
      {"exponent text", Value::text("-1e3"), -1000, "-1e3", true},
      {"word", Value::text("false"), 0, "false", true},
      {"hex is not a float text", Value::text("0x10"), 0, "0x10", true},
      {"padded number is not a float text", Value::text(" 1"), 0, " 1", true},
      {"infinity text", Value::text("-Infinity"), -std::numeric_limits<double>::infinity(), "-Infinity", true},
  };
  for (const auto& c : cases) {
    // NaN is unequal to itself, so it needs its own check.
    if (std::isnan(c.num)) {
      EXPECT_TRUE(std::isnan(c.v.as_num())) << c.what;
    } else {
      EXPECT_EQ(c.v.as_num(), c.num) << c.what;
    }
    EXPECT_EQ(c.v.as_str(), c.text) << c.what;
    EXPECT_EQ(c.v.is_true(), c.truth) << c.what;
  }
}

// Numbers out of range still read: 1e999 becomes infinity and 1e-999 becomes 0. A digit is needed
// on at least one side of the point, and one after an e. The whole text has to match, so a
// trailing space fails.
TEST(ExpressionValue, FloatTextGrammar) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"5", true, 5},       {"5.", true, 5},          {".5", true, 0.5},       {"+5.25", true, 5.25},
      {"1e3", true, 1000},  {"1E+3", true, 1000},     {"2e-1", true, 0.2},     {"1e999", true, HUGE_VAL},
      {"1e-999", true, 0},  {"", false, 0},           {".", false, 0},         {"2e", false, 0},
      {"1.2.3", false, 0},  {"0x1p3", false, 0},      {"1_000", false, 0},     {"1 ", false, 0},
      {"+", false, 0},      {"e5", false, 0},         {"inF", true, HUGE_VAL}, {"-INFINITY", true, -HUGE_VAL},
      {"4.9e-324", true, 4.9e-324},  // the smallest subnormal
      {"2.2250738585072011e-308", true, 2.2250738585072011e-308},
      {"0.1000000000000000055511151231257827021181583404541015625", true, 0.1},  // exact value of 0.1, long text
      {"9007199254740993", true, 9007199254740992},  // halfway between two doubles: ties to even
      {"-0", true, -0.0},
  };
  for (const auto& c : cases) {
    const auto r = a::read_float_text(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.value) << c.text;
    }
  }
  EXPECT_TRUE(std::isnan(*a::read_float_text("-nan")));
  // -0.0 == 0.0 holds, so the table's equality check would accept a lost sign; signbit does not.
  EXPECT_TRUE(std::signbit(*a::read_float_text("-0")));
}

TEST(ExpressionValue, FloatTextsReadAsStrtodReadsThem) {
  // Plain decimals of up to 15 digits take a shortcut; it must round exactly
  // as the C library does, and so must every longer or exponent form.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text = (rng() & 1) ? "-" : "";
    // Up to 9 integer and 11 fraction digits give texts on both sides of the 15-digit limit.
    const int int_digits = static_cast<int>(rng() % 10), frac_digits = static_cast<int>(rng() % 12);
    for (int d = 0; d < int_digits; ++d) text += static_cast<char>('0' + rng() % 10);
    if (frac_digits > 0 || int_digits == 0) text += '.';
    // With no integer digits at least one fraction digit is forced, since a lone point is not a
    // number. Zero and zero give something like ".7", while three and zero give "123" without a
    // point.
    for (int d = 0; d < frac_digits || (int_digits == 0 && d == 0); ++d) text += static_cast<char>('0' + rng() % 10);
    if (rng() % 4 == 0) {
      text += 'e';
      // The exponent runs from -20 to 19.
      text += std::to_string(static_cast<int>(rng() % 40) - 20);
    }
    const auto r = a::read_float_text(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(*r, std::strtod(text.c_str(), nullptr)) << text;
  }
}

// A missing field is null, but a field that holds an empty string is an empty text. A field that
// reads as a float becomes a number, which includes the words inf and nan.
TEST(ExpressionValue, FieldReadsNullNumberOrText) {
  const a::Row row{{"price", "1.50"}, {"name", "abc"}, {"empty", ""}, {"n", "nan"}, {"big", "inf"}};
  EXPECT_EQ(a::field_value(row, "missing"), Value::null());
  EXPECT_EQ(a::field_value(row, "Price"), Value::null());  // names are case-sensitive
  EXPECT_EQ(a::field_value(row, "price"), Value::number(1.5));
  EXPECT_EQ(a::field_value(row, "name"), Value::text("abc"));
  EXPECT_EQ(a::field_value(row, "empty"), Value::text(""));
  EXPECT_EQ(a::field_value(row, "big"), Value::number(std::numeric_limits<double>::infinity()));
  // NaN does not equal itself, so this value is checked by its kind and forms. as_str gives "NaN"
  // where the row holds "nan", which shows that the text is made from the number.
  const Value n = a::field_value(row, "n");
  ASSERT_EQ(n.kind(), Value::Kind::Number);
  EXPECT_EQ(n.as_str(), "NaN");
  EXPECT_TRUE(n.is_true());
  EXPECT_EQ(a::field_value(a::Row{}, "x"), Value::null());
}

}  // namespace
}  // namespace aggregate_value_test
