#include "keyspace/field_expiry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.h"
#include "sync/tag_locks.h"
#include <atomic>
#include <thread>
#include "types/value.h"
#include "types/hash.h"
#include "types/shared_object.h"

using namespace velmor;

namespace {

using expiry_test::REC;
using expiry_test::StoreTest;

class FieldTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    keyspace::field_expiry::clear_watch_for_tests();
    now = keyspace::expiry::now_ms();
  }
  void TearDown() override {
    keyspace::field_expiry::clear_watch_for_tests();
    StoreTest::TearDown();
  }
  // A hash whose fields carry the given deadlines (none: no deadline).
  void put_hash(std::string_view key, std::vector<std::pair<std::string, std::optional<uint64_t>>> fields) {
    types::HashInner h;
    for (auto& [name, d] : fields) {
      h.fields.insert(name, types::ElemBytes(std::string("v-") + name));
      if (d) h.expiries.insert(name, *d);
    }
    auto w = store::shard_for(s, 0, key).write();
    w.map().insert(key, types::VelmorValue::from_expiring_hash(std::move(h)));
  }
  std::vector<std::string> fields_of(std::string_view key) {
    std::vector<std::string> out;
    auto r = store::shard_for(s, 0, key).read();
    auto v = r.map().peek(key);
    if (!v) return out;
    auto& obj = v->value().object<types::HashInner>();
    for (const auto& f : obj.value.fields) out.emplace_back(f.name.view());
    return out;
  }
  uint64_t now = 0;
};

TEST_F(FieldTest, DeletesOnlyFieldsStrictlyBeforeNow) {
  listen();
  put_hash("h", {{"a", now - 5}, {"b", now}, {"c", now - 1}, {"d", now + 1000}, {"e", std::nullopt}});
  const uint64_t sub0 = keyspace::expiry::EXPIRED_SUBKEYS.load();
  keyspace::field_expiry::Expired r = keyspace::field_expiry::expire_ordered(s, 0, "h", now, keyspace::expiry::find_target(store::identity_of(s)));
  EXPECT_EQ(r.removed, 2u);
  EXPECT_FALSE(r.key_removed);
  EXPECT_EQ(r.next, now);  // "b" is due one millisecond later
  EXPECT_EQ(fields_of("h"), (std::vector<std::string>{"b", "d", "e"}));
  ASSERT_EQ(REC.propagated.size(), 1u);
  // One HDEL with the key and both fields (in table order), one "hexpired".
  const std::string& hdel = REC.propagated[0];
  EXPECT_EQ(hdel.rfind("0:HDEL h ", 0), 0u) << hdel;
  EXPECT_NE(hdel.find(" a"), std::string::npos);
  EXPECT_NE(hdel.find(" c"), std::string::npos);
  EXPECT_EQ(REC.events, std::vector<std::string>{"0:hexpired:h"});
  EXPECT_EQ(keyspace::expiry::EXPIRED_SUBKEYS.load() - sub0, 0u);  // counted by the callers

  keyspace::field_expiry::expire_due(s, 0, "h", now + 1);
  EXPECT_EQ(fields_of("h"), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(keyspace::expiry::EXPIRED_SUBKEYS.load() - sub0, 1u);
}

TEST_F(FieldTest, LosingTheLastFieldDeletesTheKey) {
  listen();
  put_hash("h", {{"a", now - 5}, {"b", now - 6}});
  keyspace::field_expiry::Expired r = keyspace::field_expiry::expire_ordered(s, 0, "h", now, keyspace::expiry::find_target(store::identity_of(s)));
  EXPECT_EQ(r.removed, 2u);
  EXPECT_TRUE(r.key_removed);
  EXPECT_FALSE(r.next.has_value());
  EXPECT_FALSE(present_raw("h"));
  EXPECT_EQ(REC.propagated, std::vector<std::string>{"0:UNLINK h"});
  EXPECT_EQ(REC.events, (std::vector<std::string>{"0:hexpired:h", "0:del:h"}));
}

TEST_F(FieldTest, WatchTableIsOnlyLoweredUntilSettled) {
  put_hash("h", {{"a", now + 5000}, {"b", now + 3000}});
  put_hash("plain", {{"a", std::nullopt}});
  keyspace::field_expiry::track_key(s, 0, "h");
  keyspace::field_expiry::track_key(s, 0, "plain");
  keyspace::field_expiry::track_key(s, 0, "missing");
  EXPECT_EQ(keyspace::field_expiry::watch_deadline(s, 0, "h"), now + 3000);
  EXPECT_EQ(keyspace::field_expiry::WATCHED_LEN.load(), 1u);

  struct Case {
    std::optional<uint64_t> stored_after;
    std::optional<uint64_t> next;
    uint64_t at;
    std::optional<uint64_t> expect;
  } cases[] = {
      {now + 3000, now + 9000, now, now + 3000},  // stored still ahead and earlier: kept
      {now + 3000, now + 1000, now, now + 1000},  // lower: taken
      {now + 1000, now + 9000, now + 2000, now + 9000},  // stored passed: raised
      {now + 9000, std::nullopt, now, std::nullopt},     // nothing left: removed
  };
  for (const Case& c : cases) {
    keyspace::field_expiry::settle_watch(s, 0, "h", c.next, c.at);
    EXPECT_EQ(keyspace::field_expiry::watch_deadline(s, 0, "h"), c.expect);
  }
  keyspace::field_expiry::rescan(s);
  EXPECT_EQ(keyspace::field_expiry::watch_deadline(s, 0, "h"), now + 3000);
  EXPECT_EQ(keyspace::field_expiry::watched_keys(s, 0).size(), 1u);
  EXPECT_TRUE(keyspace::field_expiry::watched_keys(s, 1).empty());
}

TEST_F(FieldTest, ActivePassDeletesAndRearms) {
  put_hash("h", {{"a", now - 10}, {"b", now + 4000}});
  keyspace::field_expiry::track_key(s, 0, "h");
  keyspace::field_expiry::active_pass(s, now);
  EXPECT_EQ(fields_of("h"), std::vector<std::string>{"b"});
  EXPECT_EQ(keyspace::field_expiry::watch_deadline(s, 0, "h"), now + 4000);
  // A hash deleted by other means keeps its entry until the deadline passes.
  store::shard_for(s, 0, "h").write().map().remove("h");
  keyspace::field_expiry::active_pass(s, now + 4001);
  EXPECT_FALSE(keyspace::field_expiry::watch_deadline(s, 0, "h").has_value());
}

std::vector<std::string> REINDEXED;
void record_reindex(uintptr_t, uint32_t db, std::string_view key) {
  REINDEXED.push_back(std::to_string(db) + ":" + std::string(key));
}

TEST_F(FieldTest, ActivePassLeavesAKeyWhoseHashTagAScriptHoldsAndReindexesKeptHashes) {
  keyspace::expiry::set_hooks({expiry_test::record_event, expiry_test::record_removed,
                               expiry_test::record_propagated, record_reindex});
  REINDEXED.clear();
  put_hash("{t}h", {{"a", now - 10}, {"b", now + 4000}});
  put_hash("p", {{"a", now + 50}});
  keyspace::field_expiry::track_key(s, 0, "{t}h");
  keyspace::field_expiry::track_key(s, 0, "p");
  // "p" lost its deadline meanwhile (persisted): nothing is due when it comes up.
  {
    auto r = store::shard_for(s, 0, "p").read();
    auto& o = r.map().peek("p")->value().object<types::HashInner>();
    types::WriteGuard g(o.lock);
    o.value.expiries.remove("a");
  }

  sync::tag_locks::ENABLED.store(true);
  const uint16_t stripe = sync::tag_locks::stripe_of_tag("t");
  std::atomic<int> step{0};
  std::thread script([&] {  // a script holding the tag's lock until told to end
    sync::tag_locks::STRIPE[stripe].mutex.lock();
    step = 1;
    step.notify_all();
    step.wait(1);
    sync::tag_locks::STRIPE[stripe].mutex.unlock();
  });
  step.wait(0);
  keyspace::field_expiry::active_pass(s, now + 100);
  // The tagged key stays due and watched; the persisted one was read again and
  // its watch dropped.
  EXPECT_EQ(fields_of("{t}h"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(keyspace::field_expiry::watch_deadline(s, 0, "{t}h"), now - 10);
  EXPECT_FALSE(keyspace::field_expiry::watch_deadline(s, 0, "p").has_value());
  EXPECT_EQ(REINDEXED, std::vector<std::string>{"0:p"});

  step = 2;
  step.notify_all();
  script.join();
  keyspace::field_expiry::active_pass(s, now + 100);
  sync::tag_locks::ENABLED.store(false);
  EXPECT_EQ(fields_of("{t}h"), std::vector<std::string>{"b"});
  EXPECT_EQ(keyspace::field_expiry::watch_deadline(s, 0, "{t}h"), now + 4000);
  // Fields deleted from a hash that keeps its key: the indexes read it again.
  EXPECT_EQ(REINDEXED, (std::vector<std::string>{"0:p", "0:{t}h"}));
}

// `n` keys "<prefix><i>" that all live in the shard of `like` (database 0).
std::vector<std::string> same_shard_keys(const store::Store& s, std::string_view like, std::string_view prefix,
                                         std::size_t n) {
  std::vector<std::string> out;
  const std::size_t shards = store::db_of(s, 0)->size();
  for (int i = 0; out.size() < n; ++i) {
    std::string k = std::string(prefix) + std::to_string(i);
    if (store::shard_of(k, shards) == store::shard_of(like, shards)) out.push_back(std::move(k));
  }
  return out;
}

// The active pass works on the watched keys of one shard together (one
// ordering, one shard write-lock hold); each key still gets exactly its own
// outcome, whatever happened to it since it was watched and whatever its
// neighbours in the group lose.
TEST_F(FieldTest, ActivePassGroupGivesEveryKeyItsOwnOutcome) {
  listen();
  keyspace::expiry::set_hooks({expiry_test::record_event, expiry_test::record_removed,
                               expiry_test::record_propagated, record_reindex});
  REINDEXED.clear();
  const std::vector<std::string> k = same_shard_keys(s, "anchor", "k", 5);
  const std::string held = same_shard_keys(s, "anchor", "{t}", 1)[0];
  const std::string &gone = k[0], &kept = k[1], &persisted = k[2], &moved = k[3], &dropped = k[4];
  put_hash(gone, {{"a", now - 20}, {"b", now - 5}});                           // loses its last field
  put_hash(kept, {{"a", now - 15}, {"b", now + 4000}, {"c", std::nullopt}});  // keeps two
  put_hash(persisted, {{"a", now + 50}});
  put_hash(moved, {{"a", now + 60}});
  put_hash(dropped, {{"a", now + 70}});
  put_hash(held, {{"a", now - 10}, {"b", now + 4000}});
  for (const std::string& key : {gone, kept, persisted, moved, dropped, held}) keyspace::field_expiry::track_key(s, 0, key);
  // Changed after they were watched: a deadline removed, a deadline moved
  // later, the key deleted.
  auto hash_of = [&](std::string_view key) -> types::SharedObject<types::HashInner>& {
    auto r = store::shard_for(s, 0, key).read();
    return r.map().peek(key)->value().object<types::HashInner>();
  };
  {
    auto& o = hash_of(persisted);
    types::WriteGuard g(o.lock);
    o.value.expiries.remove("a");
  }
  {
    auto& o = hash_of(moved);
    types::WriteGuard g(o.lock);
    o.value.expiries.insert("a", now + 9000);
  }
  store::shard_for(s, 0, dropped).write().map().remove(dropped);

  sync::tag_locks::ENABLED.store(true);
  const uint16_t stripe = sync::tag_locks::stripe_of_tag("t");
  std::atomic<int> step{0};
  std::thread script([&] {  // a script holding the tag's lock until told to end
    sync::tag_locks::STRIPE[stripe].mutex.lock();
    step = 1;
    step.notify_all();
    step.wait(1);
    sync::tag_locks::STRIPE[stripe].mutex.unlock();
  });
  step.wait(0);
  const uint64_t sub0 = keyspace::expiry::EXPIRED_SUBKEYS.load();
  keyspace::field_expiry::active_pass(s, now + 100);
  step = 2;
  step.notify_all();
  script.join();
  sync::tag_locks::ENABLED.store(false);

  EXPECT_FALSE(present_raw(gone));
  EXPECT_EQ(fields_of(kept), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(fields_of(persisted), std::vector<std::string>{"a"});
  EXPECT_EQ(fields_of(moved), std::vector<std::string>{"a"});
  EXPECT_EQ(fields_of(held), (std::vector<std::string>{"a", "b"}));
  // Longest-waiting first; the held key is left out altogether.
  EXPECT_EQ(REC.propagated, (std::vector<std::string>{"0:UNLINK " + gone, "0:HDEL " + kept + " a"}));
  EXPECT_EQ(REC.events, (std::vector<std::string>{"0:hexpired:" + gone, "0:del:" + gone, "0:hexpired:" + kept}));
  EXPECT_EQ(REC.removed, (std::vector<std::string>{"0:" + gone, "0:" + kept}));
  EXPECT_EQ(REINDEXED, (std::vector<std::string>{"0:" + kept, "0:" + persisted, "0:" + moved, "0:" + dropped}));
  EXPECT_EQ(keyspace::expiry::EXPIRED_SUBKEYS.load() - sub0, 3u);
  struct Watch {
    const std::string& key;
    std::optional<uint64_t> deadline;
  } watches[] = {
      {gone, std::nullopt},    {kept, now + 4000},     {persisted, std::nullopt},
      {moved, now + 9000},     {dropped, std::nullopt}, {held, now - 10},  // untouched: tried again next pass
  };
  for (const Watch& w : watches) EXPECT_EQ(keyspace::field_expiry::watch_deadline(s, 0, w.key), w.deadline) << w.key;
}

// The active pass and the command path delete the same hashes' fields at the
// same time, while a writer adds fields: every due field is deleted, counted
// and propagated exactly once, and nothing else is lost.
TEST_F(FieldTest, ActivePassBesideCommandsDeletesEachFieldOnce) {
  listen();
  constexpr int HASHES = 200, TIMED = 10;
  std::vector<std::string> keys;
  for (int i = 0; i < HASHES; ++i) {
    keys.push_back("h" + std::to_string(i));
    std::vector<std::pair<std::string, std::optional<uint64_t>>> fields{{"keep", std::nullopt}};
    for (int f = 0; f < TIMED; ++f) fields.emplace_back("t" + std::to_string(f), now - 1 - f);
    put_hash(keys.back(), fields);
    keyspace::field_expiry::track_key(s, 0, keys.back());
  }
  const uint64_t sub0 = keyspace::expiry::EXPIRED_SUBKEYS.load();
  std::thread pass([&] {
    for (int round = 0; round < 3; ++round) keyspace::field_expiry::active_pass(s, now);
  });
  std::thread commands([&] {
    for (const std::string& k : keys) {
      keyspace::field_expiry::expire_due(s, 0, k, now);
      auto r = store::shard_for(s, 0, k).read();  // a write to the existing hash
      auto& o = r.map().peek(k)->value().object<types::HashInner>();
      types::WriteGuard g(o.lock);
      o.value.fields.insert("added", types::ElemBytes("x"));
    }
  });
  pass.join();
  commands.join();
  keyspace::field_expiry::active_pass(s, now);

  EXPECT_EQ(keyspace::expiry::EXPIRED_SUBKEYS.load() - sub0, static_cast<uint64_t>(HASHES * TIMED));
  std::size_t propagated_fields = 0;
  for (const std::string& line : REC.propagated) {
    ASSERT_EQ(line.rfind("0:HDEL ", 0), 0u) << line;
    propagated_fields += static_cast<std::size_t>(std::count(line.begin(), line.end(), ' ')) - 1;
  }
  EXPECT_EQ(propagated_fields, static_cast<std::size_t>(HASHES * TIMED));
  for (const std::string& k : keys) {
    EXPECT_EQ(fields_of(k), (std::vector<std::string>{"keep", "added"})) << k;
    EXPECT_FALSE(keyspace::field_expiry::watch_deadline(s, 0, k).has_value()) << k;
  }
}

TEST_F(FieldTest, PolicyByThreadAndRole) {
  EXPECT_EQ(keyspace::field_expiry::policy(s), 0);
  {
    keyspace::expiry::HoldScope hold;
    EXPECT_EQ(keyspace::field_expiry::policy(s), 2);
  }
  keyspace::expiry::LOADING.fetch_add(1);
  EXPECT_EQ(keyspace::field_expiry::policy(s), 1);
  keyspace::expiry::lower(keyspace::expiry::LOADING);
  auto st = std::make_shared<replication::ReplState>();
  st->is_replica.store(true);
  st->master_sends_expired_fields.store(true);
  keyspace::expiry::register_target(store::identity_of(s), {st, nullptr});
  EXPECT_EQ(keyspace::field_expiry::policy(s), 1);
}

}  // namespace
