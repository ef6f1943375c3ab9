/*
 * Checks how number text is parsed and printed, then how the counter commands INCR, DECR, INCRBY,
 * DECRBY, INCRBYFLOAT and INCREX build on those rules. The parsing and formatting functions are
 * called directly, while the commands are judged by their exact replies. Table-driven cases go
 * through run_scenarios, with steps that run in order and depend on the values left by earlier
 * ones. Tests that look at deadlines drive a Family themselves, because a reply doesn't show the
 * key's expiry.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "numbers/numbers.h"
#include "scenarios.h"

using namespace velmor;

namespace strings_test {
namespace {

using numbers::format_float_text;
using commands::strings::format_increx_float;
using numbers::parse_float_text;
using numbers::parse_integer_text;

// Signs and leading zeros are accepted, but spaces, fractions, hex and exponents are not. Both
// ends of the int64 range parse, and one step past either end gives nullopt instead of wrapping or
// clamping.
TEST(NumberRules, IntegerText) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"0", 0}, {"007", 7}, {"+5", 5}, {"-0", 0}, {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
      {" 5", std::nullopt}, {"5 ", std::nullopt}, {"5.0", std::nullopt}, {"0x10", std::nullopt},
      {"1e3", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_integer_text(c.text), c.want) << c.text;
}

TEST(NumberRules, FloatTextAndItsForms) {
  EXPECT_EQ(parse_float_text("1.5"), 1.5);
  EXPECT_EQ(parse_float_text(".5"), 0.5);
  EXPECT_EQ(parse_float_text("5."), 5.0);
  EXPECT_EQ(parse_float_text("-1e3"), -1000.0);
  // Text too large for a double parses to infinity, not to nullopt, and NaN parses too. Callers
  // must therefore refuse non-finite values themselves, as the INCRBYFLOAT refusals below show for
  // 1e400, inf and nan.
  EXPECT_TRUE(std::isinf(*parse_float_text("1e400")));
  EXPECT_TRUE(std::isinf(*parse_float_text("-Infinity")));
  EXPECT_TRUE(std::isnan(*parse_float_text("NaN")));
  for (const char* bad : {"", ".", "e5", "1e", "1.2.3", " 1", "1 ", "0x1p3", "in", "+-1", "1e+"})
    EXPECT_FALSE(parse_float_text(bad).has_value()) << bad;

  struct Form {
    double v;
    const char* text;
  };
  // The text has just enough digits to tell the double apart, padded with zeros and never given an
  // exponent. So 2^70, exactly 1180591620717411303424, prints as 1180591620717411300000.
  const Form forms[] = {
      {3.0, "3"}, {10.5, "10.5"}, {0.30000000000000004, "0.30000000000000004"}, {1e21, "1000000000000000000000"},
      {std::ldexp(1.0, 70), "1180591620717411300000"}, {1e-7, "0.0000001"}, {-0.0, "-0"}, {5000.0, "5000"},
      {-2.5, "-2.5"},
  };
  for (const Form& f : forms) EXPECT_EQ(format_float_text(f.v), f.text) << f.text;
  // INCREX drops the sign of a zero, where format_float_text keeps it as "-0".
  EXPECT_EQ(format_increx_float(-0.0), "0");
  EXPECT_EQ(format_increx_float(1.5), "1.5");
}

// The expected replies need every scenario to start without the keys of the one before: "k" is set
// in several, yet EXISTS finds none after the bad amounts. DECRBY by the lowest int64 is refused
// even on an absent key, since 0 + 9223372036854775808 does not fit; the next step, one less,
// lands exactly on INT64_MAX and proves the refusal stored nothing in "n".
TEST(StringsCounters, IntegerCounters) {
  run_scenarios({
      {"absent keys start at zero",
       {{{"INCR", "a"}, integer(1)}, {{"DECR", "b"}, integer(-1)}, {{"INCRBY", "c", "+5"}, integer(5)},
        {{"DECRBY", "d", "5"}, integer(-5)}, {{"GET", "b"}, bulk("-1")}}},
      {"stored text is rewritten canonically",
       {{{"SET", "k", "007"}, OK}, {{"INCR", "k"}, integer(8)}, {{"GET", "k"}, bulk("8")},
        {{"SET", "k", "+41"}, OK}, {{"INCR", "k"}, integer(42)}, {{"GET", "k"}, bulk("42")},
        {{"SET", "k", "4 "}, OK}, {{"INCR", "k"}, NOT_INT}, {{"GET", "k"}, bulk("4 ")}}},
      {"overflow is refused and changes nothing",
       {{{"SET", "k", "9223372036854775807"}, OK},
        {{"INCR", "k"}, err("ERR increment or decrement would overflow")},
        {{"SET", "m", "-9223372036854775808"}, OK}, {{"DECR", "m"}, err("ERR increment or decrement would overflow")},
        {{"DECRBY", "n", "-9223372036854775808"}, err("ERR increment or decrement would overflow")},
        {{"DECRBY", "n", "-9223372036854775807"}, integer(INT64_MAX)}, {{"GET", "k"}, bulk("9223372036854775807")}}},
      {"bad amounts",
       {{{"INCRBY", "k", " 5"}, NOT_INT}, {{"INCRBY", "k", "5.0"}, NOT_INT}, {{"INCRBY", "k", "0x10"}, NOT_INT},
        {{"INCRBY", "k", ""}, NOT_INT}, {{"EXISTS", "k"}, integer(0)}}},
      {"wrong kind and counts",
       {{{"INCR", "l"}, WRONGTYPE}, {{"DECRBY", "l", "1"}, WRONGTYPE}, {{"INCRBYFLOAT", "l", "1"}, WRONGTYPE},
        {{"INCR"}, err("ERR wrong number of arguments for 'incr' command")},
        {{"DECRBY", "k"}, err("ERR wrong number of arguments for 'decrby' command")},
        {{"INCRBYFLOAT", "k"}, err("ERR wrong number of arguments for 'incrbyfloat' command")}},
       list_at_l},
  });
}

// The sign of zero follows floating-point addition: a stored "-0" plus "-0" stays "-0", but an
// absent key counts as positive zero, so the same increment gives "0".
TEST(StringsCounters, IncrByFloat) {
  run_scenarios({
      {"formats",
       {{{"SET", "k", "10"}, OK}, {{"INCRBYFLOAT", "k", "0.5"}, bulk("10.5")}, {{"SET", "k", "1.5"}, OK},
        {{"INCRBYFLOAT", "k", "1.5"}, bulk("3")}, {{"SET", "k", "0.1"}, OK},
        {{"INCRBYFLOAT", "k", "0.2"}, bulk("0.30000000000000004")}, {{"INCRBYFLOAT", "e", "5.0e3"}, bulk("5000")},
        {{"SET", "z", "-0"}, OK}, {{"INCRBYFLOAT", "z", "-0"}, bulk("-0")}, {{"INCRBYFLOAT", "y", "-0"}, bulk("0")}}},
      {"refusals",
       {{{"INCRBYFLOAT", "k", "1e400"}, err("ERR increment would produce NaN or Infinity")},
        {{"INCRBYFLOAT", "k", "inf"}, err("ERR increment would produce NaN or Infinity")},
        {{"INCRBYFLOAT", "k", "nan"}, err("ERR increment would produce NaN or Infinity")},
        {{"INCRBYFLOAT", "k", "abc"}, err("ERR value is not a valid float")}, {{"SET", "k", "x"}, OK},
        {{"INCRBYFLOAT", "k", "1"}, err("ERR value is not a valid float")}}},
  });
}

// PXAT 1 is one millisecond after the epoch, so "d" is already due when INCR reaches it. The
// counter restarts from zero and replies 1, not 42, and the old deadline does not carry over to
// the new value.
TEST(StringsCounters, CountersKeepLiveDeadlinesAndRestartDueKeys) {
  Family f;
  EXPECT_EQ(f.run({"SET", "k", "1", "EX", "100"}), OK);
  EXPECT_EQ(f.run({"INCR", "k"}), integer(2));
  EXPECT_TRUE(f.deadline("k").has_value());
  EXPECT_EQ(f.run({"SET", "d", "41", "PXAT", "1"}), OK);
  EXPECT_EQ(f.run({"INCR", "d"}), integer(1));
  EXPECT_FALSE(f.deadline("d").has_value());
}

// INCREX replies with two elements: the value after the command, then the increment really
// applied, which is 0 when a bound blocks it.
std::string pair_i(long long a, long long b) { return "*2\r\n" + integer(a) + integer(b); }
std::string pair_f(const char* a, const char* b) { return "*2\r\n" + bulk(a) + bulk(b); }

// Without SATURATE a result outside the bounds leaves the value alone and is no error: 10 + 5
// against an upper bound of 12 replies 10 and 0. With SATURATE it stops at the bound and replies
// 12 and 2. The int64 limits act as default bounds, so the top value replies with 0 applied where
// INCR would fail. The applied amount must itself fit: going from -9223372036854775807 to
// 9223372036854775807 does not.
TEST(StringsIncrex, BoundsSaturationAndErrors) {
  // Of the two large EX values, 9223372036854776 seconds overflows int64 once turned into
  // milliseconds. 9223372036854775 still fits as 9223372036854775000, but not after the current
  // time is added.
  run_scenarios({
      {"plain", {{{"INCREX", "k"}, pair_i(1, 1)}, {{"GET", "k"}, bulk("1")}}},
      {"at the top",
       {{{"SET", "k", "9223372036854775807"}, OK}, {{"INCREX", "k"}, pair_i(INT64_MAX, 0)},
        {{"INCREX", "k", "SATURATE"}, pair_i(INT64_MAX, 0)}}},
      {"upper bound",
       {{{"SET", "k", "10"}, OK}, {{"INCREX", "k", "BYINT", "5", "UBOUND", "12"}, pair_i(10, 0)},
        {{"GET", "k"}, bulk("10")}, {{"INCREX", "k", "byint", "5", "ubound", "12", "saturate"}, pair_i(12, 2)},
        {{"GET", "k"}, bulk("12")}}},
      {"lower bound", {{{"SET", "k", "3"}, OK}, {{"INCREX", "k", "BYINT", "-5", "LBOUND", "0", "SATURATE"}, pair_i(0, -3)}}},
      {"applied increment overflow",
       {{{"SET", "k", "-9223372036854775807"}, OK},
        {{"INCREX", "k", "BYINT", "1", "LBOUND", "9223372036854775807", "UBOUND", "9223372036854775807", "SATURATE"},
         err("ERR applied increment would overflow")}}},
      {"floats",
       {{{"SET", "k", "1"}, OK}, {{"INCREX", "k", "BYFLOAT", "0.5"}, pair_f("1.5", "0.5")},
        {{"INCREX", "k", "BYFLOAT", "-1.5"}, pair_f("0", "-1.5")}, {{"GET", "k"}, bulk("0")},
        {{"INCREX", "k", "BYFLOAT", "inf"}, err("ERR BYFLOAT increment cannot be Infinity")},
        {{"INCREX", "k", "BYFLOAT", "nan"}, err("ERR Increment is not a valid float")},
        {{"INCREX", "k", "BYFLOAT", "1", "LBOUND", "-inf"}, pair_f("1", "1")}, {{"SET", "k", "inf"}, OK},
        {{"INCREX", "k", "BYFLOAT", "1"}, err("ERR value cannot be Infinity")}, {{"SET", "k", "abc"}, OK},
        {{"INCREX", "k", "BYFLOAT", "1"}, err("ERR value is not a valid float")},
        {{"INCREX", "k"}, NOT_INT}}},
      {"option errors",
       {{{"INCREX", "k", "LBOUND", "5", "UBOUND", "4"}, err("ERR LBOUND can't be greater than UBOUND")},
        {{"INCREX", "k", "LBOUND", "4", "UBOUND", "4"}, pair_i(0, 0)},
        {{"INCREX", "k", "LBOUND", "4", "UBOUND", "4", "SATURATE"}, pair_i(4, 4)},
        {{"INCREX", "k", "ENX"}, err("ERR ENX flag requires an expiration")},
        {{"INCREX", "k", "ENX", "PERSIST"}, SYNTAX}, {{"INCREX", "k", "EX", "10", "PX", "10"}, SYNTAX},
        {{"INCREX", "k", "BYINT", "1", "BYFLOAT", "1"}, SYNTAX}, {{"INCREX", "k", "BYINT"}, SYNTAX},
        {{"INCREX", "k", "FOO"}, SYNTAX},
        {{"INCREX", "k", "BYINT", "x"}, err("ERR Increment is not an integer or out of range")},
        {{"INCREX", "k", "LBOUND", "x"}, err("ERR LBOUND is not an integer or out of range")},
        {{"INCREX", "k", "BYFLOAT", "1", "UBOUND", "x"}, err("ERR UBOUND is not a valid float")},
        {{"INCREX", "k", "EX", "0"}, err("ERR invalid expire time in 'increx' command")},
        {{"INCREX", "k", "EX", "9223372036854776"}, err("ERR invalid expire time in 'increx' command")},
        {{"INCREX", "k", "EX", "9223372036854775"}, err("ERR invalid expire time in 'increx' command")},
        {{"INCREX", "k", "EX", "x"}, NOT_INT},
        {{"INCREX"}, err("ERR wrong number of arguments for 'increx' command")},
        {{"INCREX", "l"}, WRONGTYPE}}, list_at_l},
  });
}

// The steps share one key, and each relies on the value and deadline left by the step before.
TEST(StringsIncrex, ExpiryActions) {
  Family f;
  // The same number that EX refuses is accepted here, because EXAT is absolute and adds no current
  // time.
  EXPECT_EQ(f.run({"INCREX", "k", "EXAT", "9223372036854775"}), pair_i(1, 1));
  EXPECT_EQ(*f.deadline("k"), 9223372036854775000u);
  // ENX sets a deadline only where there is none. The increment still happens, so the reply moves
  // to 2 while the far deadline stays.
  EXPECT_EQ(f.run({"INCREX", "k", "EX", "100", "ENX"}), pair_i(2, 1));
  EXPECT_EQ(*f.deadline("k"), 9223372036854775000u);
  EXPECT_EQ(f.run({"INCREX", "k", "EX", "100"}), pair_i(3, 1));
  EXPECT_LT(*f.deadline("k"), 9223372036854775000u);
  EXPECT_EQ(f.run({"INCREX", "k", "PERSIST"}), pair_i(4, 1));
  EXPECT_FALSE(f.deadline("k").has_value());
  // A deadline already past removes the key, yet the reply still reports the value computed, 5. A
  // key that never existed behaves alike: it replies 1 and leaves nothing behind.
  EXPECT_EQ(f.run({"INCREX", "k", "PXAT", "1"}), pair_i(5, 1));
  EXPECT_FALSE(f.exists_raw("k"));
  EXPECT_EQ(f.run({"INCREX", "n", "PXAT", "1"}), pair_i(1, 1));
  EXPECT_FALSE(f.exists_raw("n"));
}

}  // namespace
}  // namespace strings_test
