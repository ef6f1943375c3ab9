// RESP3 reply shapes of the time-series commands, and the replayed-command
// leniency, run through the family's handle.
#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using ts_test::arr;
using ts_test::bulk;
using ts_test::EMPTY;
using ts_test::err;
using ts_test::Family;
using ts_test::integer;
using ts_test::OK;

std::string dbl(std::string_view s) { return std::string(",").append(s).append("\r\n"); }
// Takes keys and values as one flat list in alternation, so the header counts half the items: four
// strings give "%2". An odd list would produce a header that does not match its body.
std::string map(std::initializer_list<std::string> kv) {
  std::string out("%");
  out.append(std::to_string(kv.size() / 2)).append("\r\n");
  for (const auto& i : kv) out += i;
  return out;
}
std::string set(std::initializer_list<std::string> items) {
  std::string out("~");
  out.append(std::to_string(items.size())).append("\r\n");
  for (const auto& i : items) out += i;
  return out;
}

class Resp3Test : public ::testing::Test {
 protected:
  // Protocol 3 is set before the first command. Label n is on m1 alone, so tests can see a missing
  // label on m2, and m1 gets "-0" to show that the reply drops the sign of zero.
  void SetUp() override {
    f.protocol = 3;
    ASSERT_EQ(f.run({"TS.CREATE", "m1", "LABELS", "g", "x", "n", "1"}), OK);
    ASSERT_EQ(f.run({"TS.CREATE", "m2", "LABELS", "g", "x"}), OK);
    ASSERT_EQ(f.run({"TS.ADD", "m1", "1", "-0"}), integer(1));
    ASSERT_EQ(f.run({"TS.ADD", "m2", "1", "2.5"}), integer(1));
  }
  Family f;
};

TEST_F(Resp3Test, ValuesAreDoubles) {
  EXPECT_EQ(f.run({"TS.RANGE", "m1", "-", "+"}), arr({arr({integer(1), dbl("0")})}));
  EXPECT_EQ(f.run({"TS.GET", "m2"}), arr({integer(1), dbl("2.5")}));
  // Both samples are at time 1, so the two series share one row, with values in the order of the
  // keys.
  EXPECT_EQ(f.run({"TS.NRANGE", "2", "m1", "m2", "-", "+"}), arr({arr({integer(1), arr({dbl("0"), dbl("2.5")})})}));
  EXPECT_EQ(f.run({"TS.READ", "m2", "-"}), arr({arr({integer(1), dbl("2.5")})}));
  EXPECT_EQ(f.run({"TS.QUERYLABELS", "LABELS"}), set({bulk("g"), bulk("n")}));
}

TEST_F(Resp3Test, MrangeListsSeriesAsAMap) {
  // AGGREGATION placed after FILTER is refused, so the option has to come first, as in the next
  // command.
  EXPECT_EQ(f.run({"TS.MRANGE", "-", "+", "SELECTED_LABELS", "n", "FILTER", "g=x", "AGGREGATION", "max", "10"}),
            std::string("-TSDB: failed parsing labels\r\n"));
  // Buckets of 10 put the samples of time 1 at 0. For m1 the maximum is 0 and the count 1; m2 has
  // no label n, so its selected label is a null.
  EXPECT_EQ(f.run({"TS.MRANGE", "-", "+", "SELECTED_LABELS", "n", "AGGREGATION", "max,count", "10", "FILTER", "g=x"}),
            map({bulk("m1"), arr({map({bulk("n"), bulk("1")}), map({bulk("aggregators"), arr({bulk("max"), bulk("count")})}),
                                  arr({arr({integer(0), dbl("0"), dbl("1")})})}),
                 bulk("m2"), arr({map({bulk("n"), "_\r\n"}), map({bulk("aggregators"), arr({bulk("max"), bulk("count")})}),
                                  arr({arr({integer(0), dbl("2.5"), dbl("1")})})})}));
  EXPECT_EQ(f.run({"TS.MRANGE", "-", "+", "FILTER", "g=nothing"}), "%0\r\n");
}

TEST_F(Resp3Test, MrangeGroupsCarryReducersAndSources) {
  // At time 1 the group holds 0 from m1 and 2.5 from m2, and max reduces them to 2.5.
  EXPECT_EQ(f.run({"TS.MRANGE", "-", "+", "WITHLABELS", "FILTER", "g=x", "GROUPBY", "g", "REDUCE", "max"}),
            map({bulk("g=x"), arr({map({bulk("g"), bulk("x")}), map({bulk("reducers"), arr({bulk("max")})}),
                                   map({bulk("sources"), arr({bulk("m1"), bulk("m2")})}),
                                   arr({arr({integer(1), dbl("2.5")})})})}));
}

TEST_F(Resp3Test, InfoNullSourceAndMget) {
  const std::string info = f.run({"TS.INFO", "m1"});
  EXPECT_NE(info.find("$9\r\nsourceKey\r\n_\r\n"), std::string::npos) << info;
  EXPECT_EQ(f.run({"TS.MGET", "FILTER", "n=1"}), arr({arr({bulk("m1"), EMPTY, arr({integer(1), dbl("0")})})}));
}

TEST(Replayed, LenientTimestampsAndOptions) {
  Family f;
  f.replicated = true;
  // The expected reply is spelled out because this time, 2^64 - 1, does not fit the long long that
  // integer() takes.
  EXPECT_EQ(f.run({"TS.ADD", "k", "18446744073709551615", "1", "CHUNK_SIZE", "100", "ENCODING", "foo"}),
            ":18446744073709551615\r\n");
  // The command names no timestamp, so just the integer marker of the reply is compared.
  EXPECT_EQ(f.run({"TS.INCRBY", "k2", "1", "IGNORE", "1", "1"}).substr(0, 1), ":");
  // The short road: only the final TIMESTAMP counts, RETENTION is not read.
  EXPECT_EQ(f.run({"TS.INCRBY", "c", "1", "RETENTION", "10", "TIMESTAMP", "100"}), integer(100));
  // The feed's own form goes through the parser and keeps the retention.
  EXPECT_EQ(f.run({"TS.INCRBY", "d", "1", "timestamp", "100", "RETENTION", "10", "TIMESTAMP", "100"}), integer(100));
  // Both increments replied 100, so the stored retention is what tells the two roads apart: 0 for
  // c and 10 for d. Leaving replay also makes the last TS.ADD live, where 2^63 is refused.
  f.replicated = false;
  const std::string c = f.run({"TS.INFO", "c"});
  const std::string d = f.run({"TS.INFO", "d"});
  EXPECT_NE(c.find("$13\r\nretentionTime\r\n$1\r\n0\r\n"), std::string::npos) << c;
  EXPECT_NE(d.find("$13\r\nretentionTime\r\n$2\r\n10\r\n"), std::string::npos) << d;
  EXPECT_EQ(f.run({"TS.ADD", "k", "9223372036854775808", "1"}), err("ERR invalid timestamp"));
}

}  // namespace
