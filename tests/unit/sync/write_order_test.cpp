#include "sync/write_order.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lock_test_util.h"

using namespace velmor;

namespace {

using sync::write_order::Access;
using sync::write_order::OrderGuard;
using sync::write_order::StripeList;

class WriteOrder : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(sync::write_order::HELD, sync::write_order::HELD_NONE);
    for (std::size_t i = 0; i < sync::write_order::STRIPES; ++i)
      ASSERT_EQ(sync::write_order::STRIPE[i].lock.raw() & ~sync::gate_lock::RwLock::PARKED, 0u) << "stripe " << i;
  }
  static uint32_t word(uint16_t s) { return sync::write_order::STRIPE[s].lock.raw(); }
};

// The first key "k<i>" of database 0 that falls on `stripe`.
std::string key_on_stripe(uint16_t stripe) {
  for (int i = 0;; ++i) {
    std::string k = "k";
    k += std::to_string(i);
    if (sync::write_order::stripe_of(0, k) == stripe) return k;
  }
}

TEST_F(WriteOrder, StripeIsSeededByTheDatabase) {
  int differ = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string k = "key:" + std::to_string(i);
    EXPECT_LT(sync::write_order::stripe_of(0, k), sync::write_order::STRIPES);
    EXPECT_EQ(sync::write_order::stripe_of(3, k), sync::write_order::stripe_of(3, k));
    differ += sync::write_order::stripe_of(0, k) != sync::write_order::stripe_of(1, k);
  }
  EXPECT_GE(differ, 190) << "the same key in two databases usually falls on different stripes";
}

TEST_F(WriteOrder, SeveralKeysTakeEachStripeOnceInAscendingOrder) {
  const std::array<std::string, 3> keys{key_on_stripe(7), key_on_stripe(3), key_on_stripe(7) + ""};
  ASSERT_EQ(sync::write_order::stripe_of(0, keys[2]), 7);
  {
    OrderGuard g = sync::write_order::lock_keys(0, keys);
    EXPECT_EQ(g.held(), (StripeList{3, 7}));
    EXPECT_TRUE(sync::write_order::STRIPE[3].lock.is_claimed());
    EXPECT_TRUE(sync::write_order::STRIPE[7].lock.is_claimed());
    EXPECT_EQ(sync::write_order::HELD, sync::write_order::HELD_STRIPES);
  }
  // The same through explicit stripe numbers, unsorted and repeated.
  StripeList list{9, 2, 9, 5, 2};
  OrderGuard g = sync::write_order::lock_stripes(list, Access::Exclusive);
  EXPECT_EQ(g.held(), (StripeList{2, 5, 9}));
}

TEST_F(WriteOrder, NestedRequestsTakeNothingAndOnlyTheOuterGuardClearsTheMark) {
  const std::string k = key_on_stripe(11);
  struct Case {
    const char* name;
    OrderGuard (*outer)();
  };
  const Case cases[] = {
      {"no key", [] { return sync::write_order::lock_keys(0, std::vector<std::string>{}); }},
      {"one key", [] { return sync::write_order::lock_keys(0, std::array{std::string("x")}); }},
      {"shared", [] { return sync::write_order::lock_key_shared(0, "x"); }},
      {"alone mark", [] { return sync::write_order::mark_only(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrderGuard outer = c.outer();
    EXPECT_TRUE(outer.owns_mark());
    EXPECT_NE(sync::write_order::HELD, sync::write_order::HELD_NONE);
    {
      OrderGuard a = sync::write_order::lock_keys(0, std::array{k});
      OrderGuard b = sync::write_order::lock_key_shared(0, k);
      OrderGuard d = sync::write_order::lock_keys_in(std::array{std::pair<uint64_t, std::string>{1, k}});
      OrderGuard e = sync::write_order::lock_keys_shared(0, std::array{k, k});
      for (OrderGuard* g : {&a, &b, &d, &e}) {
        EXPECT_TRUE(g->is_empty());
        EXPECT_FALSE(g->owns_mark());
      }
      EXPECT_EQ(word(11), 0u) << "an inner request must not lock";
    }
    EXPECT_NE(sync::write_order::HELD, sync::write_order::HELD_NONE) << "inner guards must not clear the mark";
  }
  EXPECT_EQ(sync::write_order::HELD, sync::write_order::HELD_NONE);
}

TEST_F(WriteOrder, NoKeyMarksOneAndKeysMarkTwo) {
  {
    OrderGuard g = sync::write_order::lock_keys(0, std::vector<std::string_view>{});
    EXPECT_EQ(sync::write_order::HELD, sync::write_order::HELD_NO_KEY);
    EXPECT_TRUE(g.is_empty());
  }
  {
    OrderGuard g = sync::write_order::lock_keys_shared(0, std::vector<std::string_view>{});
    EXPECT_EQ(sync::write_order::HELD, sync::write_order::HELD_NO_KEY);
  }
  OrderGuard g = sync::write_order::lock_keys_in(std::array{std::pair<uint64_t, std::string_view>{0, "a"}});
  EXPECT_EQ(sync::write_order::HELD, sync::write_order::HELD_STRIPES);
  EXPECT_EQ(g.held().size(), 1u);
}

TEST_F(WriteOrder, KeysInTwoDatabasesLockBothStripes) {
  const std::string k = "moved-key";
  const uint16_t a = sync::write_order::stripe_of(0, k), b = sync::write_order::stripe_of(5, k);
  ASSERT_NE(a, b);
  OrderGuard g = sync::write_order::lock_keys_in(
      std::array{std::pair<uint64_t, std::string_view>{0, k}, std::pair<uint64_t, std::string_view>{5, k}});
  EXPECT_EQ(g.held(), (StripeList{std::min(a, b), std::max(a, b)}));
}

TEST_F(WriteOrder, SharedHoldersRunTogetherAndWaitForWriters) {
  const std::string k = key_on_stripe(40);
  OrderGuard mine = sync::write_order::lock_key_shared(0, k);
  std::atomic<int> step{0};
  std::thread t([&] {
    {
      OrderGuard other = sync::write_order::lock_key_shared(0, k);  // beside us
      step = 1;
    }
    OrderGuard excl = sync::write_order::lock_keys(0, std::array{k});  // waits for us
    step = 2;
  });
  ASSERT_TRUE(locks_test::eventually([&] { return step.load() == 1 && sync::write_order::STRIPE[40].lock.is_claimed(); }));
  EXPECT_EQ(step.load(), 1);
  mine.reset();
  t.join();
  EXPECT_EQ(step.load(), 2);
}

TEST_F(WriteOrder, MakeExclusiveExchangesTheSharedStripe) {
  const std::string k = key_on_stripe(77);
  OrderGuard g = sync::write_order::lock_key_shared(0, k);
  EXPECT_EQ(sync::write_order::STRIPE[77].lock.readers(), 1u);
  g.make_exclusive();
  EXPECT_EQ(sync::write_order::STRIPE[77].lock.readers(), 0u);
  EXPECT_TRUE(sync::write_order::STRIPE[77].lock.is_claimed());
  EXPECT_EQ(sync::write_order::HELD, sync::write_order::HELD_STRIPES);
  EXPECT_TRUE(g.owns_mark());
  g.reset();
  EXPECT_EQ(sync::write_order::HELD, sync::write_order::HELD_NONE);
}

// Under TRY_ONLY a take that would wait is refused whole: nothing stays held,
// the mark stays clear, and the same take succeeds once the stripe is free.
TEST_F(WriteOrder, TryOnlyRefusesWithoutHoldingAnything) {
  std::atomic<int> step{0};
  std::thread holder([&] {
    OrderGuard g = sync::write_order::lock_keys(0, std::array{key_on_stripe(30)});
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
  });
  ASSERT_TRUE(locks_test::eventually([&] { return step.load() == 1; }));
  {
    const sync::write_order::TryOnly scope(true);
    // 20 is free and taken first, 30 is held: 20 must be given back.
    const std::array<std::string, 2> keys{key_on_stripe(20), key_on_stripe(30)};
    OrderGuard g = sync::write_order::lock_keys(0, keys);
    EXPECT_TRUE(scope.refused());
    EXPECT_TRUE(g.is_empty());
    EXPECT_EQ(sync::write_order::HELD, sync::write_order::HELD_NONE);
    EXPECT_EQ(word(20), 0u);
    OrderGuard shared = sync::write_order::lock_key_shared(0, key_on_stripe(30));
    EXPECT_TRUE(shared.is_empty());
    // A free stripe is taken as usual.
    const sync::write_order::TryOnly again(true);
    OrderGuard free = sync::write_order::lock_keys(0, std::array{key_on_stripe(21)});
    EXPECT_FALSE(again.refused());
    EXPECT_EQ(free.held(), (StripeList{21}));
  }
  EXPECT_FALSE(sync::write_order::TRY_ONLY);
  step = 2;
  holder.join();
  const sync::write_order::TryOnly scope(true);
  OrderGuard g = sync::write_order::lock_keys(0, std::array{key_on_stripe(30)});
  EXPECT_FALSE(scope.refused());
  EXPECT_EQ(g.held(), (StripeList{30}));
}

// Threads lock random, overlapping key sets (exclusive, shared, single, two
// databases) and bump plain counters under the stripes: the run must end
// (no deadlock) and TSan must see no race on the counters.
TEST_F(WriteOrder, RandomOverlappingKeySetsNeverDeadlock) {
  locks_test::Watchdog dog("write-order stripes");
  constexpr int KEYS = 48, THREADS = 8, ROUNDS = 4000;
  std::vector<std::string> names;
  for (int i = 0; i < KEYS; ++i) names.push_back("user:" + std::to_string(i));
  // Counters by stripe so that colliding keys share a counter, as they share a lock.
  std::vector<long> counter(sync::write_order::STRIPES, 0);
  std::atomic<long> expected{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < THREADS; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      std::vector<std::string_view> keys;
      for (int r = 0; r < ROUNDS; ++r) {
        keys.clear();
        const int n = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) keys.push_back(names[rng() % KEYS]);
        switch (rng() % 4) {
          case 0:
          case 1: {
            OrderGuard g = sync::write_order::lock_keys(0, keys);
            for (uint16_t s : g.held()) ++counter[s];
            expected += static_cast<long>(g.held().size());
            break;
          }
          case 2: {
            OrderGuard g = sync::write_order::lock_keys_shared(0, keys);
            long sum = 0;
            for (uint16_t s : g.held()) sum += counter[s];
            (void)sum;
            break;
          }
          default: {
            std::vector<std::pair<uint64_t, std::string_view>> pairs;
            for (auto k : keys) pairs.emplace_back(rng() % 2, k);
            OrderGuard g = sync::write_order::lock_keys_in(pairs);
            for (uint16_t s : g.held()) ++counter[s];
            expected += static_cast<long>(g.held().size());
            break;
          }
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  long total = 0;
  for (long c : counter) total += c;
  EXPECT_EQ(total, expected.load());
}

}  // namespace
