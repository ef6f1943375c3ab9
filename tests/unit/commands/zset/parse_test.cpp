// Score, bound and option parsing: the accepted texts, the refused ones and
// the exact values, hexadecimal forms included.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixture.h"
#include "numbers/numbers.h"

namespace zset_test {
namespace {

using commands::zset::lex_in_range;
using commands::zset::LexBound;
using numbers::parse_hex_float;
using commands::zset::parse_lex_bound;
using numbers::parse_score;
using commands::zset::parse_score_bound;

constexpr double INF = std::numeric_limits<double>::infinity();

TEST(ScoreParsing, AcceptedTextsAndTheirValues) {
  struct Case {
    const char* text;
    double want;
  };
  const Case cases[] = {
      {"1.5", 1.5},        {"-0", -0.0},      {"+.5", 0.5},         {"5.", 5.0},        {"1E+3", 1000.0},
      {"0x10", 16.0},      {"0X1.8P1", 3.0},  {"-0x.8", -0.5},      {"0x1p-1", 0.5},    {"1e-400", 0.0},
      {"0x1p-1074", 0.0},  {"inf", INF},      {"INF", INF},         {"-inf", -INF},     {"+infinity", INF},
      {"Infinity", INF},   {"0x1p-1023", std::ldexp(1.0, -1023)}, {"0xff.f", 255.9375}, {"-0x0", -0.0},
  };
  for (const Case& c : cases) {
    const std::optional<double> v = parse_score(c.text);
    // Must stop the test, not just record a failure: the next lines dereference the optional,
    // which is undefined when it is empty.
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.want) << c.text;
    // -0.0 == 0.0 holds, so the equality check alone would let "-0" or "-0x0" lose its sign.
    EXPECT_EQ(std::signbit(*v), std::signbit(c.want)) << c.text;
  }
}

TEST(ScoreParsing, RefusedTexts) {
  // Overflow in either base is refused rather than turned into infinity; only the spelled-out
  // forms give that. The last literal is split in two because a hex escape takes every hex digit
  // after it, so an unsplit "\xa01" would be one oversized escape.
  for (const char* bad : {"", " 1", "1 ", ".", "e5", "1e", "+-1", "1_000", "nan", "NaN", "0x", "0x.", "0xg", "0x1p",
                          "0x1p+", "0x1p2.5", "0x1p99999999999", "1e999", "-1e999", "0x1p1024", "0x0p1024", "0xp3",
                          "0x1.2.3", "--1", "\xc2\xa0" "1"})
    EXPECT_FALSE(parse_score(bad).has_value()) << bad;
  EXPECT_FALSE(parse_score(std::string_view("\xff", 1)).has_value());
  // The hexadecimal form alone knows nothing of decimals.
  EXPECT_FALSE(parse_hex_float("10").has_value());
  // A zero mantissa with this exponent yields a NaN, not an empty optional, while parse_score
  // refuses the same text above.
  EXPECT_TRUE(std::isnan(*parse_hex_float("0x0p1024")));
}

TEST(ScoreParsing, Bounds) {
  struct Case {
    // A string_view with an explicit length, so that the case with a NUL inside keeps all five of
    // its bytes; a const char* would end at the NUL.
    std::string_view text;
    double value;
    bool exclusive;
  };
  // Bounds are looser than scores: empty text reads as 0, leading white space is skipped, reading
  // ends at a NUL, and 1e999 becomes infinity. A leading "(" only sets exclusive, so "(" alone is
  // an exclusive 0.
  const Case cases[] = {
      {"", 0, false}, {"(", 0, true},         {"(5", 5, true},     {" 5", 5, false},  {"1e999", INF, false},
      {"inf", INF, false}, {"-inf", -INF, false}, {std::string_view("5\0abc", 5), 5, false}, {"0x1p1024", INF, false},
      {"\t\n-2", -2, false},
  };
  for (const Case& c : cases) {
    auto b = parse_score_bound(c.text);
    ASSERT_TRUE(b.ok()) << c.text;
    EXPECT_EQ(b.value().value, c.value) << c.text;
    EXPECT_EQ(b.value().exclusive, c.exclusive) << c.text;
  }
  // White space is tolerated in front but not behind, and only one "(" is taken off, so the second
  // one in "((5" is left as a bad number.
  for (const char* bad : {"5 ", "((5", "nan", "abc", "(x", "0x0p1024"}) {
    auto b = parse_score_bound(bad);
    ASSERT_FALSE(b.ok()) << bad;
    EXPECT_EQ(b.error_reply(), err("ERR min or max is not a float"));
  }
}

TEST(ScoreParsing, LexBoundsAndMembership) {
  // "-" and "+" are bounds only when they stand alone; other text has to start with "[" or "(".
  for (const char* bad : {"", "-a", "+a", "a"}) {
    auto b = parse_lex_bound(bad);
    ASSERT_FALSE(b.ok()) << bad;
    EXPECT_EQ(b.error_reply(), err("ERR min or max not valid string range item"));
  }
  // Calls value() without checking ok(), so pass only texts that parse.
  auto lb = [](std::string_view t) { return parse_lex_bound(t).value(); };
  EXPECT_EQ(lb("[").kind, LexBound::Kind::Inclusive);
  EXPECT_EQ(lb("(").kind, LexBound::Kind::Exclusive);
  EXPECT_TRUE(lb("(").member.empty());
  EXPECT_TRUE(lex_in_range("a", lb("[a"), lb("(b")));
  // "aa" sorts after its prefix "a" and before "b", so it falls inside [a, b).
  EXPECT_TRUE(lex_in_range("aa", lb("[a"), lb("(b")));
  EXPECT_FALSE(lex_in_range("b", lb("[a"), lb("(b")));
  // With "+" as the lower end no member is high enough, and with "-" as the upper end none is low
  // enough, so both ranges are empty.
  EXPECT_FALSE(lex_in_range("a", lb("+"), lb("+")));
  EXPECT_FALSE(lex_in_range("a", lb("-"), lb("-")));
  EXPECT_TRUE(lex_in_range("\xff", lb("-"), lb("+")));
  // Bytes compare unsigned.
  EXPECT_TRUE(lex_in_range("\xff", lb("(a"), lb("+")));
}

TEST(RangeOptions, ErrorsInTheirOrder) {
  Family f;
  f.run({"ZADD", "k", "1", "a", "2", "b", "3", "c"});
  const std::string limit_msg = err("ERR syntax error, LIMIT is only supported in combination with either BYSCORE or BYLEX");
  const std::string ws_msg = err("ERR syntax error, WITHSCORES not supported in combination with BYLEX");
  struct Case {
    std::vector<std::string> cmd;
    std::string want;
  };
  // Rows share the key k and leave it unchanged, the ZRANGESTORE row being refused. Repeating REV
  // does not flip the order back. A negative offset gives an empty reply, while a negative count
  // means no limit: offset 1 with count -1 skips a and returns b and c. Bad indexes are reported
  // even when the key does not exist.
  const Case cases[] = {
      {{"ZRANGE", "k", "0", "-1", "withscores", "rev", "REV"},
       arr({bulk("c"), bulk("3"), bulk("b"), bulk("2"), bulk("a"), bulk("1")})},
      {{"ZRANGE", "k", "0", "1", "BYSCORE", "LIMIT", "0"}, SYNTAX},
      {{"ZRANGE", "k", "0", "1", "BYSCORE", "LIMIT", "a", "1"}, NOT_INT},
      {{"ZRANGE", "k", "0", "1", "LIMIT", "0", "1"}, limit_msg},
      {{"ZRANGE", "k", "-", "+", "BYLEX", "WITHSCORES"}, ws_msg},
      {{"ZRANGE", "k", "0", "1", "BYSCORE", "BYLEX", "LIMIT", "0", "1"}, SYNTAX},
      {{"ZRANGE", "k", "0", "1", "BYSCORE", "FOO", "LIMIT", "0", "1"}, SYNTAX},
      {{"ZRANGE", "k", "-inf", "+inf", "BYSCORE", "LIMIT", "-1", "5"}, EMPTY},
      {{"ZRANGE", "k", "-inf", "+inf", "BYSCORE", "LIMIT", "1", "-1"}, arr({bulk("b"), bulk("c")})},
      {{"ZRANGESTORE", "d", "k", "0", "-1", "WithScores"}, SYNTAX},
      {{"ZRANGEBYLEX", "k", "-", "+", "WITHSCORES"}, SYNTAX},
      {{"ZRANGEBYSCORE", "k", "-inf", "+inf", "LIMIT", "0", "1", "WITHSCORES"}, arr({bulk("a"), bulk("1")})},
      {{"ZRANGE", "missing", "1.5", "2"}, NOT_INT},
      {{"ZRANGE", "missing", "", "2"}, NOT_INT},
  };
  for (const Case& c : cases) EXPECT_EQ(f.run(c.cmd), c.want) << c.cmd[0] << " " << c.cmd.back();
}

}  // namespace
}  // namespace zset_test
