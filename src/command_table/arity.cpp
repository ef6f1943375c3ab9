#include "command_table/arity.h"

#include <algorithm>

#include "base/names.h"
#include "resp/write.h"

namespace velmor::command_table::arity {

// clang-format off
constexpr std::array<Row, ROW_COUNT> ROWS = {{
    {"ACL", -2}, {"ACL|CAT", -2}, {"ACL|DELUSER", -3}, {"ACL|DRYRUN", -4}, {"ACL|GENPASS", -2},
    {"ACL|GETUSER", 3}, {"ACL|HELP", 2}, {"ACL|LIST", 2}, {"ACL|LOAD", 2}, {"ACL|LOG", -2},
    {"ACL|SAVE", 2}, {"ACL|SETUSER", -3}, {"ACL|USERS", 2}, {"ACL|WHOAMI", 2}, {"APPEND", 3},
    {"ASKING", 1}, {"AUTH", -2}, {"BGREWRITEAOF", 1}, {"BGSAVE", -1}, {"BITCOUNT", -2},
    {"BITFIELD", -2}, {"BITFIELD_RO", -2}, {"BITOP", -4}, {"BITPOS", -3}, {"BLMOVE", 6},
    {"BLMPOP", -5}, {"BLPOP", -3}, {"BRPOP", -3}, {"BRPOPLPUSH", 4}, {"BZMPOP", -5},
    {"BZPOPMAX", -3}, {"BZPOPMIN", -3}, {"CLIENT", -2}, {"CLIENT|CACHING", 3},
    {"CLIENT|GETNAME", 2}, {"CLIENT|GETREDIR", 2}, {"CLIENT|HELP", 2}, {"CLIENT|ID", 2},
    {"CLIENT|INFO", 2}, {"CLIENT|KILL", -3}, {"CLIENT|LIST", -2}, {"CLIENT|NO-EVICT", 3},
    {"CLIENT|NO-TOUCH", 3}, {"CLIENT|PAUSE", -3}, {"CLIENT|REPLY", 3}, {"CLIENT|SETINFO", 4},
    {"CLIENT|SETNAME", 3}, {"CLIENT|TRACKING", -3}, {"CLIENT|TRACKINGINFO", 2},
    {"CLIENT|UNBLOCK", -3}, {"CLIENT|UNPAUSE", 2}, {"CLUSTER", -2}, {"CLUSTER|ADDSLOTS", -3},
    {"CLUSTER|ADDSLOTSRANGE", -4}, {"CLUSTER|BUMPEPOCH", 2}, {"CLUSTER|COUNT-FAILURE-REPORTS", 3},
    {"CLUSTER|COUNTKEYSINSLOT", 3}, {"CLUSTER|DELSLOTS", -3}, {"CLUSTER|DELSLOTSRANGE", -4},
    {"CLUSTER|FAILOVER", -2}, {"CLUSTER|FLUSHSLOTS", 2}, {"CLUSTER|FORGET", 3},
    {"CLUSTER|GETKEYSINSLOT", 4}, {"CLUSTER|HELP", 2}, {"CLUSTER|INFO", 2}, {"CLUSTER|KEYSLOT", 3},
    {"CLUSTER|LINKS", 2}, {"CLUSTER|MEET", -4}, {"CLUSTER|MYID", 2}, {"CLUSTER|MYSHARDID", 2},
    {"CLUSTER|NODES", 2}, {"CLUSTER|REPLICAS", 3}, {"CLUSTER|REPLICATE", 3}, {"CLUSTER|RESET", -2},
    {"CLUSTER|SAVECONFIG", 2}, {"CLUSTER|SET-CONFIG-EPOCH", 3}, {"CLUSTER|SETSLOT", -4},
    {"CLUSTER|SHARDS", 2}, {"CLUSTER|SLAVES", 3}, {"CLUSTER|SLOTS", 2}, {"COMMAND", -1},
    {"COMMAND|COUNT", 2}, {"COMMAND|DOCS", -2}, {"COMMAND|GETKEYS", -3},
    {"COMMAND|GETKEYSANDFLAGS", -3}, {"COMMAND|HELP", 2}, {"COMMAND|INFO", -2},
    {"COMMAND|LIST", -2}, {"CONFIG", -2}, {"CONFIG|GET", -3}, {"CONFIG|HELP", 2},
    {"CONFIG|RESETSTAT", 2}, {"CONFIG|REWRITE", 2}, {"CONFIG|SET", -4}, {"COPY", -3},
    {"DBSIZE", 1}, {"DEBUG", -2}, {"DECR", 2}, {"DECRBY", 3}, {"DEL", -2}, {"DISCARD", 1},
    {"DUMP", 2}, {"ECHO", 2}, {"EVAL", -3}, {"EVALSHA", -3}, {"EVALSHA_RO", -3}, {"EVAL_RO", -3},
    {"EXEC", 1}, {"EXISTS", -2}, {"EXPIRE", -3}, {"EXPIREAT", -3}, {"EXPIRETIME", 2},
    {"FAILOVER", -1}, {"FCALL", -3}, {"FCALL_RO", -3}, {"FLUSHALL", -1}, {"FLUSHDB", -1},
    {"FUNCTION", -2}, {"FUNCTION|DELETE", 3}, {"FUNCTION|DUMP", 2}, {"FUNCTION|FLUSH", -2},
    {"FUNCTION|HELP", 2}, {"FUNCTION|KILL", 2}, {"FUNCTION|LIST", -2}, {"FUNCTION|LOAD", -3},
    {"FUNCTION|RESTORE", -3}, {"FUNCTION|STATS", 2}, {"GEOADD", -5}, {"GEODIST", -4},
    {"GEOHASH", -2}, {"GEOPOS", -2}, {"GEORADIUS", -6}, {"GEORADIUSBYMEMBER", -5},
    {"GEORADIUSBYMEMBER_RO", -5}, {"GEORADIUS_RO", -6}, {"GEOSEARCH", -7}, {"GEOSEARCHSTORE", -8},
    {"GET", 2}, {"GETBIT", 3}, {"GETDEL", 2}, {"GETEX", -2}, {"GETRANGE", 4}, {"GETSET", 3},
    {"HDEL", -3}, {"HELLO", -1}, {"HEXISTS", 3}, {"HEXPIRE", -6}, {"HEXPIREAT", -6},
    {"HEXPIRETIME", -5}, {"HGET", 3}, {"HGETALL", 2}, {"HGETDEL", -5}, {"HGETEX", -5},
    {"HINCRBY", 4}, {"HINCRBYFLOAT", 4}, {"HKEYS", 2}, {"HLEN", 2}, {"HMGET", -3}, {"HMSET", -4},
    {"HPERSIST", -5}, {"HPEXPIRE", -6}, {"HPEXPIREAT", -6}, {"HPEXPIRETIME", -5}, {"HPTTL", -5},
    {"HRANDFIELD", -2}, {"HSCAN", -3}, {"HSET", -4}, {"HSETEX", -6}, {"HSETNX", 4}, {"HSTRLEN", 3},
    {"HTTL", -5}, {"HVALS", 2}, {"INCR", 2}, {"INCRBY", 3}, {"INCRBYFLOAT", 3}, {"INFO", -1},
    {"KEYS", 2}, {"LASTSAVE", 1}, {"LATENCY", -2}, {"LATENCY|DOCTOR", 2}, {"LATENCY|GRAPH", 3},
    {"LATENCY|HELP", 2}, {"LATENCY|HISTOGRAM", -2}, {"LATENCY|HISTORY", 3}, {"LATENCY|LATEST", 2},
    {"LATENCY|RESET", -2}, {"LCS", -3}, {"LINDEX", 3}, {"LINSERT", 5}, {"LLEN", 2}, {"LMOVE", 5},
    {"LMPOP", -4}, {"LOLWUT", -1}, {"LPOP", -2}, {"LPOS", -3}, {"LPUSH", -3}, {"LPUSHX", -3},
    {"LRANGE", 4}, {"LREM", 4}, {"LSET", 4}, {"LTRIM", 4}, {"MEMORY", -2}, {"MEMORY|DOCTOR", 2},
    {"MEMORY|HELP", 2}, {"MEMORY|MALLOC-STATS", 2}, {"MEMORY|PURGE", 2}, {"MEMORY|STATS", 2},
    {"MEMORY|USAGE", -3}, {"MGET", -2}, {"MIGRATE", -6}, {"MODULE", -2}, {"MODULE|HELP", 2},
    {"MODULE|LIST", 2}, {"MODULE|LOAD", -3}, {"MODULE|LOADEX", -3}, {"MODULE|UNLOAD", 3},
    {"MONITOR", 1}, {"MOVE", 3}, {"MSET", -3}, {"MSETNX", -3}, {"MULTI", 1}, {"OBJECT", -2},
    {"OBJECT|ENCODING", 3}, {"OBJECT|FREQ", 3}, {"OBJECT|HELP", 2}, {"OBJECT|IDLETIME", 3},
    {"OBJECT|REFCOUNT", 3}, {"PERSIST", 2}, {"PEXPIRE", -3}, {"PEXPIREAT", -3}, {"PEXPIRETIME", 2},
    {"PFADD", -2}, {"PFCOUNT", -2}, {"PFDEBUG", 3}, {"PFMERGE", -2}, {"PFSELFTEST", 1},
    {"PING", -1}, {"PSETEX", 4}, {"PSUBSCRIBE", -2}, {"PSYNC", -3}, {"PTTL", 2}, {"PUBLISH", 3},
    {"PUBSUB", -2}, {"PUBSUB|CHANNELS", -2}, {"PUBSUB|HELP", 2}, {"PUBSUB|NUMPAT", 2},
    {"PUBSUB|NUMSUB", -2}, {"PUBSUB|SHARDCHANNELS", -2}, {"PUBSUB|SHARDNUMSUB", -2},
    {"PUNSUBSCRIBE", -1}, {"QUIT", -1}, {"RANDOMKEY", 1}, {"READONLY", 1}, {"READWRITE", 1},
    {"RENAME", 3}, {"RENAMENX", 3}, {"REPLCONF", -1}, {"REPLICAOF", 3}, {"RESET", 1},
    {"RESTORE", -4}, {"RESTORE-ASKING", -4}, {"ROLE", 1}, {"RPOP", -2}, {"RPOPLPUSH", 3},
    {"RPUSH", -3}, {"RPUSHX", -3}, {"SADD", -3}, {"SAVE", 1}, {"SCAN", -2}, {"SCARD", 2},
    {"SCRIPT", -2}, {"SCRIPT|DEBUG", 3}, {"SCRIPT|EXISTS", -3}, {"SCRIPT|FLUSH", -2},
    {"SCRIPT|HELP", 2}, {"SCRIPT|KILL", 2}, {"SCRIPT|LOAD", 3}, {"SDIFF", -2}, {"SDIFFSTORE", -3},
    {"SELECT", 2}, {"SENTINEL", -2}, {"SENTINEL|CKQUORUM", 3}, {"SENTINEL|CONFIG", -4},
    {"SENTINEL|DEBUG", -2}, {"SENTINEL|FAILOVER", -3}, {"SENTINEL|FLUSHCONFIG", 2},
    {"SENTINEL|GET-MASTER-ADDR-BY-NAME", 3}, {"SENTINEL|HELP", 2}, {"SENTINEL|INFO-CACHE", -3},
    {"SENTINEL|IS-MASTER-DOWN-BY-ADDR", 6}, {"SENTINEL|MASTER", 3}, {"SENTINEL|MASTERS", 2},
    {"SENTINEL|MONITOR", 6}, {"SENTINEL|MYID", 2}, {"SENTINEL|PENDING-SCRIPTS", 2},
    {"SENTINEL|REMOVE", 3}, {"SENTINEL|REPLICAS", 3}, {"SENTINEL|RESET", 3},
    {"SENTINEL|SENTINELS", 3}, {"SENTINEL|SET", -5}, {"SENTINEL|SIMULATE-FAILURE", -3},
    {"SENTINEL|SLAVES", 3}, {"SET", -3}, {"SETBIT", 4}, {"SETEX", 4}, {"SETNX", 3},
    {"SETRANGE", 4}, {"SHUTDOWN", -1}, {"SINTER", -2}, {"SINTERCARD", -3}, {"SINTERSTORE", -3},
    {"SISMEMBER", 3}, {"SLAVEOF", 3}, {"SLOWLOG", -2}, {"SLOWLOG|GET", -2}, {"SLOWLOG|HELP", 2},
    {"SLOWLOG|LEN", 2}, {"SLOWLOG|RESET", 2}, {"SMEMBERS", 2}, {"SMISMEMBER", -3}, {"SMOVE", 4},
    {"SORT", -2}, {"SORT_RO", -2}, {"SPOP", -2}, {"SPUBLISH", 3}, {"SRANDMEMBER", -2},
    {"SREM", -3}, {"SSCAN", -3}, {"SSUBSCRIBE", -2}, {"STRLEN", 2}, {"SUBSCRIBE", -2},
    {"SUBSTR", 4}, {"SUNION", -2}, {"SUNIONSTORE", -3}, {"SUNSUBSCRIBE", -1}, {"SWAPDB", 3},
    {"SYNC", 1}, {"TIME", 1}, {"TOUCH", -2}, {"TTL", 2}, {"TYPE", 2}, {"UNLINK", -2},
    {"UNSUBSCRIBE", -1}, {"UNWATCH", 1}, {"WAIT", 3}, {"WAITAOF", 4}, {"WATCH", -2}, {"XACK", -4},
    {"XADD", -5}, {"XAUTOCLAIM", -6}, {"XCLAIM", -6}, {"XDEL", -3}, {"XGROUP", -2},
    {"XGROUP|CREATE", -5}, {"XGROUP|CREATECONSUMER", 5}, {"XGROUP|DELCONSUMER", 5},
    {"XGROUP|DESTROY", 4}, {"XGROUP|HELP", 2}, {"XGROUP|SETID", -5}, {"XIDMPRECORD", 5},
    {"XINFO", -2}, {"XINFO|CONSUMERS", 4}, {"XINFO|GROUPS", 3}, {"XINFO|HELP", 2},
    {"XINFO|STREAM", -3}, {"XLEN", 2}, {"XPENDING", -3}, {"XRANGE", -4}, {"XREAD", -4},
    {"XREADGROUP", -7}, {"XREVRANGE", -4}, {"XSETID", -3}, {"XTRIM", -4}, {"ZADD", -4},
    {"ZCARD", 2}, {"ZCOUNT", 4}, {"ZDIFF", -3}, {"ZDIFFSTORE", -4}, {"ZINCRBY", 4}, {"ZINTER", -3},
    {"ZINTERCARD", -3}, {"ZINTERSTORE", -4}, {"ZLEXCOUNT", 4}, {"ZMPOP", -4}, {"ZMSCORE", -3},
    {"ZPOPMAX", -2}, {"ZPOPMIN", -2}, {"ZRANDMEMBER", -2}, {"ZRANGE", -4}, {"ZRANGEBYLEX", -4},
    {"ZRANGEBYSCORE", -4}, {"ZRANGESTORE", -5}, {"ZRANK", -3}, {"ZREM", -3}, {"ZREMRANGEBYLEX", 4},
    {"ZREMRANGEBYRANK", 4}, {"ZREMRANGEBYSCORE", 4}, {"ZREVRANGE", -4}, {"ZREVRANGEBYLEX", -4},
    {"ZREVRANGEBYSCORE", -4}, {"ZREVRANK", -3}, {"ZSCAN", -3}, {"ZSCORE", 3}, {"ZUNION", -3},
    {"ZUNIONSTORE", -4},
}};
// clang-format on

namespace {

// The hash family checks the count of HSETEX itself, with its own message.
constexpr std::string_view SKIPPED = "HSETEX";

constexpr bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr char to_lower(char c) noexcept { return is_upper(c) ? static_cast<char>(c + 32) : c; }

constexpr bool rows_sorted_and_unique() {
  for (std::size_t i = 1; i < ROWS.size(); ++i)
    if (!(ROWS[i - 1].name < ROWS[i].name)) return false;
  return true;
}
static_assert(rows_sorted_and_unique(), "ROWS must be byte-sorted without duplicates");

constexpr std::size_t count_rows(bool subcommands) {
  std::size_t n = 0;
  for (const Row& r : ROWS) n += (r.name.find('|') != std::string_view::npos) == subcommands;
  return n;
}
static_assert(count_rows(false) == 255 && count_rows(true) == 150);

// The longest "CONTAINER|SUB" name; refusal joins into a stack buffer of this
// size, and a longer join cannot be a row.
constexpr std::size_t longest_subcommand() {
  std::size_t n = 0;
  for (const Row& r : ROWS)
    if (r.name.find('|') != std::string_view::npos) n = std::max(n, r.name.size());
  return n;
}
constexpr std::size_t JOINED_MAX = longest_subcommand();

constexpr Arities build() {
  Arities t{};
  std::size_t containers = 0;
  for (const Row& r : ROWS) {
    const std::size_t bar = r.name.find('|');
    if (r.name == SKIPPED || bar == std::string_view::npos) continue;
    const std::string_view c = r.name.substr(0, bar);
    if (std::find(t.containers.begin(), t.containers.begin() + containers, c) ==
        t.containers.begin() + containers)
      t.containers[containers++] = c;  // more than 16 would not compile
  }
  std::sort(t.containers.begin(), t.containers.end());

  for (const Row& r : ROWS) {
    if (r.name == SKIPPED) continue;
    const uint64_t h = NameHasher{}(r.name);
    if (r.name.find('|') == std::string_view::npos) {
      const bool container = std::binary_search(t.containers.begin(), t.containers.end(), r.name);
      std::size_t i = h & (Arities::NAME_SLOTS - 1);
      while (!t.by_name[i].name.empty()) i = (i + 1) & (Arities::NAME_SLOTS - 1);
      t.by_name[i] = NameSlot{r.name, r.arity, container};
      if (r.name.size() <= 8) {
        const uint64_t x = NameHasher::load_le(r.name);
        std::size_t j = Arities::short_start(x);
        while (t.short_table[j].len != 0) j = (j + 1) & (Arities::SHORT_SLOTS - 1);
        t.short_table[j] = ShortSlot{x, r.arity, static_cast<uint8_t>(r.name.size()),
                                     static_cast<uint8_t>(container ? 1 : 0), 0};
      }
    } else {
      std::size_t i = h & (Arities::SUB_SLOTS - 1);
      while (!t.by_subcommand[i].name.empty()) i = (i + 1) & (Arities::SUB_SLOTS - 1);
      t.by_subcommand[i] = SubSlot{r.name, r.arity};
    }
  }
  return t;
}

constexpr std::size_t short_names(const Arities& t) {
  std::size_t n = 0;
  for (const ShortSlot& s : t.short_table) n += s.len != 0;
  return n;
}

}  // namespace

constinit const Arities ARITIES = build();

static_assert(short_names(build()) == 196);
static_assert(!build().containers.front().empty(), "exactly 16 containers");

const NameSlot* Arities::find_name(std::string_view name) const noexcept {
  if (name.empty()) return nullptr;
  for (std::size_t i = NameHasher{}(name) & (NAME_SLOTS - 1);; i = (i + 1) & (NAME_SLOTS - 1)) {
    const NameSlot& s = by_name[i];
    if (s.name.empty()) return nullptr;
    if (s.name == name) return &s;
  }
}

const SubSlot* Arities::find_subcommand(std::string_view joined) const noexcept {
  if (joined.empty()) return nullptr;
  for (std::size_t i = NameHasher{}(joined) & (SUB_SLOTS - 1);; i = (i + 1) & (SUB_SLOTS - 1)) {
    const SubSlot& s = by_subcommand[i];
    if (s.name.empty()) return nullptr;
    if (s.name == joined) return &s;
  }
}

std::optional<int16_t> of(std::string_view name) noexcept {
  if (const NameSlot* s = ARITIES.find_name(name)) return s->arity;
  if (const SubSlot* s = ARITIES.find_subcommand(name)) return s->arity;
  return std::nullopt;
}

bool is_known(std::string_view name) noexcept { return ARITIES.find_name(name) != nullptr; }

bool is_container(std::string_view name) noexcept {
  return std::binary_search(ARITIES.containers.begin(), ARITIES.containers.end(), name);
}

std::string wrong_number(std::string_view name) {
  std::string text = "ERR wrong number of arguments for '";
  text.reserve(text.size() + name.size() + 9);
  for (char c : name) text.push_back(to_lower(c));
  text.append("' command");
  return resp::write::resp_error(text);
}

std::optional<std::string> refusal(std::string_view name, std::span<const std::string_view> argv,
                                   int16_t arity) {
  assert(!argv.empty());
  if (!fits(arity, argv.size())) return wrong_number(name);
  if (argv.size() <= 1) return std::nullopt;
  // Joined on the stack: every row is ASCII, so a subcommand with bytes above
  // 0x7F (valid UTF-8 or not) can never match and passes, as would its
  // replacement-decoded form.
  const std::string_view sub = argv[1];
  if (name.size() + 1 + sub.size() > JOINED_MAX) return std::nullopt;
  char buf[JOINED_MAX];
  std::memcpy(buf, name.data(), name.size());
  buf[name.size()] = '|';
  for (std::size_t i = 0; i < sub.size(); ++i) buf[name.size() + 1 + i] = base::ascii_upper(sub[i]);
  const std::string_view joined(buf, name.size() + 1 + sub.size());
  const SubSlot* s = ARITIES.find_subcommand(joined);
  if (s == nullptr || fits(s->arity, argv.size())) return std::nullopt;
  return wrong_number(joined);
}

std::optional<std::string> check_long(std::string_view name, std::span<const std::string_view> argv) {
  const NameSlot* s = ARITIES.find_name(name);
  if (s == nullptr) return std::nullopt;
  if (fits(s->arity, argv.size()) && !s->container) return std::nullopt;
  return refusal(name, argv, s->arity);
}

}  // namespace velmor::command_table::arity
