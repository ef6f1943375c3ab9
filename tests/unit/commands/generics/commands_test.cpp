// The generic family driven directly through its handle, on a real store.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "command_context/context.h"
#include "commands/generics/generics.h"
#include "commands/helpers/helpers.h"
#include "keyspace/expiry.h"
#include "keyspace/lazyfree.h"
#include "types/member_set.h"
#include "store/store.h"
#include "types/hash.h"
#include "types/list.h"
#include "types/zset.h"
#include "process/services.h"

using namespace velmor;

namespace {

namespace h = commands::helpers;

// Sixteen databases of eight shards, new for each test. Commands go through run(), while the other
// helpers write to the store directly and so can set up states such as a key that has already
// expired. run() reads `db` and `protocol` on each call, so a test switches them by assignment and
// must set them back.
class Generics : public ::testing::Test {
 protected:
  std::shared_ptr<command_context::Services> svc = process::new_services(store::new_store(16, 8));
  uint64_t db = 0;
  uint8_t protocol = 2;

  std::string run(std::vector<std::string> args) {
    std::vector<std::string_view> v(args.begin(), args.end());
    command_context::CommandContext ctx{.argv = v, .db = db, .user = "default", .protocol = protocol, .services = *svc};
    std::string name = args[0];
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto r = commands::generics::handle(ctx, name);
    return r ? *r : "<none>";
  }
  // The database is a parameter that defaults to 0, here and in get(); the `db` member is not
  // consulted. The other helpers below write to `db`, so the two differ once a test has changed
  // it.
  void set(std::string_view k, std::string_view v, uint64_t in_db = 0) {
    h::store_value(svc->store, in_db, k, types::VelmorValue::from_string(types::shared_bytes::SharedBytes::make(v)));
  }
  void set_px(std::string_view k, std::string_view v, int64_t ms_from_now) {
    // A negative offset gives a deadline in the past. The milliseconds are split into seconds and
    // nanoseconds: 1234567 becomes 1234 s and 567000000 ns.
    const int64_t d = static_cast<int64_t>(h::now_ms()) + ms_from_now;
    h::store_value_expiring(svc->store, db, k, types::VelmorValue::from_string(types::shared_bytes::SharedBytes::make(v)),
                            h::WallTime{d / 1000, static_cast<uint32_t>((d % 1000) * 1000000)});
  }
  void list(std::string_view k, std::vector<std::string> items) {
    types::ListInner l;
    for (auto& i : items) l.items.emplace_back(i);
    h::store_value(svc->store, db, k, types::VelmorValue::from_list(std::move(l)));
  }
  void sset(std::string_view k, std::vector<std::string> items) {
    types::member_set::MemberSet m;
    for (auto& i : items) m.insert(std::string_view(i));
    h::store_value(svc->store, db, k, types::VelmorValue::from_set(std::move(m)));
  }
  void zset(std::string_view k, std::vector<std::pair<std::string, double>> items) {
    types::SortedSetInner z;
    for (auto& [m, s] : items) z.insert(types::ElemBytes(m), s);
    h::store_value(svc->store, db, k, types::VelmorValue::from_sorted_set(std::move(z)));
  }
  void hash(std::string_view k, std::vector<std::pair<std::string, std::string>> fields) {
    types::FieldMap f;
    for (auto& [n, v] : fields) f.insert(n, types::ElemBytes(v));
    h::store_value(svc->store, db, k, types::VelmorValue::from_hash(std::move(f)));
  }
  // Returns nullopt for a missing key and also for a value that is not a string, so an empty
  // result alone does not prove that the key is absent. The text is copied while the shard is
  // still locked.
  std::optional<std::string> get(std::string_view k, uint64_t in_db = 0) {
    store::ShardRead r = store::shard_for(svc->store, in_db, k).read();
    auto v = r.map().peek(k);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->as_str().view());
  }
};

std::string bulk(std::string_view s) { return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n"; }
// Builds a RESP array of bulk strings: {"a"} gives "*1\r\n$1\r\na\r\n".
std::string arr(std::vector<std::string> items) {
  std::string out = "*" + std::to_string(items.size()) + "\r\n";
  for (auto& i : items) out += bulk(i);
  return out;
}

// An empty result from handle means that the command belongs to another family, which is different
// from an error reply. EXISTS concerns keys too but is not answered here.
TEST_F(Generics, NotOurCommands) {
  EXPECT_EQ(run({"GET", "k"}), "<none>");
  EXPECT_EQ(run({"EXISTS", "k"}), "<none>");
}

TEST_F(Generics, ArityErrors) {
  // The wording is part of what is checked: UNLINK reports itself as 'del', KEYS says "for cmd",
  // and an OBJECT subcommand is named in lower case after a bar, whatever the caller typed.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"DEL"}, "-ERR wrong number of arguments for 'del' command\r\n"},
      {{"unlink"}, "-ERR wrong number of arguments for 'del' command\r\n"},
      {{"TOUCH"}, "-ERR wrong number of arguments for 'touch' command\r\n"},
      {{"TYPE", "a", "b"}, "-ERR wrong number of arguments for 'type' command\r\n"},
      {{"PEXPIRETIME"}, "-ERR wrong number of arguments for 'pexpiretime' command\r\n"},
      {{"PEXPIRE", "k"}, "-ERR wrong number of arguments for 'pexpire' command\r\n"},
      {{"RENAME", "a"}, "-ERR wrong number of arguments for 'rename' command\r\n"},
      {{"KEYS"}, "-ERR wrong number of arguments for cmd 'keys'\r\n"},
      {{"KEYS", "a", "b"}, "-ERR wrong number of arguments for cmd 'keys'\r\n"},
      {{"SCAN"}, "-ERR wrong number of arguments for 'scan' command\r\n"},
      {{"SORT"}, "-ERR wrong number of arguments for 'sort' command\r\n"},
      {{"SORT_RO"}, "-ERR wrong number of arguments for 'sort_ro' command\r\n"},
      {{"OBJECT"}, "-ERR wrong number of arguments for 'object' command\r\n"},
      {{"OBJECT", "Freq"}, "-ERR wrong number of arguments for 'object|freq' command\r\n"},
      {{"OBJECT", "ENCODING", "a", "b"}, "-ERR wrong number of arguments for 'object|encoding' command\r\n"},
      {{"RESTORE", "k", "0"}, "-ERR wrong number of arguments for 'restore' command\r\n"},
  };
  for (auto& [argv, reply] : cases) EXPECT_EQ(run(argv), reply) << argv[0];
}

TEST_F(Generics, DelUnlinkTouchType) {
  set("a", "1");
  set("b", "2");
  // The second "a" is already gone when its turn comes, so the three names count as one deletion.
  EXPECT_EQ(run({"DEL", "a", "a", "missing"}), ":1\r\n");
  EXPECT_EQ(run({"UnLink", "b"}), ":1\r\n");
  EXPECT_FALSE(get("b"));
  set("c", "x");
  // TOUCH removes nothing, so a name given twice counts twice.
  EXPECT_EQ(run({"TOUCH", "c", "c", "zz"}), ":2\r\n");
  // UNLINK hands collections of more than 64 elements to the background
  // thread (PENDING + FREED grows by one per value handed over); DEL never does.
  auto handed = [] { return keyspace::lazyfree::PENDING.load() + keyspace::lazyfree::FREED.load(); };
  // The counters are globals of the process, so the checks below compare with this reading and not
  // with zero.
  const uint64_t before = handed();
  // The limit is tried on both sides: 64 elements leave the sum alone, while 65 raise it by one,
  // and only through UNLINK.
  list("l", std::vector<std::string>(64, "e"));
  EXPECT_EQ(run({"UNLINK", "l"}), ":1\r\n");
  EXPECT_EQ(handed(), before);
  list("l", std::vector<std::string>(65, "e"));
  EXPECT_EQ(run({"DEL", "l"}), ":1\r\n");
  EXPECT_EQ(handed(), before);
  list("l", std::vector<std::string>(65, "e"));
  EXPECT_EQ(run({"UNLINK", "l"}), ":1\r\n");
  EXPECT_EQ(handed(), before + 1);
  list("l", {"x"});
  sset("s", {"1"});
  zset("z", {{"m", 1}});
  hash("h", {{"f", "v"}});
  EXPECT_EQ(run({"TYPE", "c"}), "+string\r\n");
  EXPECT_EQ(run({"TYPE", "l"}), "+list\r\n");
  EXPECT_EQ(run({"TYPE", "s"}), "+set\r\n");
  EXPECT_EQ(run({"TYPE", "z"}), "+zset\r\n");
  EXPECT_EQ(run({"TYPE", "h"}), "+hash\r\n");
  EXPECT_EQ(run({"TYPE", "nope"}), "+none\r\n");
}

TEST_F(Generics, ExpiredKeyCountsAsAbsent) {
  set_px("gone", "v", -10);
  EXPECT_EQ(run({"DEL", "gone"}), ":0\r\n");
  // The key is stored again before a new group of checks, as an earlier command may have removed
  // the expired entry it came across.
  set_px("gone", "v", -10);
  EXPECT_EQ(run({"TTL", "gone"}), ":-2\r\n");
  EXPECT_EQ(run({"TYPE", "gone"}), "+none\r\n");
  set_px("gone", "v", -10);
  EXPECT_EQ(run({"RENAME", "gone", "x"}), "-ERR no such key\r\n");
}

TEST_F(Generics, TtlFamily) {
  set("p", "v");
  EXPECT_EQ(run({"TTL", "p"}), ":-1\r\n");
  EXPECT_EQ(run({"PTTL", "nope"}), ":-2\r\n");
  EXPECT_EQ(run({"EXPIRETIME", "p"}), ":-1\r\n");
  set_px("t", "v", 100000);
  // The reply looks like ":99998\r\n": substr drops the colon and stoll stops at the carriage
  // return. The lower bound leaves a second for a slow run.
  const std::string pttl = run({"PTTL", "t"});
  const int64_t left = std::stoll(pttl.substr(1));
  EXPECT_GT(left, 99000);
  EXPECT_LE(left, 100000);
  // Slightly less than 100000 ms is left by now, so truncating to seconds would give 99; the reply
  // has to be rounded.
  EXPECT_EQ(run({"TTL", "t"}), ":100\r\n");
  EXPECT_EQ(run({"PEXPIREAT", "t", "1234567"}), ":1\r\n");  // in the past: deleted
  EXPECT_EQ(run({"TTL", "t"}), ":-2\r\n");
  // Seconds round to the nearest: 1234.567 gives 1235 and 1234.499 gives 1234. A time before the
  // epoch becomes 0. For INT64_MAX seconds the milliseconds saturate at 9223372036854775807, and
  // that value divided by 1000 and rounded is the 9223372036854776 expected for seconds.
  EXPECT_EQ(commands::generics::system_time_to_unix({1234, 567000000}, false), 1235);
  EXPECT_EQ(commands::generics::system_time_to_unix({1234, 567000000}, true), 1234567);
  EXPECT_EQ(commands::generics::system_time_to_unix({1234, 499000000}, false), 1234);
  EXPECT_EQ(commands::generics::system_time_to_unix({-5, 0}, true), 0);
  EXPECT_EQ(commands::generics::system_time_to_unix({INT64_MAX, 0}, false), 9223372036854776);
  EXPECT_EQ(commands::generics::system_time_to_unix({INT64_MAX, 0}, true), INT64_MAX);
}

TEST_F(Generics, WithExpiryHeldAKeyPastItsDeadlineIsStillWrittenTo) {
  // A slot import applying its source's writes: the key's end is the
  // source's to send, even when a deadline passed on the way.
  set_px("t", "v", 100000);
  {
    // The hold lasts as long as this object, so the closing brace ends it. Inside, the past
    // deadline is stored and RENAME carries it to "u"; the TTL after the brace finds the same key
    // expired.
    const keyspace::expiry::HoldScope held;
    EXPECT_EQ(run({"PEXPIREAT", "t", "1234567"}), ":1\r\n");  // set, not deleted
    EXPECT_EQ(run({"RENAME", "t", "u"}), "+OK\r\n");
    EXPECT_EQ(run({"PEXPIRETIME", "u"}), ":1234567\r\n");
  }
  EXPECT_EQ(run({"TTL", "u"}), ":-2\r\n");
}

TEST_F(Generics, ExpireConditionsAndErrors) {
  set("k", "v");
  // Absolute times are fixed once, so that the check for an equal deadline further down compares
  // identical numbers.
  const std::string later = std::to_string(h::now_ms() + 100000);
  const std::string later2 = std::to_string(h::now_ms() + 200000);
  EXPECT_EQ(run({"PEXPIREAT", "k", later, "GT"}), ":0\r\n");  // no deadline: GT never applies
  EXPECT_EQ(run({"PEXPIREAT", "k", later, "XX"}), ":0\r\n");
  // LT applies to a key without a deadline, as if its end were infinitely far away; for the same
  // reason GT above could not.
  EXPECT_EQ(run({"PEXPIREAT", "k", later2, "LT"}), ":1\r\n");
  EXPECT_EQ(run({"PEXPIREAT", "k", later, "NX"}), ":0\r\n");
  EXPECT_EQ(run({"PEXPIREAT", "k", later2, "GT"}), ":0\r\n");  // equal is not later
  EXPECT_EQ(run({"PEXPIREAT", "k", later, "LT"}), ":1\r\n");
  EXPECT_EQ(run({"PEXPIRETIME", "k"}), ":" + later + "\r\n");
  EXPECT_EQ(run({"PERSIST", "k"}), ":1\r\n");
  EXPECT_EQ(run({"PERSIST", "k"}), ":0\r\n");
  EXPECT_EQ(run({"TTL", "k"}), ":-1\r\n");
  // The conflict is reported although the key does not exist, so options are checked before the
  // key is looked up.
  EXPECT_EQ(run({"PEXPIRE", "missing", "100", "NX", "GT"}),
            "-ERR NX and XX, GT or LT options at the same time are not compatible\r\n");
  // Both the number and the option are bad, and the option is the one reported.
  EXPECT_EQ(run({"PEXPIRE", "k", "abc", "FOO"}), "-ERR Unsupported option FOO\r\n");
  EXPECT_EQ(run({"PEXPIRE", "k", "abc"}), "-ERR value is not an integer or out of range\r\n");
  // 9223372036854776 seconds is 9223372036854776000 ms, which is 193 more than a signed 64-bit
  // integer can hold.
  EXPECT_EQ(run({"EXPIREAT", "k", "9223372036854776"}), "-ERR invalid expire time in 'expireat' command\r\n");
  EXPECT_EQ(run({"PEXPIRE", "missing", "100"}), ":0\r\n");
  EXPECT_EQ(run({"EXPIRE", "k", "10", "XX"}), ":0\r\n");  // persisted above: no deadline
  EXPECT_EQ(run({"EXPIRE", "k", "10", "GT"}), ":0\r\n");
  EXPECT_EQ(run({"EXPIRE", "k", "10", "LT"}), ":1\r\n");
  EXPECT_EQ(run({"TTL", "k"}), ":10\r\n");
  EXPECT_EQ(run({"EXPIRE", "k", "10", "NX"}), ":0\r\n");
  EXPECT_EQ(run({"EXPIRE", "k", "x"}), "-ERR value is not an integer or out of range\r\n");
  EXPECT_EQ(run({"PERSIST", "k"}), ":1\r\n");
  // A negative time to live lies in the past: the key is deleted and the reply is still 1.
  EXPECT_EQ(run({"PEXPIRE", "k", "-5"}), ":1\r\n");
  EXPECT_FALSE(get("k"));
  set("k", "v");
  // The division rounds down, so the deadline is at or before the present moment and the key goes
  // at once.
  EXPECT_EQ(run({"EXPIREAT", "k", std::to_string(h::now_ms() / 1000)}), ":1\r\n");
  EXPECT_FALSE(get("k"));
}

TEST_F(Generics, RenameFamily) {
  set("a", "1");
  EXPECT_EQ(run({"RENAME", "a", "a"}), "+OK\r\n");
  // Renaming a key to itself succeeds only if the key exists; equal names do not skip that check.
  EXPECT_EQ(run({"RENAME", "zz", "zz"}), "-ERR no such key\r\n");
  // The target has both a value and a deadline, so the checks after RENAME show that each of them
  // was replaced by the source's.
  set_px("b", "old", 100000);
  EXPECT_EQ(run({"RENAME", "a", "b"}), "+OK\r\n");
  EXPECT_EQ(get("b"), "1");
  EXPECT_FALSE(get("a"));
  EXPECT_EQ(run({"TTL", "b"}), ":-1\r\n");  // the source had no deadline
  // With one name for both, the target already exists, so RENAMENX answers 0.
  EXPECT_EQ(run({"RENAMENX", "b", "b"}), ":0\r\n");
  set("c", "3");
  EXPECT_EQ(run({"RENAMENX", "b", "c"}), ":0\r\n");
  EXPECT_EQ(run({"RENAMENX", "b", "d"}), ":1\r\n");
  EXPECT_EQ(run({"RENAMENX", "nope", "e"}), "-ERR no such key\r\n");
}

TEST_F(Generics, CopyMoveSwapdb) {
  set_px("a", "1", 100000);
  set("b", "2");
  EXPECT_EQ(run({"COPY", "a", "b"}), ":0\r\n");
  EXPECT_EQ(get("b"), "2");
  EXPECT_EQ(run({"COPY", "a", "b", "replace"}), ":1\r\n");
  EXPECT_EQ(get("b"), "1");
  EXPECT_NE(run({"TTL", "b"}), ":-1\r\n");
  // The valid indexes are 0 to 15. An index of 16 is a number out of range, while -1 and a missing
  // index fail as numbers and get the other message.
  EXPECT_EQ(run({"COPY", "a", "b", "DB", "16"}), "-ERR invalid DB index\r\n");
  EXPECT_EQ(run({"COPY", "a", "b", "DB", "-1"}), "-ERR value is not an integer or out of range\r\n");
  EXPECT_EQ(run({"COPY", "a", "b", "DB"}), "-ERR value is not an integer or out of range\r\n");
  EXPECT_EQ(run({"COPY", "a", "b", "FOO"}), "-ERR syntax error\r\n");
  EXPECT_EQ(run({"COPY", "a", "b", "db", "1", "replace"}), ":1\r\n");
  EXPECT_EQ(get("b", 1), "1");
  EXPECT_EQ(run({"COPY", "a", "a"}), ":0\r\n");
  // A copied list is independent of its source.
  list("l", {"x"});
  EXPECT_EQ(run({"COPY", "l", "l2"}), ":1\r\n");
  {
    store::ShardRead r = store::shard_for(svc->store, 0, "l2").read();
    auto v = r.map().peek("l2");
    ASSERT_TRUE(v);
    // The list is changed in place, through its own lock, under a mere read guard of the shard.
    // Had COPY shared the object, "y" would also show up in "l" in the SORT below.
    auto& o = v->value().object<types::ListInner>();
    types::WriteGuard g(o.lock);
    o.value.items.emplace_back("y");
  }
  EXPECT_EQ(run({"SORT", "l", "ALPHA"}), arr({"x"}));

  EXPECT_EQ(run({"MOVE", "a", "0"}), ":0\r\n");
  // For MOVE an index out of range answers 0, just as the key's own database does; only text that
  // is no number is an error. COPY and SWAPDB refuse such an index.
  EXPECT_EQ(run({"MOVE", "a", "99"}), ":0\r\n");
  EXPECT_EQ(run({"MOVE", "a", "x"}), "-ERR invalid DB index\r\n");
  EXPECT_EQ(run({"MOVE", "a", "2"}), ":1\r\n");
  EXPECT_FALSE(get("a"));
  EXPECT_EQ(get("a", 2), "1");
  set("a", "again");
  EXPECT_EQ(run({"MOVE", "a", "2"}), ":0\r\n");  // exists in the target
  // run() works on the `db` member, so it is pointed at the target database for this one check and
  // then put back.
  db = 2;
  EXPECT_NE(run({"PTTL", "a"}), ":-1\r\n");  // the deadline moved along
  db = 0;

  set("s0", "zero");
  set("s1", "one", 1);
  EXPECT_EQ(run({"SWAPDB", "0", "1"}), "+OK\r\n");
  EXPECT_EQ(get("s1"), "one");
  EXPECT_EQ(get("s0", 1), "zero");
  EXPECT_EQ(run({"SWAPDB", "0", "0"}), "+OK\r\n");
  EXPECT_EQ(run({"SWAPDB", "0", "-1"}), "-ERR invalid DB index\r\n");
  EXPECT_EQ(run({"SWAPDB", "0", "16"}), "-ERR invalid DB index\r\n");
}

// A reader polling both names (or both databases) must always find the key.
TEST_F(Generics, RenameAndMoveAreAtomicToReaders) {
  // The key goes round a ring, key0 to key1 and on to key7, then back to key0, so at each moment
  // exactly one of the eight names should exist.
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) names.push_back("key" + std::to_string(i));
  set(names[0], "v");
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::thread reader([&] {
    while (!stop.load()) {
      bool found = false;
      // Lock every shard of database 0 in ascending order for one snapshot.
      const store::Db& d = store::db_of(svc->store, 0);
      // The guards are kept in the vector until the search is over. If shards were read one after
      // another, a rename could carry the key from a shard not yet read into one already passed,
      // and count as a false miss.
      std::vector<store::ShardRead> held;
      for (auto& s : *d) held.push_back(s->read());
      for (auto& n : names) {
        const std::size_t i = store::shard_of(n, d->size());
        if (held[i].map().peek(n)) found = true;
      }
      if (!found) ++misses;
    }
  });
  for (int round = 0; round < 20000; ++round)
    run({"RENAME", names[round % 8], names[(round + 1) % 8]});
  // The reader has to be joined before `misses` is judged and before the fixture and its store go
  // away.
  stop = true;
  reader.join();
  EXPECT_EQ(misses.load(), 0);

  set("m", "v");
  std::atomic<bool> stop2{false};
  std::thread mover_reader([&] {
    while (!stop2.load()) {
      // Database 0 and 1 hold "m" in the same shard index; lock both in order.
      const std::size_t i = store::shard_of("m", store::db_of(svc->store, 0)->size());
      store::ShardRead r0 = (*store::db_of(svc->store, 0))[i]->read();
      // Both guards are held together; letting go of the first before taking the second would
      // allow a move in between and a false miss.
      store::ShardRead r1 = (*store::db_of(svc->store, 1))[i]->read();
      if (!r0.map().peek("m") && !r1.map().peek("m")) ++misses;
    }
  });
  for (int round = 0; round < 20000; ++round) {
    // Even rounds move "m" from 0 to 1 and odd rounds bring it back. Only this thread uses `db`;
    // the reader names its databases itself.
    db = round % 2;
    run({"MOVE", "m", round % 2 ? "0" : "1"});
  }
  db = 0;
  stop2 = true;
  mover_reader.join();
  EXPECT_EQ(misses.load(), 0);
}

TEST_F(Generics, KeysScanRandomkey) {
  EXPECT_EQ(run({"RANDOMKEY"}), "$-1\r\n");
  protocol = 3;
  // The null of RANDOMKEY stays "$-1" under RESP3 as well, instead of "_".
  EXPECT_EQ(run({"RANDOMKEY"}), "$-1\r\n");
  protocol = 2;
  for (auto k : {"hello", "hallo", "hxllo", "a*b"}) set(k, "v");
  // This key is already expired when stored, and RANDOMKEY must not offer it.
  set_px("hbllo", "v", -5);
  std::string r = run({"KEYS", "h[ae]llo"});
  // The order of KEYS is not fixed, so either one is accepted.
  EXPECT_TRUE(r == arr({"hello", "hallo"}) || r == arr({"hallo", "hello"})) << r;
  // The pattern holds a single backslash, which makes the star literal.
  EXPECT_EQ(run({"KEYS", "a\\*b"}), arr({"a*b"}));
  EXPECT_EQ(run({"KEYS", "nomatch*"}), "*0\r\n");
  const std::string rk = run({"RANDOMKEY"});
  EXPECT_NE(rk, "$-1\r\n");
  EXPECT_EQ(rk.find("hbllo"), std::string::npos);
  // SCAN: default COUNT over few keys returns everything in one call.
  std::string s = run({"SCAN", "0"});
  EXPECT_EQ(s.substr(0, 11), "*2\r\n$1\r\n0\r\n");
  // The top 16 bits of a cursor hold the shard index. Shard 65535 is beyond the eight there are,
  // so the scan ends with cursor 0 and no keys.
  EXPECT_EQ(run({"SCAN", std::to_string(uint64_t{65535} << 48)}), "*2\r\n$1\r\n0\r\n*0\r\n");
  list("lst", {"x"});
  EXPECT_EQ(run({"SCAN", "0", "TYPE", "LIST"}), "*2\r\n$1\r\n0\r\n" + arr({"lst"}));
  EXPECT_EQ(run({"SCAN", "0", "MATCH", "a*", "COUNT", "100"}), "*2\r\n$1\r\n0\r\n" + arr({"a*b"}));
  EXPECT_EQ(run({"SCAN", "x"}), "-ERR invalid cursor\r\n");
}

// Parses a SCAN reply into (cursor, keys).
std::pair<uint64_t, std::vector<std::string>> parse_scan(const std::string& r) {
  // The search starts after "*2\r\n". In "*2\r\n$1\r\n0\r\n*1\r\n$1\r\na\r\n" the cursor's header
  // is at 4, its digits at 8 and the key array at 11. Keys are cut by their stated length, so one
  // that contains a line break is read correctly.
  std::size_t p = r.find("$", 4);
  std::size_t nl = r.find("\r\n", p);
  const std::size_t len = std::stoul(r.substr(p + 1, nl - p - 1));
  const uint64_t cursor = std::stoull(r.substr(nl + 2, len));
  p = nl + 2 + len + 2;
  nl = r.find("\r\n", p);
  const std::size_t n = std::stoul(r.substr(p + 1, nl - p - 1));
  p = nl + 2;
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) {
    nl = r.find("\r\n", p);
    const std::size_t kl = std::stoul(r.substr(p + 1, nl - p - 1));
    keys.push_back(r.substr(nl + 2, kl));
    p = nl + 2 + kl + 2;
  }
  return {cursor, keys};
}

TEST_F(Generics, ScanReturnsEveryKeyOnceWhileKeysAreAdded) {
  for (int i = 0; i < 2000; ++i) set("k" + std::to_string(i), "v");
  // A multiset keeps repeats, so a key returned twice shows up as a count of 2.
  std::multiset<std::string> seen;
  uint64_t cursor = 0;
  int calls = 0, added = 0;
  do {
    // The small COUNT spreads the scan over many calls, with one key added after each. Keys added
    // on the way may or may not be returned; only the first 2000 are checked.
    auto [next, keys] = parse_scan(run({"SCAN", std::to_string(cursor), "COUNT", "7"}));
    seen.insert(keys.begin(), keys.end());
    cursor = next;
    set("new" + std::to_string(added++), "v");
    ++calls;
  } while (cursor != 0 && calls < 100000);
  // Tells a finished scan from a loop stopped by its limit on calls.
  EXPECT_EQ(cursor, 0u);
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(seen.count("k" + std::to_string(i)), 1u) << i;
}

TEST_F(Generics, ScanPageGrowsWithTheShard) {
  // 3200 keys in shard 0 only: one call with COUNT 10 returns a sixteenth of
  // them (fewer only on a shared boundary position) and a cursor inside shard 0.
  int in_shard0 = 0;
  for (int i = 0; in_shard0 < 3200; ++i) {
    const std::string k = "s" + std::to_string(i);
    // The 8 here has to equal the shard count of the fixture's store, or the keys would not all
    // land in shard 0.
    if (store::shard_of(k, 8) != 0) continue;
    set(k, "v");
    ++in_shard0;
  }
  auto [cursor, keys] = parse_scan(run({"SCAN", "0", "COUNT", "10"}));
  // 3200 / 16 = 200 is the full page, twenty times the COUNT asked for.
  EXPECT_LE(keys.size(), 200u);
  EXPECT_GE(keys.size(), 195u);
  EXPECT_NE(cursor, 0u);
  EXPECT_EQ(cursor >> 48, 0u);
  // Every returned key lies below the cursor's position; none of the others do.
  std::set<std::string> page(keys.begin(), keys.end());
  // A position can be compared with the cursor directly because the shard bits of this cursor are
  // zero, as checked above. The cursor is an exclusive upper bound.
  for (const auto& k : keys) EXPECT_LT(h::scan_position(k), cursor);
  int below = 0;
  // Generates the same names in the same order as the loop that stored them, with `n` counting
  // those in shard 0, so exactly the 3200 stored keys are visited.
  for (int i = 0, n = 0; n < 3200; ++i) {
    const std::string k = "s" + std::to_string(i);
    if (store::shard_of(k, 8) != 0) continue;
    ++n;
    if (h::scan_position(k) < cursor) {
      ++below;
      EXPECT_TRUE(page.count(k)) << k;
    }
  }
  // With the check inside the loop, equal counts mean that the page is exactly the set of keys
  // below the cursor: none skipped, none extra.
  EXPECT_EQ(below, static_cast<int>(keys.size()));
}

TEST_F(Generics, Sort) {
  list("n", {"3", "1", "2"});
  EXPECT_EQ(run({"SORT", "n"}), arr({"1", "2", "3"}));
  EXPECT_EQ(run({"SORT", "n", "DESC"}), arr({"3", "2", "1"}));
  list("mixed", {"a", "1"});
  EXPECT_EQ(run({"SORT", "mixed"}), "-ERR One or more scores can't be converted into double\r\n");
  list("one", {"a"});
  // A single element has nothing to be compared with, so it is returned although it is not a
  // number.
  EXPECT_EQ(run({"SORT", "one"}), arr({"a"}));
  list("w", {"b", "a", "ab"});
  EXPECT_EQ(run({"SORT", "w", "ALPHA"}), arr({"a", "ab", "b"}));
  EXPECT_EQ(run({"SORT", "w", "alpha", "desc"}), arr({"b", "ab", "a"}));
  EXPECT_EQ(run({"SORT", "w", "BY", "nosort"}), arr({"b", "a", "ab"}));
  zset("z", {{"lo", 1}, {"mid", 2}, {"hi", 3}});
  // With nosort a sorted set keeps its score order, and DESC still reverses it.
  EXPECT_EQ(run({"SORT", "z", "BY", "NOSORT", "DESC"}), arr({"hi", "mid", "lo"}));
  list("nums", {"9", "10"});
  // The list is stored as 9, 10. A BY name without a star gives every element the same weight, and
  // the result is in byte order, where "10" comes before "9".
  EXPECT_EQ(run({"SORT", "nums", "BY", "constant"}), arr({"10", "9"}));
  list("abc", {"a", "b", "c"});
  set("w_a", "3");
  set("w_b", "1");
  // No key "w_c" exists, and c comes out ahead of b (1) and a (3), as a weight of 0 would place
  // it.
  EXPECT_EQ(run({"SORT", "abc", "BY", "w_*"}), arr({"c", "b", "a"}));
  EXPECT_EQ(run({"SORT", "nums", "BY", "none_*"}), arr({"9", "10"}));
  hash("h_a", {{"name", "Ann"}});
  // LIMIT counts elements before GET expands them: a and b are kept and two GETs each make four
  // replies. No hash "h_b" exists, so the last one is null.
  EXPECT_EQ(run({"SORT", "abc", "ALPHA", "LIMIT", "0", "2", "GET", "#", "GET", "h_*->name"}),
            "*4\r\n" + bulk("a") + bulk("Ann") + bulk("b") + "$-1\r\n");
  protocol = 3;
  EXPECT_EQ(run({"SORT", "abc", "ALPHA", "LIMIT", "1", "1", "GET", "nostar"}), "*1\r\n_\r\n");
  protocol = 2;
  // A negative offset is treated as 0, a negative count means up to the end, and a count of 0
  // gives an empty array.
  EXPECT_EQ(run({"SORT", "n", "LIMIT", "-5", "2"}), arr({"1", "2"}));
  EXPECT_EQ(run({"SORT", "n", "LIMIT", "0", "-1"}), arr({"1", "2", "3"}));
  EXPECT_EQ(run({"SORT", "n", "LIMIT", "1", "0"}), "*0\r\n");
  EXPECT_EQ(run({"SORT", "n", "LIMIT", "1"}), "-ERR syntax error\r\n");
  EXPECT_EQ(run({"SORT", "n", "LIMIT", "a", "1"}), "-ERR value is not an integer or out of range\r\n");
  EXPECT_EQ(run({"SORT_RO", "n", "STORE", "dst"}), "-ERR syntax error\r\n");
  // An old value of another type with a deadline, to show that STORE replaces the value and drops
  // the deadline.
  set_px("dst", "old", 100000);
  // "w_c" is missing, and a stored list cannot hold a null, so the third element becomes an empty
  // string, seen in the next SORT.
  EXPECT_EQ(run({"SORT", "abc", "ALPHA", "GET", "w_*", "STORE", "dst"}), ":3\r\n");
  EXPECT_EQ(run({"TTL", "dst"}), ":-1\r\n");
  EXPECT_EQ(run({"SORT", "dst", "BY", "nosort"}), arr({"3", "1", ""}));
  // An empty result deletes the target instead of leaving the old list or an empty one.
  EXPECT_EQ(run({"SORT", "missing", "STORE", "dst"}), ":0\r\n");
  EXPECT_EQ(run({"TYPE", "dst"}), "+none\r\n");
  set("str", "x");
  EXPECT_EQ(run({"SORT", "str"}), "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n");
  hash("hh", {{"f", "v"}});
  EXPECT_EQ(run({"SORT", "hh"}), "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n");
}

TEST_F(Generics, SortRefusesAUserMissingFromTheTable) {
  list("abc", {"a"});
  // The context still names "default", but the lookup of its permissions now finds nobody.
  // Patterns that read other keys are refused, while nosort and "#" read no other key and still
  // work.
  svc->users->remove("default");
  EXPECT_EQ(run({"SORT", "abc", "BY", "w_*"}), "-ERR BY option of SORT denied due to insufficient ACL permissions.\r\n");
  EXPECT_EQ(run({"SORT", "abc", "GET", "h_*"}), "-ERR GET option of SORT denied due to insufficient ACL permissions.\r\n");
  EXPECT_EQ(run({"SORT", "abc", "BY", "nosort", "GET", "#"}), arr({"a"}));
}

TEST_F(Generics, ObjectEncodings) {
  // "int" needs text that the number would print back exactly: "+5", "007" and "-0" fail that, and
  // 21 digits do not fit in 64 bits. Other strings are embstr up to 44 bytes and raw from 45.
  struct C {
    std::string value;
    const char* enc;
  } strings[] = {{"12345", "int"}, {"+5", "embstr"}, {"007", "embstr"}, {"-0", "embstr"},
                 {"123456789012345678901", "embstr"}, {std::string(44, 'x'), "embstr"}, {std::string(45, 'x'), "raw"}};
  for (auto& c : strings) {
    set("s", c.value);
    EXPECT_EQ(run({"OBJECT", "encoding", "s"}), bulk(c.enc)) << c.value;
  }
  // 400 elements of nine bytes, 3600 in all, still count as listpack, and 410 of them, 3690 bytes,
  // as quicklist, so the two lists bracket the size limit.
  list("l", std::vector<std::string>(400, "123456789"));
  EXPECT_EQ(run({"OBJECT", "ENCODING", "l"}), bulk("listpack"));
  list("l", std::vector<std::string>(410, "123456789"));
  EXPECT_EQ(run({"OBJECT", "ENCODING", "l"}), bulk("quicklist"));
  sset("st", {"1", "2", "3"});
  EXPECT_EQ(run({"OBJECT", "ENCODING", "st"}), bulk("intset"));
  // One member that is not an integer is enough to lose intset.
  sset("st", {"1", "2", "a"});
  EXPECT_EQ(run({"OBJECT", "ENCODING", "st"}), bulk("listpack"));
  std::vector<std::string> ints;
  for (int i = 0; i < 513; ++i) ints.push_back(std::to_string(i));
  sset("st", ints);
  EXPECT_EQ(run({"OBJECT", "ENCODING", "st"}), bulk("hashtable"));
  std::vector<std::pair<std::string, double>> members;
  for (int i = 0; i < 128; ++i) members.emplace_back("m" + std::to_string(i), i);
  zset("z", members);
  EXPECT_EQ(run({"OBJECT", "ENCODING", "z"}), bulk("listpack"));
  // The 129th member is what turns listpack into skiplist.
  members.emplace_back("extra", 1);
  zset("z", members);
  EXPECT_EQ(run({"OBJECT", "ENCODING", "z"}), bulk("skiplist"));
  // There is a single field, so it is the 65-byte value and not the field count that makes this a
  // hashtable.
  hash("h", {{"f", std::string(65, 'v')}});
  EXPECT_EQ(run({"OBJECT", "ENCODING", "h"}), bulk("hashtable"));
  EXPECT_EQ(run({"OBJECT", "ENCODING", "nope"}), "$-1\r\n");
  EXPECT_EQ(run({"OBJECT", "REFCOUNT", "h"}), ":1\r\n");
  EXPECT_EQ(run({"OBJECT", "FREQ", "nope"}), "$-1\r\n");
  EXPECT_EQ(run({"OBJECT", "FREQ", "h"}).substr(0, 38), "-ERR An LFU maxmemory policy is not se");
  EXPECT_EQ(run({"OBJECT", "FOO"}), "-ERR unknown subcommand\r\n");
  const std::string help = run({"OBJECT", "HELP", "extra"});
  EXPECT_EQ(help.substr(0, 5), "*15\r\n");
  EXPECT_NE(help.find("+    Print this help.\r\n"), std::string::npos);
}

TEST_F(Generics, DumpRestoreRoundTrip) {
  zset("z", {{"a", 1.5}, {"b", -2}});
  const std::string dumped = run({"DUMP", "z"});
  ASSERT_EQ(dumped[0], '$');
  const std::size_t nl = dumped.find("\r\n");
  // The payload is binary and may contain line breaks, so it is cut by the length in the header
  // and not by searching for the end.
  const std::string payload = dumped.substr(nl + 2, std::stoul(dumped.substr(1, nl - 1)));
  EXPECT_EQ(run({"RESTORE", "z2", "0", payload}), "+OK\r\n");
  EXPECT_EQ(run({"SORT", "z2", "BY", "nosort"}), arr({"b", "a"}));
  EXPECT_EQ(run({"TTL", "z2"}), ":-1\r\n");
  // The payload is nonsense too, yet the reply is BUSYKEY: the existing target is noticed before
  // the payload is checked.
  EXPECT_EQ(run({"RESTORE", "z2", "0", "garbage"}), "-BUSYKEY Target key name already exists.\r\n");
  std::string broken = payload;
  // Flipping one bit of the last byte must be enough for refusal. REPLACE is given so that the
  // existing key does not stop the command first.
  broken.back() = static_cast<char>(broken.back() ^ 1);
  EXPECT_EQ(run({"RESTORE", "z2", "0", broken, "REPLACE"}), "-ERR DUMP payload version or checksum are wrong\r\n");
  EXPECT_EQ(run({"RESTORE", "k", "-1", payload}), "-ERR invalid TTL value\r\n");
  EXPECT_EQ(run({"RESTORE", "k", "1.5", payload}), "-ERR invalid TTL value\r\n");
  EXPECT_EQ(run({"RESTORE", "k", "0", payload, "FREQ", "256"}), "-ERR Invalid FREQ value, must be >= 0 and <= 255\r\n");
  EXPECT_EQ(run({"RESTORE", "k", "0", payload, "idletime", "10", "freq", "5"}),
            "-ERR IDLETIME and FREQ cannot be set at the same time.\r\n");
  EXPECT_EQ(run({"RESTORE", "k", "0", payload, "IDLETIME"}), "-ERR syntax error\r\n");
  EXPECT_EQ(run({"RESTORE", "k", "5000", payload}), "+OK\r\n");
  // The TTL of RESTORE is in milliseconds from now, so slightly under 5000 should be left.
  const int64_t left = std::stoll(run({"PTTL", "k"}).substr(1));
  EXPECT_GT(left, 4000);
  EXPECT_EQ(run({"DUMP", "nope"}), "$-1\r\n");
}

TEST_F(Generics, StoreHelpersKeepDeadlineListsInStep) {
  set_px("d", "v", 100000);
  // Sums over all shards of database 0, so the test need not know which one holds the key. A
  // deadline entry left behind after an overwrite would show here as a count of 1.
  auto count = [&] {
    uint64_t n = 0;
    for (auto& s : *store::db_of(svc->store, 0)) n += s->deadline_count();
    return n;
  };
  EXPECT_EQ(count(), 1u);
  set("d", "w");  // store_value drops the deadline
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(run({"TTL", "d"}), ":-1\r\n");
  EXPECT_TRUE(h::delete_key(svc->store, 0, "d"));
  EXPECT_FALSE(h::delete_key(svc->store, 0, "d"));
  EXPECT_FALSE(h::take_key(svc->store, 0, "d").has_value());
  set_px("e", "v", -5);
  auto taken = h::take_key(svc->store, 0, "e");  // expired keys are still taken
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->string_view(), "v");
}

}  // namespace
