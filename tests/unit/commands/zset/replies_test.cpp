// Reply shapes that differ between RESP2 and RESP3, and the writes whose
// effects are not visible in a reply.
#include <gtest/gtest.h>

#include <thread>

#include "types/member_set.h"

#include "fixture.h"

namespace zset_test {
namespace {

// The setup runs once and the table is then read twice, so the cases must leave the key as they
// found it. The one write, ZADD with NX and INCR, meets an existing member and gets a null. A
// score of 1e8 is spelled 1e+8 as a RESP2 bulk but 100000000 as a RESP3 double, and ZSCAN keeps
// bulk scores in both.
TEST(ZsetReplies, ScoresInBothProtocols) {
  Family f;
  f.run({"ZADD", "k", "1", "a", "2.5", "b", "1e8", "c"});
  struct Case {
    std::vector<std::string> cmd;
    std::string resp2, resp3;
  };
  const Case cases[] = {
      {{"ZSCORE", "k", "b"}, bulk("2.5"), dbl("2.5")},
      {{"ZSCORE", "k", "zz"}, NIL, NIL},
      {{"ZMSCORE", "k", "a", "zz"}, arr({bulk("1"), NIL}), arr({dbl("1"), NULL3})},
      {{"ZMSCORE", "missing", "a", "b"}, arr({NIL, NIL}), arr({NULL3, NULL3})},
      {{"ZRANGE", "k", "0", "0", "WITHSCORES"}, arr({bulk("a"), bulk("1")}), arr({arr({bulk("a"), dbl("1")})})},
      {{"ZRANGE", "k", "2", "2", "WITHSCORES"}, arr({bulk("c"), bulk("1e+8")}), arr({arr({bulk("c"), dbl("100000000")})})},
      {{"ZRANK", "k", "b", "WITHSCORE"}, arr({integer(1), bulk("2.5")}), arr({integer(1), dbl("2.5")})},
      {{"ZRANK", "k", "zz", "WITHSCORE"}, "*-1\r\n", "*-1\r\n"},
      {{"ZADD", "k", "NX", "INCR", "1", "a"}, NIL, NIL},
      {{"ZUNION", "1", "k", "WITHSCORES"},
       arr({bulk("a"), bulk("1"), bulk("b"), bulk("2.5"), bulk("c"), bulk("1e+8")}),
       arr({arr({bulk("a"), dbl("1")}), arr({bulk("b"), dbl("2.5")}), arr({bulk("c"), dbl("100000000")})})},
      {{"ZRANDMEMBER", "missing"}, NIL, NIL},
      {{"ZSCAN", "k", "0", "MATCH", "a"}, arr({bulk("0"), arr({bulk("a"), bulk("1")})}),
       arr({bulk("0"), arr({bulk("a"), bulk("1")})})},
  };
  for (uint8_t proto : {2, 3}) {
    f.protocol = proto;
    for (const Case& c : cases) EXPECT_EQ(f.run(c.cmd), proto == 2 ? c.resp2 : c.resp3) << c.cmd[0] << " RESP" << int(proto);
  }
}

// The steps share one key and their order matters: a is popped, then d and c, then b. The two pops
// after that find nothing, and one answers a null array, the other an empty reply.
TEST(ZsetReplies, PopShapes) {
  Family f;
  f.protocol = 3;
  f.run({"ZADD", "k", "1", "a", "2", "b", "3", "c", "4", "d"});
  // Without a count the pair is flat, with one it is nested.
  EXPECT_EQ(f.run({"ZPOPMIN", "k"}), arr({bulk("a"), dbl("1")}));
  EXPECT_EQ(f.run({"ZPOPMAX", "k", "2"}), arr({arr({bulk("d"), dbl("4")}), arr({bulk("c"), dbl("3")})}));
  // ZMPOP passes over the missing key and names the one it popped from. COUNT 5 is more than the
  // single member left, so just b comes back.
  EXPECT_EQ(f.run({"ZMPOP", "2", "missing", "k", "MIN", "COUNT", "5"}),
            arr({bulk("k"), arr({arr({bulk("b"), dbl("2")})})}));
  EXPECT_EQ(f.run({"ZMPOP", "1", "k", "MAX"}), "*-1\r\n");
  EXPECT_EQ(f.run({"ZPOPMIN", "k", "3"}), EMPTY);
  f.protocol = 2;
  f.run({"ZADD", "k", "1", "a", "2", "b"});
  EXPECT_EQ(f.run({"ZPOPMAX", "k", "5"}), arr({bulk("b"), bulk("2"), bulk("a"), bulk("1")}));
}

// The score moves to 2.5, then 5, then -inf. Adding +inf to -inf has no defined sum, so both
// commands refuse it and the score stays at -inf.
TEST(ZsetReplies, IncrementsInBothProtocols) {
  Family f;
  EXPECT_EQ(f.run({"ZINCRBY", "k", "2.5", "m"}), bulk("2.5"));
  f.protocol = 3;
  EXPECT_EQ(f.run({"ZINCRBY", "k", "2.5", "m"}), dbl("5"));
  EXPECT_EQ(f.run({"ZADD", "k", "INCR", "-inf", "m"}), dbl("-inf"));
  EXPECT_EQ(f.run({"ZADD", "k", "XX", "INCR", "+inf", "m"}), err("ERR resulting score is not a number (NaN)"));
  EXPECT_EQ(f.run({"ZINCRBY", "k", "inf", "m"}), err("ERR resulting score is not a number (NaN)"));
  EXPECT_EQ(f.run({"ZSCORE", "k", "m"}), dbl("-inf"));
  // A NaN refusal on a missing key creates nothing.
  EXPECT_EQ(f.run({"ZADD", "new", "INCR", "NX", "nan", "m"}), err("ERR value is not a valid float"));
  EXPECT_FALSE(f.exists("new"));
}

TEST(ZsetReplies, ScoreTexts) {
  struct Case {
    double v;
    const char* text;
  };
  // 99999999 is still written in plain digits, while 1e8 turns to the exponent form, whose
  // exponent has no leading zero.
  const Case cases[] = {{1e8, "1e+8"}, {2.5e9, "2.5e+9"}, {1e-7, "1e-7"}, {99999999, "99999999"}, {-3, "-3"},
                        {0.1, "0.1"}, {1.5, "1.5"}};
  for (const Case& c : cases) EXPECT_EQ(commands::helpers::format_score(c.v), c.text) << c.v;
}

TEST(ZsetReplies, FirstBulkReadsThePoppedKey) {
  using commands::zset::first_bulk;
  // The length may carry a plus sign. A null array, a length of 9 with fewer bytes behind it, an
  // integer element, a length of -1 and one too large for 64 bits each give no value.
  EXPECT_EQ(first_bulk("*3\r\n$1\r\nk\r\n$1\r\na\r\n$1\r\n1\r\n"), "k");
  EXPECT_EQ(first_bulk("*2\r\n$+2\r\nkk\r\n"), "kk");
  EXPECT_FALSE(first_bulk("*-1\r\n").has_value());
  EXPECT_FALSE(first_bulk("*1\r\n$9\r\nk\r\n").has_value());
  EXPECT_FALSE(first_bulk("*1\r\n:1\r\n").has_value());
  EXPECT_FALSE(first_bulk("*1\r\n$-1\r\n").has_value());
  EXPECT_FALSE(first_bulk("*1\r\n$99999999999999999999999\r\nk\r\n").has_value());
}

// Writers racing to create one key all land in the one set they create.
TEST(ZsetConcurrency, CreatingWritersMeetInOneSet) {
  Family f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&f, t] {
      // Each thread runs its own Family and shares just the services, so the threads meet in the
      // store and not in the state of one Family.
      Family mine;
      mine.services = f.services;
      for (int i = 0; i < 500; ++i) {
        const std::string m = std::to_string(t) + ":" + std::to_string(i);
        mine.run({"ZADD", "k", "1", m});
        if (i % 3 == 0) mine.run({"ZREM", "k", m});
      }
    });
  for (auto& th : threads) th.join();
  // i % 3 == 0 holds for 0, 3, up to 498, which is 167 of the 500 values, so each thread leaves
  // 333 members. The thread number in the member's name keeps the four groups apart, giving 1332.
  EXPECT_EQ(f.run({"ZCARD", "k"}), integer(4 * (500 - 167)));
}

}  // namespace
}  // namespace zset_test

namespace zset_test {
namespace {

// A plain set is an algebra input whose members all score 1.
TEST(ZsetAlgebra, PlainSetInputsScoreOne) {
  Family f;
  {
    // The set is put straight into the shard's map, and the braces end the life of w before the
    // commands below use the same store.
    types::member_set::MemberSet s;
    s.insert(std::string_view("x"));
    s.insert(std::string_view("q"));
    auto w = store::shard_for(f.services->store, f.db, "plain").write();
    w.map().insert("plain", types::VelmorValue::from_set(std::move(s)));
  }
  f.run({"ZADD", "a", "5", "x"});
  // x scores 5 * 1 + 1 * 3 = 8 and q scores 1 * 3 = 3, so q comes first in score order.
  EXPECT_EQ(f.run({"ZUNION", "2", "a", "plain", "WEIGHTS", "1", "3", "WITHSCORES"}),
            arr({bulk("q"), bulk("3"), bulk("x"), bulk("8")}));
  EXPECT_EQ(f.run({"ZINTERCARD", "2", "a", "plain"}), integer(1));
  EXPECT_EQ(f.run({"ZDIFFSTORE", "d", "2", "plain", "a"}), integer(1));
  EXPECT_EQ(f.run({"ZRANGE", "d", "0", "-1", "WITHSCORES"}), arr({bulk("q"), bulk("1")}));
}

}  // namespace
}  // namespace zset_test
