// The hash family through the pipeline: RESP3 reply shapes, the effects the
// field-deadline commands leave for replicas and the log, due fields under
// each field-expiry policy, and the HIMPORT and HRANDFIELD bounds.
#include <gtest/gtest.h>

#include "commands/hash_import/hash_import.h"
#include "fixture.h"
#include "mem/memory_use.h"

namespace hash_test {
namespace {

using Words = std::vector<std::string>;

// The hash is written first and then read under protocol 3. Commands that answer per field give
// one null for each absent field, even when the whole key is missing, while HGETALL gives an empty
// map.
TEST_F(HashTest, Resp3RepliesUseMapsPairsAndTheProtocolNull) {
  ASSERT_EQ(run({"HSET", "h", "a", "1", "b", "2"}), integer(2));
  protocol = 3;
  struct Case {
    Words cmd;
    std::string want;
  } cases[] = {
      {{"HGETALL", "h"}, "%2\r\n" + bulk("a") + bulk("1") + bulk("b") + bulk("2")},
      {{"HGETALL", "missing"}, "%0\r\n"},
      {{"HMGET", "h", "a", "x"}, "*2\r\n" + bulk("1") + "_\r\n"},
      {{"HMGET", "missing", "a"}, "*1\r\n_\r\n"},
      {{"HGET", "h", "x"}, "_\r\n"},
      {{"HRANDFIELD", "missing"}, "_\r\n"},
      {{"HGETDEL", "missing", "FIELDS", "1", "a"}, "*1\r\n_\r\n"},
      {{"HGETEX", "h", "FIELDS", "2", "a", "x"}, "*2\r\n" + bulk("1") + "_\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.cmd), c.want) << c.cmd[0];

  // WITHVALUES picks come as [field, value] pairs; every field once.
  const std::string r = run({"HRANDFIELD", "h", "5", "WITHVALUES"});
  // A positive count is capped at the size of the hash, so 5 gives two pairs. Their order is not
  // fixed, hence the two accepted replies below.
  EXPECT_EQ(r.substr(0, 4), "*2\r\n");
  const std::string a = "*2\r\n" + bulk("a") + bulk("1");
  const std::string b = "*2\r\n" + bulk("b") + bulk("2");
  EXPECT_TRUE(r == "*2\r\n" + a + b || r == "*2\r\n" + b + a) << r;
  protocol = 2;
  // A negative count allows repeats and is met exactly: 3 picks from two fields, flattened by
  // RESP2 into 3 * 2 = 6 elements.
  const std::string r2 = run({"HRANDFIELD", "h", "-3", "WITHVALUES"});
  EXPECT_EQ(r2.substr(0, 4), "*6\r\n");
}

TEST_F(HashTest, FieldDeadlineCommandsPropagateAbsoluteEffects) {
  run({"HSET", "h", "a", "1", "b", "2", "c", "3"});
  EXPECT_EQ(log.take(), Words{"HSET h a 1 b 2 c 3"});

  // The deadline is computed somewhere between the two clock readings, so the logged time can only
  // be checked against a range.
  const uint64_t before = keyspace::expiry::now_ms();
  EXPECT_EQ(run({"HPEXPIRE", "h", "100000", "FIELDS", "2", "a", "missing"}), ints({1, -2}));
  const uint64_t after = keyspace::expiry::now_ms();
  Words got = log.take();
  // An assertion that stops the test, because got[0] is read next.
  ASSERT_EQ(got.size(), 1u);
  const std::string prefix = "HPEXPIREAT h ";
  ASSERT_EQ(got[0].substr(0, prefix.size()), prefix);
  // stoull stops at the blank before FIELDS, so just the time is parsed.
  const uint64_t deadline = std::stoull(got[0].substr(prefix.size()));
  EXPECT_GE(deadline, before + 100000);
  EXPECT_LE(deadline, after + 100000);
  // The missing field got -2 and is left out of the record, and the count drops from 2 to 1.
  EXPECT_EQ(got[0].substr(got[0].find(" FIELDS")), " FIELDS 1 a");

  // A time already come deletes: HDEL stands for it.
  EXPECT_EQ(run({"HEXPIRE", "h", "0", "FIELDS", "1", "b"}), ints({2}));
  EXPECT_EQ(log.take(), Words{"HDEL h b"});
  // Only fields whose deadline was removed are persisted downstream.
  EXPECT_EQ(run({"HPERSIST", "h", "FIELDS", "2", "a", "c"}), ints({1, -1}));
  EXPECT_EQ(log.take(), Words{"HPERSIST h FIELDS 1 a"});
  // Nothing changed, nothing travels.
  EXPECT_EQ(run({"HEXPIRE", "h", "100", "XX", "FIELDS", "1", "c"}), ints({0}));
  // Without an expiry option HGETEX is a plain read, and FNX below stores nothing because c
  // already exists.
  EXPECT_EQ(run({"HGETEX", "h", "FIELDS", "1", "c"}), "*1\r\n" + bulk("3"));
  EXPECT_EQ(run({"HSETEX", "h", "FNX", "FIELDS", "1", "c", "9"}), integer(0));
  EXPECT_EQ(log.take(), Words{});

  // Fields are handled in order: the first c is read and then deleted by the zero lifetime, so the
  // second finds nothing. The log still names c once.
  EXPECT_EQ(run({"HGETEX", "h", "PX", "0", "FIELDS", "2", "c", "c"}), "*2\r\n" + bulk("3") + "$-1\r\n");
  EXPECT_EQ(log.take(), Words{"HDEL h c"});
  EXPECT_EQ(run({"EXISTS", "h"}), integer(1));  // "a" is left

  // The legacy seconds form with KEEPTTL: a keeps its deadline, b gets one.
  run({"HSETEX", "k", "PX", "500000", "FIELDS", "1", "a", "0"});
  // Drops the record of the setup command, so that the next take holds just what the KEEPTTL form
  // logs.
  log.take();
  EXPECT_EQ(run({"HSETEX", "k", "10", "KEEPTTL", "FIELDS", "2", "a", "1", "b", "2"}), integer(1));
  got = log.take();
  // The values travel first and the deadline second, since b must exist before a deadline can be
  // put on it.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "HSETEX k KEEPTTL FIELDS 2 a 1 b 2");
  EXPECT_EQ(got[1].substr(0, 13), "HPEXPIREAT k ");
  EXPECT_EQ(got[1].substr(got[1].find(" FIELDS")), " FIELDS 1 b");
  // The reply is that of a successful set, yet the field is due at once, so only its deletion is
  // logged.
  EXPECT_EQ(run({"HSETEX", "k", "PX", "0", "FIELDS", "1", "z", "v"}), integer(1));
  EXPECT_EQ(log.take(), Words{"HDEL k z"});
}

TEST_F(HashTest, HimportSetTravelsAsDelAndHset) {
  // The second field name is a single byte that is not valid UTF-8; it must reach the log
  // unchanged.
  EXPECT_EQ(run({"HIMPORT", "PREPARE", "fs", "f1", std::string("\xff", 1)}), "+OK\r\n");
  EXPECT_EQ(run({"HIMPORT", "SET", "k", "fs", "1"}),
            err("ERR number of values (1) does not match the fieldset's field count (2)"));
  EXPECT_EQ(run({"HIMPORT", "SET", "k", "fs", "1", "2"}), "+OK\r\n");
  // DEL comes first so that fields k held before cannot survive next to the imported ones. PREPARE
  // and the refused SET left no record.
  EXPECT_EQ(log.take(), (Words{"DEL k", "HSET k f1 1 " + std::string("\xff", 1) + " 2"}));
  // Another connection does not see the set.
  EXPECT_EQ(run({"HIMPORT", "SET", "k", "fs", "1", "2"}, 8),
            err("ERR no such fieldset 'fs'; define it with HIMPORT PREPARE on this connection"));
  EXPECT_EQ(log.take(), Words{});
  // The count is of field sets dropped: one for client 7, then none. They are kept by client id
  // and not in the fixture, so a leftover would count against the limit in the bounds test.
  EXPECT_EQ(commands::hash_import::forget_client(7), 1u);
  EXPECT_EQ(commands::hash_import::forget_client(7), 0u);
}

TEST_F(HashTest, HimportFieldSetsAreBounded) {
  std::string long_name(commands::hash_import::MAX_NAME_BYTES + 1, 'n');
  EXPECT_EQ(run({"HIMPORT", "PREPARE", long_name, "f"}), err("ERR fieldset name is too long (at most 1024 bytes)"));
  Words many{"HIMPORT", "PREPARE", "big"};
  // The loop runs to MAX_FIELDS inclusive, giving f0 to f100000, which is one field too many.
  for (std::size_t i = 0; i <= commands::hash_import::MAX_FIELDS; ++i) many.push_back("f" + std::to_string(i));
  EXPECT_EQ(run(many), err("ERR too many fields in fieldset (at most 100000)"));

  // Fills the connection to its limit exactly. The two refused PREPAREs above must not have taken
  // a place, or the last of these would fail.
  for (std::size_t i = 0; i < commands::hash_import::MAX_SETS; ++i)
    ASSERT_EQ(run({"HIMPORT", "PREPARE", "s" + std::to_string(i), "f"}), "+OK\r\n");
  EXPECT_EQ(run({"HIMPORT", "PREPARE", "one-more", "f"}), err("ERR too many fieldsets on this connection (at most 1024)"));
  EXPECT_EQ(run({"HIMPORT", "PREPARE", "s0", "g"}), "+OK\r\n");  // replacing is no new set
  // 1024 and not 1025 shows that s0 was replaced. Emptying the list also means that the next
  // refusal cannot come from the set limit.
  EXPECT_EQ(run({"HIMPORT", "DISCARDALL"}), integer(1024));

  // Over the memory limit PREPARE is refused like any write.
  RUNTIME_MAXMEMORY.store(1);
  const std::string refused = run({"HIMPORT", "PREPARE", "s", "f"});
  // The limit is global, so it is put back before anything else runs.
  RUNTIME_MAXMEMORY.store(0);
  EXPECT_EQ(refused, err("OOM command not allowed when used memory > 'maxmemory'."));
  // The refused PREPARE stored nothing, so there is nothing to discard.
  EXPECT_EQ(run({"HIMPORT", "DISCARD", "s"}), integer(0));
}

// With repeats allowed the reply grows with the count and not with the hash, so one small field
// could otherwise ask for a huge reply. -10000001 is the first count refused.
TEST_F(HashTest, HrandfieldRefusesAHugeNegativeCount) {
  run({"HSET", "h", "a", "1"});
  EXPECT_EQ(run({"HRANDFIELD", "h", "-10000001"}),
            err("ERR value is out of range, a negative count must not exceed 10000000 in absolute value"));
  EXPECT_EQ(run({"HRANDFIELD", "h", "-3"}), "*3\r\n" + bulk("a") + bulk("a") + bulk("a"));
  // 2^62 fits a signed 64-bit integer, but doubling it for the values gives 2^63, which does not.
  EXPECT_EQ(run({"HRANDFIELD", "h", "4611686018427387904", "WITHVALUES"}), err("ERR value is out of range"));
  // The smallest 64-bit integer has no positive counterpart, so its absolute value cannot be
  // taken.
  EXPECT_EQ(run({"HRANDFIELD", "h", "-9223372036854775808"}), err("ERR value is out of range"));
}

// Due fields kept in place (a load in progress hides them; a replica applying
// its master's stream shows them and stores passed deadlines).
TEST_F(HashTest, DueFieldsAreHiddenOrShownByPolicy) {
  const uint64_t now = keyspace::expiry::now_ms();
  // Both due fields lie a full second in the past, so they are due at every step whatever the
  // clock does.
  put_expiring("h", {{"due", now - 1000}, {"live", std::nullopt}, {"n", now - 1000}});
  {
    keyspace::expiry::HoldScope hold;  // policy 2
    EXPECT_EQ(run({"HLEN", "h"}), integer(3));
    // A shown due field reports 0 left, not the -2 of an absent one.
    EXPECT_EQ(run({"HTTL", "h", "FIELDS", "1", "due"}), ints({0}));
    // A passed absolute time is stored, not applied.
    EXPECT_EQ(run({"HPEXPIREAT", "h", "1", "FIELDS", "1", "live"}), ints({1}));
    EXPECT_EQ(run({"HPEXPIRETIME", "h", "FIELDS", "1", "live"}), ints({1}));
    // Takes the stored deadline off again. Otherwise "live" would be due as well and the cases
    // below would hide it.
    EXPECT_EQ(run({"HPERSIST", "h", "FIELDS", "1", "live"}), ints({1}));
  }
  keyspace::expiry::LOADING.fetch_add(1);  // policy 1
  struct Case {
    Words cmd;
    std::string want;
  } cases[] = {
      {{"HGET", "h", "due"}, "$-1\r\n"},
      {{"HLEN", "h"}, integer(1)},
      {{"HKEYS", "h"}, "*1\r\n" + bulk("live")},
      {{"HTTL", "h", "FIELDS", "2", "due", "live"}, ints({-2, -1})},
      {{"HSETNX", "h", "due", "x"}, integer(0)},        // still stored for writes
      {{"HINCRBY", "h", "n", "1"}, err("ERR hash value is not an integer")},
      {{"HGETEX", "h", "EX", "100", "FIELDS", "1", "due"}, "*1\r\n$-1\r\n"},
      {{"HPERSIST", "h", "FIELDS", "1", "due"}, ints({1})},  // visible again
      {{"HGET", "h", "due"}, bulk("v-due")},
  };
  // The cases depend on their order: "due" must be hidden in the first, and HPERSIST near the end
  // makes it readable for the last. HINCRBY fails on the stored "v-n", which shows that it does
  // not treat the hidden field as absent and start from 0.
  for (const Case& c : cases) EXPECT_EQ(run(c.cmd), c.want) << c.cmd[0] << " " << c.cmd.back();
  // Undoes the fetch_add above; while the counter is raised, due fields stay hidden instead of
  // being deleted.
  keyspace::expiry::lower(keyspace::expiry::LOADING);

  // Policy 0: the due field is deleted before the read; the key goes with
  // its last field.
  EXPECT_EQ(run({"HEXISTS", "h", "n"}), integer(0));
  // "due" lost its deadline to HPERSIST and remains with "live"; n is the one that went.
  EXPECT_EQ(run({"HLEN", "h"}), integer(2));
  put_expiring("g", {{"a", now - 5}});
  EXPECT_EQ(run({"HGETALL", "g"}), "*0\r\n");
  EXPECT_EQ(run({"EXISTS", "g"}), integer(0));
}

TEST_F(HashTest, NegativeAbsoluteTimesAreTakenFromTheMasterOnly) {
  run({"HSET", "h", "f", "v"});
  // From an ordinary client both forms are refused and f stays in place, as the 1 from the
  // replicated HEXPIREAT below confirms.
  EXPECT_EQ(run({"HEXPIREAT", "h", "-1", "FIELDS", "1", "f"}), err("ERR invalid expire time, must be >= 0"));
  EXPECT_EQ(run({"HSETEX", "h", "EXAT", "-1", "FIELDS", "1", "f", "v"}), err("ERR invalid expire time, must be >= 0"));
  replicated = true;
  // Keeps fields with a passed deadline in place, so that the stored time can be read back.
  keyspace::expiry::HoldScope hold;
  EXPECT_EQ(run({"HEXPIREAT", "h", "-1", "FIELDS", "1", "f"}), ints({1}));
  // The -1 is stored as 0, the earliest time there is.
  EXPECT_EQ(run({"HPEXPIRETIME", "h", "FIELDS", "1", "f"}), ints({0}));
  EXPECT_EQ(run({"HSETEX", "h", "EXAT", "-1", "FIELDS", "1", "g", "v"}), integer(1));
  EXPECT_EQ(run({"HPEXPIRETIME", "h", "FIELDS", "1", "g"}), ints({0}));
}

TEST_F(HashTest, SettingACommandDeadlineRegistersTheHashForActiveExpiry) {
  run({"HSET", "h", "a", "1", "b", "2"});
  // Fields without a deadline do not put the hash on the watch list.
  EXPECT_FALSE(keyspace::field_expiry::watch_deadline(services->store, 0, "h").has_value());
  run({"HPEXPIRE", "h", "50000", "FIELDS", "1", "a"});
  const std::optional<uint64_t> d = keyspace::field_expiry::watch_deadline(services->store, 0, "h");
  ASSERT_TRUE(d.has_value());
  // The watched time is the field's own deadline, in milliseconds.
  EXPECT_EQ(run({"HPEXPIRETIME", "h", "FIELDS", "1", "a"}), ints({static_cast<long long>(*d)}));
  // The pass is told that the time is one past the deadline, so the test need not wait. The real
  // clock is still some 50 seconds short of it, so the read that follows would not have deleted
  // the field itself.
  keyspace::field_expiry::active_pass(services->store, *d + 1);
  EXPECT_EQ(run({"HKEYS", "h"}), "*1\r\n" + bulk("b"));
}

}  // namespace
}  // namespace hash_test
