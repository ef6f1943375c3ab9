/*
 * Checks the parsing and formatting helpers that commands share: time arguments and deadlines,
 * expire flags, scan cursors and pages, score text and multi-pop arguments. Most tests are tables
 * of input and expected result. Parsers return a result holding either a value or the full RESP
 * error line, so a test asserts ok() before it reads value(). The scan tests build on one another:
 * scan_position orders elements, scan_page serves those at or above a cursor, and cut_page decides
 * where a page ends. Time-dependent helpers read the real clock, so their inputs sit far enough
 * from the limits for the current time not to matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "commands/helpers/helpers.h"

using namespace velmor;

namespace {

namespace h = commands::helpers;

// The vector holds views, not copies. The callers pass string literals, which live for the whole
// program, so a table row may keep its views after this call returns.
std::vector<std::string_view> args(std::initializer_list<std::string_view> l) { return {l}; }

// A sign and leading zeros are accepted ("007" gives 7), while trailing spaces, exponents and hex
// are refused. Without allow_unsigned the range is that of int64; with it, the upper end moves
// past INT64_MAX but still stops below 2^64.
TEST(TimeArg, IntegerSyntax) {
  struct C {
    std::string_view arg;
    bool allow_unsigned;
    // Wide enough for INT64_MAX + 1, which the unsigned mode accepts and int64_t could not hold.
    // Empty means the argument must be refused.
    std::optional<__int128> v;
  } cases[] = {
      {"+5", false, 5},   {"-5", false, -5},  {"007", false, 7},   {"", false, {}},
      {"+", false, {}},   {"1 ", false, {}},  {"1e3", false, {}},  {"0x10", false, {}},
      {"9223372036854775807", false, INT64_MAX},
      {"9223372036854775808", false, {}},
      {"9223372036854775808", true, static_cast<__int128>(INT64_MAX) + 1},
      {"18446744073709551616", true, {}},
      {"-9223372036854775808", false, static_cast<__int128>(INT64_MIN)},
  };
  for (const C& c : cases) {
    auto r = h::time_arg_of(c.arg, c.allow_unsigned);
    EXPECT_EQ(r.ok(), c.v.has_value()) << c.arg;
    // Both sides are tested, so a mismatch is reported by the line above instead of reading an
    // empty value.
    if (r.ok() && c.v) {
      // Comparing inside EXPECT_TRUE leaves a bool to print on failure, not an __int128.
      EXPECT_TRUE(r.value() == *c.v) << c.arg;
    }
    if (!r.ok()) {
      EXPECT_EQ(r.error_reply(), "-ERR value is not an integer or out of range\r\n");
    }
  }
}

// The last argument selects the lenient mode used for replayed commands: what a live client is
// refused is accepted there, and too large an amount is clamped.
TEST(TimeArg, DeadlineRulesAndClamping) {
  const std::string_view err = "ERR invalid expire time in 'set' command";
  // The caller passes the error text bare; the reply adds the leading dash and the line ending.
  const std::string expected_err = "-" + std::string(err) + "\r\n";
  using h::TimeArg;
  // Non-positive amounts for SET-style deadlines.
  EXPECT_FALSE(h::key_deadline("0", TimeArg::Ex, err, false).ok());
  EXPECT_EQ(h::key_deadline("-1", TimeArg::Px, err, false).error_reply(), expected_err);
  EXPECT_FALSE(h::key_deadline("0", TimeArg::ExAt, err, false).ok());
  ASSERT_TRUE(h::key_deadline("0", TimeArg::ExAt, err, true).ok());  // replayed: the epoch
  EXPECT_EQ(h::key_deadline("0", TimeArg::ExAt, err, true).value(), (h::WallTime{0, 0}));
  // Seconds overflow once now is added; absolute is fine; replay clamps.
  EXPECT_FALSE(h::key_deadline("9223372036854775", TimeArg::Ex, err, false).ok());
  // 9223372036854775 s is 9223372036854775000 ms, 807 below INT64_MAX. ExAt adds nothing to it and
  // fits, while Ex adds the current time and overflows.
  auto exat = h::key_deadline("9223372036854775", TimeArg::ExAt, err, false);
  ASSERT_TRUE(exat.ok());
  EXPECT_EQ(h::unix_ms(exat.value()), 9223372036854775000ull);
  // One second more is 9223372036854776000 ms, which is over INT64_MAX before the current time is
  // even added.
  EXPECT_FALSE(h::key_deadline("9223372036854776", TimeArg::Ex, err, false).ok());
  auto clamped = h::key_deadline("9223372036854776", TimeArg::Ex, err, true);
  ASSERT_TRUE(clamped.ok());
  EXPECT_EQ(h::unix_ms(clamped.value()), 9223372036854775807ull);
  // PX beyond i64 is an integer error, lenient accepts and clamps.
  EXPECT_EQ(h::key_deadline("9223372036854775808", TimeArg::Px, err, false).error_reply(),
            "-ERR value is not an integer or out of range\r\n");
  ASSERT_TRUE(h::key_deadline("9223372036854775808", TimeArg::Px, err, true).ok());
  // EXPIRE-style: zero and negative allowed, may end before the epoch.
  auto past = h::expire_deadline("-1", TimeArg::ExAt, "ERR x", false);
  ASSERT_TRUE(past.ok());
  // The seconds field is signed, so a moment before the epoch keeps its real value here.
  EXPECT_EQ(past.value().deadline, (h::WallTime{-1, 0}));
  auto before = h::expire_deadline("-1500", TimeArg::PxAt, "ERR x", false);
  ASSERT_TRUE(before.ok());
  // Seconds round down and the nanoseconds stay non-negative: -1500 ms is -2 s plus 500000000 ns.
  EXPECT_EQ(before.value().deadline, (h::WallTime{-2, 500000000}));
  // unix_ms is unsigned, so a moment before the epoch comes out as 0 and does not wrap to a huge
  // number.
  EXPECT_EQ(h::unix_ms(before.value().deadline), 0u);
  EXPECT_FALSE(h::expire_deadline("9223372036854776", TimeArg::ExAt, "ERR x", false).ok());
}

TEST(TimeArg, WallConversions) {
  // A deadline already passed leaves 0, not a negative count.
  EXPECT_EQ(h::ttl_remaining_ms(h::now_ms() - 1), 0);
  // The true difference is far above INT64_MAX, so the signed result is capped.
  EXPECT_EQ(h::ttl_remaining_ms(UINT64_MAX), INT64_MAX);
  // INT64_MAX seconds times 1000 does not fit 64 bits; the conversion saturates instead of
  // wrapping.
  EXPECT_EQ(h::unix_ms({INT64_MAX, 0}), UINT64_MAX);
  const __int128 two64 = static_cast<__int128>(1) << 64;
  // 2^64 ms is about 1.8e16 s and would fit the seconds field, so the refusal comes from the range
  // of the millisecond count. The same bound holds on the negative side.
  EXPECT_FALSE(h::system_time_from_unix_millis_i128(two64).has_value());
  EXPECT_FALSE(h::system_time_from_unix_millis_i128(-two64).has_value());
  // One millisecond before the epoch is second -1 plus 999000000 ns, by the same rounding down as
  // in the deadline test.
  EXPECT_EQ(h::system_time_from_unix_millis_i128(-1).value(), (h::WallTime{-1, 999000000}));
  EXPECT_FALSE(h::field_deadline_after(70368744177, true).has_value());
  EXPECT_FALSE(h::field_deadline_after(-1, true).has_value());
  EXPECT_TRUE(h::field_deadline_after(10, true).has_value());
  std::string out;
  // The command name goes in upper case and is quoted in lower case.
  h::invalid_field_expire_time(out, "HPEXPIREAT");
  EXPECT_EQ(out, "-ERR invalid expire time in 'hpexpireat' command\r\n");
}

// Flags match in either case. NX excludes the other three, and GT excludes LT, but XX may go with
// GT. An unknown flag is echoed as typed, unless its bytes are not valid UTF-8: 0xff cannot occur
// there, so that row gets the plain syntax error.
TEST(TimeArg, ExpireModifierFlags) {
  struct C {
    std::vector<std::string_view> argv;
    std::string error;  // empty: accepted
  } cases[] = {
      {args({"EXPIRE", "k", "10", "nx", "xx"}), "-ERR NX and XX, GT or LT options at the same time are not compatible\r\n"},
      {args({"EXPIRE", "k", "10", "NX", "GT"}), "-ERR NX and XX, GT or LT options at the same time are not compatible\r\n"},
      {args({"EXPIRE", "k", "10", "GT", "LT"}), "-ERR GT and LT options at the same time are not compatible\r\n"},
      {args({"EXPIRE", "k", "10", "xx", "gt"}), ""},
      {args({"EXPIRE", "k", "10", "Wx"}), "-ERR Unsupported option Wx\r\n"},
      {args({"EXPIRE", "k", "10", "\xff"}), "-ERR syntax error\r\n"},
  };
  for (auto& c : cases) {
    auto r = h::parse_expire_modifier_flags(c.argv);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error_reply(), c.error);
    }
  }
}

TEST(Scan, Arguments) {
  struct C {
    std::vector<std::string_view> argv;
    // Name of the option this command takes besides MATCH and COUNT. An option that belongs to
    // another scan command is a syntax error, as NOSCORES is under HSCAN.
    std::string_view extra;
    std::string error;
  } cases[] = {
      {args({"SCAN", "-1"}), "TYPE", "-ERR invalid cursor\r\n"},
      {args({"SCAN", " 1"}), "TYPE", "-ERR invalid cursor\r\n"},
      {args({"SCAN", "1.0"}), "TYPE", "-ERR invalid cursor\r\n"},
      {args({"SCAN", "18446744073709551616"}), "TYPE", "-ERR invalid cursor\r\n"},
      {args({"SCAN", "0", "COUNT", "0"}), "TYPE", "-ERR syntax error\r\n"},
      {args({"SCAN", "0", "COUNT", "-5"}), "TYPE", "-ERR syntax error\r\n"},
      {args({"SCAN", "0", "COUNT", "abc"}), "TYPE", "-ERR value is not an integer or out of range\r\n"},
      {args({"SSCAN", "k", "0", "TYPE", "set"}), "", "-ERR syntax error\r\n"},
      {args({"SCAN", "0", "NOVALUES"}), "TYPE", "-ERR syntax error\r\n"},
      {args({"HSCAN", "k", "0", "NOSCORES"}), "NOVALUES", "-ERR syntax error\r\n"},
      {args({"SCAN", "0", "MATCH"}), "TYPE", "-ERR syntax error\r\n"},
  };
  for (auto& c : cases) {
    // SCAN has no key, so its cursor is word 1; SSCAN and HSCAN carry the key there and the cursor
    // at word 2.
    const std::size_t idx = c.argv[0] == "SCAN" ? 1 : 2;
    auto r = h::scan_arguments(c.argv, idx, c.extra);
    ASSERT_FALSE(r.ok()) << c.argv[1];
    EXPECT_EQ(r.error_reply(), c.error);
  }
  // The cursor is parsed as a number, so other spellings of zero also start a new scan. With no
  // COUNT the default is 10.
  for (std::string_view zero : {"0", "+0", "00"}) {
    auto r = h::scan_arguments(args({"SCAN", zero}), 1, "TYPE");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().cursor, 0u);
    EXPECT_EQ(r.value().count, 10);
  }
  // COUNT appears twice and the later value, 4, wins. Option names match in lower case, and the
  // type name is folded from STRING to string while the pattern is kept as given.
  auto r = h::scan_arguments(args({"SCAN", "7", "match", "a*", "count", "3", "type", "STRING", "COUNT", "4"}), 1, "TYPE");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().cursor, 7u);
  EXPECT_EQ(*r.value().pattern, "a*");
  EXPECT_EQ(*r.value().type_name, "string");
  EXPECT_EQ(r.value().count, 4);
  auto hv = h::scan_arguments(args({"HSCAN", "k", "0", "NoValues"}), 2, "NOVALUES");
  ASSERT_TRUE(hv.ok());
  EXPECT_TRUE(hv.value().novalues);
}

// A cursor is a position, so a position must depend on the element's bytes alone and stay below
// 2^48.
TEST(Scan, PositionIsStableAndFortyEightBits) {
  // Every body length branch of the hash.
  std::set<uint64_t> seen;
  for (std::size_t n : {0, 1, 2, 3, 4, 8, 9, 16, 17, 33, 100}) {
    const std::string s(n, 'x');
    const uint64_t p = h::scan_position(s);
    EXPECT_LT(p, uint64_t{1} << 48);
    // A second string with equal bytes in another buffer must give the same position.
    EXPECT_EQ(p, h::scan_position(std::string(n, 'x')));
    seen.insert(p);
  }
  // One position for each of the eleven lengths: no two of them collide.
  EXPECT_EQ(seen.size(), 11u);
  EXPECT_NE(h::scan_position("ab"), h::scan_position("ba"));
}

// Pages a collection to the end; every element must come back exactly once.
std::vector<std::size_t> full_scan(const std::vector<std::string_view>& elems, int64_t count, std::size_t* pages,
                                   std::size_t* max_page) {
  // Counts visits by index, so a skipped element shows as 0 and a repeated one as 2.
  std::vector<std::size_t> seen(elems.size(), 0);
  uint64_t cursor = 0;
  *pages = 0;
  *max_page = 0;
  // Cursor 0 means both "start" and "finished", so the test has to come after the first page.
  do {
    h::ScanPage p = h::scan_page(elems, cursor, count, elems.size());
    for (std::size_t i : p.indices) {
      ++seen[i];
      EXPECT_GE(h::scan_position(elems[i]), cursor);
      // next is an exclusive upper bound for this page and the inclusive lower bound of the
      // following one. On the last page it is 0, which bounds nothing, so the check is skipped.
      if (p.next) {
        EXPECT_LT(h::scan_position(elems[i]), p.next);
      }
    }
    *max_page = std::max(*max_page, p.indices.size());
    ++*pages;
    cursor = p.next;
  } while (cursor != 0);
  return seen;
}

TEST(Scan, PagesVisitEveryElementOnce) {
  std::vector<std::string> store;
  for (int i = 0; i < 3000; ++i) store.push_back("m" + std::to_string(i));
  // The views are taken after the last push_back; growing store moves its strings and could leave
  // earlier views dangling.
  std::vector<std::string_view> elems(store.begin(), store.end());
  std::size_t pages = 0, max_page = 0;
  // A COUNT of 1 would need 3000 pages. The minimum of 3000/1024 gives at least 2 elements a page,
  // hence the bound of 1501 pages below.
  for (std::size_t c : full_scan(elems, 1, &pages, &max_page)) EXPECT_EQ(c, 1u);
  // A page covers at least total/1024 elements.
  EXPECT_LE(pages, 3000u / 2 + 1);
  EXPECT_GE(max_page, 2u);
  std::vector<std::string_view> three(elems.begin(), elems.begin() + 3);
  // All three elements fit into a count of 10, so the first page is also the last and next is 0.
  h::ScanPage p = h::scan_page(three, 0, 10, 3);
  EXPECT_EQ(p.indices.size(), 3u);
  EXPECT_EQ(p.next, 0u);
}

TEST(Scan, EqualPositionsAreNeverSplit) {
  // Five copies of one element share a position: a page of 1 returns them all.
  std::vector<std::pair<uint64_t, std::size_t>> cands = {{5, 0}, {5, 1}, {5, 2}, {9, 3}};
  // Candidates are (position, index) pairs in ascending order. The run at 5 is longer than the
  // page, but deferring it would leave the page empty, so all three are taken. next is 5 + 1 = 6,
  // not the position 9 of the following candidate.
  auto [taken, next] = h::cut_page(cands, 1);
  EXPECT_EQ(taken, 3u);
  EXPECT_EQ(next, 6u);
  std::vector<std::pair<uint64_t, std::size_t>> two = {{3, 0}, {7, 1}, {7, 2}};
  // Taking 3 and both 7s would make three for a count of 2, so the cut falls before the run and
  // next is 7 itself.
  auto [t2, n2] = h::cut_page(two, 2);
  EXPECT_EQ(t2, 1u);  // the boundary run (7) goes whole into the next page
  EXPECT_EQ(n2, 7u);
}

// Large integers switch to an exponent at eight trailing zeros: 150000000 has seven and stays
// plain, 2500000000 has eight and becomes 2.5e+9. Small values stay plain with up to six decimals,
// so 0.000015 is plain but 0.0000015 becomes 1.5e-6.
TEST(Score, FormatTable) {
  struct C {
    double v;
    const char* text;
  } cases[] = {
      {3, "3"},
      {-42, "-42"},
      {99999999, "99999999"},
      {100000000, "1e+8"},
      {123456789, "123456789"},
      {150000000, "150000000"},
      {2500000000, "2.5e+9"},
      {1e15, "1e+15"},
      {1.2345678901234567e20, "123456789012345670000"},
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {0.000015, "0.000015"},
      {0.0000015, "1.5e-6"},
      {0.00001234, "1.234e-5"},
      {3.141592653589793, "3.141592653589793"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12345.678, "12345.678"},
      {123456789.5, "123456789.5"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.0, "0"},
      {-0.0, "-0"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
  };
  // The digits are the shortest that read back as the same double, so 0.1 + 0.2 needs seventeen of
  // them to differ from 0.3. The sign of -0.0 is kept.
  for (const C& c : cases) EXPECT_EQ(h::format_score(c.v), c.text) << c.text;
}

TEST(Mpop, ArgumentsAndErrors) {
  // The two words the command accepts as its side; the parsed side is false for the first and true
  // for the second.
  const std::pair<std::string_view, std::string_view> lr{"LEFT", "RIGHT"};
  struct C {
    std::vector<std::string_view> argv;
    std::string error;
  } bad[] = {
      {args({"LMPOP", "0", "k", "LEFT"}), "-ERR numkeys should be greater than 0\r\n"},
      {args({"LMPOP", "-1", "k", "LEFT"}), "-ERR numkeys should be greater than 0\r\n"},
      {args({"LMPOP", "abc", "k", "LEFT"}), "-ERR numkeys should be greater than 0\r\n"},
      {args({"LMPOP", "3", "a", "b"}), "-ERR syntax error\r\n"},
      {args({"LMPOP", "1", "k", "LEFT", "COUNT", "0"}), "-ERR count should be greater than 0\r\n"},
      {args({"LMPOP", "1", "k", "LEFT", "COUNT"}), "-ERR syntax error\r\n"},
      {args({"LMPOP", "1", "k", "LEFT", "LIMIT", "5"}), "-ERR syntax error\r\n"},
      {args({"LMPOP", "1", "k", "MIN"}), "-ERR syntax error\r\n"},
  };
  for (auto& c : bad) {
    // The 1 is the index of numkeys. A numkeys of 3 with two words left cannot hold the keys and
    // the side, which is a syntax error, while a numkeys that is no number gets the same reply as
    // 0.
    auto r = h::parse_mpop(c.argv, 1, lr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_reply(), c.error);
  }
  auto ok = h::parse_mpop(args({"LMPOP", "1", "k", "left"}), 1, lr);
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok.value().side);
  EXPECT_EQ(ok.value().count, 1);
  // A blocking command has its timeout at word 1, so numkeys moves to word 2.
  auto z = h::parse_mpop(args({"BZMPOP", "0.5", "2", "a", "b", "max", "count", "7"}), 2, {"MIN", "MAX"});
  ASSERT_TRUE(z.ok());
  EXPECT_TRUE(z.value().side);
  EXPECT_EQ(z.value().numkeys, 2);
  EXPECT_EQ(z.value().count, 7);
  EXPECT_FALSE(h::parse_utf8("\xc3(").has_value());
  EXPECT_TRUE(h::parse_utf8("h\xc3\xa9").has_value());
}

}  // namespace
