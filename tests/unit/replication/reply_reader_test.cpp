// The readers of arguments and replies the write rewriting relies on.
#include "replication/reply_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

using namespace velmor::replication::script_feed;

namespace {

TEST(ReplyReaders, IntegerArguments) {
  struct Case {
    std::string_view arg;
    std::optional<int64_t> value;
  };
  // One leading sign and leading zeros are fine, but the digits must fill the rest of the word.
  // 9223372036854775808 is one past INT64_MAX and gives no value instead of wrapping.
  const std::vector<Case> cases = {
      {"0", 0},
      {"+17", 17},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"1x", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(integer_arg(c.arg), c.value) << c.arg;
}

TEST(ReplyReaders, IntegerReplies) {
  EXPECT_EQ(parse_resp_integer(":1\r\n"), 1);
  // Bytes after the CR LF do not matter, so the reader can be pointed at the front of a longer
  // reply.
  EXPECT_EQ(parse_resp_integer(":-42\r\ntrailing"), -42);
  EXPECT_EQ(parse_resp_integer(":1"), std::nullopt);  // no CR LF
  EXPECT_EQ(parse_resp_integer("$1\r\n1\r\n"), std::nullopt);
  EXPECT_EQ(parse_resp_integer(""), std::nullopt);
  EXPECT_EQ(parse_resp_integer(":\r\n"), std::nullopt);
}

TEST(ReplyReaders, BulkStrings) {
  BulkRead b = parse_bulk("$3\r\nabc\r\n");
  EXPECT_EQ(b.kind, BulkRead::Kind::bulk);
  EXPECT_EQ(b.bytes, "abc");
  // The count covers header, string and closing bytes: 4 + 3 + 2 = 9, which is where the next
  // element would start.
  EXPECT_EQ(b.used, 9u);
  // The string may hold CR LF; the two closing bytes are counted, not compared.
  b = parse_bulk("$4\r\na\r\nb\r\n");
  EXPECT_EQ(b.bytes, "a\r\nb");
  b = parse_bulk("$0\r\nXY:1\r\n");
  EXPECT_EQ(b.kind, BulkRead::Kind::bulk);
  EXPECT_EQ(b.bytes, "");
  EXPECT_EQ(b.used, 6u);
  b = parse_bulk("$-1\r\n:5\r\n");
  EXPECT_EQ(b.kind, BulkRead::Kind::null);
  // A null has no body and no closing bytes, so only the five header bytes count.
  EXPECT_EQ(b.used, 5u);
  for (std::string_view bad : {"$3\r\nab", "$3\r\nabc\r", "$\r\n", "$-\r\n", "$x\r\nx\r\n", "+OK\r\n", "", "$1"})
    EXPECT_EQ(parse_bulk(bad).kind, BulkRead::Kind::not_bulk) << bad;
}

TEST(ReplyReaders, ArrayHeaders) {
  auto h = array_header("*2\r\n$1\r\na\r\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->count, 2u);
  // The length is that of the header line alone; the first element begins right behind it.
  EXPECT_EQ(h->length, 4u);
  h = array_header("*+3\r\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->count, 3u);
  EXPECT_EQ(h->length, 5u);
  // The RESP3 set mark ~ is refused too, as are a null array and a count beyond 64 bits.
  for (std::string_view bad : {"*-1\r\n", "*\r\n", "*+\r\n", "*2", "~2\r\n", "*99999999999999999999\r\n"})
    EXPECT_FALSE(array_header(bad)) << bad;
}

}  // namespace
