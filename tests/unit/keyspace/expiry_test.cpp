/*
 * Checks when a key counts as due and what the helpers then do with it: remove and announce it,
 * hide it from the caller, or leave it alone because of a hold, a spared slot, a client pause or
 * the replica role. The first tests call the rules directly; the store tests put keys with past or
 * future deadlines, call a helper, then look at the store with present_raw, because a helper's
 * true can mean hidden as well as removed. Removals show up in REC as "db:event:key", "db:key" and
 * "db:WORD key". Holds, the remembered setting and the client pause outlast a single call, so the
 * tests that change them undo them.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "client_pause/client_pause.h"
#include "commands/server/server.h"
#include "config/remembered.h"
#include "keyspace/expiry.h"
#include "base/hash_slot.h"
#include "fixture.h"
#include "stats/stats.h"

using namespace velmor;

namespace {

using expiry_test::REC;
using expiry_test::StoreTest;
namespace helpers = commands::helpers;
constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();

TEST(DueTest, DeadlineAgainstNowAndHold) {
  struct Case {
    std::optional<uint64_t> deadline;
    uint64_t now;
    uint32_t held;
    bool due;
  } cases[] = {
      {1000, 1000, 0, false},  // equal to now: still live
      {999, 1000, 0, true},    // one millisecond earlier: due
      {1001, 1000, 0, false},
      {std::nullopt, 1000, 0, false},
      {999, 1000, 1, false},   // held on this thread: live
      {MAX, MAX, 0, false},    // the saturated deadline never falls due
      {5, 0, 0, false},        // a clock before the epoch reads 0: nothing due
  };
  for (const Case& c : cases) {
    // Sets the count directly instead of through a HoldScope, so each row states its own hold: 999
    // against 1000 is due with 0 holds and live with 1.
    keyspace::expiry::HELD = c.held;
    EXPECT_EQ(keyspace::expiry::due_at(c.deadline, c.now), c.due) << c.now << " held " << c.held;
  }
  // The last row happens to leave 0, but a reordered table might not, and a leftover hold would
  // make past keys look live to later tests on this thread.
  keyspace::expiry::HELD = 0;
}

// Negative times clamp to 0, a part of a millisecond is dropped and overflow saturates. For
// example, 1 s and 999,999 ns gives 1000, not 1001, and -1 s with 999,999,999 ns is still before
// the epoch, so it gives 0.
TEST(DueTest, UnixMillisecondsConversion) {
  struct Case {
    int64_t s, ns;
    uint64_t ms;
  } cases[] = {
      {0, 0, 0},
      {-1, 999'999'999, 0},
      {1, 999'999, 1000},
      {1'700'000'000, 123'456'789, 1'700'000'000'123},
      {std::numeric_limits<int64_t>::max(), 0, MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(keyspace::expiry::unix_ms(c.s, c.ns), c.ms) << c.s;
}

TEST(DueTest, HoldsNestAndNeverGoBelowZero) {
  {
    keyspace::expiry::HoldScope a;
    keyspace::expiry::HoldScope b(false);
    // Both scopes count in HELD, but only one of the two counts in FIELDS_HELD, so the two
    // counters must be lowered separately when the scopes end.
    EXPECT_EQ(keyspace::expiry::HELD, 2u);
    EXPECT_EQ(keyspace::expiry::FIELDS_HELD, 1u);
  }
  EXPECT_EQ(keyspace::expiry::HELD, 0u);
  // Lowering at 0 must stay at 0: an unsigned counter that wrapped would read as a huge number of
  // holds. The same rule is checked for the atomic form below.
  keyspace::expiry::lower(keyspace::expiry::HELD);
  EXPECT_EQ(keyspace::expiry::HELD, 0u);
  std::atomic<uint64_t> loading{0};
  keyspace::expiry::lower(loading);
  EXPECT_EQ(loading.load(), 0u);
}

TEST_F(StoreTest, IsExpiredLooksOnlyAtDueKeys) {
  put("gone", past());
  put("live", future());
  put("plain", std::nullopt);
  EXPECT_TRUE(helpers::is_expired(s, 0, "gone"));
  EXPECT_FALSE(helpers::is_expired(s, 0, "live"));
  EXPECT_FALSE(helpers::is_expired(s, 0, "plain"));
  EXPECT_FALSE(helpers::is_expired(s, 0, "missing"));
  EXPECT_FALSE(helpers::is_expired(s, 1, "gone"));  // another database
  // Declared last on purpose: the same key that was expired at the top of the test must now read
  // as live, with nothing in the store changed.
  keyspace::expiry::HoldScope hold;
  EXPECT_FALSE(helpers::is_expired(s, 0, "gone"));
}

TEST_F(StoreTest, SetExpiryCases) {
  put("plain", std::nullopt);
  put("timed", future());
  put("gone", past());
  // The offset keeps this deadline apart from the one "timed" already has, so the equality checks
  // below can only pass if the deadline was really rewritten.
  const uint64_t d = future() + 5;

  EXPECT_TRUE(helpers::set_expiry(s, 0, "plain", d));
  EXPECT_EQ(deadline_of("plain"), d);
  EXPECT_TRUE(helpers::set_expiry(s, 0, "timed", d + 1));  // in place
  EXPECT_EQ(deadline_of("timed"), d + 1);
  EXPECT_FALSE(helpers::set_expiry(s, 0, "missing", d));
  EXPECT_FALSE(present_raw("missing"));

  // A due key is not revived: it is removed with its announcement.
  EXPECT_FALSE(helpers::set_expiry(s, 0, "gone", d));
  EXPECT_FALSE(present_raw("gone"));
  EXPECT_EQ(REC.events, std::vector<std::string>{"0:expired:gone"});

  // The lists and the published count follow the changes.
  auto& shard = store::shard_for(s, 0, "plain");
  // The read guard stays alive through the comparison, so no writer can change the list between
  // reading its length and reading the published count.
  auto r = shard.read();
  EXPECT_EQ(shard.deadline_count(), r.map().ttl.len());
}

TEST_F(StoreTest, SetExpiryOnSharedEntryBuildsANewOne) {
  put("k", future());
  const store::entry::Entry* before;
  {
    auto r = store::shard_for(s, 0, "k").read();
    before = r.map().entry_of("k");
    // The extra reference makes the entry shared, which rules out changing its deadline in place.
    // It also keeps the pointer valid for the check made after set_expiry has put another entry in
    // the map.
    const_cast<store::entry::Entry*>(before)->retain();  // a reader holds it
  }
  const uint64_t d = future() + 77;
  EXPECT_TRUE(helpers::set_expiry(s, 0, "k", d));
  EXPECT_EQ(deadline_of("k"), d);
  EXPECT_NE(before->deadline(), d);  // the reader still sees the old deadline
  store::entry::Taken held(const_cast<store::entry::Entry*>(before));
}

// True means that a live key lost a deadline. A repeated call, a key without one and a missing key
// all give false, and a due key is removed rather than made permanent.
TEST_F(StoreTest, ClearExpiryCases) {
  put("timed", future());
  put("plain", std::nullopt);
  put("gone", past());
  EXPECT_TRUE(helpers::clear_expiry(s, 0, "timed"));
  EXPECT_EQ(deadline_of("timed"), std::nullopt);
  EXPECT_FALSE(helpers::clear_expiry(s, 0, "timed"));
  EXPECT_FALSE(helpers::clear_expiry(s, 0, "plain"));
  EXPECT_FALSE(helpers::clear_expiry(s, 0, "missing"));
  EXPECT_FALSE(helpers::clear_expiry(s, 0, "gone"));
  EXPECT_FALSE(present_raw("gone"));
}

TEST_F(StoreTest, HeldThreadTreatsPastKeysAsLive) {
  put("k", past());
  keyspace::expiry::HoldScope hold;
  EXPECT_FALSE(helpers::delete_key_if_expired(s, 0, "k"));
  EXPECT_TRUE(present_raw("k"));
  const uint64_t d = future();
  // Without the hold this call would remove the key and return false; under it the past key takes
  // the new deadline like a live one.
  EXPECT_TRUE(helpers::set_expiry(s, 0, "k", d));
  EXPECT_EQ(deadline_of("k"), d);
}

TEST_F(StoreTest, KeysOfSparedSlotsAreHiddenUntilTheirSlotsAreLetGo) {
  listen();
  put("{m}a", past());
  put("{other}b", past());
  // Only the part in braces is hashed, so the slot of "m" is also the slot of "{m}a", while
  // "{other}b" hashes by "other".
  const uint16_t slot[1] = {base::hash_slot::key_hash_slot("m")};
  keyspace::expiry::spare_slots(slot);
  keyspace::expiry::spare_slots(slot);  // holders nest
  EXPECT_TRUE(keyspace::expiry::spared("{m}a"));
  EXPECT_FALSE(keyspace::expiry::spared("{other}b"));
  EXPECT_TRUE(helpers::lazy_expire_on_read(s, 0, "{m}a"));  // absent to the reader
  EXPECT_TRUE(helpers::expire_if_past(s, 0, "{other}b"));
  keyspace::expiry::unspare_slots(slot);
  // Two holders minus one leaves one, so the key is still hidden but kept. The propagation list
  // below therefore holds only the other key's removal.
  EXPECT_TRUE(helpers::lazy_expire_on_read(s, 0, "{m}a"));
  EXPECT_TRUE(present_raw("{m}a"));
  EXPECT_EQ(REC.propagated, std::vector<std::string>{"0:UNLINK {other}b"});
  keyspace::expiry::unspare_slots(slot);
  EXPECT_FALSE(keyspace::expiry::spared("{m}a"));
  // The result is true here just as it was while the slot was spared; only the raw lookup that
  // follows shows that the key is now really removed.
  EXPECT_TRUE(helpers::lazy_expire_on_read(s, 0, "{m}a"));
  EXPECT_FALSE(present_raw("{m}a"));
  keyspace::expiry::unspare_slots(slot);  // never below 0
  EXPECT_FALSE(keyspace::expiry::spared("{m}a"));
}

TEST_F(StoreTest, LazyExpiryRemovesAnnouncesAndCountsOnce) {
  listen();
  put("k", past(), 2);
  // The counter belongs to the process and not to the fixture, so the test compares the growth
  // since this point.
  const uint64_t expired0 = stats::EXPIRED_KEYS.load();
  EXPECT_TRUE(helpers::expire_if_past(s, 2, "k"));
  EXPECT_FALSE(present_raw("k", 2));
  EXPECT_FALSE(helpers::expire_if_past(s, 2, "k"));  // nothing left to remove
  EXPECT_EQ(stats::EXPIRED_KEYS.load() - expired0, 1u);
  EXPECT_EQ(REC.events, std::vector<std::string>{"2:expired:k"});
  EXPECT_EQ(REC.removed, std::vector<std::string>{"2:k"});
  // Default remembered lazyfree-lazy-expire is "yes": UNLINK.
  EXPECT_EQ(REC.propagated, std::vector<std::string>{"2:UNLINK k"});
}

TEST_F(StoreTest, CommandWordFollowsLazyfreeLazyExpire) {
  listen();
  struct Case {
    const char* setting;
    const char* word;
  } cases[] = {{"no", "DEL"}, {"YES", "UNLINK"}, {"yes", "UNLINK"}, {"yess", "DEL"}};
  // The setting matches "yes" in any letter case but only as a whole word: "YES" gives UNLINK,
  // while "yess" falls back to DEL.
  for (const Case& c : cases) {
    REC.clear();
    config::remember_config("lazyfree-lazy-expire", c.setting);
    put("k", past());
    EXPECT_TRUE(helpers::delete_key_if_expired(s, 0, "k"));
    EXPECT_EQ(REC.propagated, std::vector<std::string>{std::string("0:") + c.word + " k"}) << c.setting;
  }
  // Other tests expect UNLINK from the remembered setting, so the last row's value must not stay
  // behind.
  config::remember_config("lazyfree-lazy-expire", "yes");
}

TEST_F(StoreTest, NoListenerNoReplicaRoles) {
  struct Case {
    const char* name;
    bool register_target, replica, master_sends, replicas;
    bool removed, propagated;
  } cases[] = {
      {"no target", false, false, false, false, true, false},
      {"master without listener", true, false, false, false, true, false},
      {"master with a replica", true, false, false, true, true, true},
      {"replica expiring itself", true, true, false, true, true, false},
      {"replica following deletions", true, true, true, true, false, false},
  };
  for (const Case& c : cases) {
    REC.clear();
    // Each row starts without a target; otherwise a row that registers none would run with the
    // role of an earlier one.
    keyspace::expiry::unregister_target(store::identity_of(s));
    if (c.register_target) {
      auto st = std::make_shared<replication::ReplState>();
      st->is_replica.store(c.replica);
      st->master_sends_expired_keys.store(c.master_sends);
      // A replica count alone does not cause propagation: the row for a replica expiring its own
      // keys has one replica too, yet hands nothing on.
      st->replicas.store(c.replicas ? 1 : 0);
      keyspace::expiry::register_target(store::identity_of(s), {st, nullptr});
    }
    put("k", past());
    const uint64_t expired0 = stats::EXPIRED_KEYS.load();
    // Due and gone for clients in every role.
    EXPECT_TRUE(helpers::delete_key_if_expired(s, 0, "k")) << c.name;
    EXPECT_EQ(!present_raw("k"), c.removed) << c.name;
    EXPECT_EQ(stats::EXPIRED_KEYS.load() - expired0, c.removed ? 1u : 0u) << c.name;
    EXPECT_EQ(REC.events.size(), c.removed ? 1u : 0u) << c.name;
    EXPECT_EQ(REC.propagated.size(), c.propagated ? 1u : 0u) << c.name;
    {
      // A replica that follows deletions keeps the due key, so it is taken out by hand; left in
      // place, it would be an old due value for a later put to write over.
      auto w = store::shard_for(s, 0, "k").write();
      w.map().remove("k");
    }
  }
}

TEST_F(StoreTest, ReadDuringClientPauseHidesWithoutRemoving) {
  put("k", past());
  // An empty result means the pause was accepted; without it the read below would remove the key,
  // so the test stops here if it fails.
  ASSERT_FALSE(client_pause::pause_clients(60'000, false).has_value());
  EXPECT_TRUE(helpers::lazy_expire_on_read(s, 0, "k"));
  EXPECT_TRUE(present_raw("k"));
  EXPECT_TRUE(REC.events.empty());
  client_pause::clear_pause();
  EXPECT_TRUE(helpers::lazy_expire_on_read(s, 0, "k"));
  EXPECT_FALSE(present_raw("k"));
  // A key that was never there gives false, which sets it apart from a due key, for which the
  // result is true whether or not it is removed.
  EXPECT_FALSE(helpers::lazy_expire_on_read(s, 0, "missing"));
}

TEST_F(StoreTest, WrittenOverKeysAreAnnouncedInQueueOrderAfterTheLock) {
  listen();
  config::remember_config("lazyfree-lazy-expire", "no");
  put("a", past(), 3);
  put("b", past(), 3);
  {
    // One write hold over both shards' keys, when they share a shard; else two.
    auto w = store::shard_for(s, 3, "a").write();
    // The old value is already due, so writing over it counts as an expiry: it is announced and
    // propagated although the name stays in use with the new value. The enclosing block ends the
    // write hold before the records are checked.
    w.map().insert_str("a", "new");
  }
  {
    auto w = store::shard_for(s, 3, "b").write();
    w.map().insert_str("b", "new");
  }
  EXPECT_EQ(REC.events, (std::vector<std::string>{"3:expired:a", "3:expired:b"}));
  EXPECT_EQ(REC.removed, (std::vector<std::string>{"3:a", "3:b"}));
  EXPECT_EQ(REC.propagated, (std::vector<std::string>{"3:DEL a", "3:DEL b"}));
  config::remember_config("lazyfree-lazy-expire", "yes");
}

TEST_F(StoreTest, OrderedGuardReleasesStripeAndMark) {
  {
    // The guard takes both a stripe and one level of the write gate, and its end must give back
    // both; a leftover depth would make this thread look as if it were still writing.
    keyspace::expiry::Ordered o = keyspace::expiry::order(0, "k");
    EXPECT_EQ(sync::write_order::HELD, sync::write_order::HELD_STRIPES);
    EXPECT_EQ(sync::write_gate::DEPTH, 1u);
  }
  EXPECT_EQ(sync::write_order::HELD, sync::write_order::HELD_NONE);
  EXPECT_EQ(sync::write_gate::DEPTH, 0u);
  // Inside a command that already holds its stripes nothing more is taken.
  sync::write_order::OrderGuard mine = sync::write_order::mark_only();
  {
    // The outer mark makes order() take no stripe, so the inner guard must also leave that mark
    // alone when it ends, as the last check shows.
    keyspace::expiry::Ordered o = keyspace::expiry::order(0, "k");
    EXPECT_EQ(sync::write_order::HELD, sync::write_order::HELD_NO_KEY);
  }
  EXPECT_EQ(sync::write_order::HELD, sync::write_order::HELD_NO_KEY);
}

}  // namespace
