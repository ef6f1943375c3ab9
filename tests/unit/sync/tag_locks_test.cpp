/*
 * Checks the locks taken by hash tag, the part of a key between braces: how a tag is found, how it
 * maps to a stripe of mutexes, and how scripts, writers and expiry take those stripes. Scripts and
 * writers hand their write gate entry to the same guard that holds the stripes, so one scope end
 * gives back both. Expiry only tries, and counts its misses per stripe. The stripes are shared by
 * all the tests, so a test must leave free each one it took.
 */
#include "sync/tag_locks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lock_test_util.h"

using namespace velmor;

namespace {

using locks_test::Latch;

// Probes from a new thread because the caller often holds the stripe itself, and only another
// thread sees it as a rival would. The probe gives the mutex straight back, and the join comes
// before `got` is read, so a plain bool is enough.
bool free_now(uint16_t stripe) {
  bool got = false;
  std::thread t([&] {
    got = sync::tag_locks::STRIPE[stripe].mutex.try_lock();
    if (got) sync::tag_locks::STRIPE[stripe].mutex.unlock();
  });
  t.join();
  return got;
}

TEST(TagLocks, TagOfKeys) {
  struct Case {
    std::string_view key;
    std::optional<std::string_view> tag;
  };
  // The tag runs from the first "{" to the first "}" after it: "{{a}}" gives "{a", and the early
  // "}" in "x}{y}" is passed over. An empty pair, as in "{}x", counts as no tag.
  const Case cases[] = {
      {"user:{42}:name", "42"}, {"{}x", std::nullopt}, {"{x", std::nullopt},
      {"a{b}c{d}", "b"},        {"x}{y}", "y"},        {"{{a}}", "{a"},
      {"plain", std::nullopt},  {"{a}", "a"},          {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sync::tag_locks::tag_of(c.key), c.tag) << c.key;
}

TEST(TagLocks, ScriptTagNeedsTheSameTagOnEveryKey) {
  using V = std::vector<std::string_view>;
  EXPECT_TRUE(sync::tag_locks::script_tag(V{"{a}1", "{a}2"}, "a"));
  EXPECT_FALSE(sync::tag_locks::script_tag(V{"{a}1", "b"}, "a"));
  EXPECT_FALSE(sync::tag_locks::script_tag(V{"{a}1", "{ab}2"}, "a"));
}

TEST(TagLocks, CommandClassification) {
  for (std::string_view n : {"KEYS", "SCAN", "DBSIZE", "SWAPDB", "FLUSHDB", "FLUSHALL", "RANDOMKEY"})
    EXPECT_TRUE(sync::tag_locks::sees_the_whole_keyspace(n)) << n;
  // Lower-case "scan" is not recognised, so callers must pass the name already in upper case.
  for (std::string_view n : {"scan", "GET", "SCANX", "KEY"}) EXPECT_FALSE(sync::tag_locks::sees_the_whole_keyspace(n)) << n;

  struct Case {
    std::vector<std::string_view> argv;
    bool names_switch;
  };
  // Parameter names stand at argv[2], argv[4] and so on, with values between them. The first case
  // has the switch at argv[4]; in the "dir" case the same text is at argv[3], a value. Case is
  // ignored here, unlike in the command names above.
  const Case cases[] = {
      {{"CONFIG", "SET", "maxmemory", "1gb", "lua-parallel-scripts", "yes"}, true},
      {{"config", "set", "LUA-Parallel-Scripts", "no"}, true},
      {{"CONFIG", "SET", "maxmemory", "1gb"}, false},
      // A value that happens to read like the name is not a parameter name.
      {{"CONFIG", "SET", "dir", "lua-parallel-scripts"}, false},
      {{"CONFIG", "SET"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(sync::tag_locks::config_set_names_switch(c.argv), c.names_switch);
}

// Worked through: 0xaf63dc4c XOR 0x8601ec8c is 0x296230c0, and its low 10 bits are 0x0c0, which is
// 192.
TEST(TagLocks, StripeOfATagIsFoldedFnv1a) {
  // FNV-1a 64 of "a" is 0xaf63dc4c8601ec8c; folded and masked to 10 bits: 192.
  EXPECT_EQ(sync::tag_locks::stripe_of_tag("a"), 192);
  EXPECT_LT(sync::tag_locks::stripe_of_tag("some longer tag"), sync::tag_locks::STRIPES);
}

TEST(TagLocks, HoldRecordsTheOutermostScriptOnly) {
  const uint16_t s = sync::tag_locks::stripe_of_tag("t");
  {
    // The guard takes over both the gate entry and the tag lock, so the end of this block must
    // bring DEPTH back to 0 and free the stripe.
    sync::tag_locks::ScriptGuard outer =
        sync::tag_locks::hold("t", sync::write_gate::enter(), sync::tag_locks::lock_tag("t"));
    EXPECT_TRUE(outer.recorded());
    ASSERT_TRUE(sync::tag_locks::SCRIPT_TAG.has_value());
    EXPECT_EQ(*sync::tag_locks::SCRIPT_TAG, "t");
    EXPECT_TRUE(sync::tag_locks::BESIDE_OTHERS);
    EXPECT_EQ(sync::write_gate::DEPTH, 1u);
    EXPECT_FALSE(free_now(s));
    {
      // A different tag, so that an inner hold overwriting the record would show up as "u".
      sync::tag_locks::ScriptGuard inner = sync::tag_locks::hold("u", std::nullopt, sync::tag_locks::TagLock());
      EXPECT_FALSE(inner.recorded());
      EXPECT_EQ(*sync::tag_locks::SCRIPT_TAG, "t");
    }
    EXPECT_TRUE(sync::tag_locks::SCRIPT_TAG.has_value()) << "a nested script must not clear the record";
  }
  EXPECT_FALSE(sync::tag_locks::SCRIPT_TAG.has_value());
  EXPECT_FALSE(sync::tag_locks::BESIDE_OTHERS);
  EXPECT_EQ(sync::write_gate::DEPTH, 0u);
  EXPECT_TRUE(free_now(s));
  // A script that holds no mutex is recorded but not "beside others".
  sync::tag_locks::ScriptGuard g = sync::tag_locks::hold("t", std::nullopt, sync::tag_locks::TagLock());
  EXPECT_FALSE(sync::tag_locks::BESIDE_OTHERS);
}

TEST(TagLocks, WritersLockDistinctTagStripesAscending) {
  // Tag b comes before a, and a appears twice, so the held list shows both the sorting and the
  // removal of repeats. One common order keeps two writers with overlapping tags from each waiting
  // for the other.
  const std::vector<std::string_view> keys{"{b}2", "{a}1", "plain", "{a}3"};
  const uint16_t a = sync::tag_locks::stripe_of_tag("a"), b = sync::tag_locks::stripe_of_tag("b");
  // On a shared stripe the guard would hold one entry, not two, and the checks below would mean
  // nothing.
  ASSERT_NE(a, b);
  {
    sync::tag_locks::KeysGuard g = sync::tag_locks::lock_tags(keys);
    g.keep_gate(sync::write_gate::enter());
    EXPECT_EQ(g.held(), (absl::InlinedVector<uint16_t, 4>{std::min(a, b), std::max(a, b)}));
    EXPECT_FALSE(free_now(a));
    EXPECT_FALSE(free_now(b));
    // Someone else's try fails whole and leaves nothing behind.
    std::thread t([&] { EXPECT_FALSE(sync::tag_locks::try_lock_tags(keys).has_value()); });
    t.join();
  }
  EXPECT_TRUE(free_now(a) && free_now(b));
  EXPECT_EQ(sync::write_gate::DEPTH, 0u);
  // Only one tag held elsewhere: the try must release the one it got.
  sync::tag_locks::TagLock held_b = sync::tag_locks::lock_tag("b");
  std::thread t([&] { EXPECT_FALSE(sync::tag_locks::try_lock_tags(keys).has_value()); });
  t.join();
  EXPECT_TRUE(free_now(a));
  held_b.unlock();
  // Keys without tags lock nothing.
  std::optional<sync::tag_locks::KeysGuard> none = sync::tag_locks::try_lock_tags(std::vector<std::string_view>{"x", "y"});
  // Success with nothing to lock is an empty guard, distinct from the nullopt that reports a busy
  // stripe.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->is_empty());
}

TEST(TagLocks, ExpiryWaitsForABusyStripeAfterThreeMisses) {
  const uint16_t s = sync::tag_locks::stripe_of_tag("busy");
  Latch in, out;
  std::thread owner([&] {
    sync::tag_locks::TagLock l = sync::tag_locks::lock_tag("busy");
    in.open();
    out.wait();
  });
  in.wait();
  // The owner keeps the stripe until out.open() below, so a take that waited without limit would
  // hang here. The fourth try still comes back false, and the count goes on to 4.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_FALSE(sync::tag_locks::take_for_expiry(s));
    EXPECT_EQ(sync::tag_locks::MISSES[s], i);
  }
  const std::vector<std::string_view> keys{"{busy}k", "{free}k", "plain"};
  {
    sync::tag_locks::TriedKeys tried = sync::tag_locks::try_keys_for_expiry(keys);
    // This key was not in the list: what is skipped depends on the tag, not on the exact key.
    EXPECT_TRUE(tried.skips("{busy}other"));
    EXPECT_FALSE(tried.skips("{free}k"));
    EXPECT_FALSE(tried.skips("plain"));
    EXPECT_EQ(tried.taken().size(), 1u);
    EXPECT_FALSE(free_now(sync::tag_locks::stripe_of_tag("free")));
  }
  EXPECT_TRUE(free_now(sync::tag_locks::stripe_of_tag("free")));
  out.open();
  owner.join();
  // A successful take leaves the mutex locked with no guard to release it, hence the unlock by
  // hand below. It also sets the miss count back to 0.
  ASSERT_TRUE(sync::tag_locks::take_for_expiry(s));
  EXPECT_EQ(sync::tag_locks::MISSES[s], 0);
  sync::tag_locks::STRIPE[s].mutex.unlock();
}

TEST(TagLocks, MissCountStopsAt255) {
  const uint16_t s = sync::tag_locks::stripe_of_tag("saturate");
  sync::tag_locks::MISSES[s] = 254;
  sync::tag_locks::TagLock l = sync::tag_locks::lock_tag("saturate");
  std::thread t([&] {
    sync::tag_locks::MISSES[s] = 254;
    // The outer thread holds the stripe, so both tries miss: the first goes from 254 to 255, and
    // the second must stay there, not wrap to 0.
    EXPECT_FALSE(sync::tag_locks::take_for_expiry(s));
    EXPECT_FALSE(sync::tag_locks::take_for_expiry(s));
    EXPECT_EQ(sync::tag_locks::MISSES[s], 255);
  });
  t.join();
}

}  // namespace
