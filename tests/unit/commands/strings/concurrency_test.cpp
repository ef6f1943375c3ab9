// Counters and lock sets under concurrent clients.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

using namespace velmor;

namespace strings_test {
namespace {

// Each INCR must read and write the counter as one step. Eight threads of 2000 increments on a key
// that starts absent must end at exactly 16000; two that read the same old value would leave a
// smaller total.
TEST(StringsConcurrency, IncrementsAreNeverLost) {
  Family f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) f.run({"INCR", "hot"});
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(f.run({"GET", "hot"}), bulk("16000"));
}

TEST(StringsConcurrency, MgetNeverSeesHalfAnMset) {
  Family f;
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) keys.push_back(std::string("k").append(std::to_string(i)));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> cmd{"MSET"};
        // The two writers use disjoint ranges, 0 to 2999 and 100000 to 102999, so a mix of two
        // sets can't pass as one.
        const std::string v = std::to_string(w * 100000 + round);
        for (const auto& k : keys) {
          cmd.push_back(k);
          cmd.push_back(v);
        }
        f.run(cmd);
      }
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      std::vector<std::string> cmd{"MGET"};
      // Reverse order: the lock set must not depend on argument order.
      for (auto it = keys.rbegin(); it != keys.rend(); ++it) cmd.push_back(*it);
      while (!stop.load()) {
        const std::string reply = f.run(cmd);
        // Every element equal: the reply is the header and 12 copies of one bulk.
        const std::size_t first = reply.find("\r\n") + 2;
        // The cut is even only when the elements have equal length. With unequal ones the rebuilt
        // text differs from the reply, which also counts as torn. Before the first MSET all twelve
        // are equally absent.
        const std::string elem = reply.substr(first, (reply.size() - first) / keys.size());
        std::string expect = reply.substr(0, first);
        for (std::size_t i = 0; i < keys.size(); ++i) expect += elem;
        if (reply != expect) torn.fetch_add(1);
      }
    });
  // Writers were added first, so they are threads 0 and 1. The readers loop until stop is set, so
  // joining them earlier would hang.
  threads[0].join();
  threads[1].join();
  stop.store(true);
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace strings_test
