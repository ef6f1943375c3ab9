// Write classification: which commands are propagated and which a read-only
// replica refuses.
#include "replication/classify.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace velmor;

namespace {

using Args = std::vector<std::string_view>;

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return u;
}

// The fixed list of writes: every name on it is a write, none of a few
// look-alikes is.
TEST(WriteClassification, TheWriteListIsExact) {
  const std::vector<std::string_view> writes = {
      "APPEND", "ARDEL", "ARDELRANGE", "ARINSERT", "ARMSET", "ARRING", "ARSEEK", "ARSET", "BITFIELD", "BITOP",
      "BLMOVE", "BLMOVEM", "BLMPOP", "BLPOP", "BRPOP", "BRPOPLPUSH", "BZMPOP", "BZPOPMAX", "BZPOPMIN", "COPY",
      "DECR", "DECRBY", "DEL", "DELEX", "EXPIRE", "EXPIREAT", "FLUSHALL", "FLUSHDB", "FT.ALIASADD", "FT.ALIASDEL",
      "FT.ALIASUPDATE", "FT.ALTER", "FT.CREATE", "FT.DICTADD", "FT.DICTDEL", "FT.DROPINDEX", "FT.SYNUPDATE",
      "GEOADD", "GEOSEARCHSTORE", "GETDEL", "GETEX", "GETSET", "HDEL", "HEXPIRE", "HEXPIREAT", "HGETDEL",
      "HGETEX", "HIMPORT", "HINCRBY", "HINCRBYFLOAT", "HMSET", "HPERSIST", "HPEXPIRE", "HPEXPIREAT", "HSET",
      "HSETEX", "HSETNX", "INCR", "INCRBY", "INCRBYFLOAT", "INCREX", "JSON.ARRAPPEND", "JSON.ARRINSERT",
      "JSON.ARRPOP", "JSON.ARRTRIM", "JSON.CLEAR", "JSON.DEL", "JSON.FORGET", "JSON.MERGE", "JSON.MSET",
      "JSON.NUMINCRBY", "JSON.NUMMULTBY", "JSON.OBJDEL", "JSON.SET", "JSON.STRAPPEND", "JSON.TOGGLE", "LINSERT",
      "LMOVE", "LMOVEM", "LMPOP", "LPOP", "LPUSH", "LPUSHX", "LREM", "LSET", "LTRIM", "MOVE", "MSET", "MSETEX",
      "MSETNX", "PERSIST", "PEXPIRE", "PEXPIREAT", "PFADD", "PFDEBUG", "PFMERGE", "PSETEX", "RENAME",
      "RENAMENX", "RESTORE", "RPOP", "RPOPLPUSH", "RPUSH", "RPUSHX", "SADD", "SDIFFSTORE", "SELECT", "SET",
      "SETBIT", "SETEX", "SETNX", "SETRANGE", "SINTERSTORE", "SMOVE", "SORT", "SPOP", "SREM", "SUNIONSTORE",
      "SWAPDB", "TS.ADD", "TS.ALTER", "TS.CREATE", "TS.CREATERULE", "TS.DECRBY", "TS.DEL", "TS.DELETERULE",
      "TS.INCRBY", "TS.MADD", "UNLINK", "VADD", "VREM", "VSETATTR", "XACK", "XACKDEL", "XADD", "XAUTOCLAIM",
      "XCFGSET", "XCLAIM", "XDEL", "XDELEX", "XGROUP", "XIDMPRECORD", "XNACK", "XREADGROUP", "XSETID", "XTRIM",
      "ZADD", "ZDIFFSTORE", "ZINCRBY", "ZINTERSTORE", "ZMPOP", "ZPOPMAX", "ZPOPMIN", "ZRANGESTORE", "ZREM",
      "ZREMRANGEBYLEX", "ZREMRANGEBYRANK", "ZREMRANGEBYSCORE", "ZUNIONSTORE"};
  for (std::string_view n : writes) EXPECT_TRUE(replication::is_write_command(n)) << n;
  for (std::string_view n : {"GET", "MGET", "SCAN", "GEORADIUS", "GEORADIUSBYMEMBER", "MIGRATE", "EVAL", "SCRIPT",
                             "FUNCTION", "PUBLISH", "set", "SORT_RO", "FT.SEARCH", "JSON.GET", "XREAD", "WAIT", ""})
    EXPECT_FALSE(replication::is_write_command(n)) << n;
}

struct Case {
  Args argv;
  bool mutates;
  bool denied;
};

TEST(WriteClassification, SubcommandAndOptionDependentAnswers) {
  const std::vector<Case> cases = {
      // The STORE forms of GEORADIUS write; a replica refuses every form.
      {{"GEORADIUS", "k", "0", "0", "100", "km"}, false, true},
      {{"GEORADIUS", "k", "0", "0", "100", "km", "store", "dest"}, true, true},
      {{"GEORADIUS", "k", "0", "0", "100", "km", "ASC", "StoreDist", "d"}, true, true},
      {{"GEORADIUS", "k", "0", "0", "100", "km", "COUNT", "5"}, false, true},
      {{"GEORADIUSBYMEMBER", "k", "m", "100", "km", "STORE", "dest"}, true, true},
      {{"GEORADIUSBYMEMBER", "k", "m", "100", "km"}, false, true},
      // A STORE that sits before the options (here the unit) does not count.
      {{"GEORADIUSBYMEMBER", "k", "m", "100", "store"}, false, true},
      // Script and function stores.
      {{"SCRIPT", "LOAD", "return 1"}, true, true},
      {{"script", "load", "return 1"}, true, true},
      {{"SCRIPT", "FLUSH", "ASYNC"}, true, true},
      {{"SCRIPT", "RESET"}, true, true},
      {{"SCRIPT", "EXISTS", "sha"}, false, false},
      {{"SCRIPT", "\xff"}, false, false},
      {{"FUNCTION", "DELETE", "lib"}, true, true},
      {{"FUNCTION", "RESTORE", "payload"}, true, true},
      {{"FUNCTION", "RESET"}, false, false},
      {{"FUNCTION", "LIST"}, false, false},
      {{"FUNCTION", "DUMP"}, false, false},
      // Scripts never count as writes; the read-only forms follow the list
      // on a replica (they are not writes there either).
      {{"EVAL", "return 1", "0"}, false, false},
      {{"EVALSHA", "sha", "0"}, false, false},
      {{"FCALL", "f", "0"}, false, false},
      {{"EVAL_RO", "return 1", "0"}, false, false},
      {{"FCALL_RO", "f", "0"}, false, false},
      // SELECT is never refused on a replica; for propagation it is a write.
      {{"SELECT", "1"}, true, false},
      {{"PFDEBUG", "TODENSE", "k"}, true, true},
      {{"PFDEBUG", "reset", "k"}, true, true},
      {{"PFDEBUG", "GETREG", "k"}, false, false},
      {{"MIGRATE", "h", "1", "k", "0", "5"}, true, true},
      // Its COPY form only reads here, so a replica runs it; an AUTH
      // password that spells COPY is no option.
      {{"MIGRATE", "h", "1", "k", "0", "5", "REPLACE", "copy"}, true, false},
      {{"MIGRATE", "h", "1", "k", "0", "5", "AUTH", "COPY"}, true, true},
      {{"MIGRATE", "h", "1", "", "0", "5", "AUTH2", "u", "COPY", "KEYS", "COPY"}, true, true},
      {{"HIMPORT", "SET", "k", "fs", "v"}, true, true},
      {{"HIMPORT", "PREPARE", "fs", "a"}, false, false},
      // Everything else follows the list.
      {{"SET", "k", "v"}, true, true},
      {{"GET", "k"}, false, false},
      {{"FLUSHALL"}, true, true},
  };
  for (const Case& c : cases) {
    const std::string name = upper(c.argv[0]);
    EXPECT_EQ(replication::command_mutates_for_replication(name, c.argv), c.mutates) << name << " " << c.argv.size();
    EXPECT_EQ(replication::is_denied_on_readonly_replica(name, c.argv), c.denied) << name << " " << c.argv.size();
  }
}

TEST(WriteClassification, ScriptAndFunctionWithoutSubcommandFollowTheList) {
  const Args script = {"SCRIPT"};
  EXPECT_EQ(replication::command_mutates_for_replication("SCRIPT", script), replication::is_write_command("SCRIPT"));
  EXPECT_EQ(replication::is_denied_on_readonly_replica("SCRIPT", script), replication::is_write_command("SCRIPT"));
  const Args function = {"FUNCTION"};
  EXPECT_EQ(replication::is_denied_on_readonly_replica("FUNCTION", function),
            replication::is_write_command("FUNCTION"));
}

}  // namespace
