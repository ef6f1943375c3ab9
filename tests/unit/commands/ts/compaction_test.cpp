// Compaction rules: which appends write which buckets into the destination,
// alignment before 0, late rewrites, stale rules, no cascade, and a
// destination's own retention.
#include <gtest/gtest.h>

#include "commands/helpers/helpers.h"
#include "fixture.h"

namespace {

using ts_test::arr;
using ts_test::EMPTY;
using ts_test::err;
using ts_test::Family;
using ts_test::integer;
using ts_test::OK;
using ts_test::row;

// Gives each test a fresh store with two empty series, src and dst, and no rule between them; each
// test creates the rule it needs. GoogleTest builds a new object for each test, so samples and
// rules do not carry over.
class CompactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without both
    // series.
    ASSERT_EQ(f.run({"TS.CREATE", "src"}), OK);
    ASSERT_EQ(f.run({"TS.CREATE", "dst"}), OK);
  }
  std::string dst_range() { return f.run({"TS.RANGE", "dst", "-", "+"}); }
  void add(std::string_view key, std::string_view t, std::string_view v) {
    // TS.ADD answers with the timestamp as an integer, so t must be written in plain decimal form.
    // A failed ASSERT leaves this helper, not the test that called it.
    ASSERT_EQ(f.run({"TS.ADD", key, t, v}), ":" + std::string(t) + "\r\n");
  }
  Family f;
};

TEST_F(CompactionTest, ClosedBucketsAreWrittenAndLateSamplesRewriteThem) {
  ASSERT_EQ(f.run({"TS.CREATERULE", "src", "dst", "AGGREGATION", "avg", "10"}), OK);
  add("src", "1", "2");
  add("src", "5", "4");
  // Both samples fall in bucket 0, covering 0 to 9, which stays open and unwritten until a sample
  // reaches a later bucket.
  EXPECT_EQ(dst_range(), EMPTY);
  add("src", "12", "6");
  // The sample at 12 opens bucket 10 and closes bucket 0, whose average is (2 + 4) / 2 = 3.
  EXPECT_EQ(dst_range(), arr({row(0, "3")}));
  add("src", "7", "6");
  // The late sample at 7 belongs to the closed bucket 0, so its row is rewritten as (2 + 4 + 6) /
  // 3 = 4.
  EXPECT_EQ(dst_range(), arr({row(0, "4")}));
  add("src", "15", "1");
  EXPECT_EQ(dst_range(), arr({row(0, "4")}));
  // 35 closes bucket 10; the empty bucket 20 writes nothing.
  add("src", "35", "1");
  // Bucket 10 holds 6 and 1, hence 3.5.
  EXPECT_EQ(dst_range(), arr({row(0, "4"), row(10, "3.5")}));
  // LATEST shows the open bucket without writing it.
  EXPECT_EQ(f.run({"TS.GET", "dst", "LATEST"}), arr({integer(30), ts_test::simple("1")}));
  EXPECT_EQ(f.run({"TS.RANGE", "dst", "-", "+", "LATEST"}), arr({row(0, "4"), row(10, "3.5"), row(30, "1")}));
  // Without LATEST the last row is still 10, which shows that the two reads above did not store
  // bucket 30.
  EXPECT_EQ(f.run({"TS.GET", "dst"}), arr({integer(10), ts_test::simple("3.5")}));
}

TEST_F(CompactionTest, AlignmentBeforeZeroIsWrittenAtZero) {
  ASSERT_EQ(f.run({"TS.CREATERULE", "src", "dst", "AGGREGATION", "sum", "10", "3"}), OK);
  add("src", "2", "5");
  add("src", "12", "1");  // bucket 3: closes bucket -7
  // With width 10 and alignment 3, timestamp 2 falls in the bucket from -7 to 2. Its start is
  // negative, so the row is stored at 0.
  EXPECT_EQ(dst_range(), arr({row(0, "5")}));
  add("src", "13", "1");  // bucket 13: closes bucket 3
  EXPECT_EQ(dst_range(), arr({row(0, "5"), row(3, "1")}));
}

TEST_F(CompactionTest, RuleErrorsInTheirOrder) {
  struct Case {
    std::vector<std::string> cmd;
    std::string reply;
  };
  // The rows run in order on the same two series: one creates a rule, the next meets it, and later
  // ones delete it and find it gone. AGG with foo reports the aggregator, while AGG with AVG
  // reports syntax, so the aggregator name is checked before the keyword.
  const Case cases[] = {
      {{"TS.CREATERULE", "src", "dst", "AGGREGATION", "avg"}, err("ERR wrong number of arguments for 'ts.createrule' command")},
      {{"TS.CREATERULE", "src", "dst", "AGGREGATION", "avg", "0"}, err("TSDB: Couldn't parse bucketDuration")},
      {{"TS.CREATERULE", "src", "dst", "AGG", "AVG", "10"}, err("ERR syntax error")},
      {{"TS.CREATERULE", "src", "dst", "AGG", "foo", "10"}, err("ERR invalid AGGREGATION")},
      {{"TS.CREATERULE", "src", "src", "AGGREGATION", "avg", "10"},
       err("TSDB: the source key and destination key should be different")},
      {{"TS.CREATERULE", "nosrc", "nodst", "AGGREGATION", "avg", "10"}, err("TSDB: the key does not exist")},
      {{"TS.CREATERULE", "nosrc", "dst", "AGGREGATION", "avg", "10"}, err("TSDB: the key does not exist")},
      {{"TS.CREATERULE", "src", "dst", "aggregation", "SUM", "10", "xyz"}, ts_test::OK},
      {{"TS.CREATERULE", "src", "dst", "AGGREGATION", "avg", "10"}, err("TSDB: the destination key already has a src rule")},
      {{"TS.DELETERULE", "src", "dst"}, ts_test::OK},
      {{"TS.DELETERULE", "src", "dst"}, err("TSDB: compaction rule does not exist")},
      {{"TS.DELETERULE", "src"}, err("ERR wrong number of arguments for 'ts.deleterule' command")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.cmd));
    EXPECT_EQ(f.run(c.cmd), c.reply);
  }
}

TEST_F(CompactionTest, NoCascadeAndStaleRulesWriteNothing) {
  ASSERT_EQ(f.run({"TS.CREATE", "third"}), OK);
  ASSERT_EQ(f.run({"TS.CREATERULE", "src", "dst", "AGGREGATION", "max", "10"}), OK);
  // With width 1, the rows written at 0 and 10 would close a bucket here if compaction output
  // triggered further rules.
  ASSERT_EQ(f.run({"TS.CREATERULE", "dst", "third", "AGGREGATION", "max", "1"}), OK);
  add("src", "1", "1");
  add("src", "11", "2");
  add("src", "21", "3");
  EXPECT_EQ(dst_range(), arr({row(0, "1"), row(10, "2")}));
  EXPECT_EQ(f.run({"TS.RANGE", "third", "-", "+"}), EMPTY);
  // dst is deleted and made again: the rule from src is stale and writes nothing.
  ASSERT_TRUE(commands::helpers::delete_key(f.services->store, 0, "dst"));
  ASSERT_EQ(f.run({"TS.CREATE", "dst"}), OK);
  add("src", "31", "4");
  // The sample at 31 closes bucket 20 of src, but the new dst receives no row for it.
  EXPECT_EQ(dst_range(), EMPTY);
  // A new rule replaces the stale one.
  ASSERT_EQ(f.run({"TS.CREATERULE", "src", "dst", "AGGREGATION", "min", "10"}), OK);
  add("src", "41", "5");
  // Bucket 30 holds just the value 4 from timestamp 31, added before this rule existed, and it
  // still counts. Earlier buckets are not filled in afterwards.
  EXPECT_EQ(dst_range(), arr({row(30, "4")}));
}

TEST_F(CompactionTest, DestinationKeepsToItsRetention) {
  ASSERT_EQ(f.run({"TS.ALTER", "dst", "RETENTION", "20"}), OK);
  ASSERT_EQ(f.run({"TS.CREATERULE", "src", "dst", "AGGREGATION", "count", "10"}), OK);
  // There is one sample per bucket, so each count is 1. The last one, at 41, closes bucket 30 and
  // leaves bucket 40 open.
  for (const char* t : {"1", "11", "21", "31", "41"}) add("src", t, "1");
  // Buckets 0..30 were written; writing 30 dropped everything at or below 10.
  EXPECT_EQ(dst_range(), arr({row(20, "1"), row(30, "1")}));
}

}  // namespace
