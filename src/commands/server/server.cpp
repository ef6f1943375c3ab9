#include "commands/server/server.h"

#include <mutex>
#include <unordered_set>

#include "command_table/arity.h"
#include "commands/context.h"
#include "commands/server/server_internal.h"
#include "base/text.h"
#include "resp/write.h"

namespace velmor::commands::server {

namespace w = resp::write;

const std::array<std::string_view, REGISTERED_COUNT> REGISTERED_COMMANDS = {
    "APPEND", "ARCOUNT", "ARDEL", "ARDELRANGE", "ARGET", "ARGETRANGE", "ARGREP", "ARINFO", "ARINSERT",
    "ARLASTITEMS", "ARLEN", "ARMGET", "ARMSET", "ARNEXT", "AROP", "ARRING", "ARSCAN", "ARSEEK", "ARSET", "AUTH",
    "BGSAVE", "BGREWRITEAOF", "BITCOUNT", "BITFIELD", "BITOP", "BITPOS", "BLMOVE", "BLMPOP", "BLPOP", "BRPOP",
    "BRPOPLPUSH", "BZMPOP", "BZPOPMAX", "BZPOPMIN", "CLIENT", "COMMAND", "COPY", "DBSIZE", "DEBUG", "DECR",
    "DECRBY", "DEL", "DELEX", "DIGEST", "DUMP", "ECHO", "EXISTS", "EXPIRE", "EXPIREAT", "EXPIRETIME", "FLUSHALL",
    "FLUSHDB", "GEOADD", "GEODIST", "GEOPOS", "GEORADIUS", "GEORADIUSBYMEMBER", "GEOSEARCH", "GEOSEARCHSTORE",
    "GET", "GETBIT", "GETDEL", "GETEX", "GETRANGE", "GETSET", "HDEL", "HEXISTS", "HEXPIRE", "HEXPIREAT",
    "HEXPIRETIME", "HGET", "HGETALL", "HGETDEL", "HGETEX", "HINCRBY", "HINCRBYFLOAT", "HKEYS", "HLEN", "HMGET",
    "HMSET", "HPEXPIRE", "HPEXPIREAT", "HPEXPIRETIME", "HPERSIST", "HRANDFIELD", "HSCAN", "HTTL", "HPTTL", "HSET",
    "HSETEX", "HSETNX", "HSTRLEN", "HVALS", "INCR", "INCRBY", "INCRBYFLOAT", "INCREX", "INFO", "KEYS", "LASTSAVE",
    "LCS", "LINDEX", "LINSERT", "LLEN", "LMOVE", "LMPOP", "LOLWUT", "LPOP", "LPOS", "LPUSH", "LPUSHX", "LRANGE",
    "LREM", "LSET", "LTRIM", "MEMORY", "MGET", "MIGRATE", "MOVE", "MSET", "MSETNX", "MSETEX", "OBJECT", "PERSIST",
    "PEXPIRE", "PEXPIREAT", "PEXPIRETIME", "PFADD", "PFCOUNT", "PFMERGE", "PING", "PSETEX", "PSUBSCRIBE", "PTTL",
    "PUBLISH", "PUNSUBSCRIBE", "QUIT", "RANDOMKEY", "RENAME", "RENAMENX", "RESET", "RESTORE", "ROLE", "RPOP",
    "RPOPLPUSH", "RPUSH", "RPUSHX", "SADD", "SAVE", "SCAN", "SCARD", "SDIFF", "SDIFFSTORE", "SELECT", "SET",
    "SETBIT", "SETEX", "SETRANGE", "SHUTDOWN", "SINTER", "SINTERCARD", "SINTERSTORE", "SISMEMBER", "SLAVEOF",
    "SLOWLOG", "SMEMBERS", "SMISMEMBER", "SMOVE", "SORT", "SORT_RO", "SPOP", "SRANDMEMBER", "SREM", "SSCAN",
    "SSUBSCRIBE", "SUBSCRIBE", "SUNION", "SUNIONSTORE", "SUNSUBSCRIBE", "SWAPDB", "TIME", "TOUCH", "TTL", "TYPE",
    "UNLINK", "UNSUBSCRIBE", "UNWATCH", "VADD", "VCARD", "VDIM", "VEMB", "VGETATTR", "VINFO", "VISMEMBER",
    "VLINKS", "VRANDMEMBER", "VRANGE", "VREM", "VSETATTR", "VSIM", "WAIT", "WAITAOF", "WATCH", "XACK", "XADD",
    "XAUTOCLAIM", "XCLAIM", "XDEL", "XDELEX", "XGROUP", "XINFO", "XLEN", "XNACK", "XPENDING", "XRANGE", "XREAD",
    "XREADGROUP", "XREVRANGE", "XSETID", "XTRIM", "ZADD", "ZCARD", "ZDIFF", "ZDIFFSTORE", "ZINCRBY", "ZINTER",
    "ZINTERCARD", "ZINTERSTORE", "ZLEXCOUNT", "ZMPOP", "ZMSCORE", "ZPOPMAX", "ZPOPMIN", "ZRANDMEMBER", "ZRANGE",
    "ZRANGEBYLEX", "ZRANGEBYSCORE", "ZRANGESTORE", "ZRANK", "ZREM", "ZREMRANGEBYLEX", "ZREMRANGEBYSCORE",
    "ZREMRANGEBYRANK", "ZREVRANGE", "ZREVRANGEBYLEX", "ZREVRANGEBYSCORE", "ZREVRANK", "ZSCAN", "ZSCORE", "ZUNION",
    "ZUNIONSTORE", "FT.CREATE", "FT.SEARCH", "FT.AGGREGATE", "FT.DROPINDEX", "FT.INFO", "FT._LIST", "FT.ALTER",
    "FT.ALIASADD", "FT.ALIASDEL", "FT.ALIASUPDATE", "FT.SYNUPDATE", "FT.SYNDUMP", "FT.DICTADD", "FT.DICTDEL",
    "FT.DICTDUMP", "FT.EXPLAIN", "FT.EXPLAINCLI", "FT.PROFILE", "FT.SPELLCHECK", "FT.CONFIG", "FT.CURSOR",
    "FT.DEBUG", "JSON.SET", "JSON.GET", "JSON.MGET", "JSON.MSET", "JSON.DEL", "JSON.TYPE", "JSON.NUMINCRBY",
    "JSON.NUMMULTBY", "JSON.STRAPPEND", "JSON.STRLEN", "JSON.ARRAPPEND", "JSON.ARRINDEX", "JSON.ARRINSERT",
    "JSON.ARRLEN", "JSON.ARRPOP", "JSON.ARRTRIM", "JSON.OBJKEYS", "JSON.OBJLEN", "JSON.CLEAR", "JSON.TOGGLE",
    "JSON.MERGE", "JSON.RESP", "JSON.DEBUG", "TS.CREATE", "TS.ALTER", "TS.ADD", "TS.MADD", "TS.INCRBY",
    "TS.DECRBY", "TS.DEL", "TS.GET", "TS.MGET", "TS.RANGE", "TS.MRANGE", "TS.REVRANGE", "TS.MREVRANGE", "TS.INFO",
    "TS.QUERYINDEX", "TS.CREATERULE", "TS.DELETERULE", "BACKUP", "BLMOVEM", "HIMPORT", "HOTKEYS", "LMOVEM",
    "SDIFFCARD", "SUNIONCARD", "TS.NRANGE", "TS.NREVRANGE", "TS.QUERYLABELS", "TS.READ", "XACKDEL", "XCFGSET",
    "XIDMPRECORD", "FT.ALIASLIST", "FT.HYBRID", "FT.TAGVALS", "JSON.FORGET", "ASKING", "BITFIELD_RO", "CLUSTER",
    "CONFIG", "DISCARD", "EVAL", "EVALSHA", "EVALSHA_RO", "EVAL_RO", "EXEC", "FAILOVER", "FCALL", "FCALL_RO",
    "FUNCTION", "GEOHASH", "GEORADIUSBYMEMBER_RO", "GEORADIUS_RO", "HELLO", "MODULE", "MONITOR", "MULTI",
    "PFDEBUG", "PFSELFTEST", "PUBSUB", "READONLY", "READWRITE", "SCRIPT", "SETNX", "SPUBLISH", "STRLEN", "SUBSTR",
    "ZCOUNT", "REPLICAOF", "REPLCONF", "PSYNC", "SYNC", "ACL", "LATENCY",
};

namespace {

const std::unordered_set<std::string_view>& registered_set() {
  static const auto* set = [] {
    auto* s = new std::unordered_set<std::string_view>();
    s->reserve(REGISTERED_COUNT);
    for (std::string_view n : REGISTERED_COMMANDS) s->insert(n);
    return s;
  }();
  return *set;
}

using base::ascii_iequal;

}  // namespace

bool is_command(std::string_view name) noexcept {
  return registered_set().contains(name) || command_table::arity::of(name).has_value();
}

bool is_registered_command(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (std::string_view n : REGISTERED_COMMANDS)
    if (n.size() == name.size() && ascii_iequal(n, name)) return true;
  return false;
}

std::vector<std::string_view> commands_with_prefix(std::string_view prefix) {
  std::vector<std::string_view> out;
  for (std::string_view n : REGISTERED_COMMANDS)
    if (n.starts_with(prefix)) out.push_back(n);
  return out;
}

std::string help(std::string_view container, std::span<const HelpRow> rows) {
  std::vector<std::string> lines;
  lines.reserve(rows.size() * 2 + 3);
  std::string head(container);
  head += " <subcommand> [<arg> [value] [opt] ...]. Subcommands are:";
  lines.push_back(w::resp_simple(head));
  for (const auto& [usage, desc] : rows) {
    lines.push_back(w::resp_simple(usage));
    std::string d = "    ";
    d += desc;
    lines.push_back(w::resp_simple(d));
  }
  lines.push_back(w::resp_simple("HELP"));
  lines.push_back(w::resp_simple("    Print this help."));
  return w::resp_array(std::move(lines));
}

std::optional<bool> on_or_off(std::string_view arg) noexcept {
  if (ascii_iequal(arg, "on")) return true;
  if (ascii_iequal(arg, "off")) return false;
  return std::nullopt;
}

std::string module_list_reply(uint8_t protocol) {
  struct Module {
    std::string_view name;
    int64_t ver;
  };
  static constexpr Module MODULES[] = {{"search", 81001}, {"ReJSON", 81000}, {"timeseries", 81001}, {"vectorset", 1}};
  std::vector<std::string> out;
  for (const Module& m : MODULES) {
    std::vector<std::string> fields = {w::resp_bulk("name"), w::resp_bulk(m.name), w::resp_bulk("ver"),
                                       w::resp_integer(m.ver),  w::resp_bulk("path"), w::resp_bulk(""),
                                       w::resp_bulk("args"),   w::resp_array({})};
    out.push_back(w::resp_map_for(protocol, std::move(fields)));
  }
  return w::resp_array(std::move(out));
}

std::optional<std::string> handle(CommandContext& ctx, std::string_view name) {
  const std::size_t n = name.size();
  if (n < 4 || n > 12) return std::nullopt;
  // The persistence, role, replication, module and scripting names belong
  // here too; until their commands land they are declined, so the pipeline
  // answers them (the scripting refusal, or the unknown-command error).
  switch (n) {
    case 4:
      if (name == "INFO") return info_command(ctx);
      if (name == "TIME") return time_command(ctx);
      return std::nullopt;
    case 6:
      if (name == "CONFIG") return config_command(ctx);
      if (name == "CLIENT") return client_command(ctx);
      if (name == "DBSIZE") return dbsize_command(ctx);
      return std::nullopt;
    case 7:
      if (name == "FLUSHDB") return flushdb_command(ctx);
      return std::nullopt;
    case 8:
      if (name == "FLUSHALL") return flushall_command(ctx);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace velmor::commands::server
