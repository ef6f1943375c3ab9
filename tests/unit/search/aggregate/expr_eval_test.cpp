// Expression evaluation: operators, how fields read, and the built-in
// functions, each case shown as the kind and text form of its value.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "search/aggregate/expr.h"

namespace aggregate_expr_eval_test {
namespace {

namespace a = velmor::search::aggregate;
using a::Value;

// Field values are plain text; whether one reads as a number is decided at evaluation, which is
// why `half` holds `1.50` and `n` holds `nan`. The literal in `sp` is split after `\xa0` because
// the following `a` would otherwise be read as part of the hex escape.
const a::Row& fixture() {
  // Built once, on the first call, and alive until the program ends, so the reference can serve as
  // a default argument.
  static const a::Row row{
      {"price", "10"},  {"half", "1.50"},       {"zero", "0"},    {"e", ""},           {"name", "abc"},
      {"n", "nan"},     {"big", "inf"},         {"two", "2"},     {"acute", "\xc3\xa9"}, {"hello", "hello"},
      {"csv", "a,b,c"}, {"comma", ","},         {"t", "7.9"},     {"fmt", "%d items"}, {"s", "a"},
      {"word", "x"},    {"sp", " \xc2\xa0" "a b\t\xe2\x80\x83"},
  };
  return row;
}

// "null", or the kind's initial and the text form: "n:2.5", "t:a1", "b:1".
std::string show(const Value& v) {
  // The prefix keeps apart values whose text is the same: the number 1, the text 1 and true would
  // all read `1` without it.
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Number:
      return "n:" + v.as_str();
    case Value::Kind::Text:
      return "t:" + v.as_str();
    case Value::Kind::Boolean:
      return "b:" + v.as_str();
  }
  return "?";
}

// A text that does not parse yields a marker that no value can produce, so a syntax failure is not
// mistaken for a null result.
std::string run(const std::string& text, const a::Row& row = fixture()) {
  const auto e = a::parse(text);
  return e ? show(a::eval(*e, row)) : "<no parse>";
}

struct Case {
  const char* text;
  const char* value;
};

// Uses EXPECT, so one wrong row does not hide the rest. The expression is added to the message
// because all rows fail at the same source line.
void check(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(run(c.text), c.value) << c.text;
}

TEST(ExpressionEval, Arithmetic) {
  // Dividing by zero, also by 0.0 or -0, gives null, while arithmetic on NaN or infinity stays a
  // number. The remainder takes the sign of the left side: 7 % -3 is 1 and -7 % 3 is -1. Text that
  // is no number counts as 0 in a product.
  check({
      {"@price/4", "n:2.5"},
      {"10 / 5", "n:2"},
      {"7 % -3", "n:1"},
      {"-7 % 3", "n:-1"},
      {"5.5 % 2", "n:1.5"},
      {"1/0", "null"},
      {"1 / 0.0", "null"},
      {"1 / -0", "null"},
      {"5 % 0", "null"},
      {"0 / 5", "n:0"},
      {"1 / @n", "n:NaN"},
      {"0.1 + 0.2", "n:0.30000000000000004"},
      {"1e15", "n:1000000000000000"},
      {"-0", "n:0"},
      {"2 * 3 + 4", "n:10"},
      {"1 - 2 - 3", "n:-4"},
      {"@price * @half", "n:15"},
      {"@name * 2", "n:0"},
      {"@big - @big", "n:NaN"},
      {"-@big", "n:-inf"},
  });
}

TEST(ExpressionEval, AddConcatenatesWhenEitherSideIsNoNumberText) {
  // Two operands that read as numbers are added, quoted or not; otherwise their text forms are
  // joined. Null fits in with either: 0 beside a number, empty beside text. A leading space is
  // enough to make `" 1"` plain text, hence ` 11` and not 2. `@half + ""` joins the number's own
  // text, so the result is 1.5 without the field's trailing zero.
  check({
      {"\"2\" + 3", "n:5"},
      {"\"a\" + 1", "t:a1"},
      {"@two + x", "t:2x"},
      {"(1 < 2) + 1", "n:2"},
      {"(1 < 2) + \"x\"", "t:1x"},
      {"@missing + 1", "n:1"},
      {"@missing + \"x\"", "t:x"},
      {"@e + 1", "t:1"},  // the empty text is no float text
      {"@half + \"\"", "t:1.5"},
      {"1/0 + \"x\"", "t:x"},
      {"\" 1\" + 1", "t: 11"},
  });
}

TEST(ExpressionEval, FieldsAndComparisons) {
  // Equality agrees with comparing text forms, ordering with comparing numbers. So a missing field
  // is not equal to 0 (empty against `0`) yet is <= 0, `"abc" < "abd"` is false as 0 < 0, and NaN
  // equals itself but fails each ordering test. Truth depends on the kind: the field holding 0 is
  // a number and false, whereas the quoted `"0"` and the bare word `false` are non-empty text and
  // true.
  check({
      {"@half == \"1.50\"", "b:0"},
      {"@half == 1.5", "b:1"},
      {"1 == 1.0", "b:1"},
      {"@zero", "n:0"},
      {"!@zero", "b:1"},
      {"!\"0\"", "b:0"},
      {"!false", "b:0"},
      {"@e", "t:"},
      {"@missing", "null"},
      {"@e == @missing", "b:1"},
      {"@missing == \"\"", "b:1"},
      {"@missing == 0", "b:0"},
      {"@missing <= 0", "b:1"},
      {"(1 < 2) == 1", "b:1"},
      {"@n", "n:NaN"},
      {"!@n", "b:0"},
      {"@n < 1", "b:0"},
      {"@n >= 1", "b:0"},
      {"@n <= @n", "b:0"},
      {"@n == \"NaN\"", "b:1"},
      {"@n != @n", "b:0"},
      {"@big", "n:inf"},
      {"\"abc\" < \"abd\"", "b:0"},
      {"-0 == 0", "b:1"},
      {"@price > 9 && @price < 11", "b:1"},
      {"@price != 10", "b:0"},
  });
  // An explicit empty row replaces the fixture, so even a name the fixture knows is null.
  EXPECT_EQ(run("@price", a::Row{}), "null");
}

TEST(ExpressionEval, LogicShortCircuitsAndYieldsBooleans) {
  // The result is a Boolean, not one of the operands: `0 || 2` gives b:1, not n:2. Null and empty
  // text count as false, and a single bar works as `||`.
  check({
      {"0 && 1/0", "b:0"},
      {"1 && \"x\"", "b:1"},
      {"1 && \"\"", "b:0"},
      {"\"x\" || 0", "b:1"},
      {"0 || @missing", "b:0"},
      {"0 || 2", "b:1"},
      {"a | b", "b:1"},
  });
}

TEST(ExpressionEval, Functions) {
  // Missing arguments have defaults instead of failing: abs() works on 0, and pow(2) gives 2, as
  // with an exponent of 1. A branch that `if` lacks is null. Rounding takes halves away from zero,
  // so -0.5 becomes -1, and tointeger cuts toward zero. Unlike a division by zero, sqrt(-1) and
  // log(-1) give NaN. strlen counts bytes, 2 for the accented letter, and length(1.50) measures
  // the text `1.5`.
  check({
      {"nosuch(@a)", "null"},
      {"UPPER(@s)", "t:A"},
      {"if(@missing, 1, 2)", "n:2"},
      {"if(1, 2)", "n:2"},
      {"if(1)", "null"},
      {"if(0, 2)", "null"},
      {"if()", "null"},
      {"if(\"0\", 1, 2)", "n:1"},
      {"abs(-3)", "n:3"},
      {"abs()", "n:0"},
      {"ceil(1.2)", "n:2"},
      {"floor(-1.2)", "n:-2"},
      {"round(2.5)", "n:3"},
      {"round(-2.5)", "n:-3"},
      {"round(-0.5)", "n:-1"},
      {"sqrt(16)", "n:4"},
      {"sqrt(-1)", "n:NaN"},
      {"log(0)", "n:-inf"},
      {"log(-1)", "n:NaN"},
      {"log2(8)", "n:3"},
      {"pow(2)", "n:2"},
      {"pow(2, 10)", "n:1024"},
      {"pow()", "n:0"},
      {"tonumber(\"2.50\")", "n:2.5"},
      {"tonumber(@name)", "n:0"},
      {"tointeger(@t)", "n:7"},
      {"tointeger(-3.7)", "n:-3"},
      {"tostring(2.50)", "t:2.5"},
      {"tostring()", "t:"},
      {"isnum(@half)", "b:1"},
      {"isnumeric(\"1e5\")", "b:1"},
      {"isnum(@name)", "b:0"},
      {"isnum(@missing)", "b:0"},
      {"isnum(@n)", "b:1"},
      {"isnum()", "b:0"},
      {"strlen(@acute)", "n:2"},
      {"length(1.50)", "n:3"},
      {"strlen()", "n:0"},
      {"exists(@missing)", "b:0"},
      {"exists(@e)", "b:1"},
      {"exists()", "b:0"},
  });
}

TEST(ExpressionEval, TextFunctions) {
  // Case mapping can change the length (one sharp s becomes SS) and depends on position, as the
  // final sigma shows. substr counts characters where strlen counts bytes; a negative start acts
  // as 0 and a negative length gives nothing. split_part counts from 1 and treats 0 like 1.
  // Separators are matched from the left without overlap, so `aaab` cut at `aa` leaves an empty
  // part and `ab`. An empty separator cuts between characters and adds an empty part at both ends:
  // `abc` has a in part 2 and nothing in part 5.
  check({
      {"upper(\"stra\xc3\x9f" "e\")", "t:STRASSE"},
      {"lower(\"\xce\x9f\xce\x94\xce\x9f\xce\xa3 \xce\xa3\xce\x91\")", "t:\xce\xbf\xce\xb4\xce\xbf\xcf\x82 \xcf\x83\xce\xb1"},
      {"lower(\"ABC\")", "t:abc"},
      {"upper()", "t:"},
      {"trim(@sp)", "t:a b"},
      {"ltrim(@sp)", "t:a b\t\xe2\x80\x83"},
      {"rtrim(@sp)", "t: \xc2\xa0" "a b"},
      {"trim()", "t:"},
      {"substr(@acute, 0, 1)", "t:\xc3\xa9"},
      {"substr(@hello, 1, 3)", "t:ell"},
      {"substr(@hello, -2)", "t:hello"},
      {"substr(@hello, 1, -1)", "t:"},
      {"substr(@hello, 10)", "t:"},
      {"substr(@hello, 4, 1e30)", "t:o"},
      {"substr()", "t:"},
      {"contains(@hello, \"ll\")", "b:1"},
      {"contains(@hello, \"L\")", "b:0"},
      {"contains(@hello, @e)", "b:1"},
      {"contains(@hello)", "b:1"},
      {"startswith(@hello, \"he\")", "b:1"},
      {"startswith(@hello, \"el\")", "b:0"},
      {"startswith(@hello, @e)", "b:1"},
      {"split_part(@csv, @comma, 2)", "t:b"},
      {"split_part(@csv, @comma, 0)", "t:a"},
      {"split_part(@csv, @comma, 1)", "t:a"},
      {"split_part(@csv, @comma, 3)", "t:c"},
      {"split_part(@csv, @comma, 4)", "t:"},
      {"split_part(@csv, @comma)", "t:a"},
      {"split_part(\"a,,b\", \",\", 3)", "t:b"},
      {"split_part(\"aaaa\", \"aa\", 2)", "t:"},
      {"split_part(\"aaab\", \"aa\", 2)", "t:ab"},
      {"split_part(@name, @e, 1)", "t:"},
      {"split_part(@name, @e, 2)", "t:a"},
      {"split_part(@name, @e, 4)", "t:c"},
      {"split_part(@name, @e, 5)", "t:"},
      {"split_part(\"x\xc3\xa9\", @e, 3)", "t:\xc3\xa9"},
      {"split_part()", "t:"},
  });
}

TEST(ExpressionEval, Format) {
  // %d cuts toward zero and clamps to the int64 range, so 1e30 prints the maximum. An unknown
  // directive is copied and uses up no argument: with `%x %d` and 5, the 5 goes to %d. A lone % at
  // the end is kept. Directives without an argument print as 0 or, for %s, as nothing.
  check({
      {"format(@fmt, 3.9)", "t:3 items"},
      {"format(\"%s-%s\", 1)", "t:1-"},
      {"format(\"100%%\")", "t:100%"},
      {"format(\"%x %d\", 5)", "t:%x 5"},
      {"format(\"%f\", \"abc\")", "t:0.000000"},
      {"format(\"%f|%f|%f\", 2, 1/3, -2/3)", "t:2.000000|0.333333|-0.666667"},
      {"format(\"%f %f %f\", @n, @big, -@big)", "t:NaN inf -inf"},
      {"format(\"%g %g %g %g\", 2, 2.5, -0, 1e20)", "t:2 2.5 -0 100000000000000000000"},
      {"format(\"%d %d %d\", -3.9, 1e30, -1e30)", "t:-3 9223372036854775807 -9223372036854775808"},
      {"format(\"%d %g %f %s|\")", "t:0 0 0.000000 |"},
      {"format(\"\xc3\xa9 %s %\", @s)", "t:\xc3\xa9 a %"},
      {"format(\"%s %s\", @missing, 1 < 2)", "t: 1"},
      {"format()", "t:"},
  });
}

TEST(ExpressionEval, TimeFmt) {
  // Seconds are cut toward zero, so -1.9 is formatted as -1. The accepted range is years 1 to
  // 9999, tested on both edges and one second beyond each; outside it, and for NaN or infinity,
  // the result is null. Text that is no number counts as 0, the epoch. In `%q%%%` the unknown
  // directive stays, `%%` becomes one % and the last % is kept, which leaves `%q%%`.
  check({
      {"timefmt(0)", "t:1970-01-01T00:00:00Z"},
      {"timefmt(-1)", "t:1969-12-31T23:59:59Z"},
      {"timefmt(1.9)", "t:1970-01-01T00:00:01Z"},
      {"timefmt(-1.9)", "t:1969-12-31T23:59:59Z"},
      {"timefmt(-62135596800)", "t:0001-01-01T00:00:00Z"},
      {"timefmt(-62135596801)", "null"},
      {"timefmt(253402300799)", "t:9999-12-31T23:59:59Z"},
      {"timefmt(253402300800)", "null"},
      {"timefmt(1e300)", "null"},
      {"timefmt(-1e300)", "null"},
      {"timefmt(@big)", "null"},
      {"timefmt(@n)", "null"},
      {"timefmt()", "t:1970-01-01T00:00:00Z"},
      {"timefmt(\"x\")", "t:1970-01-01T00:00:00Z"},
      {"timefmt(86399, \"%p %H\")", "t:PM 23"},
      {"timefmt(43199, \"%p %H\")", "t:AM 11"},
      {"timefmt(43200, \"%p\")", "t:PM"},
      {"timefmt(0, \"%A %B %j\")", "t:Thursday January 001"},
      {"timefmt(0, \"%q%%%\")", "t:%q%%"},
      // 2024-02-29 (a leap day) 07:05:09, a Thursday, day 60.
      {"timefmt(1709190309, \"%F %T %A %j %B\")", "t:2024-02-29 07:05:09 Thursday 060 February"},
      // 2000-12-31, the 366th day of a leap year divisible by 400.
      {"timefmt(978220800, \"%Y-%m-%d %j %A\")", "t:2000-12-31 366 Sunday"},
      // 1900-03-01: 1900 is no leap year.
      {"timefmt(-2203891200, \"%F %j %A\")", "t:1900-03-01 060 Thursday"},
      // Before the epoch and before year 1000: still four digits.
      {"timefmt(-59042995200, \"%Y %B %d\")", "t:0099 January 01"},
  });
}

TEST(ExpressionEval, GeoDistance) {
  // Pi times the radius is half a great circle, the farthest two points on the sphere can be
  // apart. The other expectations are fractions of it.
  const double half_turn = std::numbers::pi * 6372797.560856;
  // Returns the value itself instead of its text, so results can be compared with a tolerance. The
  // parse result is used unchecked, so each text passed in must be valid syntax.
  const auto distance = [](const char* text) {
    const auto e = a::parse(text);
    return a::eval(*e, a::Row{});
  };
  EXPECT_EQ(distance("geodistance(0, 0, 0, 180)"), Value::number(half_turn));
  // One degree is 1/180 of the half turn, about 111226.
  EXPECT_NEAR(distance("geodistance(0, 0, 0, 1)").number_value(), half_turn / 180, 1e-6);
  // From pole to pole, with all four arguments exactly on their limits, which are therefore still
  // accepted.
  EXPECT_NEAR(distance("geodistance(90, 180, -90, -180)").number_value(), half_turn, 1e-6);
  EXPECT_EQ(distance("geodistance(1, 1, 1, 1)"), Value::number(0));
  // Antipodes whose haversine rounds a hair above 1: half the circumference,
  // not NaN.
  EXPECT_EQ(distance("geodistance(-12, -6, 12, 174)"), Value::number(half_turn));
  EXPECT_NEAR(distance("geodistance(48.8566, 2.3522, 51.5074, -0.1278)").number_value(), 343556.0, 1000.0);
  // The first four step just past one bound each: 90 for the first and third argument, 180 for the
  // second and fourth. Too few arguments also give null here, whereas abs() falls back to 0.
  for (const char* text : {"geodistance(90.0001, 0, 0, 0)", "geodistance(0, 0, -90.5, 0)",
                           "geodistance(0, 180.1, 0, 0)", "geodistance(0, 0, 0, -181)", "geodistance(1, 2, 3)",
                           "geodistance()", "geodistance(\"nan\", 0, 0, 0)"})
    EXPECT_TRUE(distance(text).is_null()) << text;
}

// A null in the branch not taken must not leak into the result, so `if(1, 2, 1/0)` stays 2. exists
// looks at its first argument alone: the extra 1 does not make it true.
TEST(ExpressionEval, EveryArgumentIsEvaluatedAndExtraOnesIgnored) {
  // Arguments of unknown functions and both branches of if are evaluated;
  // nothing here can observe that but a crash, so these pin the results.
  check({
      {"nosuch(1/0, upper(@s))", "null"},
      {"if(1, 2, 1/0)", "n:2"},
      {"abs(-1, 2, 3)", "n:1"},
      {"exists(@missing, 1)", "b:0"},
  });
}

}  // namespace
}  // namespace aggregate_expr_eval_test
