/*
 * Answers which commands belong to an ACL category, and which categories a command has. members()
 * is the hub: it copies one of the fixed lists below, or computes the list from the command rows,
 * the registry or other lists. "read" calls members() again for the data-type categories, and
 * command_categories() inverts the whole relation by walking CATEGORY_NAMES. The lists are views
 * over static text, so building a result copies pointers and lengths, not characters. FAST is
 * filled during static initialisation, and the exported arrays are defined after it because one
 * copies it.
 */
#include "command_table/categories.h"

#include <algorithm>

#include "command_table/table.h"

namespace velmor::command_table::categories {

namespace {

// clang-format off
constexpr std::string_view STRING[] = {
    "APPEND", "DECR", "DECRBY", "GET", "GETDEL", "GETEX", "GETRANGE", "GETSET",
    "INCR", "INCRBY", "INCRBYFLOAT", "INCREX", "LCS", "MGET", "MSET", "MSETNX",
    "PSETEX", "SET", "SETEX", "SETNX", "SETRANGE", "STRLEN", "SUBSTR", "DELEX",
    "DIGEST", "MSETEX",
};
constexpr std::string_view LIST[] = {
    "BLMOVE", "BLMPOP", "BLPOP", "BRPOP", "BRPOPLPUSH", "LINDEX", "LINSERT", "LLEN",
    "LMOVE", "LMPOP", "LPOP", "LPOS", "LPUSH", "LPUSHX", "LRANGE", "LREM",
    "LSET", "LTRIM", "RPOP", "RPOPLPUSH", "RPUSH", "RPUSHX", "BLMOVEM", "LMOVEM",
};
constexpr std::string_view SET[] = {
    "SADD", "SCARD", "SDIFF", "SDIFFSTORE", "SINTER", "SINTERCARD", "SINTERSTORE", "SISMEMBER",
    "SMEMBERS", "SMISMEMBER", "SMOVE", "SPOP", "SRANDMEMBER", "SREM", "SSCAN", "SUNION",
    "SUNIONSTORE", "SDIFFCARD", "SUNIONCARD",
};
constexpr std::string_view SORTEDSET[] = {
    "BZMPOP", "BZPOPMAX", "BZPOPMIN", "ZADD", "ZCARD", "ZCOUNT", "ZDIFF", "ZDIFFSTORE",
    "ZINCRBY", "ZINTER", "ZINTERCARD", "ZINTERSTORE", "ZLEXCOUNT", "ZMPOP", "ZMSCORE", "ZPOPMAX",
    "ZPOPMIN", "ZRANDMEMBER", "ZRANGE", "ZRANGEBYLEX", "ZRANGEBYSCORE", "ZRANGESTORE", "ZRANK", "ZREM",
    "ZREMRANGEBYLEX", "ZREMRANGEBYSCORE", "ZREMRANGEBYRANK", "ZREVRANGE", "ZREVRANGEBYLEX", "ZREVRANGEBYSCORE", "ZREVRANK", "ZSCAN",
    "ZSCORE", "ZUNION", "ZUNIONSTORE",
};
constexpr std::string_view HASH[] = {
    "HDEL", "HEXISTS", "HEXPIRE", "HEXPIREAT", "HEXPIRETIME", "HGET", "HGETALL", "HINCRBY",
    "HINCRBYFLOAT", "HKEYS", "HLEN", "HMGET", "HMSET", "HPERSIST", "HPEXPIRE", "HPEXPIREAT",
    "HPEXPIRETIME", "HPTTL", "HGETDEL", "HGETEX", "HSETEX", "HSTRLEN", "HRANDFIELD", "HSCAN",
    "HSET", "HTTL", "HSETNX", "HVALS", "HIMPORT",
};
constexpr std::string_view BITMAP[] = {
    "BITCOUNT", "BITFIELD", "BITFIELD_RO", "BITOP", "BITPOS", "GETBIT", "SETBIT",
};
constexpr std::string_view HYPERLOGLOG[] = {
    "PFADD", "PFCOUNT", "PFDEBUG", "PFMERGE", "PFSELFTEST",
};
constexpr std::string_view GEO[] = {
    "GEOADD", "GEODIST", "GEOPOS", "GEORADIUS", "GEORADIUSBYMEMBER", "GEOSEARCH", "GEOSEARCHSTORE", "GEOHASH",
    "GEORADIUSBYMEMBER_RO", "GEORADIUS_RO",
};
constexpr std::string_view STREAM[] = {
    "XACK", "XADD", "XAUTOCLAIM", "XCLAIM", "XDEL", "XDELEX", "XGROUP", "XINFO",
    "XLEN", "XNACK", "XPENDING", "XRANGE", "XREAD", "XREADGROUP", "XREVRANGE", "XSETID",
    "XTRIM", "XACKDEL", "XCFGSET", "XIDMPRECORD",
};
// Serves both "generic" and "keyspace". command_categories() leaves out "generic", so these
// commands still show up there once, as "keyspace".
constexpr std::string_view GENERIC[] = {
    "COPY", "DEL", "DUMP", "EXISTS", "EXPIRE", "EXPIREAT", "EXPIRETIME", "KEYS",
    "MIGRATE", "MOVE", "OBJECT", "PERSIST", "PEXPIRE", "PEXPIREAT", "PEXPIRETIME", "PTTL",
    "RANDOMKEY", "RENAME", "RENAMENX", "RESTORE", "SCAN", "SORT", "SORT_RO", "TOUCH",
    "TTL", "TYPE", "UNLINK",
};
constexpr std::string_view ARRAY[] = {
    "ARCOUNT", "ARDEL", "ARDELRANGE", "ARGET", "ARGETRANGE", "ARGREP", "ARINFO", "ARINSERT",
    "ARLASTITEMS", "ARLEN", "ARMGET", "ARMSET", "ARNEXT", "AROP", "ARRING", "ARSCAN",
    "ARSEEK", "ARSET",
};
constexpr std::string_view VECTOR[] = {
    "VADD", "VCARD", "VDIM", "VEMB", "VGETATTR", "VINFO", "VISMEMBER", "VLINKS",
    "VRANDMEMBER", "VRANGE", "VREM", "VSETATTR", "VSIM",
};
constexpr std::string_view PUBSUB[] = {
    "PSUBSCRIBE", "PUBLISH", "PUBSUB", "PUNSUBSCRIBE", "RESET", "SPUBLISH", "SUBSCRIBE", "SUNSUBSCRIBE",
    "SSUBSCRIBE", "UNSUBSCRIBE",
};
constexpr std::string_view SERVER[] = {
    "ACL", "BGREWRITEAOF", "BGSAVE", "COMMAND", "CONFIG", "DBSIZE", "DEBUG", "FAILOVER",
    "FLUSHALL", "FLUSHDB", "INFO", "LASTSAVE", "LATENCY", "LOLWUT", "MEMORY", "MODULE",
    "MONITOR", "PSYNC", "REPLICAOF", "REPLCONF", "ROLE", "SAVE", "SELECT", "SHUTDOWN",
    "SLAVEOF", "SLOWLOG", "SWAPDB", "TIME", "BACKUP", "HOTKEYS", "SYNC",
};
constexpr std::string_view CLUSTER[] = {
    "ASKING", "CLUSTER", "READONLY", "READWRITE",
};
constexpr std::string_view CONNECTION[] = {
    "ASKING", "AUTH", "CLIENT", "COMMAND", "ECHO", "HELLO", "PING", "QUIT",
    "READONLY", "READWRITE", "RESET", "SELECT", "WAIT", "WAITAOF",
};
constexpr std::string_view TRANSACTION[] = {
    "DISCARD", "EXEC", "MULTI", "UNWATCH", "WATCH",
};
constexpr std::string_view SCRIPTING[] = {
    "EVAL", "EVALSHA", "EVALSHA_RO", "EVAL_RO", "FCALL", "FCALL_RO", "FUNCTION", "SCRIPT",
};
// Cuts across the data types: BLPOP is also in LIST, BZMPOP in SORTEDSET and WAIT in CONNECTION. A
// new blocking command therefore needs an entry here as well as in its own list.
constexpr std::string_view BLOCKING[] = {
    "BLMOVE", "BLMOVEM", "BLMPOP", "BLPOP", "BRPOP", "BRPOPLPUSH", "BZMPOP", "BZPOPMAX",
    "BZPOPMIN", "TS.READ", "WAIT", "WAITAOF", "XREAD", "XREADGROUP",
};
// CONFIG or DEBUG stands for the whole command, while ACL, CLIENT and CLUSTER are entered one
// subcommand at a time. As command_categories() skips names with '|', those three containers do
// not get "admin" there. The number of entries must stay equal to the size of ADMIN_COMMANDS.
constexpr std::string_view ADMIN[] = {
    "ACL|DELUSER", "ACL|DRYRUN", "ACL|GETUSER", "ACL|LIST", "ACL|LOAD", "ACL|LOG", "ACL|SAVE", "ACL|SETUSER",
    "ACL|USERS", "BACKUP", "BGREWRITEAOF", "BGSAVE", "CLIENT|KILL", "CLIENT|LIST", "CLIENT|NO-EVICT", "CLIENT|PAUSE",
    "CLIENT|UNPAUSE", "CLUSTER|ADDSLOTS", "CLUSTER|ADDSLOTSRANGE", "CLUSTER|BUMPEPOCH", "CLUSTER|COUNT-FAILURE-REPORTS", "CLUSTER|DELSLOTS", "CLUSTER|DELSLOTSRANGE", "CLUSTER|FAILOVER",
    "CLUSTER|FLUSHSLOTS", "CLUSTER|FORGET", "CLUSTER|LINKS", "CLUSTER|MEET", "CLUSTER|MIGRATION", "CLUSTER|PEERMARKS", "CLUSTER|PEERNONCE", "CLUSTER|PEERPROOF",
    "CLUSTER|REPLICAS", "CLUSTER|REPLICATE", "CLUSTER|RESET", "CLUSTER|SAVECONFIG", "CLUSTER|SCHEMACHECK", "CLUSTER|SET-CONFIG-EPOCH", "CLUSTER|SETSLOT", "CLUSTER|SLAVES",
    "CLUSTER|SYNCSLOTS", "CONFIG", "DEBUG", "FAILOVER",
    "HOTKEYS", "LASTSAVE", "LATENCY", "MODULE", "MONITOR", "PFDEBUG", "PFSELFTEST", "PSYNC",
    "REPLCONF", "REPLICAOF", "SAVE", "SHUTDOWN", "SLAVEOF", "SLOWLOG", "SYNC",
};
// Only the names that ADMIN lacks; "dangerous" is ADMIN followed by these, so repeating an ADMIN
// name here would list it twice.
constexpr std::string_view DANGEROUS_EXTRA[] = {
    "FLUSHALL", "FLUSHDB", "INFO", "KEYS", "MIGRATE", "RESTORE", "ROLE", "SORT", "SWAPDB",
};
// clang-format on

// The fast category is the rows with the fast flag, in name order. (The rows
// are constant-initialised, so reading them while this file's statics are
// built is safe.)
std::array<std::string_view, 85> fast_rows() {
  std::array<std::string_view, 85> out{};
  std::size_t n = 0;
  // Subcommand rows are skipped even when flagged fast. The size check stops writes past the
  // array: with more than 85 matching rows the later ones are dropped, and with fewer the tail
  // keeps empty names, so the size has to follow the rows.
  for (const CommandRow& r : ROWS)
    if (r.has(flag::FAST) && !r.has(flag::SUBCOMMAND) && n < out.size()) out[n++] = r.name;
  return out;
}
// Must stay above FAST_COMMANDS, since statics in one source file are initialised from top to
// bottom.
const std::array<std::string_view, 85> FAST = fast_rows();

template <std::size_t N>
std::vector<std::string_view> list(const std::string_view (&items)[N]) {
  return std::vector<std::string_view>(std::begin(items), std::end(items));
}
template <std::size_t N>
std::vector<std::string_view> list(const std::array<std::string_view, N>& items) {
  return std::vector<std::string_view>(items.begin(), items.end());
}

// A name without a row counts as not writing, so read_members() keeps it.
bool is_write(std::string_view name) {
  const CommandRow* row = find_command(name);
  return row != nullptr && row->has(flag::WRITE);
}

std::vector<std::string_view> with_prefix(std::string_view prefix) {
  std::vector<std::string_view> out;
  for (std::string_view n : REGISTRY)
    if (n.starts_with(prefix)) out.push_back(n);
  return out;
}

// Takes the registered commands with the write flag, except SELECT, then adds seven names by hand.
// The additions are not checked against the loop: if one of them were also picked up by its flag,
// it would appear twice in this list.
std::vector<std::string_view> write_members() {
  std::vector<std::string_view> out;
  for (std::string_view n : REGISTRY)
    if (n != "SELECT" && is_write(n)) out.push_back(n);
  for (std::string_view n : {"GEORADIUS", "GEORADIUSBYMEMBER", "MIGRATE", "FUNCTION|LOAD", "FUNCTION|DELETE",
                             "FUNCTION|FLUSH", "FUNCTION|RESTORE"})
    out.push_back(n);
  return out;
}

// Read is defined by exclusion: whatever the data categories hold that is not a write. The list
// must not name "read" itself, because members("read") comes back here and would recurse without
// end.
std::vector<std::string_view> read_members() {
  std::vector<std::string_view> out;
  for (std::string_view cat : {"string", "list", "set", "sortedset", "hash", "bitmap", "hyperloglog", "geo", "stream",
                               "generic", "keyspace", "array", "json", "search", "timeseries", "vector"}) {
    // value_or() returns the vector by value, and the range-for keeps that temporary alive for the
    // loop.
    for (std::string_view n : members(cat).value_or(std::vector<std::string_view>{}))
      if (!is_write(n)) out.push_back(n);
  }
  // "generic" and "keyspace" give the same names, so duplicates are certain. unique() drops only
  // neighbours and lower_bound() below needs order, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  // These three are added by hand in write_members(), so they are taken out by hand here;
  // is_write() alone would not tell. Keep the two places in step.
  for (std::string_view gone : {"GEORADIUS", "GEORADIUSBYMEMBER", "MIGRATE"}) {
    auto it = std::lower_bound(out.begin(), out.end(), gone);
    if (it != out.end() && *it == gone) out.erase(it);
  }
  return out;
}

}  // namespace

const std::array<std::string_view, 85> FAST_COMMANDS = FAST;
const std::array<std::string_view, 59> ADMIN_COMMANDS = [] {
  std::array<std::string_view, 59> a{};
  // The copy has no bound of its own: ADMIN must not hold more entries than the array, and any
  // shortfall would leave empty names at the end.
  std::copy(std::begin(ADMIN), std::end(ADMIN), a.begin());
  return a;
}();

// A chain of exact comparisons, so "String" yields nullopt. Each name in CATEGORY_NAMES needs a
// branch here, since command_categories() dereferences the result without a check.
std::optional<std::vector<std::string_view>> members(std::string_view c) {
  if (c == "string") return list(STRING);
  if (c == "list") return list(LIST);
  if (c == "set") return list(SET);
  if (c == "sortedset" || c == "sorted_set") return list(SORTEDSET);
  if (c == "hash") return list(HASH);
  if (c == "bitmap") return list(BITMAP);
  if (c == "hyperloglog") return list(HYPERLOGLOG);
  if (c == "geo") return list(GEO);
  if (c == "stream") return list(STREAM);
  if (c == "generic" || c == "keyspace") return list(GENERIC);
  if (c == "array") return list(ARRAY);
  if (c == "vector") return list(VECTOR);
  if (c == "pubsub") return list(PUBSUB);
  if (c == "server") return list(SERVER);
  if (c == "cluster") return list(CLUSTER);
  if (c == "connection") return list(CONNECTION);
  if (c == "transaction" || c == "transactions") return list(TRANSACTION);
  if (c == "scripting") return list(SCRIPTING);
  if (c == "blocking") return list(BLOCKING);
  if (c == "admin") return list(ADMIN);
  if (c == "fast") return list(FAST);
  if (c == "json") return with_prefix("JSON.");
  if (c == "search") return with_prefix("FT.");
  if (c == "timeseries") return with_prefix("TS.");
  // The complement of FAST within the registry: a command that gains the fast flag leaves this
  // list without an edit here, as long as FAST has room for it.
  if (c == "slow") {
    std::vector<std::string_view> out;
    for (std::string_view n : REGISTRY)
      if (std::find(std::begin(FAST), std::end(FAST), n) == std::end(FAST)) out.push_back(n);
    return out;
  }
  if (c == "dangerous") {
    std::vector<std::string_view> out = list(ADMIN);
    out.insert(out.end(), std::begin(DANGEROUS_EXTRA), std::end(DANGEROUS_EXTRA));
    return out;
  }
  if (c == "write") return write_members();
  if (c == "read") return read_members();
  return std::nullopt;
}

std::unordered_map<std::string_view, std::vector<std::string_view>> command_categories() {
  std::unordered_map<std::string_view, std::vector<std::string_view>> out;
  out.reserve(LISTED_COUNT);
  // Each registered name gets an entry first, so a command in no category maps to an empty vector
  // rather than being absent.
  for (std::string_view n : REGISTRY) out.emplace(n, std::vector<std::string_view>{});
  for (std::string_view cat : CATEGORY_NAMES) {
    // docs.cpp relies on these gaps: it finds the cluster and server groups by other means and
    // maps "keyspace" to its generic group.
    if (cat == "server" || cat == "cluster" || cat == "generic") continue;
    // Held in a local: a range over `*members(cat)` would outlive the optional.
    const std::optional<std::vector<std::string_view>> listed = members(cat);
    for (std::string_view n : *listed) {
      if (n.find('|') != std::string_view::npos) continue;
      auto it = out.find(n);
      // Unregistered names are passed over. Categories are handled one after another, so comparing
      // with the last one added is enough to catch a name listed twice in the same category.
      // XREAD, for example, gets "blocking" before "stream".
      if (it != out.end() && (it->second.empty() || it->second.back() != cat)) it->second.push_back(cat);
    }
  }
  return out;
}

}  // namespace velmor::command_table::categories
