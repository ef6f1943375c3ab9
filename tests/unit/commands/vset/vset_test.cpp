// Vector-set family pieces the end-to-end tests reach only indirectly: the
// strict integer and f32 text forms, and VADD racing VREM plus the removal of
// emptied sets on several threads (run under TSan as well), where no write
// order stripes serialise them.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "commands/vset/vset.h"
#include "family_harness.h"
#include "store/store.h"

namespace vset_test {
namespace {

namespace vs = velmor::commands::vset;
using test_support::FamilyHarness;

TEST(Vset, StrictIntegers) {
  EXPECT_EQ(vs::strict_integer("0"), 0);
  EXPECT_EQ(vs::strict_integer("-0"), 0);
  EXPECT_EQ(vs::strict_integer("1000000"), 1000000);
  EXPECT_EQ(vs::strict_integer("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(vs::strict_integer("9223372036854775807"), std::numeric_limits<int64_t>::max());
  for (const char* bad : {"", "-", "+1", "01", "-01", "00", " 1", "1 ", "1.0", "9223372036854775808", "1e3", "--1"})
    EXPECT_FALSE(vs::strict_integer(bad).has_value()) << bad;
}

TEST(Vset, FloatText) {
  struct Case {
    float v;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{1.0f, "1"},
                                         {0.5f, "0.5"},
                                         {0.1f, "0.1"},
                                         {-2.25f, "-2.25"},
                                         {1e20f, "100000000000000000000"},
                                         {0.25f, "0.25"},
                                         {-0.0f, "-0"},
                                         {INFINITY, "inf"},
                                         {-INFINITY, "-inf"},
                                         {NAN, "NaN"},
                                         {-NAN, "NaN"},
                                         {16777216.0f, "16777216"},
                                         {3.4028235e38f, "340282350000000000000000000000000000000"},
                                         {1e-45f, "0.000000000000000000000000000000000000000000001"}})
    EXPECT_EQ(vs::format_f32(c.v), c.text);
  EXPECT_EQ(vs::score_of(velmor::vector::DistanceMetric::L2, 3.0f), 0.25f);
  EXPECT_EQ(vs::score_of(velmor::vector::DistanceMetric::Cosine, 2.0f), 0.0f);
  EXPECT_EQ(vs::score_of(velmor::vector::DistanceMetric::Ip, -10.0f), 11.0f);
}

std::string integer(long long n) { return ":" + std::to_string(n) + "\r\n"; }

class Vsets : public FamilyHarness {
 public:
  Vsets() : FamilyHarness({&vs::handle}, 1) {}

  // What the pipeline does after VREM: a set left without elements leaves the
  // keyspace, tested under the read lock and removed under the write lock.
  void remove_if_emptied(std::string_view key) {
    velmor::store::ShardLock& shard = velmor::store::shard_for(services->store, db, key);
    std::optional<velmor::store::shard_map::Taken> removed;
    {
      velmor::store::ShardWrite w = shard.write();
      const auto v = w.map().peek(key);
      if (!v || !v->is_empty_collection()) return;
      removed = w.map().remove(key);
    }
  }
};

// VADD reads each vector into one buffer its thread reuses: a shorter
// vector after a longer one, after a refused one and after one that needed
// the general reader stores exactly its own values and dimension.
TEST(Vset, EachAddStoresOnlyItsOwnVector) {
  Vsets h;
  const auto bulks = [](std::vector<std::string> items) {
    std::string out = "*" + std::to_string(items.size()) + "\r\n";
    for (const std::string& i : items) out += "$" + std::to_string(i.size()) + "\r\n" + i + "\r\n";
    return out;
  };
  ASSERT_EQ(h.run({"VADD", "long", "VALUES", "4", "0.25", "-1.5", "2e0", "0.125", "a"}), integer(1));
  EXPECT_EQ(h.run({"VADD", "long", "VALUES", "4", "9", "9", "9", "x", "b"}), "-ERR invalid vector specification\r\n");
  ASSERT_EQ(h.run({"VADD", "short", "VALUES", "2", "-0.5", "3", "a"}), integer(1));
  ASSERT_EQ(h.run({"VADD", "blob", "FP32", std::string("\0\0\x80\x3f", 4), "a"}), integer(1));
  EXPECT_EQ(h.run({"VEMB", "long", "a"}), bulks({"0.25", "-1.5", "2", "0.125"}));
  EXPECT_EQ(h.run({"VISMEMBER", "long", "b"}), integer(0));
  EXPECT_EQ(h.run({"VEMB", "short", "a"}), bulks({"-0.5", "3"}));
  EXPECT_EQ(h.run({"VDIM", "short"}), integer(2));
  EXPECT_EQ(h.run({"VEMB", "blob", "a"}), bulks({"1"}));
}

TEST(Vset, EveryAcknowledgedAddSurvivesConcurrentRemovals) {
  Vsets h;
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 1500;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      // Each thread runs its own commands through its own context.
      FamilyHarness& mine = h;
      for (int i = 0; i < ROUNDS; ++i) {
        const std::string name = std::to_string(t) + ":" + std::to_string(i);
        const std::string x = std::to_string(t), y = std::to_string(i);
        if (mine.run({"VADD", "k", "VALUES", "2", x, y, name}) != integer(1)) ++failures;
        const std::string member = mine.run({"VISMEMBER", "k", name});
        if (member != integer(1)) ++failures;
        if (mine.run({"VREM", "k", name}) != integer(1)) ++failures;
        h.remove_if_emptied("k");
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(h.exists("k"));
}

TEST(Vset, ReadersShareASetWhileWritersChangeIt) {
  Vsets h;
  ASSERT_EQ(h.run({"VADD", "k", "DISTANCE", "L2", "VALUES", "2", "0", "0", "base"}), integer(1));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      const std::string name = "w" + std::to_string(i % 50);
      h.run({"VADD", "k", "DISTANCE", "L2", "VALUES", "2", std::to_string(i), "1", name, "SETATTR", "{\"i\":1}"});
      h.run({"VSETATTR", "k", name, "{\"i\":2}"});
      h.run({"VREM", "k", name});
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!stop) {
        // "base" is never removed and is always the nearest to the origin.
        const std::string got = h.run({"VSIM", "k", "VALUES", "2", "0", "0", "COUNT", "1", "FILTER", "1"});
        if (got != "*1\r\n$4\r\nbase\r\n") ++bad;
        h.run({"VRANGE", "k", "-", "+"});
        h.run({"VRANDMEMBER", "k", "-3"});
        h.run({"VLINKS", "k", "base", "WITHSCORES"});
      }
    });
  writer.join();
  for (std::thread& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vset_test
