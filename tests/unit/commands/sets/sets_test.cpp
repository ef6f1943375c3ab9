// Set family behaviour the end-to-end tests cannot reach: RESP3 reply shapes
// (no HELLO yet), the WATCH record of SMOVE, and counting under concurrent
// writers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.h"
#include "txn/watch.h"

namespace sets_test {
namespace {

TEST(Sets, Resp3ListingsAreSetsButRandomMembersAnArray) {
  Sets f;
  f.protocol = 3;
  f.run({"SADD", "k", "a"});
  f.run({"SADD", "one", "a"});
  struct Case {
    std::vector<std::string> cmd;
    std::string want;
  };
  // The cases share one store and run from top to bottom. SPOP with count 0 takes nothing, so the
  // SPOP of 5 after it still finds a and returns that single member; a case that reads k has to
  // stand before it. A count of 2 is capped at the size of the set, while -2 allows repeats and so
  // yields a twice.
  const Case cases[] = {
      {{"SMEMBERS", "k"}, "~1\r\n" + bulk("a")},
      {{"SMEMBERS", "none"}, "~0\r\n"},
      {{"SINTER", "k", "one"}, "~1\r\n" + bulk("a")},
      {{"SUNION", "none"}, "~0\r\n"},
      {{"SDIFF", "k", "one"}, "~0\r\n"},
      {{"SRANDMEMBER", "k", "2"}, "*1\r\n" + bulk("a")},
      {{"SRANDMEMBER", "k", "-2"}, "*2\r\n" + bulk("a") + bulk("a")},
      {{"SRANDMEMBER", "none", "2"}, "*0\r\n"},
      {{"SPOP", "none"}, NIL},
      {{"SPOP", "none", "3"}, "~0\r\n"},
      {{"SPOP", "k", "0"}, "~0\r\n"},
      {{"SPOP", "k", "5"}, "~1\r\n" + bulk("a")},
      {{"SMISMEMBER", "one", "a", "b"}, "*2\r\n:1\r\n:0\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.run(c.cmd), c.want) << c.cmd[0] << " " << c.cmd[1];
}

TEST(Sets, SmoveOfAMemberTheDestinationHasLeavesItsWatchersAlone) {
  Sets f;
  f.run({"SADD", "src", "m", "n"});
  f.run({"SADD", "dst", "m"});
  txn::watch::UNCHANGED.clear();
  EXPECT_EQ(f.run({"SMOVE", "src", "dst", "m"}), integer(1));
  // dst held m before the move, so it is recorded as unchanged although src lost a member. The
  // next move brings n, which is new to dst, and records nothing.
  ASSERT_EQ(txn::watch::UNCHANGED.size(), 1u);
  EXPECT_EQ(txn::watch::UNCHANGED[0].second.view(), "dst");
  txn::watch::UNCHANGED.clear();
  EXPECT_EQ(f.run({"SMOVE", "src", "dst", "n"}), integer(1));
  EXPECT_TRUE(txn::watch::UNCHANGED.empty());
}

TEST(Sets, HugeNegativeRandomCountIsRefusedBeforeAnyWork) {
  Sets f;
  f.run({"SADD", "k", "a"});
  const std::string refused =
      err("ERR SRANDMEMBER count is out of range: a negative count may ask for at most 16777216 members");
  EXPECT_EQ(f.run({"SRANDMEMBER", "k", "-9223372036854775807"}), refused);
  EXPECT_EQ(f.run({"SRANDMEMBER", "k", "-16777217"}), refused);
  // The smallest 64-bit integer has no positive counterpart, so it gets the general range error
  // instead of the one for large counts.
  EXPECT_EQ(f.run({"SRANDMEMBER", "k", "-9223372036854775808"}), err("ERR value is out of range"));
  EXPECT_EQ(f.run({"SRANDMEMBER", "k", "-3"}), "*3\r\n" + bulk("a") + bulk("a") + bulk("a"));
}

TEST(Sets, RandomDrawsThatOutgrowTheReplyBoundAreRefused) {
  Sets f;
  const std::string big(64 << 10, 'x');
  f.run({"SADD", "k", big});
  // 10000 draws of 65536 bytes come to 655360000 bytes, above the bound.
  EXPECT_EQ(f.run({"SRANDMEMBER", "k", "-10000"}),
            err("ERR SRANDMEMBER reply would exceed 536870912 bytes: ask for fewer members"));
  // The header "*100\r\n" takes 6 bytes, and a member adds "$65536\r\n" and a closing "\r\n", 10
  // bytes.
  EXPECT_EQ(f.run({"SRANDMEMBER", "k", "-100"}).size(), 6u + 100u * (big.size() + 10u));
}

// Counts that hold several sets' locks run against writers queued on those
// sets, naming the sets in both orders: every count must finish.
TEST(SetsConcurrency, DiffCountsInOppositeOrdersWithWritersDoNotDeadlock) {
  Sets f;
  for (int i = 0; i < 200; ++i) f.run({"SADD", i % 2 ? "a" : "b", std::to_string(i)});
  f.run({"SADD", "c", "1", "2", "3"});
  std::atomic<bool> stop{false};
  std::atomic<long> counts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      Sets g;
      // Sharing f's services makes the threads meet on the same sets, each with its own context.
      g.services = f.services;
      const std::vector<std::string> fwd{"SDIFFCARD", "3", "a", "b", "c"};
      const std::vector<std::string> rev{"SDIFFCARD", "3", "c", "b", "a"};
      while (!stop.load()) {
        g.run(t % 2 ? fwd : rev);
        counts.fetch_add(1);
      }
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      Sets g;
      g.services = f.services;
      for (int i = 0; i < 20000; ++i) {
        // For the same i the two writers pick different keys, so neither removes a member the
        // other added.
        const std::string key = (i + t) % 3 == 0 ? "a" : ((i + t) % 3 == 1 ? "b" : "c");
        g.run({"SADD", key, "w" + std::to_string(i)});
        g.run({"SREM", key, "w" + std::to_string(i)});
      }
    });
  // Writers sit at 4 and 5. They must end before stop is set, and the counters loop until then, so
  // joining a counter first would hang.
  threads[4].join();
  threads[5].join();
  stop = true;
  for (int t = 0; t < 4; ++t) threads[t].join();
  EXPECT_GT(counts.load(), 0);
  // The writers removed what they added, so a is back to its 100 odd numbers, none of them in b.
  EXPECT_EQ(f.run({"SDIFFCARD", "2", "a", "b"}), integer(100));
}

}  // namespace
}  // namespace sets_test
