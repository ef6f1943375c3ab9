#include "sync/write_order.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lock_test_util.h"

using namespace velmor;

namespace {

using sync::write_order::Access;
using sync::write_order::KeyHold;
using sync::write_order::KeyList;
using sync::write_order::OrderGuard;

class WriteOrder : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(sync::write_order::HELD, sync::write_order::HELD_NONE);
    EXPECT_EQ(sync::write_order::keys_held(), 0u);
  }
  static KeyHold hold(std::string_view key) { return sync::write_order::hold_of(0, key); }
  static uint64_t id(std::string_view key) { return sync::write_order::key_id(0, key); }
  // Two keys, the one with the lower id first.
  static std::pair<std::string, std::string> by_id(std::string a, std::string b) {
    if (id(b) < id(a)) std::swap(a, b);
    return {a, b};
  }
};

// The `nth` key "k<i>" of database 0 (from 0) that falls on `stripe`.
std::string key_on_stripe(uint16_t stripe, int nth = 0) {
  for (int i = 0;; ++i) {
    std::string k = "k";
    k += std::to_string(i);
    if (sync::write_order::stripe_of(0, k) == stripe && nth-- == 0) return k;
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

TEST_F(WriteOrder, SeveralKeysTakeEachKeyOnceInAscendingOrder) {
  // Two keys of one stripe and a repeat: each key is held once, on its own.
  const std::array<std::string, 3> keys{key_on_stripe(7, 1), key_on_stripe(7), key_on_stripe(7, 1)};
  {
    OrderGuard g = sync::write_order::lock_keys(0, keys);
    EXPECT_EQ(g.held(), (KeyList{std::min(id(keys[0]), id(keys[1])), std::max(id(keys[0]), id(keys[1]))}));
    EXPECT_EQ(hold(keys[0]), (KeyHold{0, true}));
    EXPECT_EQ(hold(keys[1]), (KeyHold{0, true}));
    EXPECT_EQ(sync::write_order::HELD, sync::write_order::HELD_STRIPES);
  }
  // The same through explicit ids, unsorted and repeated.
  KeyList list{9, 2, 9, 5, 2};
  OrderGuard g = sync::write_order::lock_key_ids(list, Access::Exclusive);
  EXPECT_EQ(g.held(), (KeyList{2, 5, 9}));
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
      EXPECT_EQ(hold(k), KeyHold{}) << "an inner request must not lock";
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

TEST_F(WriteOrder, KeysInTwoDatabasesLockBothKeys) {
  const std::string k = "moved-key";
  const uint64_t a = sync::write_order::key_id(0, k), b = sync::write_order::key_id(5, k);
  ASSERT_NE(a, b);
  OrderGuard g = sync::write_order::lock_keys_in(
      std::array{std::pair<uint64_t, std::string_view>{0, k}, std::pair<uint64_t, std::string_view>{5, k}});
  EXPECT_EQ(g.held(), (KeyList{std::min(a, b), std::max(a, b)}));
  EXPECT_EQ(sync::write_order::hold_of(5, k), (KeyHold{0, true}));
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
  ASSERT_TRUE(locks_test::eventually([&] { return step.load() == 1 && hold(k).claimed; }));
  EXPECT_EQ(step.load(), 1);
  mine.reset();
  t.join();
  EXPECT_EQ(step.load(), 2);
}

TEST_F(WriteOrder, MakeExclusiveExchangesTheSharedStripe) {
  const std::string k = key_on_stripe(77);
  OrderGuard g = sync::write_order::lock_key_shared(0, k);
  EXPECT_EQ(hold(k), (KeyHold{1, false}));
  g.make_exclusive();
  EXPECT_EQ(hold(k), (KeyHold{0, true}));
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
    EXPECT_EQ(hold(key_on_stripe(20)), KeyHold{});
    OrderGuard shared = sync::write_order::lock_key_shared(0, key_on_stripe(30));
    EXPECT_TRUE(shared.is_empty());
    // A free stripe is taken as usual.
    const sync::write_order::TryOnly again(true);
    OrderGuard free = sync::write_order::lock_keys(0, std::array{key_on_stripe(21)});
    EXPECT_FALSE(again.refused());
    EXPECT_EQ(free.held(), (KeyList{id(key_on_stripe(21))}));
  }
  EXPECT_FALSE(sync::write_order::TRY_ONLY);
  step = 2;
  holder.join();
  const sync::write_order::TryOnly scope(true);
  OrderGuard g = sync::write_order::lock_keys(0, std::array{key_on_stripe(30)});
  EXPECT_FALSE(scope.refused());
  EXPECT_EQ(g.held(), (KeyList{id(key_on_stripe(30))}));
}

// A key taken only when free at once, beside whatever the thread holds: a
// key held by anyone (this thread too, shared or exclusively) gives an empty
// guard at once, without touching REFUSED; a free key is taken, also below the
// keys the thread holds, and the mark stays the outer guard's.
TEST_F(WriteOrder, TryLockKeyNowTakesOnlyAFreeKeyAndNeverWaits) {
  const auto keys = by_id("a", "b");
  const std::string &lo = keys.first, &hi = keys.second;
  const std::string busy = "busy", read = "read";
  std::atomic<int> step{0};
  std::thread holder([&] {
    OrderGuard g = sync::write_order::lock_keys(0, std::array{busy});
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
  });
  std::thread reader([&] {
    OrderGuard g = sync::write_order::lock_key_shared(0, read);
    while (step.load() != 2) std::this_thread::yield();
  });
  ASSERT_TRUE(locks_test::eventually([&] { return step.load() == 1 && hold(read).shared == 1; }));
  {
    OrderGuard free = sync::write_order::try_lock_key_now(0, lo);
    EXPECT_EQ(free.held(), (KeyList{id(lo)}));
    EXPECT_EQ(sync::write_order::HELD, sync::write_order::HELD_STRIPES);
    EXPECT_TRUE(free.owns_mark());
  }
  EXPECT_EQ(sync::write_order::HELD, sync::write_order::HELD_NONE);
  OrderGuard mine = sync::write_order::lock_keys(0, std::array{hi});
  struct Case {
    const std::string* key;
    bool taken;
  } cases[] = {{&lo, true}, {&hi, false}, {&busy, false}, {&read, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.key);
    const KeyHold before = hold(*c.key);
    OrderGuard g = sync::write_order::try_lock_key_now(0, *c.key);
    EXPECT_EQ(g.is_empty(), !c.taken);
    EXPECT_FALSE(g.owns_mark());
    EXPECT_FALSE(sync::write_order::REFUSED);
    if (!c.taken) {
      EXPECT_EQ(hold(*c.key), before);
    }
  }
  EXPECT_EQ(sync::write_order::HELD, sync::write_order::HELD_STRIPES);
  mine.reset();
  step = 2;
  holder.join();
  reader.join();
}

// A drop's batch of keys: taken whole in every scope but one that holds keys
// already, the mark left to a scope that named no key; a batch with one key
// busy is not taken at all unless the take may wait, which it then does even
// under TRY_ONLY, until the key is let go.
TEST_F(WriteOrder, KeysForAWalkAreTakenWholeInsideAScopeThatNamedNoKey) {
  const std::array<std::string, 3> batch{"d1", "d2", "d3"};
  struct Case {
    const char* scope;
    OrderGuard (*outer)();
    bool taken;
    uint8_t held_inside;
  };
  const Case cases[] = {
      {"none", [] { return OrderGuard(); }, true, sync::write_order::HELD_STRIPES},
      {"no key", [] { return sync::write_order::mark_only(); }, true, sync::write_order::HELD_NO_KEY},
      {"keys", [] { return sync::write_order::lock_keys(0, std::array{std::string("x")}); }, false,
       sync::write_order::HELD_STRIPES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    OrderGuard outer = c.outer();
    const uint8_t before = sync::write_order::HELD;
    {
      std::optional<OrderGuard> g = sync::write_order::lock_keys_for_walk(0, batch, false);
      ASSERT_TRUE(g.has_value());
      EXPECT_EQ(g->is_empty(), !c.taken);
      EXPECT_EQ(g->owns_mark(), before == sync::write_order::HELD_NONE);
      EXPECT_EQ(sync::write_order::HELD, c.held_inside);
      for (const std::string& k : batch) EXPECT_EQ(hold(k), (KeyHold{0, c.taken})) << k;
    }
    EXPECT_EQ(sync::write_order::HELD, before) << "the walk's guard keeps the scope's mark";
    for (const std::string& k : batch) EXPECT_EQ(hold(k), KeyHold{}) << k;
  }

  // The busy key has the highest id: the keys below it are taken first.
  const auto ids = by_id("d1", "d2");
  const std::string &low = ids.first, &busy = ids.second;
  const std::array<std::string, 2> two{low, busy};
  std::atomic<int> step{0};
  std::thread writer([&] {
    OrderGuard g = sync::write_order::lock_keys(0, std::array{busy});
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
  });
  ASSERT_TRUE(locks_test::eventually([&] { return step.load() == 1; }));
  {
    const OrderGuard scope = sync::write_order::mark_only();
    sync::write_order::REFUSED = false;
    EXPECT_FALSE(sync::write_order::lock_keys_for_walk(0, two, false).has_value());
    EXPECT_FALSE(sync::write_order::REFUSED);
    EXPECT_EQ(hold(low), KeyHold{}) << "the key taken before the busy one is given back";
  }
  std::atomic<bool> got{false};
  std::thread walk([&] {
    const OrderGuard mark = sync::write_order::mark_only();
    const sync::write_order::TryOnly tries(true);
    std::optional<OrderGuard> g = sync::write_order::lock_keys_for_walk(0, two, true);
    got = g.has_value() && g->held().size() == two.size();
    while (step.load() != 3) std::this_thread::yield();
  });
  // Holding the lower key, the walk can only be waiting for the busy one.
  ASSERT_TRUE(locks_test::eventually([&] { return hold(low).claimed; }));
  EXPECT_FALSE(got.load()) << "the walk waits for the busy key";
  step = 2;
  writer.join();
  ASSERT_TRUE(locks_test::eventually([&] { return got.load(); }));
  step = 3;
  walk.join();
}

// The take out of order that could deadlock if it waited: this thread holds
// `hi` and tries `lo`, which another thread holds while it waits for `hi`.
TEST_F(WriteOrder, TryLockKeyNowBelowAHeldKeyDoesNotDeadlock) {
  locks_test::Watchdog dog("a take below a held key");
  const auto keys = by_id("a", "b");
  const std::string &lo = keys.first, &hi = keys.second;
  OrderGuard mine = sync::write_order::lock_keys(0, std::array{hi});
  std::thread other([&] { OrderGuard both = sync::write_order::lock_keys(0, std::array{lo, hi}); });
  ASSERT_TRUE(locks_test::eventually([&] { return hold(lo).claimed && hold(hi).claimed; }));
  EXPECT_TRUE(sync::write_order::try_lock_key_now(0, lo).is_empty());
  mine.reset();
  other.join();
}

// Threads lock random, overlapping key sets (exclusive, shared, single, two
// databases) and bump plain counters, one per key, under the key locks: the
// run must end (no deadlock) and TSan must see no race on the counters. Once
// with keys spread over the stripes, once with 48 keys packed into 3 stripes,
// so that a stripe's table holds many keys at once and its waiters share one
// turn.
TEST_F(WriteOrder, RandomOverlappingKeySetsNeverDeadlock) {
  locks_test::Watchdog dog("write-order keys");
  constexpr int KEYS = 48, THREADS = 8, ROUNDS = 4000;
  struct Pool {
    const char* name;
    std::vector<std::string> names;
  };
  std::vector<Pool> pools(2);
  pools[0].name = "spread";
  pools[1].name = "packed";
  for (int i = 0; i < KEYS; ++i) {
    pools[0].names.push_back("user:" + std::to_string(i));
    pools[1].names.push_back(key_on_stripe(static_cast<uint16_t>(100 + i % 3), i / 3));
  }
  for (const Pool& pool : pools) {
    SCOPED_TRACE(pool.name);
    const std::vector<std::string>& names = pool.names;
    // A counter per (database, key) id.
    std::unordered_map<uint64_t, std::size_t> slot;
    for (uint64_t db = 0; db < 2; ++db)
      for (const std::string& k : names) slot.emplace(sync::write_order::key_id(db, k), slot.size());
    ASSERT_EQ(slot.size(), 2u * KEYS);
    std::vector<long> counter(slot.size(), 0);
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
              for (uint64_t k : g.held()) ++counter[slot.at(k)];
              expected += static_cast<long>(g.held().size());
              break;
            }
            case 2: {
              OrderGuard g = sync::write_order::lock_keys_shared(0, keys);
              long sum = 0;
              for (uint64_t k : g.held()) sum += counter[slot.at(k)];
              (void)sum;
              break;
            }
            default: {
              std::vector<std::pair<uint64_t, std::string_view>> pairs;
              for (auto k : keys) pairs.emplace_back(rng() % 2, k);
              OrderGuard g = sync::write_order::lock_keys_in(pairs);
              for (uint64_t k : g.held()) ++counter[slot.at(k)];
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
}

// Only writers of the same key wait: keys that share a held key's stripe are
// taken at once, also past the stripe's inline slots, and the held keys
// themselves are still refused.
TEST_F(WriteOrder, OnlyTheHeldKeyItselfIsRefused) {
  constexpr uint16_t STRIPE = 30;
  constexpr int HELD = 6;  // more than a stripe keeps in its line
  std::vector<std::string> held;
  for (int i = 0; i < HELD; ++i) held.push_back(key_on_stripe(STRIPE, i));
  const std::string beside = key_on_stripe(STRIPE, HELD);
  std::atomic<int> step{0};
  std::thread holder([&] {
    // One long write holds the first key, another the rest, shared.
    OrderGuard one = sync::write_order::lock_keys(0, std::array{held[0]});
    std::thread other([&] {
      OrderGuard rest = sync::write_order::lock_keys_shared(0, std::span<const std::string>(held).subspan(1));
      step = 1;
      while (step.load() != 2) std::this_thread::yield();
    });
    while (step.load() != 2) std::this_thread::yield();
    other.join();
  });
  ASSERT_TRUE(locks_test::eventually([&] { return step.load() == 1; }));
  ASSERT_EQ(hold(held[0]), (KeyHold{0, true}));

  struct Case {
    const char* name;
    OrderGuard (*take)(const std::vector<std::string>& held, const std::string& beside);
    bool refused;
  };
  const Case cases[] = {
      {"another key of the stripe", [](auto&, auto& b) { return sync::write_order::lock_keys(0, std::array{b}); },
       false},
      {"another key, shared", [](auto&, auto& b) { return sync::write_order::lock_key_shared(0, b); }, false},
      {"another key in another database",
       [](auto& h, auto&) { return sync::write_order::lock_keys_in(std::array{std::pair<uint64_t, std::string>{1, h[0]}}); },
       false},
      {"the held key", [](auto& h, auto&) { return sync::write_order::lock_keys(0, std::array{h[0]}); }, true},
      {"the held key, shared", [](auto& h, auto&) { return sync::write_order::lock_key_shared(0, h[0]); }, true},
      {"a key held shared, exclusively",
       [](auto& h, auto&) { return sync::write_order::lock_keys(0, std::array{h[HELD - 1]}); }, true},
      {"a key held shared, shared", [](auto& h, auto&) { return sync::write_order::lock_key_shared(0, h[HELD - 1]); },
       false},
      {"a free key and the held one",
       [](auto& h, auto& b) { return sync::write_order::lock_keys(0, std::array{b, h[0]}); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sync::write_order::TryOnly scope(true);
    OrderGuard g = c.take(held, beside);
    EXPECT_EQ(scope.refused(), c.refused);
    EXPECT_EQ(g.is_empty(), c.refused);
    if (c.refused) {
      EXPECT_EQ(hold(beside), KeyHold{}) << "a refused take gives back what it took";
    }
  }
  step = 2;
  holder.join();
}

// The first-index barrier waits for the keys held when it looks, and for
// nothing else: while it waits for a shared holder of one key, another key of
// the same stripe is taken at once.
TEST_F(WriteOrder, WaitOutHoldersWaitsForTheKeysHeldWhenItLooks) {
  const std::string a = key_on_stripe(55), b = key_on_stripe(55, 1);
  OrderGuard mine = sync::write_order::lock_key_shared(0, a);
  std::atomic<bool> done{false};
  std::thread barrier([&] {
    sync::write_order::wait_out_holders();
    done = true;
  });
  // The barrier claims `a` and waits for our shared hold to go.
  ASSERT_TRUE(locks_test::eventually([&] { return hold(a).claimed; }));
  std::thread([&] {
    const sync::write_order::TryOnly scope(true);
    OrderGuard g = sync::write_order::lock_keys(0, std::array{b});
    EXPECT_FALSE(scope.refused());
  }).join();
  EXPECT_FALSE(done.load());
  mine.reset();
  barrier.join();
  EXPECT_TRUE(done.load());
}

// A thread's companion hints: what it last learned a key's companions to be,
// checked and put right by the write that relied on them.
TEST_F(WriteOrder, CompanionHintsAreLearnedCheckedAndPutRightPerThread) {
  namespace order = sync::write_order;
  const uint64_t src = id("src"), d1 = id("d1"), d2 = id("d2");
  EXPECT_FALSE(order::companions_of(src).known);

  order::set_companions(src, std::array{d1});
  ASSERT_TRUE(order::companions_of(src).known);
  EXPECT_EQ(std::vector<uint64_t>(order::companions_of(src).ids.begin(), order::companions_of(src).ids.end()),
            std::vector<uint64_t>{d1});

  struct Case {
    const char* what;
    std::vector<uint64_t> before, now;
    bool covered;
  } cases[] = {
      {"the same destinations", {d1}, {d1}, true},
      {"a rule added since", {d1}, {d1, d2}, false},
      {"a rule dropped since", {d1, d2}, {d2}, true},
      {"no rules left", {d1}, {}, true},
      {"the same in another order", {d1, d2}, {d2, d1}, true},
  };
  for (const Case& c : cases) {
    order::set_companions(src, c.before);
    EXPECT_EQ(order::companions_cover(src, c.now), c.covered) << c.what;
    // Whatever the answer, the hint is now what the check found.
    const order::CompanionsHint h = order::companions_of(src);
    ASSERT_TRUE(h.known) << c.what;
    EXPECT_EQ(std::vector<uint64_t>(h.ids.begin(), h.ids.end()), c.now) << c.what;
  }

  // Too many to hold: no hint, and a check never relies on one.
  std::vector<uint64_t> many;
  for (std::size_t i = 0; i <= order::COMPANIONS_HINTED; ++i) many.push_back(id("m" + std::to_string(i)));
  order::set_companions(src, many);
  EXPECT_FALSE(order::companions_of(src).known);
  EXPECT_FALSE(order::companions_cover(src, many));

  // Another thread learned nothing of these.
  order::set_companions(src, std::array{d1});
  std::thread([&] { EXPECT_FALSE(order::companions_of(src).known); }).join();
}

}  // namespace
