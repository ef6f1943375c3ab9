#include "command_table/keyspec.h"

#include <algorithm>

#include "base/names.h"
#include "base/text.h"

namespace velmor::command_table::keyspec {

namespace {

struct Entry {
  std::string_view name;
  uint8_t layout;
};

// clang-format off
constexpr Entry ENTRIES[] = {
    {"APPEND", 1}, {"ARCOUNT", 1}, {"ARDEL", 1}, {"ARDELRANGE", 1}, {"ARGET", 1},
    {"ARGETRANGE", 1}, {"ARGREP", 1}, {"ARINFO", 1}, {"ARINSERT", 1}, {"ARLASTITEMS", 1},
    {"ARLEN", 1}, {"ARMGET", 1}, {"ARMSET", 1}, {"ARNEXT", 1}, {"AROP", 1}, {"ARRING", 1},
    {"ARSCAN", 1}, {"ARSEEK", 1}, {"ARSET", 1}, {"BITCOUNT", 1}, {"BITFIELD", 1},
    {"BITFIELD_RO", 1}, {"BITOP", 11}, {"BITPOS", 1}, {"BLMOVE", 2}, {"BLMOVEM", 2}, {"BLMPOP", 9},
    {"BLPOP", 7}, {"BRPOP", 7}, {"BRPOPLPUSH", 2}, {"BZMPOP", 9}, {"BZPOPMAX", 7}, {"BZPOPMIN", 7},
    {"COPY", 2}, {"DECR", 1}, {"DECRBY", 1}, {"DEL", 3}, {"DELEX", 1}, {"DIGEST", 1}, {"DUMP", 1},
    {"EVAL", 9}, {"EVALSHA", 9}, {"EVALSHA_RO", 9}, {"EVAL_RO", 9}, {"EXISTS", 3}, {"EXPIRE", 1},
    {"EXPIREAT", 1}, {"EXPIRETIME", 1}, {"FCALL", 9}, {"FCALL_RO", 9}, {"GEOADD", 1},
    {"GEODIST", 1}, {"GEOHASH", 1}, {"GEOPOS", 1}, {"GEORADIUS", 14}, {"GEORADIUSBYMEMBER", 14},
    {"GEORADIUSBYMEMBER_RO", 1}, {"GEORADIUS_RO", 1}, {"GEOSEARCH", 1}, {"GEOSEARCHSTORE", 2},
    {"GET", 1}, {"GETBIT", 1}, {"GETDEL", 1}, {"GETEX", 1}, {"GETRANGE", 1}, {"GETSET", 1},
    {"HDEL", 1}, {"HEXISTS", 1}, {"HEXPIRE", 1}, {"HEXPIREAT", 1}, {"HEXPIRETIME", 1}, {"HGET", 1},
    {"HGETALL", 1}, {"HGETDEL", 1}, {"HGETEX", 1}, {"HIMPORT", 17}, {"HINCRBY", 1},
    {"HINCRBYFLOAT", 1}, {"HKEYS", 1}, {"HLEN", 1}, {"HMGET", 1}, {"HMSET", 1}, {"HPERSIST", 1},
    {"HPEXPIRE", 1}, {"HPEXPIREAT", 1}, {"HPEXPIRETIME", 1}, {"HPTTL", 1}, {"HRANDFIELD", 1},
    {"HSCAN", 1}, {"HSET", 1}, {"HSETEX", 1}, {"HSETNX", 1}, {"HSTRLEN", 1}, {"HTTL", 1},
    {"HVALS", 1}, {"INCR", 1}, {"INCRBY", 1}, {"INCRBYFLOAT", 1}, {"INCREX", 1},
    {"JSON.ARRAPPEND", 1}, {"JSON.ARRINDEX", 1}, {"JSON.ARRINSERT", 1}, {"JSON.ARRLEN", 1},
    {"JSON.ARRPOP", 1}, {"JSON.ARRTRIM", 1}, {"JSON.CLEAR", 1}, {"JSON.DEBUG", 16},
    {"JSON.DEL", 1}, {"JSON.FORGET", 1}, {"JSON.GET", 1}, {"JSON.MERGE", 1}, {"JSON.MGET", 7},
    {"JSON.MSET", 6}, {"JSON.NUMINCRBY", 1}, {"JSON.NUMMULTBY", 1}, {"JSON.OBJKEYS", 1},
    {"JSON.OBJLEN", 1}, {"JSON.RESP", 1}, {"JSON.SET", 1}, {"JSON.STRAPPEND", 1},
    {"JSON.STRLEN", 1}, {"JSON.TOGGLE", 1}, {"JSON.TYPE", 1}, {"LCS", 2}, {"LINDEX", 1},
    {"LINSERT", 1}, {"LLEN", 1}, {"LMOVE", 2}, {"LMOVEM", 2}, {"LMPOP", 8}, {"LPOP", 1},
    {"LPOS", 1}, {"LPUSH", 1}, {"LPUSHX", 1}, {"LRANGE", 1}, {"LREM", 1}, {"LSET", 1},
    {"LTRIM", 1}, {"MEMORY", 18}, {"MGET", 3}, {"MIGRATE", 15}, {"MOVE", 1}, {"MSET", 4},
    {"MSETEX", 5}, {"MSETNX", 4}, {"OBJECT", 16}, {"PERSIST", 1}, {"PEXPIRE", 1}, {"PEXPIREAT", 1},
    {"PEXPIRETIME", 1}, {"PFADD", 1}, {"PFCOUNT", 3}, {"PFDEBUG", 16}, {"PFMERGE", 3},
    {"PSETEX", 1}, {"PTTL", 1}, {"RENAME", 2}, {"RENAMENX", 2}, {"RESTORE", 1},
    {"RESTORE-ASKING", 1}, {"RPOP", 1}, {"RPOPLPUSH", 2}, {"RPUSH", 1}, {"RPUSHX", 1}, {"SADD", 1},
    {"SCARD", 1}, {"SDIFF", 3}, {"SDIFFCARD", 8}, {"SDIFFSTORE", 3}, {"SET", 1}, {"SETBIT", 1},
    {"SETEX", 1}, {"SETNX", 1}, {"SETRANGE", 1}, {"SINTER", 3}, {"SINTERCARD", 8},
    {"SINTERSTORE", 3}, {"SISMEMBER", 1}, {"SMEMBERS", 1}, {"SMISMEMBER", 1}, {"SMOVE", 2},
    {"SORT", 13}, {"SORT_RO", 1}, {"SPOP", 1}, {"SPUBLISH", 1}, {"SRANDMEMBER", 1}, {"SREM", 1},
    {"SSCAN", 1}, {"STRLEN", 1}, {"SUBSTR", 1}, {"SUNION", 3}, {"SUNIONCARD", 8},
    {"SUNIONSTORE", 3}, {"TOUCH", 3}, {"TS.ADD", 1}, {"TS.ALTER", 1}, {"TS.CREATE", 1},
    {"TS.CREATERULE", 2}, {"TS.DECRBY", 1}, {"TS.DEL", 1}, {"TS.DELETERULE", 2}, {"TS.GET", 1},
    {"TS.INCRBY", 1}, {"TS.INFO", 1}, {"TS.MADD", 6}, {"TS.NRANGE", 8}, {"TS.NREVRANGE", 8},
    {"TS.RANGE", 1}, {"TS.READ", 1}, {"TS.REVRANGE", 1}, {"TTL", 1}, {"TYPE", 1}, {"UNLINK", 3},
    {"VADD", 1}, {"VCARD", 1}, {"VDIM", 1}, {"VEMB", 1}, {"VGETATTR", 1}, {"VINFO", 1},
    {"VISMEMBER", 1}, {"VLINKS", 1}, {"VRANDMEMBER", 1}, {"VRANGE", 1}, {"VREM", 1},
    {"VSETATTR", 1}, {"VSIM", 1}, {"WATCH", 3}, {"XACK", 1}, {"XACKDEL", 1}, {"XADD", 1},
    {"XAUTOCLAIM", 1}, {"XCFGSET", 1}, {"XCLAIM", 1}, {"XDEL", 1}, {"XDELEX", 1}, {"XGROUP", 16},
    {"XIDMPRECORD", 1}, {"XINFO", 16}, {"XLEN", 1}, {"XNACK", 1}, {"XPENDING", 1}, {"XRANGE", 1},
    {"XREAD", 12}, {"XREADGROUP", 12}, {"XREVRANGE", 1}, {"XSETID", 1}, {"XTRIM", 1}, {"ZADD", 1},
    {"ZCARD", 1}, {"ZCOUNT", 1}, {"ZDIFF", 8}, {"ZDIFFSTORE", 10}, {"ZINCRBY", 1}, {"ZINTER", 8},
    {"ZINTERCARD", 8}, {"ZINTERSTORE", 10}, {"ZLEXCOUNT", 1}, {"ZMPOP", 8}, {"ZMSCORE", 1},
    {"ZPOPMAX", 1}, {"ZPOPMIN", 1}, {"ZRANDMEMBER", 1}, {"ZRANGE", 1}, {"ZRANGEBYLEX", 1},
    {"ZRANGEBYSCORE", 1}, {"ZRANGESTORE", 2}, {"ZRANK", 1}, {"ZREM", 1}, {"ZREMRANGEBYLEX", 1},
    {"ZREMRANGEBYRANK", 1}, {"ZREMRANGEBYSCORE", 1}, {"ZREVRANGE", 1}, {"ZREVRANGEBYLEX", 1},
    {"ZREVRANGEBYSCORE", 1}, {"ZREVRANK", 1}, {"ZSCAN", 1}, {"ZSCORE", 1}, {"ZUNION", 8},
    {"ZUNIONSTORE", 10},
};
// clang-format on

static_assert(std::size(ENTRIES) == 279);

constexpr bool entries_valid() {
  for (std::size_t i = 0; i < std::size(ENTRIES); ++i) {
    if (ENTRIES[i].name.empty() || ENTRIES[i].name.size() > MAX_NAME) return false;
    if (ENTRIES[i].layout < 1 || ENTRIES[i].layout > 18) return false;
    if (i > 0 && !(ENTRIES[i - 1].name < ENTRIES[i].name)) return false;
  }
  return true;
}
static_assert(entries_valid(), "entries: sorted, unique, names of 1..20 bytes, layouts 1..18");

constexpr Table build() {
  Table t{};
  for (const Entry& e : ENTRIES) {
    const uint64_t packed = packed_name(e.name);
    std::size_t i = start_slot(packed, e.name.size());
    while (t.slots[i].len != 0) i = (i + 1) % SLOTS;
    t.slots[i] = Slot{packed, static_cast<uint8_t>(e.name.size()), e.layout, {}};
    t.names[i] = e.name;
  }
  return t;
}

// Probe chains stay short: no name lies more than four slots past its start.
constexpr bool chains_short(const Table& t) {
  for (std::size_t i = 0; i < SLOTS; ++i) {
    if (t.slots[i].len == 0) continue;
    const std::size_t start = start_slot(t.slots[i].packed, t.slots[i].len);
    if ((i + SLOTS - start) % SLOTS > 4) return false;
  }
  return true;
}
static_assert(chains_short(build()));

using base::is_word;

// An unsigned 64-bit decimal with an optional leading "+"; nothing for an empty
// text, a lone sign, any other character, or an overflow. Only ASCII digits are
// accepted, so bytes that are not valid UTF-8 are refused with the rest.
std::optional<uint64_t> parse_count(std::string_view s) noexcept { return base::read_unsigned(s, UINT64_MAX); }

// MSETEX numkeys key value [key value …]: keys at 2, 4, … 2n.
Keys mset_with_count(Argv argv) noexcept {
  const std::optional<uint64_t> n = parse_count(argv[1]);
  if (!n || *n == 0 || *n > (argv.size() - 1) / 2) return Keys();
  return Keys::range(2, 2 * static_cast<std::size_t>(*n), 2);
}

// ZUNIONSTORE-style: the destination, then the counted sources.
Keys destination_and_sources(Argv argv) {
  const Keys sources = numkeys(argv, 2, 3);
  if (sources.empty()) return Keys::one(1);
  std::vector<std::size_t> list;
  list.reserve(sources.size() + 1);
  list.push_back(1);
  for (std::size_t p : sources) list.push_back(p);
  return Keys::list(std::move(list));
}

// XREAD / XREADGROUP: the first half of what follows STREAMS (an odd middle
// argument counts as an ID).
Keys stream_reads(std::string_view name, Argv argv) noexcept {
  const std::size_t argc = argv.size();
  std::size_t t = 1;
  if (name == "XREADGROUP" && is_word(argv[1], "GROUP")) {
    t = 4;
    if (argc < 5) return Keys();
  }
  while (t < argc) {
    const std::string_view a = argv[t];
    if (is_word(a, "STREAMS")) {
      const std::size_t h = (argc - t - 1) / 2;
      if (h == 0) return Keys();
      return Keys::range(t + 1, t + h, 1);
    }
    if (is_word(a, "BLOCK") || is_word(a, "COUNT") || is_word(a, "CLAIM") || is_word(a, "MAXSIZE") ||
        is_word(a, "MAXCOUNT"))
      t += 2;
    else
      t += 1;
  }
  return Keys();
}

// SORT key [BY p] [LIMIT o c] [GET p …] [STORE dest]: the key, and the last
// STORE destination.
Keys sort_keys(Argv argv) noexcept {
  const std::size_t argc = argv.size();
  std::optional<std::size_t> dest;
  std::size_t i = 2;
  while (i < argc) {
    const std::string_view a = argv[i];
    if (is_word(a, "BY") || is_word(a, "GET")) {
      i += 2;
    } else if (is_word(a, "LIMIT")) {
      i += 3;
    } else if (is_word(a, "STORE")) {
      if (i + 1 < argc) dest = i + 1;
      i += 2;
    } else {
      i += 1;
    }
  }
  return dest ? Keys::two(1, *dest) : Keys::one(1);
}

// GEORADIUS / GEORADIUSBYMEMBER: the key and every STORE / STOREDIST target.
// Every argument from the options' start is examined, the value after a STORE
// word included.
Keys geo_stores(Argv argv, std::size_t options_start) {
  std::vector<std::size_t> list{1};
  for (std::size_t p = options_start; p + 1 < argv.size(); ++p)
    if (is_word(argv[p], "STORE") || is_word(argv[p], "STOREDIST")) list.push_back(p + 1);
  if (list.size() == 1) return Keys::one(1);
  return Keys::list(std::move(list));
}

// MIGRATE host port key db timeout [options] [KEYS key …]: the key, or with an
// empty key the keys after KEYS.
Keys migrate_keys(Argv argv) noexcept {
  if (argv.size() < 6) return Keys();
  if (!argv[3].empty()) return Keys::one(3);
  const std::optional<std::size_t> i = find_option(argv);
  if (i && *i + 1 < argv.size()) return Keys::range(*i + 1, argv.size() - 1, 1);
  return Keys();
}

}  // namespace

constinit const Table TABLE = build();

std::size_t Keys::size() const noexcept {
  switch (form_) {
    case Form::None: return 0;
    case Form::One: return 1;
    case Form::Two: return 2;
    case Form::Range: return a_ > b_ ? 0 : (b_ - a_) / step_ + 1;
    case Form::List: return list_.size();
  }
  return 0;
}

std::size_t Keys::operator[](std::size_t i) const noexcept {
  assert(i < size());
  switch (form_) {
    case Form::None: return 0;
    case Form::One: return a_;
    case Form::Two: return i == 0 ? a_ : b_;
    case Form::Range: return a_ + i * step_;
    case Form::List: return list_[i];
  }
  return 0;
}

std::optional<uint8_t> layout_number(std::string_view name) noexcept {
  if (name.empty() || name.size() > MAX_NAME) return std::nullopt;
  const uint64_t packed = packed_name(name);
  const auto len = static_cast<uint8_t>(name.size());
  for (std::size_t i = start_slot(packed, len);; i = (i + 1) % SLOTS) {
    const Slot& s = TABLE.slots[i];
    if (s.len == 0) return std::nullopt;
    if (s.len == len && s.packed == packed && (len <= 8 || TABLE.names[i] == name)) return s.layout;
  }
}

Keys key_positions(std::string_view name, Argv argv) noexcept {
  const std::size_t argc = argv.size();
  if (argc < 2) return Keys();
  const std::optional<uint8_t> layout = layout_number(name);
  if (!layout) return Keys();
  switch (*layout) {
    case 1: return Keys::one(1);
    case 2: return argc == 2 ? Keys() : Keys::two(1, 2);
    case 3: return Keys::range(1, argc - 1, 1);
    case 4: return Keys::range(1, argc - 1, 2);
    case 5: return mset_with_count(argv);
    case 6: return Keys::range(1, argc - 1, 3);
    case 7: return argc == 2 ? Keys() : Keys::range(1, argc - 2, 1);
    case 8: return numkeys(argv, 1, 2);
    case 9: return numkeys(argv, 2, 3);
    case 10: return destination_and_sources(argv);
    case 11: return argc == 2 ? Keys() : Keys::range(2, argc - 1, 1);
    case 12: return stream_reads(name, argv);
    case 13: return sort_keys(argv);
    case 14: return geo_stores(argv, name == "GEORADIUS" ? 6 : 5);
    case 15: return migrate_keys(argv);
    case 16: return argc == 2 || is_word(argv[1], "HELP") ? Keys() : Keys::one(2);
    case 17: return argc > 2 && is_word(argv[1], "SET") ? Keys::one(2) : Keys();
    case 18: return argc > 2 && is_word(argv[1], "USAGE") ? Keys::one(2) : Keys();
  }
  return Keys();
}

Keys numkeys(Argv argv, std::size_t c, std::size_t f) noexcept {
  const std::size_t argc = argv.size();
  if (c >= argc) return Keys();
  const std::optional<uint64_t> n = parse_count(argv[c]);
  const std::size_t room = argc < f ? 0 : argc - f;
  if (!n || *n < 1 || *n > room) return Keys();
  return Keys::range(f, f + static_cast<std::size_t>(*n) - 1, 1);
}

std::optional<std::size_t> find_option(Argv argv) noexcept {
  for (std::size_t i = 6; i < argv.size(); ++i)
    if (is_word(argv[i], "KEYS")) return i;
  return std::nullopt;
}

std::vector<std::size_t> layout(std::string_view name, std::size_t n, std::string_view filler) {
  std::vector<std::string_view> argv(std::max<std::size_t>(n, 1), filler);
  argv[0] = name;
  const Keys keys = key_positions(name, argv);
  return std::vector<std::size_t>(keys.begin(), keys.end());
}

}  // namespace velmor::command_table::keyspec
