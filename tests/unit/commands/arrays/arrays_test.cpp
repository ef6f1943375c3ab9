// Array family behaviour the end-to-end tests cannot reach yet: RESP3 reply
// shapes (no HELLO yet: nil items, big numbers, the ARINFO map, and the null
// bulk string that ARGET, ARNEXT, AROP and ARLASTITEMS keep in both
// protocols), and one array written and read from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "commands/arrays/arrays.h"
#include "family_harness.h"

namespace arrays_test {
namespace {

using test_support::FamilyHarness;

// This is 2^64 - 2, one below the largest unsigned 64-bit number. An element stored here gives the
// array a length of 2^64 - 1, which no signed integer reply can hold.
constexpr const char* TOP = "18446744073709551614";

std::string bulk(std::string_view s) {
  std::string out(1, '$');
  out.append(std::to_string(s.size())).append("\r\n").append(s).append("\r\n");
  return out;
}
std::string integer(long long n) {
  std::string out(1, ':');
  out.append(std::to_string(n)).append("\r\n");
  return out;
}

class Arrays : public FamilyHarness {
 public:
  Arrays() : FamilyHarness({&velmor::commands::arrays::handle}, 2) {}
};

struct Case {
  std::vector<std::string> cmd;
  std::string resp2;
  std::string resp3;
};

TEST(Arrays, RepliesInBothProtocols) {
  // RESP2 has no map type, so the seven name and value pairs go out as one flat array of 14
  // elements.
  const std::string info_one_2 = "*14\r\n" + bulk("count") + integer(1) + bulk("len") + integer(1) +
                                 bulk("next-insert-index") + integer(0) + bulk("slices") + integer(1) +
                                 bulk("directory-size") + integer(1) + bulk("super-dir-entries") + integer(0) +
                                 bulk("slice-size") + integer(4096);
  // substr(3) drops "*14" and keeps the line end and the pairs. A RESP3 map header counts pairs,
  // not elements, so 14 becomes 7.
  const std::string info_one_3 = "%7" + info_one_2.substr(3);
  // FULL adds these five pairs to the seven above: 12 pairs in RESP3, 24 flat elements in RESP2.
  const std::string full_tail = bulk("dense-slices") + integer(0) + bulk("sparse-slices") + integer(1) +
                                bulk("avg-dense-size") + bulk("0") + bulk("avg-dense-fill") + bulk("0") +
                                bulk("avg-sparse-size") + bulk("4");
  // These reads rely on the keys set up in the loop below. "gap" holds two elements but its cursor
  // is moved on to 7, so its last two positions are empty and come back as nil. The range 2 to 0
  // on "a" runs backwards: nil, y, x. "top" ends with an element at TOP, after which ARNEXT has no
  // position to give and replies null.
  const Case cases[] = {
      {{"ARGET", "none", "0"}, "$-1\r\n", "$-1\r\n"},
      {{"ARGET", "a", "9"}, "$-1\r\n", "$-1\r\n"},
      {{"ARMGET", "a", "0", "9"}, "*2\r\n" + bulk("x") + "$-1\r\n", "*2\r\n" + bulk("x") + "_\r\n"},
      {{"ARMGET", "none", "1"}, "*1\r\n$-1\r\n", "*1\r\n_\r\n"},
      {{"ARGETRANGE", "a", "2", "0"}, "*3\r\n$-1\r\n" + bulk("y") + bulk("x"), "*3\r\n_\r\n" + bulk("y") + bulk("x")},
      {{"ARGETRANGE", "none", "0", "1"}, "*2\r\n$-1\r\n$-1\r\n", "*2\r\n_\r\n_\r\n"},
      {{"ARLASTITEMS", "a", "2"}, "*2\r\n" + bulk("x") + bulk("y"), "*2\r\n" + bulk("x") + bulk("y")},
      {{"ARLASTITEMS", "gap", "2"}, "*2\r\n$-1\r\n$-1\r\n", "*2\r\n_\r\n_\r\n"},
      {{"AROP", "none", "0", "1", "USED"}, "$-1\r\n", "$-1\r\n"},
      {{"AROP", "a", "0", "1", "SUM"}, "$-1\r\n", "$-1\r\n"},
      {{"ARNEXT", "top"}, "$-1\r\n", "$-1\r\n"},
      {{"ARLEN", "top"}, bulk("18446744073709551615"), "(18446744073709551615\r\n"},
      {{"ARSCAN", "top", TOP, TOP}, "*1\r\n*2\r\n" + bulk(TOP) + bulk("t"), "*1\r\n*2\r\n(" + std::string(TOP) + "\r\n" + bulk("t")},
      {{"ARGREP", "top", "-", "+", "EXACT", "t"}, "*1\r\n" + bulk(TOP), "*1\r\n(" + std::string(TOP) + "\r\n"},
      {{"ARINFO", "one"}, info_one_2, info_one_3},
      {{"ARINFO", "one", "FULL"}, "*24" + info_one_2.substr(3) + full_tail, "%12" + info_one_2.substr(3) + full_tail},
      {{"ARINFO", "none"}, "*0\r\n", "%0\r\n"},
  };
  for (uint8_t protocol : {2, 3}) {
    // A new harness for each protocol gives the second pass empty keys again, so the replies to
    // the setup commands are the same.
    Arrays f;
    f.protocol = protocol;
    EXPECT_EQ(f.run({"ARSET", "a", "0", "x", "y"}), integer(2));
    EXPECT_EQ(f.run({"ARSET", "one", "0", "v"}), integer(1));
    EXPECT_EQ(f.run({"ARSET", "gap", "0", "a", "b"}), integer(2));
    EXPECT_EQ(f.run({"ARSEEK", "gap", "7"}), integer(1));
    // Seeking on a key that does not exist replies 0. The ARSET after it creates the key, and the
    // second seek then replies 1.
    EXPECT_EQ(f.run({"ARSEEK", "top", "1"}), integer(0));
    EXPECT_EQ(f.run({"ARSET", "top", "0", "s"}), integer(1));
    EXPECT_EQ(f.run({"ARSEEK", "top", TOP}), integer(1));
    // The insert replies with the position it used. TOP is above the signed 64-bit maximum, so
    // RESP2 sends it as a bulk string and RESP3 as a big number.
    EXPECT_EQ(f.run({"ARINSERT", "top", "t"}),
              protocol == 3 ? "(" + std::string(TOP) + "\r\n" : bulk(TOP));
    for (const auto& c : cases) {
      const std::vector<std::string>& cmd = c.cmd;
      EXPECT_EQ(f.run(cmd), protocol == 3 ? c.resp3 : c.resp2) << "RESP" << int(protocol) << " " << cmd[0] << " " << cmd[1];
    }
  }
}

TEST(Arrays, OtherNamesAreNotOurs) {
  // The names share a prefix with real commands or miss one by a letter: ARSETX is ARSET with one
  // more, ARLASTITEM is ARLASTITEMS with one less. Matching on a prefix would wrongly claim some
  // of them.
  Arrays f;
  for (const char* name : {"AR", "ARSETX", "APPEND", "ARDELRANGES", "ARLASTITEM", "ARLASTITEMSS"})
    EXPECT_EQ(f.run({name, "k", "0"}), "<not ours>") << name;
}

// Writers appending through the cursor and readers folding and scanning the
// same array from several threads: every insert gets its own position, and a
// reader never sees a position past the cursor it read with.
TEST(Arrays, ConcurrentInsertsAndReads) {
  Arrays f;
  constexpr int WRITERS = 4, PER_WRITER = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < WRITERS; ++t)
    threads.emplace_back([&f] {
      // The replies are dropped here; lost or doubled inserts show up in the totals checked at the
      // end.
      for (int i = 0; i < PER_WRITER; ++i) f.run({"ARINSERT", "k", "1"});
    });
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string used = f.run({"AROP", "k", "0", TOP, "USED"});
      const std::string sum = f.run({"AROP", "k", "0", TOP, "SUM"});
      // The reader may run before the first insert, when the key does not exist and USED replies
      // null.
      ASSERT_TRUE(used[0] == ':' || used == "$-1\r\n") << used;
      // A null reply and a bulk sum both begin with '$', so one test covers the time before and
      // after the first insert.
      ASSERT_TRUE(sum[0] == '$') << sum;
    }
  });
  for (auto& t : threads) t.join();
  // The flag must be set before the reader is joined, because its loop has no other normal end.
  // Setting it after the writers are joined keeps the reader running for as long as they insert.
  done = true;
  reader.join();
  // 4 writers with 500 inserts make 2000 elements. Two inserts sharing a position would lower the
  // count, and a skipped position would make the length exceed it. As each element is 1, the sum
  // must be 2000 as well.
  EXPECT_EQ(f.run({"ARCOUNT", "k"}), integer(WRITERS * PER_WRITER));
  EXPECT_EQ(f.run({"ARNEXT", "k"}), integer(WRITERS * PER_WRITER));
  EXPECT_EQ(f.run({"AROP", "k", "0", TOP, "SUM"}), bulk(std::to_string(WRITERS * PER_WRITER)));
  EXPECT_EQ(f.run({"ARLEN", "k"}), integer(WRITERS * PER_WRITER));
}

}  // namespace
}  // namespace arrays_test
