// Reply encoding: exact bytes of every writer in both protocols, error texts
// and their statistics, double text, command encoding.
#include "resp/write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mem/memory_use.h"
#include "resp/parse.h"
#include "resp_test_util.h"
#include "stats/stats.h"

using namespace velmor;

namespace {

using namespace resp::write;
using resp_test::printable;

// Turns a braced list into a vector of frames so a nested reply can be built inside one table row.
// The elements of an initializer_list are const, so each frame is copied into the vector, not
// moved.
std::vector<Frame> frames(std::initializer_list<Frame> l) { return std::vector<Frame>(l); }

TEST(Write, ExactBytesOfEveryType) {
  const double inf = std::numeric_limits<double>::infinity();
  // `want` is a std::string, not a char pointer, so it carries its own length; the binary row
  // needs that for its embedded NUL.
  struct W {
    const char* name;
    Frame got;
    std::string want;
  };
  // All the writers run here, while the table is built, before the first comparison. Lengths are
  // given by hand in the binary row because a bare literal would end at the NUL: 4 bytes of
  // payload, framed as 4 (`$4\r\n`) + 4 + 2 = 10. The map rows show what each header counts: four
  // frames give `%2` as pairs in RESP3 but `*4` as a flat array in RESP2.
  const std::vector<W> cases = {
      {"simple", resp_simple("OK"), "+OK\r\n"},
      {"simple empty", resp_simple(""), "+\r\n"},
      {"integer 0", resp_integer(0), ":0\r\n"},
      {"integer -1", resp_integer(-1), ":-1\r\n"},
      {"integer max", resp_integer(std::numeric_limits<int64_t>::max()), ":9223372036854775807\r\n"},
      {"integer min", resp_integer(std::numeric_limits<int64_t>::min()), ":-9223372036854775808\r\n"},
      {"bulk", resp_bulk("hello"), "$5\r\nhello\r\n"},
      {"bulk empty", resp_bulk(""), "$0\r\n\r\n"},
      {"bulk binary", resp_bulk(std::string_view("a\r\n\0", 4)), std::string("$4\r\na\r\n\0\r\n", 10)},
      {"null bulk", resp_null_bulk(), "$-1\r\n"},
      {"null array", resp_null_array(), "*-1\r\n"},
      {"null resp3", resp_null_resp3(), "_\r\n"},
      {"null for 2", resp_null_for(2), "$-1\r\n"},
      {"null for 3", resp_null_for(3), "_\r\n"},
      {"null for 0 is RESP2", resp_null_for(0), "$-1\r\n"},
      {"true", resp_bool_resp3(true), "#t\r\n"},
      {"false", resp_bool_resp3(false), "#f\r\n"},
      {"double 1.5", resp_double_resp3(1.5), ",1.5\r\n"},
      {"double 3", resp_double_resp3(3.0), ",3\r\n"},
      {"double -0", resp_double_resp3(-0.0), ",0\r\n"},
      {"double inf", resp_double_resp3(inf), ",inf\r\n"},
      {"double -inf", resp_double_resp3(-inf), ",-inf\r\n"},
      {"double nan", resp_double_resp3(std::nan("")), ",NaN\r\n"},
      {"double 0.1+0.2", resp_double_resp3(0.1 + 0.2), ",0.30000000000000004\r\n"},
      {"double 1e-7", resp_double_resp3(1e-7), ",0.0000001\r\n"},
      {"double bulk 2.5", resp_double_bulk(2.5), "$3\r\n2.5\r\n"},
      {"double bulk inf", resp_double_bulk(inf), "$3\r\ninf\r\n"},
      {"bignum", resp_bignum_resp3("-12345678901234567890123"), "(-12345678901234567890123\r\n"},
      {"array", resp_array(frames({resp_integer(1), resp_bulk("a")})), "*2\r\n:1\r\n$1\r\na\r\n"},
      {"array empty", resp_array({}), "*0\r\n"},
      {"array nested", resp_array(frames({resp_array(frames({resp_simple("x")})), resp_null_bulk()})),
       "*2\r\n*1\r\n+x\r\n$-1\r\n"},
      {"set", resp_set_resp3(frames({resp_bulk("a"), resp_bulk("b")})), "~2\r\n$1\r\na\r\n$1\r\nb\r\n"},
      {"set empty", resp_set_resp3({}), "~0\r\n"},
      {"map counts pairs", resp_map(frames({resp_bulk("k"), resp_integer(1), resp_bulk("j"), resp_integer(2)})),
       "%2\r\n$1\r\nk\r\n:1\r\n$1\r\nj\r\n:2\r\n"},
      {"map empty", resp_map({}), "%0\r\n"},
      {"map for 2 is a flat array", resp_map_for(2, frames({resp_bulk("k"), resp_integer(1), resp_bulk("j"), resp_integer(2)})),
       "*4\r\n$1\r\nk\r\n:1\r\n$1\r\nj\r\n:2\r\n"},
      {"map for 3", resp_map_for(3, frames({resp_bulk("k"), resp_integer(1)})), "%1\r\n$1\r\nk\r\n:1\r\n"},
      {"set for 2", resp_set_for(2, frames({resp_bulk("a")})), "*1\r\n$1\r\na\r\n"},
      {"set for 3", resp_set_for(3, frames({resp_bulk("a")})), "~1\r\n$1\r\na\r\n"},
      {"command SET k v", encode_resp_command({"SET", "k", "v"}), "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n"},
      {"command empty", encode_resp_command(std::vector<std::string>{}), "*0\r\n"},
      {"command empty argument", encode_resp_command({"", "x\r\n"}), "*2\r\n$0\r\n\r\n$3\r\nx\r\n\r\n"},
  };
  // printable() also escapes the backslash itself, so two different byte strings never print
  // alike. Equal escaped text therefore means equal bytes, and a failure stays readable.
  for (const W& c : cases) EXPECT_EQ(printable(c.got), printable(c.want)) << c.name;
}

// These writers append and must leave the existing `x` in place. push_decimal adds bare digits
// with no type byte or line end, so 0 and the uint64 maximum run together as
// `018446744073709551615`, while write_integer frames its number.
TEST(Write, AppendWriters) {
  Frame buf = "x";
  push_decimal(buf, 0);
  push_decimal(buf, std::numeric_limits<uint64_t>::max());
  write_integer(buf, -42);
  write_bulk(buf, "ab");
  EXPECT_EQ(buf, "x018446744073709551615:-42\r\n$2\r\nab\r\n");
}

// An encoded command reads back through the strict stream parser unchanged.
TEST(Write, EncodedCommandRoundTrips) {
  // The arguments contain what could confuse a reader that looked for delimiters instead of
  // trusting lengths: an empty string, then NUL, CR, LF, `*` and `$`. The 300-byte one needs a
  // length of three digits.
  const std::vector<std::string> args = {"SET", "", std::string("\0\r\n*$", 5), std::string(300, 'z')};
  Frame f = encode_resp_command(args);
  resp::parse::Request r;
  // Stops the test on failure, since the request is only worth reading after a full parse. Its
  // arguments are views, so `f` has to stay alive and unchanged until they have been copied out
  // below.
  ASSERT_TRUE(resp::parse::parse_resp_command(f, r));
  // The whole frame is used up, with no byte left that would be taken for the start of a next
  // command.
  EXPECT_EQ(r.consumed, f.size());
  EXPECT_EQ(std::vector<std::string>(r.args.begin(), r.args.end()), args);
}

// The error counts live outside the fixture and outlast a test. They are cleared before each test
// so that earlier error replies don't add to the expected numbers, and afterwards so that nothing
// leaks into later tests.
class ErrorReplies : public ::testing::Test {
 protected:
  void SetUp() override { stats::reset_error_reply_counts(); }
  void TearDown() override { stats::reset_error_reply_counts(); }
  static std::vector<std::pair<std::string, uint64_t>> counts() { return stats::error_reply_counts(); }
};

TEST_F(ErrorReplies, TextAndCount) {
  struct E {
    const char* name;
    Frame got;
    std::string want;
  };
  // Building the table is also what feeds the statistics: each row makes one error reply and so
  // adds one count. A new row here changes the totals expected below.
  const std::vector<E> cases = {
      {"empty becomes ERR", resp_error(""), "-ERR\r\n"},
      {"line breaks become spaces", resp_error("ERR a\r\nb"), "-ERR a  b\r\n"},
      {"code kept", resp_error("WRONGTYPE Operation against a key holding the wrong kind of value"),
       "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
      {"bytes, empty", resp_error_bytes(""), "-ERR\r\n"},
      {"bytes, LF only", resp_error_bytes("NOPERM x\ny"), "-NOPERM x y\r\n"},
      {"bytes, bad UTF-8 code still written", resp_error_bytes("\xff\xfe bad"), "-\xff\xfe bad\r\n"},
  };
  for (const E& c : cases) {
    EXPECT_EQ(printable(c.got), printable(c.want)) << c.name;
  }
  // ERR reaches 4 from the two empty texts, the `ERR a` row and the code that is not valid UTF-8,
  // which is sent as it stands but counted under ERR. The comparison is on vectors, so the order
  // by code matters too.
  const std::vector<std::pair<std::string, uint64_t>> want = {{"ERR", 4}, {"NOPERM", 1}, {"WRONGTYPE", 1}};
  EXPECT_EQ(counts(), want);
}

TEST_F(ErrorReplies, FrameLengthIsTextPlusThree) {
  // The three extra bytes are the leading `-` and the closing CR LF. Each line break inside the
  // text is replaced by one space, so the length holds: `ERR \r\r\n\n` is 8 bytes and gives 11. An
  // empty text would not fit the rule, as it becomes `-ERR`.
  for (std::string_view t : {"ERR x", "ERR \r\r\n\n", "E"}) EXPECT_EQ(resp_error(t).size(), t.size() + 3);
}

TEST_F(ErrorReplies, OverlongUtf8CodeCountsAsErr) {
  resp_error_bytes("\xc0\x80X y");   // overlong encoding of NUL
  resp_error_bytes("\xed\xa0\x80 y");  // a surrogate
  resp_error_bytes("CAF\xc3\x89 y");  // valid two-byte sequence
  // The returned frames are dropped; only the counting is checked. Both malformed codes fall under
  // ERR, and the valid non-ASCII one keeps its own entry.
  const std::vector<std::pair<std::string, uint64_t>> want = {{"CAF\xc3\x89", 1}, {"ERR", 2}};
  EXPECT_EQ(counts(), want);
}

TEST(FormatDouble, Table) {
  struct D {
    double v;
    std::string want;
  };
  // 9007199254740993 is 2^53 + 1, which no double holds, so the literal itself already rounds to
  // the even neighbour ending in 2. For 2^63 the shortest digits are 9223372036854776, padded with
  // three zeros, where the exact value would end in 5808.
  const std::vector<D> cases = {
      {3.0, "3"},
      {-12.0, "-12"},
      {0.1, "0.1"},
      {-1e-7, "-0.0000001"},
      {1e21, "1000000000000000000000"},
      {-0.0, "0"},
      {0.0, "0"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},
      // From 2^53 on: the shortest digits, then zeros, never the exact expansion.
      {1e23, "100000000000000000000000"},
      {-1e23, "-100000000000000000000000"},
      {9223372036854775808.0, "9223372036854776000"},
      {18014398509481984.0, "18014398509481984"},
      {1.5e300, "15" + std::string(299, '0')},
  };
  for (const D& c : cases) EXPECT_EQ(format_redis_double(c.v), c.want) << c.v;
}

// Any finite double: positional text only, and it reads back exactly.
TEST(FormatDouble, ShortestRoundTripWithoutExponent) {
  // A fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(20240611);
  std::vector<double> values = {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::min(), -std::numeric_limits<double>::max()};
  // Random bit patterns spread over all exponents, tiny and huge alike. Infinities and NaNs also
  // come up and are skipped, so slightly fewer than 20000 values are added.
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
  }
  for (double v : values) {
    std::string s = format_redis_double(v);
    ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    // ASSERT_EQ on doubles is an exact comparison, without tolerance, so one wrong final digit
    // that reads back as a neighbour fails.
    ASSERT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
    // Only a text with a point is checked, because an integer such as 1000 rightly ends in zeros.
    if (s.find('.') != std::string::npos) {
      ASSERT_NE(s.back(), '0') << s;  // no padding digits
    }
    // As few significant digits as the shortest scientific form has.
    char sci[32];
    // Without a precision argument to_chars writes the fewest digits that read back to the same
    // value, which makes it the yardstick here. It adds no terminating NUL, so `r.ptr` marks the
    // end.
    const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const std::string_view mantissa(sci, static_cast<std::size_t>(std::find(sci, r.ptr, 'e') - sci));
    // Reduces a number to its significant digits, so that positional and scientific forms can be
    // compared: `0.0000001` and the mantissa `1` both become `1`.
    const auto significant = [](std::string_view t) {
      std::string d;
      for (char c : t)
        if (c >= '0' && c <= '9') d += c;
      // For a text of zeros alone the search yields npos, and the min turns that into the full
      // length.
      d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
      // On an empty string npos + 1 wraps to 0, so the erase removes nothing and stays in range.
      d.erase(d.find_last_not_of('0') + 1);
      return d;
    };
    ASSERT_EQ(significant(s), significant(mantissa)) << s;
  }
  // The smallest denormal is 5e-324: `0.`, then 323 zeros, then the 5, which makes 2 + 324
  // characters.
  EXPECT_EQ(format_redis_double(std::numeric_limits<double>::denorm_min()).size(), 326u);
}

// Number formatting stays on the stack: an integer reply small enough for the
// string's inline storage allocates nothing at all.
TEST(Write, IntegersNeedNoHeap) {
  Frame buf;
  buf.reserve(4096);
  // Read after the reserve, so the buffer's own block is part of the baseline.
  const uint64_t before = mem::memory_use::used();
  for (int64_t v = -100000; v < 100000; v += 7) {
    // Relies on clear() keeping the reserved capacity. The longest reply in the loop,
    // `:-100000\r\n`, is 10 bytes, so starting at 4000 or less never outgrows 4096.
    if (buf.size() > 4000) buf.clear();
    write_integer(buf, v);
  }
  // 14 bytes with its framing. It is still alive when the usage is read, so a heap block behind it
  // would show.
  Frame small = resp_integer(-1234567890);
  EXPECT_EQ(mem::memory_use::used(), before);
  EXPECT_EQ(small, ":-1234567890\r\n");
}

}  // namespace
