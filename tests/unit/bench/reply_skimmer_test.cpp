// The load generator's reply skimmer counts replies and error replies the same
// however the reads cut the bytes, and refuses what is not RESP; its latency
// histogram puts every value in the bucket whose bounds hold it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "latency_histogram.h"
#include "reply_skimmer.h"

namespace {

using loadgen::LatencyHistogram;
using loadgen::ReplySkimmer;

struct Case {
  const char* name;
  std::string bytes;
  uint64_t replies;
  uint64_t errors;
};

// Only top-level replies count, and an error counts only when it is the reply itself. An attribute
// is not a reply but a prefix to the next one. Every row ends on a reply boundary, so rows can be
// joined and their counts added.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"statuses", "+OK\r\n+OK\r\n", 2, 0},
      {"error replies are counted", "-ERR no\r\n+OK\r\n-WRONGTYPE x\r\n", 3, 2},
      {"integer", ":12345\r\n", 1, 0},
      {"bulk body holding CRLF and type bytes", "$6\r\n-\r\n*\r\n\r\n", 1, 0},
      {"null and empty bulk", "$-1\r\n$0\r\n\r\n", 2, 0},
      {"empty and null arrays", "*0\r\n*-1\r\n", 2, 0},
      {"nested arrays are one reply", "*2\r\n*2\r\n:1\r\n$1\r\nx\r\n*0\r\n", 1, 0},
      {"an error inside an array is not an error reply", "*2\r\n-ERR a\r\n+OK\r\n", 1, 0},
      {"RESP3 scalars", "_\r\n,1.5\r\n#t\r\n(123456789012345678901234\r\n=7\r\ntxt:abc\r\n", 5, 0},
      {"RESP3 blob error", "!3\r\nERR\r\n", 1, 1},
      {"RESP3 map and set", "%2\r\n+a\r\n:1\r\n+b\r\n*1\r\n:2\r\n~2\r\n:1\r\n:2\r\n", 2, 0},
      {"attribute before a reply", "|1\r\n+key\r\n+val\r\n*1\r\n|1\r\n+k\r\n+v\r\n:5\r\n", 1, 0},
      {"large bulk", "$300\r\n" + std::string(300, 'v') + "\r\n+OK\r\n", 2, 0},
  };
  return all;
}

// The cuts are offsets in rising order within the bytes; a smaller one after a larger would wrap
// the unsigned length. One skimmer and one Counts serve all pieces, so parse state and totals must
// carry over from feed to feed.
ReplySkimmer::Counts feed_in_pieces(const std::string& bytes, const std::vector<std::size_t>& cuts, bool& idle) {
  ReplySkimmer skim;
  ReplySkimmer::Counts got;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    EXPECT_TRUE(skim.feed(bytes.data() + at, cut - at, got));
    at = cut;
  }
  EXPECT_TRUE(skim.feed(bytes.data() + at, bytes.size() - at, got));
  idle = skim.idle();
  return got;
}

TEST(ReplySkimmer, CountsRepliesAndErrorsWhateverTheReadBoundaries) {
  std::string all;
  uint64_t all_replies = 0, all_errors = 0;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    bool idle = false;
    auto whole = feed_in_pieces(c.bytes, {}, idle);
    EXPECT_EQ(whole.replies, c.replies);
    EXPECT_EQ(whole.errors, c.errors);
    EXPECT_TRUE(idle);
    // Tries every split into two non-empty pieces, so a cut falls inside each length, each CRLF
    // and each body.
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      auto two = feed_in_pieces(c.bytes, {cut}, idle);
      EXPECT_EQ(two.replies, c.replies) << "cut at " << cut;
      EXPECT_EQ(two.errors, c.errors) << "cut at " << cut;
      EXPECT_TRUE(idle);
    }
    all += c.bytes;
    all_replies += c.replies;
    all_errors += c.errors;
  }
  // Cutting at every offset feeds the joined rows one byte at a time, which also shows that no
  // state leaks from one reply into the next.
  std::vector<std::size_t> every_byte;
  for (std::size_t i = 1; i < all.size(); ++i) every_byte.push_back(i);
  bool idle = false;
  auto bytewise = feed_in_pieces(all, every_byte, idle);
  EXPECT_EQ(bytewise.replies, all_replies);
  EXPECT_EQ(bytewise.errors, all_errors);
  EXPECT_TRUE(idle);
}

// Running out of bytes is not an error: feed still answers true, but the skimmer is not idle. The
// last input is a complete attribute that still lacks its reply.
TEST(ReplySkimmer, IncompleteReplyIsNotCounted) {
  for (std::string partial : {"+OK\r", "$5\r\nab", "$5\r\nabcde\r", "*2\r\n:1\r\n", "%1\r\n+a\r\n", "|1\r\n+k\r\n+v\r\n"}) {
    SCOPED_TRACE(partial);
    ReplySkimmer skim;
    ReplySkimmer::Counts got;
    EXPECT_TRUE(skim.feed(partial.data(), partial.size(), got));
    EXPECT_EQ(got.replies, 0u);
    EXPECT_FALSE(skim.idle());
  }
}

// Bad lengths are refused as well as bad type bytes: none at all, a negative array length other
// than -1, a sign after a digit, and twenty digits that exceed a signed 64-bit integer.
TEST(ReplySkimmer, RefusesWhatIsNotResp) {
  for (std::string bad : {"?what\r\n", "$abc\r\n", "$\r\n", "*-2\r\n", "$1-\r\n", "$12345678901234567890\r\n", "OK\r\n"}) {
    SCOPED_TRACE(bad);
    ReplySkimmer skim;
    ReplySkimmer::Counts got;
    EXPECT_FALSE(skim.feed(bad.data(), bad.size(), got));
  }
}

TEST(LatencyHistogram, EveryValueLiesInItsBucketAndQuantilesFollow) {
  // The values sit on and beside powers of two, where an index is most easily off by one.
  for (uint64_t v : {0ull, 1ull, 63ull, 64ull, 65ull, 127ull, 128ull, 129ull, 1000ull, 123456ull, 999999999ull,
                     (1ull << 40) - 1}) {
    std::size_t i = LatencyHistogram::index(v);
    ASSERT_LT(i, LatencyHistogram::kBuckets);
    EXPECT_LE(LatencyHistogram::lower(i), v) << v;
    // The next bucket's lower bound is this one's exclusive upper bound.
    EXPECT_GT(LatencyHistogram::lower(i + 1), v) << v;
  }
  LatencyHistogram h;
  h.add(1000, 900);
  h.add(50000, 99);
  h.add(2000000, 1);
  // The tolerance is a 64th of the value, about 15.6 here.
  EXPECT_NEAR(h.quantile(0.50), 1000, 1000 / 64.0);
  EXPECT_NEAR(h.quantile(0.99), 50000, 50000 / 64.0);
  // Of the 1000 samples 999 lie below the largest, so this quantile must already give that single
  // sample and not the group at 50000.
  EXPECT_NEAR(h.quantile(0.999), 2000000, 2000000 / 64.0);
  LatencyHistogram merged;
  merged.merge(h);
  merged.merge(h);
  EXPECT_EQ(merged.total(), 2000u);
  // Merging twice doubles every count, which leaves the quantiles where they were.
  EXPECT_EQ(merged.quantile(0.99), h.quantile(0.99));
}

}  // namespace
