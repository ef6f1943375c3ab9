/*
 * Checks the decisions the pipeline takes about a command before and after it runs: from its name,
 * from its arguments, from its reply and from the shards its keys fall in. Most tests are tables
 * of cases fed to one predicate, with the case printed on failure. The tests about shards share a
 * fixture that builds a store and picks keys by where they hash. The last two that touch access
 * stamps replace the global STAMP and must put the saved value back, or the tests after them would
 * run with a foreign stamp.
 */
#include "pipeline/classify.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "pipeline/handler.h"
#include "replication/state.h"
#include "store/access.h"
#include "store/store.h"

using namespace velmor;

namespace {

namespace handler = velmor::pipeline;
using Args = std::vector<std::string_view>;

TEST(Classify, NameLists) {
  for (std::string_view n : {"EVAL", "EVALSHA", "EVAL_RO", "EVALSHA_RO", "FCALL", "FCALL_RO"})
    EXPECT_TRUE(pipeline::is_script(n)) << n;
  // Matching is exact and case-sensitive: a longer name such as EVALX and the lower-case eval are
  // refused, and so is the empty name.
  for (std::string_view n : {"FUNCTION", "SCRIPT", "EVALX", "eval", ""}) EXPECT_FALSE(pipeline::is_script(n)) << n;

  // "FT." with nothing after it is accepted while "FT" is not, so the dot belongs to what is
  // matched. TS.GET is refused below although TS.MGET is accepted, so sharing the TS. prefix is
  // not enough.
  for (std::string_view n : {"TTL", "PTTL", "TYPE", "EXISTS", "OBJECT", "DEBUG", "RESTORE", "EXPIRETIME",
                             "PEXPIRETIME", "TS.MGET", "TS.MRANGE", "TS.MREVRANGE", "TS.QUERYINDEX", "FT.", "FT.SEARCH"})
    EXPECT_TRUE(pipeline::asks_only(n)) << n;
  for (std::string_view n : {"GET", "FT", "F", "TS.GET", "ttl", "RESTORE-ASKING"})
    EXPECT_FALSE(pipeline::asks_only(n)) << n;

  // The lists hold close neighbours on purpose: PEXPIREAT is accepted but PEXPIRE is not, LPUSH
  // but not LPUSHX, SETEX but not HSETEX. A match on a prefix or on length alone would fail one of
  // the two loops.
  for (std::string_view n :
       {"SET", "INCR", "DECR", "HSET", "HDEL", "LPOP", "RPOP", "SADD", "SREM", "ZADD", "ZREM", "XADD", "SETEX",
        "SETNX", "HMSET", "LPUSH", "RPUSH", "PFADD", "PSETEX", "GETSET", "GETDEL", "APPEND", "INCRBY", "DECRBY",
        "HSETNX", "HINCRBY", "ZINCRBY", "PERSIST", "PEXPIREAT", "HPEXPIREAT", "INCRBYFLOAT", "HINCRBYFLOAT"})
    EXPECT_TRUE(pipeline::one_key_write(n)) << n;
  for (std::string_view n : {"GET", "DEL", "MSET", "EXPIRE", "PEXPIRE", "SETRANGE", "LPUSHX", "set", "HSETEX"})
    EXPECT_FALSE(pipeline::one_key_write(n)) << n;
}

// Each predicate reads its own flag of the row: write, fast, loading, script,
// schema never stand in for one another.
TEST(Classify, EachPredicateReadsItsFlag) {
  // The expected answers of the four name predicates for one command; name is given in the table's
  // own upper-case spelling unless the case is about spelling.
  struct Case {
    std::string_view name;
    bool write, fast, loading, script;
  };
  // The rows differ in which flags are set, so a predicate reading its neighbour's flag gives a
  // wrong answer somewhere: GET is fast but no write, SET a write but not fast, INFO runs while
  // loading but is not fast. A subcommand name, a lower-case name and an unknown name must answer
  // false to all four.
  const std::vector<Case> cases = {
      {"GET", false, true, false, false},     {"SET", true, false, false, false},
      {"INCR", true, true, false, false},     {"PING", false, true, true, false},
      {"INFO", false, false, true, false},    {"EVAL", false, false, false, true},
      {"FT.CREATE", true, false, false, false}, {"HSETEX", true, false, false, false},
      {"SELECT", true, true, true, false},    {"CLIENT|KILL", false, false, false, false},
      {"get", false, false, false, false},    {"NOSUCH", false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replication::is_write_command(c.name), c.write) << c.name;
    EXPECT_EQ(pipeline::is_fast_command(c.name), c.fast) << c.name;
    EXPECT_EQ(pipeline::runs_while_loading(c.name), c.loading) << c.name;
    EXPECT_EQ(pipeline::is_script(c.name), c.script) << c.name;
  }
}

// One command with the raw protocol reply it got; unchanged is true when that reply proves that
// the data stayed as it was.
struct UnchangedCase {
  std::string_view what;
  Args argv;
  std::string_view reply;
  bool unchanged;
};

// The same reply can mean different things for different commands, so the judgement needs the name
// and the options as well as the bytes. An answer of true for a command that did write is the
// harmful mistake, which is why HSET's :0 is not judged: it also comes back when an existing field
// was overwritten.
TEST(Classify, ChangedNothingJudgesByTheReply) {
  // For SET with GET, a null is the missing old value and the write still took place, unless a
  // condition such as XX or IFEQ is also given. Option values must be stepped over: in SET k v EX
  // XX GET the XX belongs to EX, so no condition is present and the null does not mean unchanged.
  // LINSERT alone treats :-1 as unchanged, its answer for an absent pivot.
  const std::vector<UnchangedCase> cases = {
      {"DEL of missing keys", {"DEL", "a", "b"}, ":0\r\n", true},
      {"DEL that removed one", {"DEL", "a"}, ":1\r\n", false},
      {"PEXPIREAT on a missing key", {"PEXPIREAT", "k", "1"}, ":0\r\n", true},
      {"RENAMENX refused", {"RENAMENX", "a", "b"}, ":0\r\n", true},
      {"LINSERT without pivot", {"LINSERT", "l", "BEFORE", "p", "v"}, ":-1\r\n", true},
      {"LINSERT on a missing list", {"LINSERT", "l", "BEFORE", "p", "v"}, ":0\r\n", true},
      {"LINSERT done", {"LINSERT", "l", "BEFORE", "p", "v"}, ":3\r\n", false},
      {"LREM of -1 is not a LINSERT rule", {"LREM", "l", "0", "v"}, ":-1\r\n", false},
      {"SET XX on a missing key", {"SET", "k", "v", "XX"}, "$-1\r\n", true},
      {"SET GET on a missing key", {"SET", "k", "v", "GET"}, "$-1\r\n", false},
      {"SET XX GET on a missing key", {"SET", "k", "v", "xx", "get"}, "_\r\n", true},
      {"SET NX refused", {"SET", "k", "v", "NX"}, "_\r\n", true},
      {"SET without options, null", {"SET", "k", "v"}, "$-1\r\n", true},
      {"SET OK", {"SET", "k", "v", "XX"}, "+OK\r\n", false},
      {"SET IFEQ GET, null", {"SET", "k", "v", "IFEQ", "old", "GET"}, "$-1\r\n", true},
      {"SET EX value named XX is skipped", {"SET", "k", "v", "EX", "XX", "GET"}, "$-1\r\n", false},
      {"SET IFNE value named XX is skipped", {"SET", "k", "v", "IFNE", "XX", "GET"}, "$-1\r\n", false},
      {"SPOP k 3 on an empty set (RESP2)", {"SPOP", "k", "3"}, "*0\r\n", true},
      {"SPOP k 3 on an empty set (RESP3)", {"SPOP", "k", "3"}, "~0\r\n", true},
      {"LPOP null array", {"LPOP", "k", "2"}, "*-1\r\n", true},
      {"BLMPOP timed out", {"BLMPOP", "1", "1", "l", "LEFT"}, "_\r\n", true},
      {"LPOP returned a value", {"LPOP", "k"}, "$1\r\nv\r\n", false},
      {"HSET is not judged", {"HSET", "h", "f", "v"}, ":0\r\n", false},
      {"names are exact", {"del", "a"}, ":0\r\n", false},
  };
  // argv[0] doubles as the name, so the lower-case "del" case reaches the function unfolded and
  // must not be recognised.
  for (const UnchangedCase& c : cases)
    EXPECT_EQ(pipeline::changed_nothing(c.argv[0], c.argv, c.reply), c.unchanged) << c.what;
}

TEST(Classify, SortReadsHashFieldsOnlyThroughArrowPatterns) {
  // A pattern reads a hash field when a star comes before the arrow and a field name follows it:
  // h_*->name does, *-> has no field and h->f* has its star too late. Only the values of BY and
  // GET count. LIMIT takes two values, so in LIMIT GET *->x ASC both GET and the pattern are
  // swallowed as its numbers.
  const std::vector<std::pair<Args, bool>> cases = {
      {{"SORT", "k", "BY", "w_*"}, false},
      {{"SORT", "k", "GET", "h_*->name"}, true},
      {{"SORT", "k", "by", "h_*->f"}, true},
      {{"SORT", "k", "GET", "*->"}, false},
      {{"SORT", "k", "GET", "h->f*"}, false},
      {{"SORT", "k", "GET", "#", "GET", "*->x"}, true},
      {{"SORT", "k", "STORE", "*->x"}, false},
      {{"SORT", "k", "LIMIT", "GET", "*->x", "ASC"}, false},
      {{"SORT", "k", "LIMIT", "0", "1", "GET", "*->x"}, true},
      {{"SORT", "k", "GET"}, false},
      {{"SORT", "k"}, false},
  };
  for (const auto& [argv, reads] : cases) {
    std::string what;
    // The arguments are joined only to label a failure, as the cases have no title of their own.
    for (std::string_view a : argv) what.append(a).push_back(' ');
    EXPECT_EQ(pipeline::sort_reads_hash_fields(argv), reads) << what;
  }
}

// Such a SORT reads keys that are not named in its arguments and writes a destination, so it must
// run alone.
TEST(Classify, SortStoringWhatItsPatternsReadRunsAlone) {
  // Both halves are required: a STORE with a destination, and a BY or GET pattern with a star in
  // it. "nosort", "#" and "constant" have no star and read no other key. In STORE BY w_* the word
  // BY is the destination, which leaves no pattern behind.
  const std::vector<std::pair<Args, bool>> cases = {
      {{"SORT", "k", "BY", "w_*", "STORE", "d"}, true},
      {{"SORT", "k", "GET", "o_*", "STORE", "d"}, true},
      {{"SORT", "k", "STORE", "d", "GET", "#", "GET", "o_*"}, true},
      {{"SORT", "k", "BY", "w_*"}, false},
      {{"SORT", "k", "BY", "nosort", "GET", "#", "STORE", "d"}, false},
      {{"SORT", "k", "GET", "constant", "STORE", "d"}, false},
      {{"SORT", "k", "BY", "w_*", "STORE"}, false},
      {{"SORT", "k", "STORE", "BY", "w_*"}, false},
  };
  // One shard: no pair of keys runs alone for spanning shards.
  const store::Store store = store::new_store(1, 1);
  for (const auto& [argv, alone] : cases) {
    std::string what;
    for (std::string_view a : argv) what.append(a).push_back(' ');
    EXPECT_EQ(pipeline::sort_stores_what_patterns_read(argv), alone) << what;
    const pipeline::Command c = pipeline::Command::of(argv[0], argv);
    // With a single shard the rule about keys in different shards cannot apply, so runs_alone must
    // give the same answer as the SORT rule itself.
    EXPECT_EQ(pipeline::runs_alone(store, 0, c, argv, true, false), alone) << what;
  }
}

// Supplies a store of two databases and 16 shards, a key a_, a key b_ in another shard and a key
// a2_ in the shard of a_. The keys are searched for instead of written down, so the tests do not
// depend on what the hash function returns for a given name.
class SeveralShards : public ::testing::Test {
 protected:
  static constexpr std::size_t SHARDS = 16;
  store::Store store_ = store::new_store(2, SHARDS);
  std::string a_ = "a";
  std::string b_;  // a key in another shard than a_
  std::string a2_;  // another key in a_'s shard

  void SetUp() override {
    // Tries k0, k1, k2 and so on until both roles are filled. None of these names equals "a", so
    // a2_ is always a second key and not a_ again.
    for (int i = 0; b_.empty() || a2_.empty(); ++i) {
      std::string k = "k" + std::to_string(i);
      if (store::shard_of(k, SHARDS) != store::shard_of(a_, SHARDS)) {
        // The first fitting key is kept; later candidates for a filled role are dropped.
        if (b_.empty()) b_ = k;
      } else if (a2_.empty()) {
        a2_ = k;
      }
    }
  }
};

// The answer is true only for a write whose changed keys lie in different shards. MSET and MSETNX
// are exempt even when their keys are apart.
TEST_F(SeveralShards, OnlyMutatingMultiKeyWritesAcrossShardsCount) {
  const Args del_apart = {"DEL", a_, b_};
  const Args del_together = {"DEL", a_, a2_};
  const Args mset_apart = {"MSET", a_, "1", b_, "2"};
  const Args msetnx_apart = {"MSETNX", a_, "1", b_, "2"};
  const Args rename_apart = {"RENAME", a_, b_};
  // b_ is SET's value and PING has no keys, so an argument that happens to hash elsewhere must not
  // count as a key.
  const Args set = {"SET", a_, b_};
  const Args ping = {"PING", a_, b_};
  EXPECT_TRUE(pipeline::keys_of_several_shards(store_, 0, "DEL", del_apart, true));
  EXPECT_TRUE(pipeline::keys_of_several_shards(store_, 1, "RENAME", rename_apart, true));
  EXPECT_FALSE(pipeline::keys_of_several_shards(store_, 0, "DEL", del_together, true));
  EXPECT_FALSE(pipeline::keys_of_several_shards(store_, 0, "MSET", mset_apart, true));
  EXPECT_FALSE(pipeline::keys_of_several_shards(store_, 0, "MSETNX", msetnx_apart, true));
  EXPECT_FALSE(pipeline::keys_of_several_shards(store_, 0, "SET", set, true));
  EXPECT_FALSE(pipeline::keys_of_several_shards(store_, 0, "PING", ping, true));
  // Reads, and databases the store does not have, never run alone for this.
  EXPECT_FALSE(pipeline::keys_of_several_shards(store_, 0, "DEL", del_apart, false));
  // The store has databases 0 and 1, so index 2 is the first one out of range; it must answer
  // false instead of reaching past the end.
  EXPECT_FALSE(pipeline::keys_of_several_shards(store_, 2, "DEL", del_apart, true));
}

// Only the keys a write changes count: the ones it only reads are held by
// their stripes, so a long computation over them runs beside other commands.
TEST_F(SeveralShards, OnlyTheKeysAWriteChangesCount) {
  struct Case {
    Args argv;
    bool alone;
  };
  // In most rows a source and a destination are apart but only the destination changes, so the
  // answer is false. COPY belongs here, since its source stays as it was, while RENAME and LMOVE
  // alter both ends. The two GEORADIUS rows separate the roles: with stores to a_ and a2_ the
  // distant source b_ is ignored, with stores to a_ and b_ the destinations themselves are apart.
  const std::vector<Case> cases = {
      {{"BITOP", "NOT", b_, a_}, false},
      {{"BITOP", "AND", a_, b_, a2_}, false},
      {{"SORT", a_, "STORE", b_}, false},
      {{"SORT", a_, "BY", "w_*", "GET", "#", "STORE", b_}, false},
      {{"SUNIONSTORE", a_, b_, a2_}, false},
      {{"ZUNIONSTORE", b_, "2", a_, a2_}, false},
      {{"ZRANGESTORE", b_, a_, "0", "-1"}, false},
      {{"GEOSEARCHSTORE", b_, a_, "FROMLONLAT", "0", "0", "BYRADIUS", "1", "km"}, false},
      {{"GEORADIUS", a_, "0", "0", "1", "km", "STORE", b_}, false},
      {{"PFMERGE", a_, b_}, false},
      {{"COPY", a_, b_}, false},
      // Both keys change: readers must never see one change without the other.
      {{"SMOVE", a_, b_, "m"}, true},
      {{"LMOVE", a_, b_, "LEFT", "RIGHT"}, true},
      {{"RENAME", a_, b_}, true},
      {{"GEORADIUS", b_, "0", "0", "1", "km", "STORE", a_, "STOREDIST", a2_}, false},
      {{"GEORADIUS", a2_, "0", "0", "1", "km", "STORE", a_, "STOREDIST", b_}, true},
  };
  for (const Case& c : cases) {
    const std::string name(c.argv[0]);
    EXPECT_EQ(pipeline::keys_of_several_shards(store_, 0, name, c.argv, true), c.alone) << name << " " << c.argv[1];
  }
}

// A command that fails still counts as a use of its keys, but arguments that are not keys must
// keep their old stamp even if a key of that name exists.
TEST_F(SeveralShards, UsedOnErrorStampsOnlyTheNamedKeys) {
  const int32_t saved = store::access::STAMP;
  // Both keys are inserted under a stamp of 0, so the later change of a_ can be told from its
  // starting state.
  store::access::STAMP = 0;
  for (const std::string& k : {a_, b_}) {
    // The write guard lives for one turn of the loop, so it is gone before stamp_of asks for the
    // same shard's read guard.
    store::ShardWrite w = store::shard_for(store_, 0, k).write();
    w.map().insert_str(k, "v");
  }
  auto stamp_of = [&](const std::string& k) {
    store::ShardRead r = store::shard_for(store_, 0, k).read();
    return r.map().access(k);
  };
  // Taken before used_on_error runs; b_ is compared with this value and not with a constant, so
  // the test does not assume what an insert leaves behind.
  const auto before_b = stamp_of(b_);
  // An LRU stamp (bits 31-30 = 01).
  const int32_t lru = (1 << 30) | 12345;
  store::access::STAMP = lru;
  const Args argv = {"SET", a_, b_};  // b_ is the value here, not a key
  pipeline::used_on_error(store_, 0, "SET", argv);
  store::access::STAMP = saved;
  EXPECT_EQ(stamp_of(a_), std::optional<uint32_t>(static_cast<uint32_t>(lru)));
  EXPECT_EQ(stamp_of(b_), before_b);
}

// Asking about a key is not a use of it. For these commands the scope holds STAMP at 0 for its
// lifetime and restores the earlier value when it ends.
TEST(Classify, AccessScopeStampsNothingForKeyQuestionsAndScripts) {
  const int32_t saved = store::access::STAMP;
  // Any value other than 0 would do: it makes both the change to 0 inside the scope and the return
  // to 77 after it visible.
  store::access::STAMP = 77;
  const auto now = std::chrono::steady_clock::now();
  for (std::string_view name : {"TTL", "TYPE", "EVAL", "FCALL_RO"}) {
    const Args argv = {name, "k"};
    {
      // The scope needs a name to live until the closing brace; an unnamed temporary would end
      // with its own statement, and STAMP would be back at 77 before the check.
      const store::access::AccessScope scope = pipeline::access_scope(name, now, argv);
      EXPECT_EQ(store::access::STAMP, 0) << name;
    }
    EXPECT_EQ(store::access::STAMP, 77) << name;
  }
  store::access::STAMP = saved;
}

}  // namespace
