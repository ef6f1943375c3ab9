/*
 * Finds which arguments of a command call are keys, and how each is used, from a static table of
 * key layouts plus some rules tied to command names. keys_of takes a raw argument list, builds an
 * uppercase lookup name, finds its row, checks the argument count and hands over to keys_by.
 * read_only_positions starts from a command-table row, usually takes the layout from a cached
 * index, and keeps the positions whose flags begin with RO. Table and index are built on first use
 * and only read afterwards. keys_by counts on its callers for the arity check, and refusal_text
 * words the failures.
 */
#include "command_table/key_specs.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/names.h"
#include "base/text.h"
#include "command_table/arity.h"
#include "command_table/table.h"

namespace velmor::command_table::key_specs {

namespace {

// Gives the uppercase form that find() and the name tests in keys_by need, since both compare
// exactly; "get" has to become "GET" before either can match it. The argument itself is left
// alone, as the work is done on a copy.
std::string upper(std::string_view bytes) {
  std::string s = base::to_utf8_lossy(bytes);
  for (char& c : s) c = base::ascii_upper(c);
  return s;
}

// A signed decimal with an optional sign (a lone sign is no number).
std::optional<int64_t> signed_count(std::string_view word) {
  // Rejects malformed text before any parsing, so a count given as arbitrary bytes ends as nullopt
  // rather than reaching read_signed.
  if (!base::is_valid_utf8(word)) return std::nullopt;
  // The plus sign is taken off here, so "+3" is read as "3". A bare "+" becomes empty and is
  // caught by the next test together with "" and "-".
  if (!word.empty() && word[0] == '+') word.remove_prefix(1);
  if (word.empty() || word == "-") return std::nullopt;
  // Negative numbers are let through at this point; the range test in keys_by is what turns them
  // down.
  return base::read_signed(word);
}

// True when an argument at position `from` or later equals one of the words, ignoring ASCII case.
// Whole arguments are compared, without regard to what role they play in the command's syntax. A
// `from` beyond the end runs no iteration and gives false, so short calls need no special care.
bool any_word_from(std::span<const std::string_view> argv, std::size_t from,
                   std::initializer_list<std::string_view> words) {
  for (std::size_t i = from; i < argv.size(); ++i)
    for (std::string_view w : words)
      if (base::ascii_iequal(argv[i], w)) return true;
  return false;
}

}  // namespace

// Rows must stay in ascending byte order of name, because find() does a binary search; note that
// '_' sorts after the capital letters, so EVALSHA comes before EVAL_RO. Names are uppercase, and a
// subcommand is joined with '|'. The bool is allow_empty, which lets a call without keys succeed.
// The first two letters of the flags matter to read_only_positions. keys_by picks its overrides by
// command name and does not look at the word variable_flags.
const std::vector<Row>& table() {
  // clang-format off
  static const std::vector<Row> rows = {
    {"APPEND", false, {{Begin::index(1), Find::range(0, 1, 0), "RW insert"}}},
    {"ARCOUNT", false, {{Begin::index(1), Find::range(0, 1, 0), "RO"}}},
    {"ARDEL", false, {{Begin::index(1), Find::range(0, 1, 0), "RW delete"}}},
    {"ARDELRANGE", false, {{Begin::index(1), Find::range(0, 1, 0), "RW delete"}}},
    {"ARGET", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"ARGETRANGE", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"ARGREP", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"ARINFO", false, {{Begin::index(1), Find::range(0, 1, 0), "RO"}}},
    {"ARINSERT", false, {{Begin::index(1), Find::range(0, 1, 0), "RW insert"}}},
    {"ARLASTITEMS", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"ARLEN", false, {{Begin::index(1), Find::range(0, 1, 0), "RO"}}},
    {"ARMGET", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"ARMSET", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"ARNEXT", false, {{Begin::index(1), Find::range(0, 1, 0), "RO"}}},
    {"AROP", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"ARRING", false, {{Begin::index(1), Find::range(0, 1, 0), "RW insert"}}},
    {"ARSCAN", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"ARSEEK", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"ARSET", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"BITCOUNT", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"BITFIELD", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access update variable_flags"}}},
    {"BITFIELD_RO", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"BITOP", false, {{Begin::index(2), Find::range(0, 1, 0), "OW update"}, {Begin::index(3), Find::range(-1, 1, 0), "RO access"}}},
    {"BITPOS", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"BLMOVE", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access delete"}, {Begin::index(2), Find::range(0, 1, 0), "RW insert"}}},
    {"BLMOVEM", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access delete"}, {Begin::index(2), Find::range(0, 1, 0), "RW insert"}}},
    {"BLMPOP", false, {{Begin::index(2), Find::keynum(0, 1, 1), "RW access delete"}}},
    {"BLPOP", false, {{Begin::index(1), Find::range(-2, 1, 0), "RW access delete"}}},
    {"BRPOP", false, {{Begin::index(1), Find::range(-2, 1, 0), "RW access delete"}}},
    {"BRPOPLPUSH", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access delete"}, {Begin::index(2), Find::range(0, 1, 0), "RW insert"}}},
    {"BZMPOP", false, {{Begin::index(2), Find::keynum(0, 1, 1), "RW access delete"}}},
    {"BZPOPMAX", false, {{Begin::index(1), Find::range(-2, 1, 0), "RW access delete"}}},
    {"BZPOPMIN", false, {{Begin::index(1), Find::range(-2, 1, 0), "RW access delete"}}},
    {"CLUSTERSCAN", false, {{Begin::index(1), Find::range(0, 1, 0), "not_key"}}},
    {"COPY", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}, {Begin::index(2), Find::range(0, 1, 0), "OW update"}}},
    {"DECR", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access update"}}},
    {"DECRBY", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access update"}}},
    {"DEL", false, {{Begin::index(1), Find::range(-1, 1, 0), "RM delete"}}},
    {"DELEX", false, {{Begin::index(1), Find::range(0, 1, 0), "RM delete"}}},
    {"DELIFEQ", false, {{Begin::index(1), Find::range(0, 1, 0), "RM delete"}}},
    {"DIGEST", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"DUMP", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"EVAL", true, {{Begin::index(2), Find::keynum(0, 1, 1), "RW access update"}}},
    {"EVALSHA", true, {{Begin::index(2), Find::keynum(0, 1, 1), "RW access update"}}},
    {"EVALSHA_RO", true, {{Begin::index(2), Find::keynum(0, 1, 1), "RO access"}}},
    {"EVAL_RO", true, {{Begin::index(2), Find::keynum(0, 1, 1), "RO access"}}},
    {"EXISTS", false, {{Begin::index(1), Find::range(-1, 1, 0), "RO"}}},
    {"EXPIRE", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"EXPIREAT", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"EXPIRETIME", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"FCALL", true, {{Begin::index(2), Find::keynum(0, 1, 1), "RW access update"}}},
    {"FCALL_RO", true, {{Begin::index(2), Find::keynum(0, 1, 1), "RO access"}}},
    {"GEOADD", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"GEODIST", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"GEOHASH", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"GEOPOS", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"GEORADIUS", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}, {Begin::keyword("STORE", 6), Find::range(0, 1, 0), "OW update variable_flags"}, {Begin::keyword("STOREDIST", 6), Find::range(0, 1, 0), "OW update variable_flags"}}},
    {"GEORADIUSBYMEMBER", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}, {Begin::keyword("STORE", 5), Find::range(0, 1, 0), "OW update variable_flags"}, {Begin::keyword("STOREDIST", 5), Find::range(0, 1, 0), "OW update variable_flags"}}},
    {"GEORADIUSBYMEMBER_RO", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"GEORADIUS_RO", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"GEOSEARCH", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"GEOSEARCHSTORE", false, {{Begin::index(1), Find::range(0, 1, 0), "OW update"}, {Begin::index(2), Find::range(0, 1, 0), "RO access"}}},
    {"GET", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"GETBIT", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"GETDEL", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access delete"}}},
    {"GETEX", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access update"}}},
    {"GETRANGE", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"GETSET", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access update"}}},
    {"HDEL", false, {{Begin::index(1), Find::range(0, 1, 0), "RW delete"}}},
    {"HEXISTS", false, {{Begin::index(1), Find::range(0, 1, 0), "RO"}}},
    {"HEXPIRE", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"HEXPIREAT", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"HEXPIRETIME", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"HGET", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"HGETALL", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"HGETDEL", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access delete"}}},
    {"HGETEX", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access update"}}},
    {"HIMPORT|SET", false, {{Begin::index(2), Find::range(0, 1, 0), "OW update"}}},
    {"HINCRBY", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access update"}}},
    {"HINCRBYFLOAT", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access update"}}},
    {"HKEYS", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"HLEN", false, {{Begin::index(1), Find::range(0, 1, 0), "RO"}}},
    {"HMGET", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"HMSET", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"HPERSIST", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"HPEXPIRE", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"HPEXPIREAT", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"HPEXPIRETIME", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"HPTTL", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"HRANDFIELD", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"HSCAN", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"HSET", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"HSETEX", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"HSETNX", false, {{Begin::index(1), Find::range(0, 1, 0), "RW insert"}}},
    {"HSTRLEN", false, {{Begin::index(1), Find::range(0, 1, 0), "RO"}}},
    {"HTTL", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"HVALS", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"INCR", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access update"}}},
    {"INCRBY", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access update"}}},
    {"INCRBYFLOAT", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access update"}}},
    {"INCREX", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access update"}}},
    {"LCS", false, {{Begin::index(1), Find::range(1, 1, 0), "RO access"}}},
    {"LINDEX", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"LINSERT", false, {{Begin::index(1), Find::range(0, 1, 0), "RW insert"}}},
    {"LLEN", false, {{Begin::index(1), Find::range(0, 1, 0), "RO"}}},
    {"LMOVE", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access delete"}, {Begin::index(2), Find::range(0, 1, 0), "RW insert"}}},
    {"LMOVEM", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access delete"}, {Begin::index(2), Find::range(0, 1, 0), "RW insert"}}},
    {"LMPOP", false, {{Begin::index(1), Find::keynum(0, 1, 1), "RW access delete"}}},
    {"LPOP", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access delete"}}},
    {"LPOS", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"LPUSH", false, {{Begin::index(1), Find::range(0, 1, 0), "RW insert"}}},
    {"LPUSHX", false, {{Begin::index(1), Find::range(0, 1, 0), "RW insert"}}},
    {"LRANGE", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"LREM", false, {{Begin::index(1), Find::range(0, 1, 0), "RW delete"}}},
    {"LSET", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"LTRIM", false, {{Begin::index(1), Find::range(0, 1, 0), "RW delete"}}},
    {"MEMORY|USAGE", false, {{Begin::index(2), Find::range(0, 1, 0), "RO"}}},
    {"MGET", false, {{Begin::index(1), Find::range(-1, 1, 0), "RO access"}}},
    {"MIGRATE", false, {{Begin::index(3), Find::range(0, 1, 0), "RW access delete"}, {Begin::keyword("KEYS", -2), Find::range(-1, 1, 0), "RW access delete"}}},
    {"MOVE", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access update"}}},
    {"MSET", false, {{Begin::index(1), Find::range(-1, 2, 0), "OW update"}}},
    {"MSETEX", false, {{Begin::index(1), Find::keynum(0, 1, 2), "OW update"}}},
    {"MSETNX", false, {{Begin::index(1), Find::range(-1, 2, 0), "OW insert"}}},
    {"OBJECT|ENCODING", false, {{Begin::index(2), Find::range(0, 1, 0), "RO"}}},
    {"OBJECT|FREQ", false, {{Begin::index(2), Find::range(0, 1, 0), "RO"}}},
    {"OBJECT|IDLETIME", false, {{Begin::index(2), Find::range(0, 1, 0), "RO"}}},
    {"OBJECT|REFCOUNT", false, {{Begin::index(2), Find::range(0, 1, 0), "RO"}}},
    {"PERSIST", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"PEXPIRE", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"PEXPIREAT", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"PEXPIRETIME", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"PFADD", false, {{Begin::index(1), Find::range(0, 1, 0), "RW insert"}}},
    {"PFCOUNT", false, {{Begin::index(1), Find::range(-1, 1, 0), "RW access"}}},
    {"PFDEBUG", false, {{Begin::index(2), Find::range(0, 1, 0), "RW access"}}},
    {"PFMERGE", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access insert"}, {Begin::index(2), Find::range(-1, 1, 0), "RO access"}}},
    {"PSETEX", false, {{Begin::index(1), Find::range(0, 1, 0), "OW update"}}},
    {"PTTL", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"RENAME", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access delete"}, {Begin::index(2), Find::range(0, 1, 0), "OW update"}}},
    {"RENAMENX", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access delete"}, {Begin::index(2), Find::range(0, 1, 0), "OW insert"}}},
    {"RESTORE", false, {{Begin::index(1), Find::range(0, 1, 0), "OW update"}}},
    {"RESTORE-ASKING", false, {{Begin::index(1), Find::range(0, 1, 0), "OW update"}}},
    {"RPOP", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access delete"}}},
    {"RPOPLPUSH", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access delete"}, {Begin::index(2), Find::range(0, 1, 0), "RW insert"}}},
    {"RPUSH", false, {{Begin::index(1), Find::range(0, 1, 0), "RW insert"}}},
    {"RPUSHX", false, {{Begin::index(1), Find::range(0, 1, 0), "RW insert"}}},
    {"SADD", false, {{Begin::index(1), Find::range(0, 1, 0), "RW insert"}}},
    {"SCARD", false, {{Begin::index(1), Find::range(0, 1, 0), "RO"}}},
    {"SDIFF", false, {{Begin::index(1), Find::range(-1, 1, 0), "RO access"}}},
    {"SDIFFCARD", false, {{Begin::index(1), Find::keynum(0, 1, 1), "RO access"}}},
    {"SDIFFSTORE", false, {{Begin::index(1), Find::range(0, 1, 0), "OW update"}, {Begin::index(2), Find::range(-1, 1, 0), "RO access"}}},
    {"SET", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access update variable_flags"}}},
    {"SETBIT", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access update"}}},
    {"SETEX", false, {{Begin::index(1), Find::range(0, 1, 0), "OW update"}}},
    {"SETNX", false, {{Begin::index(1), Find::range(0, 1, 0), "OW insert"}}},
    {"SETRANGE", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"SINTER", false, {{Begin::index(1), Find::range(-1, 1, 0), "RO access"}}},
    {"SINTERCARD", false, {{Begin::index(1), Find::keynum(0, 1, 1), "RO access"}}},
    {"SINTERSTORE", false, {{Begin::index(1), Find::range(0, 1, 0), "OW update"}, {Begin::index(2), Find::range(-1, 1, 0), "RO access"}}},
    {"SISMEMBER", false, {{Begin::index(1), Find::range(0, 1, 0), "RO"}}},
    {"SMEMBERS", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"SMISMEMBER", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"SMOVE", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access delete"}, {Begin::index(2), Find::range(0, 1, 0), "RW insert"}}},
    {"SORT", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}, {Begin::unknown(), Find::unknown(), "RO access"}, {Begin::unknown(), Find::unknown(), "OW update"}}},
    {"SORT_RO", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}, {Begin::unknown(), Find::unknown(), "RO access"}}},
    {"SPOP", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access delete"}}},
    {"SPUBLISH", false, {{Begin::index(1), Find::range(0, 1, 0), "not_key"}}},
    {"SRANDMEMBER", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"SREM", false, {{Begin::index(1), Find::range(0, 1, 0), "RW delete"}}},
    {"SSCAN", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"SSUBSCRIBE", false, {{Begin::index(1), Find::range(-1, 1, 0), "not_key"}}},
    {"STRLEN", false, {{Begin::index(1), Find::range(0, 1, 0), "RO"}}},
    {"SUBSTR", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"SUNION", false, {{Begin::index(1), Find::range(-1, 1, 0), "RO access"}}},
    {"SUNIONCARD", false, {{Begin::index(1), Find::keynum(0, 1, 1), "RO access"}}},
    {"SUNIONSTORE", false, {{Begin::index(1), Find::range(0, 1, 0), "OW update"}, {Begin::index(2), Find::range(-1, 1, 0), "RO access"}}},
    {"SUNSUBSCRIBE", false, {{Begin::index(1), Find::range(-1, 1, 0), "not_key"}}},
    {"TOUCH", false, {{Begin::index(1), Find::range(-1, 1, 0), "RO"}}},
    {"TTL", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"TYPE", false, {{Begin::index(1), Find::range(0, 1, 0), "RO"}}},
    {"UNLINK", false, {{Begin::index(1), Find::range(-1, 1, 0), "RM delete"}}},
    {"WATCH", false, {{Begin::index(1), Find::range(-1, 1, 0), "RO"}}},
    {"XACK", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"XACKDEL", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update delete"}}},
    {"XADD", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"XAUTOCLAIM", false, {{Begin::index(1), Find::range(0, 1, 0), "RW delete"}}},
    {"XCFGSET", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"XCLAIM", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"XDEL", false, {{Begin::index(1), Find::range(0, 1, 0), "RW delete"}}},
    {"XDELEX", false, {{Begin::index(1), Find::range(0, 1, 0), "RW delete"}}},
    {"XGROUP|CREATE", false, {{Begin::index(2), Find::range(0, 1, 0), "RW insert"}}},
    {"XGROUP|CREATECONSUMER", false, {{Begin::index(2), Find::range(0, 1, 0), "RW insert"}}},
    {"XGROUP|DELCONSUMER", false, {{Begin::index(2), Find::range(0, 1, 0), "RW delete"}}},
    {"XGROUP|DESTROY", false, {{Begin::index(2), Find::range(0, 1, 0), "RW delete"}}},
    {"XGROUP|SETID", false, {{Begin::index(2), Find::range(0, 1, 0), "RW update"}}},
    {"XIDMPRECORD", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"XINFO|CONSUMERS", false, {{Begin::index(2), Find::range(0, 1, 0), "RO access"}}},
    {"XINFO|GROUPS", false, {{Begin::index(2), Find::range(0, 1, 0), "RO access"}}},
    {"XINFO|STREAM", false, {{Begin::index(2), Find::range(0, 1, 0), "RO access"}}},
    {"XLEN", false, {{Begin::index(1), Find::range(0, 1, 0), "RO"}}},
    {"XNACK", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"XPENDING", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"XRANGE", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"XREAD", false, {{Begin::keyword("STREAMS", 1), Find::range(-1, 1, 2), "RO access"}}},
    {"XREADGROUP", false, {{Begin::keyword("STREAMS", 4), Find::range(-1, 1, 2), "RO access"}}},
    {"XREVRANGE", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"XSETID", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"XTRIM", false, {{Begin::index(1), Find::range(0, 1, 0), "RW delete"}}},
    {"ZADD", false, {{Begin::index(1), Find::range(0, 1, 0), "RW update"}}},
    {"ZCARD", false, {{Begin::index(1), Find::range(0, 1, 0), "RO"}}},
    {"ZCOUNT", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"ZDIFF", false, {{Begin::index(1), Find::keynum(0, 1, 1), "RO access"}}},
    {"ZDIFFSTORE", false, {{Begin::index(1), Find::range(0, 1, 0), "OW update"}, {Begin::index(2), Find::keynum(0, 1, 1), "RO access"}}},
    {"ZINCRBY", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access update"}}},
    {"ZINTER", false, {{Begin::index(1), Find::keynum(0, 1, 1), "RO access"}}},
    {"ZINTERCARD", false, {{Begin::index(1), Find::keynum(0, 1, 1), "RO access"}}},
    {"ZINTERSTORE", false, {{Begin::index(1), Find::range(0, 1, 0), "OW update"}, {Begin::index(2), Find::keynum(0, 1, 1), "RO access"}}},
    {"ZLEXCOUNT", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"ZMPOP", false, {{Begin::index(1), Find::keynum(0, 1, 1), "RW access delete"}}},
    {"ZMSCORE", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"ZPOPMAX", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access delete"}}},
    {"ZPOPMIN", false, {{Begin::index(1), Find::range(0, 1, 0), "RW access delete"}}},
    {"ZRANDMEMBER", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"ZRANGE", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"ZRANGEBYLEX", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"ZRANGEBYSCORE", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"ZRANGESTORE", false, {{Begin::index(1), Find::range(0, 1, 0), "OW update"}, {Begin::index(2), Find::range(0, 1, 0), "RO access"}}},
    {"ZRANK", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"ZREM", false, {{Begin::index(1), Find::range(0, 1, 0), "RW delete"}}},
    {"ZREMRANGEBYLEX", false, {{Begin::index(1), Find::range(0, 1, 0), "RW delete"}}},
    {"ZREMRANGEBYRANK", false, {{Begin::index(1), Find::range(0, 1, 0), "RW delete"}}},
    {"ZREMRANGEBYSCORE", false, {{Begin::index(1), Find::range(0, 1, 0), "RW delete"}}},
    {"ZREVRANGE", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"ZREVRANGEBYLEX", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"ZREVRANGEBYSCORE", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"ZREVRANK", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"ZSCAN", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"ZSCORE", false, {{Begin::index(1), Find::range(0, 1, 0), "RO access"}}},
    {"ZUNION", false, {{Begin::index(1), Find::keynum(0, 1, 1), "RO access"}}},
    {"ZUNIONSTORE", false, {{Begin::index(1), Find::range(0, 1, 0), "OW update"}, {Begin::index(2), Find::keynum(0, 1, 1), "RO access"}}},
  };
  // clang-format on
  return rows;
}

// Looks a row up by its exact name, which has to be uppercase already and carry the "|SUBCOMMAND"
// part where the table has one. The pointer leads into the static vector, which is never changed
// after it is built, so callers may keep it; spec_of_rows does.
const Row* find(std::string_view upper_name) {
  const std::vector<Row>& rows = table();
  // lower_bound gives the first row whose name is not less than the one sought. That may be a
  // different, later name or the end, so both cases are ruled out before the row is returned.
  auto it = std::lower_bound(rows.begin(), rows.end(), upper_name,
                             [](const Row& r, std::string_view n) { return r.name < n; });
  return it != rows.end() && it->name == upper_name ? &*it : nullptr;
}

// Maps a refusal to its full error line, "ERR" prefix included. The views point at string
// literals, so they stay valid after the call.
std::string_view refusal_text(Refusal r) noexcept {
  switch (r) {
    case Refusal::unknown_command: return "ERR Invalid command specified";
    case Refusal::no_key_arguments: return "ERR The command has no key arguments";
    case Refusal::wrong_count: return "ERR Invalid number of arguments specified for command";
    // Leaves the switch for the shared return below, which also means that a value outside the
    // listed cases still gets a text.
    case Refusal::invalid_arguments: break;
  }
  return "ERR Invalid arguments specified for command";
}

namespace {

// The keys of `argv` by the specs of `row`, for the command `name` (upper
// case); the argument count has been checked.
std::variant<std::vector<Key>, Refusal> keys_by(const Row* row, std::string_view name,
                                                std::span<const std::string_view> argv) {
  // Signed on purpose of the arithmetic below: sums such as argc + from or argc + lastkey can drop
  // to zero or under, and with an unsigned size they would wrap to huge positions instead of
  // failing the comparisons.
  const int64_t argc = static_cast<int64_t>(argv.size());
  std::vector<Key> keys;
  bool invalid = false;
  // Each spec is resolved in two steps: `begin` gives the position where the search starts, then
  // `find` gives first, last and step from there. Inside the switches, `continue` drops just this
  // spec and moves to the next, while `break` leaves only the switch, which is why errors travel
  // in `invalid`.
  for (const Spec& spec : row->specs) {
    int64_t start = 0;
    switch (spec.begin.kind) {
      case Begin::Kind::index:
        start = spec.begin.pos;
        break;
      case Begin::Kind::keyword: {
        // A startfrom of zero or more scans forward from that position; a negative one counts from
        // the end and scans backward. In both directions the first match in scan order is taken
        // and ends the loop.
        const int64_t from = spec.begin.startfrom;
        std::optional<int64_t> found;
        if (from >= 0) {
          // An optional keyword part that the call is too short to hold is no error; the spec
          // simply adds no keys. GEORADIUS without STORE works the same way through the `found`
          // test further down.
          if (from >= argc) continue;
          for (int64_t i = from; i < argc && !found; ++i)
            if (base::ascii_iequal(argv[static_cast<std::size_t>(i)], spec.begin.word)) found = i;
        } else {
          // With KEYS and -2, a MIGRATE call of 9 arguments starts at position 7 and walks down.
          // Position 0 is the command name, so the scan stops at 1, and a start at 0 or below
          // skips the spec.
          const int64_t i0 = argc + from;
          if (i0 <= 0) continue;
          for (int64_t i = i0; i >= 1 && !found; --i)
            if (base::ascii_iequal(argv[static_cast<std::size_t>(i)], spec.begin.word)) found = i;
        }
        if (!found) continue;
        // The keys begin right after the keyword, so STREAMS found at position 1 gives a start of
        // 2. This may equal argc when the keyword is the last argument; the bounds test after the
        // switches then rejects the call.
        start = *found + 1;
        break;
      }
      // Such a spec says that keys exist whose place the table cannot express. It yields nothing
      // here; for SORT the STORE destination is added by name further down.
      case Begin::Kind::unknown:
        continue;
    }
    int64_t first = start, last = 0, step = 1;
    switch (spec.find.kind) {
      case Find::Kind::range: {
        // The three numbers are the last key, the step between keys and a limit. A last key of
        // zero or more is an offset from the start: LCS has 1, so start 1 gives last 2 and the
        // keys are at 1 and 2.
        const int64_t lastkey = spec.find.a, keystep = spec.find.b, limit = spec.find.c;
        if (lastkey >= 0) {
          last = start + lastkey;
        } else if (limit == 0) {
          // A negative last key counts back from the end of the call. For BLPOP a b 0, argc is 4
          // and lastkey is -2, so last is 2 and the trailing timeout is left out of the keys.
          last = argc + lastkey;
        } else {
          // With a limit, only a fraction of the remaining arguments are keys. For XREAD STREAMS a
          // b 0 0, argc is 6 and start is 2, so last = 2 - 1 + (6 - 2) / 2 = 3: the keys are at 2
          // and 3, and the ids after them are not counted.
          last = start + lastkey + (argc - start) / limit;
        }
        step = keystep;
        break;
      }
      case Find::Kind::keynum: {
        // Here the call states its own number of keys: `a` is the offset of that count from the
        // start, `b` the offset of the first key and `c` the step. For EVAL script 2 k1 k2 x,
        // start is 2, the count at position 2 is 2, first is 3 and last is 4.
        const int64_t at = start + spec.find.a;
        std::optional<int64_t> count;
        if (at < argc) count = signed_count(argv[static_cast<std::size_t>(at)]);
        // The unsigned comparison handles two cases at once: a negative count turns into a very
        // large number and fails just like one above argc. It also keeps the multiplication below
        // small, so last cannot overflow. A count that is absent or not a number is refused here
        // too.
        if (!count || static_cast<uint64_t>(*count) > static_cast<uint64_t>(argc)) {
          invalid = true;
          break;
        }
        // Zero keys is a legal count, not an error. The spec adds nothing, and the end of the
        // function decides by allow_empty whether an empty result is acceptable.
        if (*count == 0) continue;
        first = start + spec.find.b;
        step = spec.find.c;
        // The step is applied count - 1 times, since the first key is already in place. For MSETEX
        // 2 a 1 b 2, first is 2 and step is 2, so last = 2 + 2 * 1 = 4 and the keys are at 2 and
        // 4, with the values between them passed over.
        last = first + step * (*count - 1);
        break;
      }
      case Find::Kind::unknown:
        continue;
    }
    if (invalid) break;
    // The one bounds check for every kind of spec. Once last is inside the call and not before
    // first, each position in the loop below can be used as an index into argv. An empty range
    // counts as invalid too: PFMERGE with just a destination has first 2 and last 1 for its
    // sources.
    if (last >= argc || last < first) {
      invalid = true;
      break;
    }
    // A step of zero or less would keep the loop below from ever passing `last`.
    if (step <= 0) step = 1;
    // For MSET a 1 b 2, first is 1, last is 4 and step is 2, so positions 1 and 3 are added. Last
    // need not be a key itself; it is only the upper limit.
    for (int64_t p = first; p <= last; p += step) keys.push_back(Key{static_cast<std::size_t>(p), spec.flags});
  }
  // The result is all or nothing: one bad spec also throws away the keys that earlier specs had
  // found, so a caller never gets a partial list.
  if (invalid) keys.clear();

  // Flags that depend on the command's options.
  if (name == "SET") {
    // Plain SET overwrites without needing the old value. Options start at position 3, after key
    // and value, so a value that happens to be "GET" does not count. GET is tested before the IF
    // words and wins when both are given, because returning the old value adds "access" to the
    // flags.
    std::string_view f = "OW update";
    if (argc >= 4 && any_word_from(argv, 3, {"GET"})) {
      f = "RW access update";
    } else if (argc >= 4 && any_word_from(argv, 3, {"IFEQ", "IFNE", "IFDEQ", "IFDNE"})) {
      f = "RW update";
    }
    for (Key& k : keys) k.flags = f;
  } else if (name == "SORT" && argc >= 4) {
    // Walks from the end so that the last STORE followed by an argument decides. For SORT k STORE
    // a STORE b, j is 5 and position 4 holds the word, so b is the destination. Stopping at 3
    // means the word is never looked for at position 1, where the source key stands.
    for (int64_t j = argc - 1; j >= 3; --j)
      if (base::ascii_iequal(argv[static_cast<std::size_t>(j - 1)], "STORE")) {
        keys.push_back(Key{static_cast<std::size_t>(j), "OW update"});
        break;
      }
  } else if (name == "DELEX") {
    // With nothing but the key, argc is 2 and the deletion is unconditional, hence RM. Any further
    // argument switches the flags to RW.
    for (Key& k : keys) k.flags = argc >= 3 ? "RW delete" : "RM delete";
  } else if (name == "MIGRATE") {
    // An empty argument at position 3 goes with the KEYS form and is no key there. For MIGRATE h p
    // "" 0 5000 KEYS a b, the specs give 3, 7 and 8, and 3 is taken out. The size test keeps
    // position 3 when it is the only key found.
    if (keys.size() >= 2 && argc >= 4 && argv[3].empty())
      std::erase_if(keys, [](const Key& k) { return k.position == 3; });
    for (Key& k : keys) k.flags = "RW access delete";
  } else if (name == "BITFIELD") {
    // The table's flags cover the writing case. A call without SET or INCRBY, such as BITFIELD k
    // GET u8 0, is downgraded to RO, which makes its key show up in read_only_positions.
    const bool writes = any_word_from(argv, 2, {"SET", "INCRBY"});
    for (Key& k : keys) k.flags = writes ? "RW access update" : "RO access";
  }

  if (keys.empty()) {
    // PFMERGE with only a destination is accepted although its source range was empty. That range
    // cleared the list above, so the destination at position 1 is put back with the flags of the
    // first spec.
    if (invalid && name == "PFMERGE" && argc == 2) return std::vector<Key>{Key{1, row->specs.front().flags}};
    // EVAL script 0 ends here with an empty list as a success. The test does not ask about
    // `invalid`, so for these rows an unusable key count gives the same empty list.
    if (row->allow_empty) return keys;
    return Refusal::invalid_arguments;
  }
  return keys;
}

// The key-layout entry of each command-table row (null when it has none), by the
// row's place in command_table::ROWS.
const std::array<const Row*, ROW_COUNT>& spec_of_rows() {
  // Runs the lookups once, at the first call; later calls just read the array. Entries keep the
  // order of ROWS, which lets read_only_positions turn a row pointer into an index. A command
  // without a key layout, or a container whose layouts are listed per subcommand, has null here.
  static const std::array<const Row*, ROW_COUNT>* index = [] {
    auto* out = new std::array<const Row*, ROW_COUNT>{};
    for (std::size_t i = 0; i < ROW_COUNT; ++i) (*out)[i] = find(ROWS[i].name);
    return out;
  }();
  return *index;
}

}  // namespace

// Resolves a raw call in which argv[0] is the command name in any case. The order of the checks
// fixes which refusal is given: a command without a key layout is reported as such even when its
// argument count is wrong too.
std::variant<std::vector<Key>, Refusal> keys_of(std::span<const std::string_view> argv) {
  const int64_t argc = static_cast<int64_t>(argv.size());
  if (argc == 0) return Refusal::unknown_command;
  const std::string name = upper(argv[0]);
  std::string lookup = name;
  // For a container the second word becomes part of the name, so "object encoding k" is looked up
  // as "OBJECT|ENCODING". Positions in such rows still count from the container word, which is why
  // their first key is at 2.
  if (argc >= 2 && arity::is_container(name)) lookup += "|" + upper(argv[1]);
  const Row* row = find(lookup);
  if (row == nullptr) {
    // Separates a command that exists but has no key layout from one that does not exist. It is
    // enough that either the full name has an arity or the first word alone is known.
    if (arity::of(lookup).has_value() || arity::is_known(name)) return Refusal::no_key_arguments;
    return Refusal::unknown_command;
  }
  // Has to come before keys_by, which takes the argument count as checked. Both calls get the
  // plain command name, not the joined one, as the overrides in keys_by are written for plain
  // names.
  if (arity::check(name, argv).has_value()) return Refusal::wrong_count;
  return keys_by(row, name, argv);
}

// Returns the positions of keys that this particular call only reads. Every failure (null row,
// empty call, wrong count, refusal) gives an empty list, so the caller cannot tell these from a
// call without read-only keys. `row` has to be null or point into ROWS, because its index is
// computed from its address.
std::vector<std::size_t> read_only_positions(const CommandRow* row, std::span<const std::string_view> argv) {
  std::vector<std::size_t> out;
  if (row == nullptr || argv.empty()) return out;
  std::variant<std::vector<Key>, Refusal> found;
  if (row->has(flag::CONTAINER) && argv.size() >= 2) {
    // The specs are the subcommand's: the general road.
    found = keys_of(argv);
  } else {
    // Skips the name building and the binary search of keys_of by going from the row's index
    // straight to its layout. A container called without a subcommand also lands here.
    const Row* spec = spec_of_rows()[static_cast<std::size_t>(row - ROWS.data())];
    // The null test must stay ahead of keys_by, which dereferences the layout at once, and the
    // arity check stands in for the one that keys_of would have done.
    if (spec == nullptr || arity::check(row, argv).has_value()) return out;
    found = keys_by(spec, row->name, argv);
  }
  // A refusal holds the other alternative, so get_if gives null and the list stays empty.
  if (const auto* keys = std::get_if<std::vector<Key>>(&found))
    for (const Key& k : *keys)
      if (k.flags.substr(0, 2) == "RO") out.push_back(k.position);
  return out;
}

}  // namespace velmor::command_table::key_specs
