#include "pipeline/classify.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <optional>
#include <variant>
#include <vector>

#include "base/names.h"
#include "command_table/key_specs.h"
#include "command_table/keyspec.h"
#include "command_table/table.h"

namespace velmor::pipeline {

namespace {

constexpr std::array<std::string_view, 32> ONE_KEY_WRITES = {
    "APPEND",  "DECR",       "DECRBY",  "GETDEL",  "GETSET",    "HDEL",       "HINCRBY",      "HINCRBYFLOAT",
    "HMSET",   "HPEXPIREAT", "HSET",    "HSETNX",  "INCR",      "INCRBY",     "INCRBYFLOAT",  "LPOP",
    "LPUSH",   "PERSIST",    "PEXPIREAT", "PFADD", "PSETEX",    "RPOP",       "RPUSH",        "SADD",
    "SET",     "SETEX",      "SETNX",   "SREM",    "XADD",      "ZADD",       "ZINCRBY",      "ZREM",
};
static_assert(base::sorted_unique(ONE_KEY_WRITES));

// Which reply of a write means it changed nothing.
enum class Unchanged : uint8_t { Zero, ZeroOrMinusOne, Set, EmptyPop };

struct UnchangedRow {
  std::string_view name;
  Unchanged rule;
};

constexpr std::array<UnchangedRow, 42> UNCHANGED = {{
    {"BLMOVE", Unchanged::EmptyPop},     {"BLMOVEM", Unchanged::EmptyPop},   {"BLMPOP", Unchanged::EmptyPop},
    {"BLPOP", Unchanged::EmptyPop},      {"BRPOP", Unchanged::EmptyPop},     {"BRPOPLPUSH", Unchanged::EmptyPop},
    {"BZMPOP", Unchanged::EmptyPop},     {"BZPOPMAX", Unchanged::EmptyPop},  {"BZPOPMIN", Unchanged::EmptyPop},
    {"COPY", Unchanged::Zero},           {"DEL", Unchanged::Zero},           {"EXPIRE", Unchanged::Zero},
    {"EXPIREAT", Unchanged::Zero},       {"HDEL", Unchanged::Zero},          {"HSETNX", Unchanged::Zero},
    {"LINSERT", Unchanged::ZeroOrMinusOne}, {"LMOVE", Unchanged::EmptyPop},  {"LMOVEM", Unchanged::EmptyPop},
    {"LMPOP", Unchanged::EmptyPop},      {"LPOP", Unchanged::EmptyPop},      {"LPUSHX", Unchanged::Zero},
    {"LREM", Unchanged::Zero},           {"MOVE", Unchanged::Zero},          {"MSETNX", Unchanged::Zero},
    {"PERSIST", Unchanged::Zero},        {"PEXPIRE", Unchanged::Zero},       {"PEXPIREAT", Unchanged::Zero},
    {"RENAMENX", Unchanged::Zero},       {"RPOP", Unchanged::EmptyPop},      {"RPOPLPUSH", Unchanged::EmptyPop},
    {"RPUSHX", Unchanged::Zero},         {"SADD", Unchanged::Zero},          {"SET", Unchanged::Set},
    {"SETNX", Unchanged::Zero},          {"SMOVE", Unchanged::Zero},         {"SPOP", Unchanged::EmptyPop},
    {"SREM", Unchanged::Zero},           {"UNLINK", Unchanged::Zero},        {"ZMPOP", Unchanged::EmptyPop},
    {"ZPOPMAX", Unchanged::EmptyPop},    {"ZPOPMIN", Unchanged::EmptyPop},   {"ZREM", Unchanged::Zero},
}};

constexpr bool unchanged_sorted() {
  for (std::size_t i = 1; i < UNCHANGED.size(); ++i)
    if (!(UNCHANGED[i - 1].name < UNCHANGED[i].name)) return false;
  return true;
}
static_assert(unchanged_sorted());

const UnchangedRow* unchanged_rule(std::string_view name) noexcept {
  auto it = std::lower_bound(UNCHANGED.begin(), UNCHANGED.end(), name,
                             [](const UnchangedRow& r, std::string_view n) { return r.name < n; });
  return it != UNCHANGED.end() && it->name == name ? &*it : nullptr;
}

bool is_null(std::string_view reply) noexcept { return reply == "_\r\n" || reply == "$-1\r\n"; }

// SET's null reply means nothing changed unless GET asked for the old value of
// an unconditional write (which then wrote although there was nothing before).
bool set_changed_nothing(Argv argv) noexcept {
  bool get = false;
  bool condition = false;
  for (std::size_t i = 3; i < argv.size(); ++i) {
    const std::string_view a = argv[i];
    if (base::is_word(a, "EX") || base::is_word(a, "PX") || base::is_word(a, "EXAT") || base::is_word(a, "PXAT") || base::is_word(a, "IFNE") ||
        base::is_word(a, "IFDNE")) {
      ++i;
    } else if (base::is_word(a, "IFEQ") || base::is_word(a, "IFDEQ")) {
      condition = true;
      ++i;
    } else if (base::is_word(a, "XX")) {
      condition = true;
    } else if (base::is_word(a, "GET")) {
      get = true;
    }
  }
  return !get || condition;
}

// Whether the keys a command changes fall into several of `shards` shards.
bool written_keys_of_several_shards(Argv argv, const command_table::keyspec::Keys& keys, std::size_t shards) {
  // What the command does to each key, by its key specification; a command
  // the specifications do not cover counts as writing every key.
  const auto specs = command_table::key_specs::keys_of(argv);
  const auto* found = std::get_if<std::vector<command_table::key_specs::Key>>(&specs);
  if (found == nullptr) return true;
  auto only_read = [&](std::size_t position) {
    for (const command_table::key_specs::Key& k : *found)
      if (k.position == position) return k.flags.starts_with("RO ") || k.flags == "RO";
    return false;
  };
  std::optional<std::size_t> first;
  for (std::size_t p : keys) {
    if (only_read(p)) continue;
    const std::size_t shard = store::shard_of(argv[p], shards);
    if (first && *first != shard) return true;
    first = shard;
  }
  return false;
}

}  // namespace

bool is_script(std::string_view name) noexcept {
  const command_table::CommandRow* row = command_table::find_command(name);
  return row != nullptr && row->has(command_table::flag::SCRIPT);
}

// One list serves both: the keyspace's stamping rule and the pipeline.
bool asks_only(std::string_view name) noexcept { return store::access::looks_only(name); }

bool one_key_write(std::string_view name) noexcept {
  // The listed names have 3 to 12 bytes, none of them 8.
  if (name.size() < 3 || name.size() > 12 || name.size() == 8) return false;
  return base::is_listed(ONE_KEY_WRITES, name);
}

bool keys_of_several_shards(const store::Store& store, std::size_t db, std::string_view name, Argv argv,
                            bool mutates) noexcept {
  if (name == "MSET" || name == "MSETNX" || one_key_write(name) || !mutates) return false;
  const command_table::keyspec::Keys keys = command_table::keyspec::key_positions(name, argv);
  if (keys.empty() || db >= store->size()) return false;
  const std::size_t shards = (*store)[db]->size();
  auto it = keys.begin();
  const std::size_t first = store::shard_of(argv[*it], shards);
  for (++it; it != keys.end(); ++it)
    if (store::shard_of(argv[*it], shards) != first) return written_keys_of_several_shards(argv, keys, shards);
  return false;
}


bool sort_reads_hash_fields(Argv argv) noexcept {
  std::size_t i = 2;
  while (i < argv.size()) {
    const std::string_view a = argv[i];
    if (base::is_word(a, "BY") || base::is_word(a, "GET")) {
      if (i + 1 < argv.size()) {
        const std::string_view pattern = argv[i + 1];
        const std::size_t star = pattern.find('*');
        if (star != std::string_view::npos) {
          // The first "->" after the star; any later one would leave a byte
          // after this one.
          const std::size_t arrow = pattern.find("->", star + 1);
          if (arrow != std::string_view::npos && arrow + 2 < pattern.size()) return true;
        }
      }
      i += 2;
    } else if (base::is_word(a, "STORE")) {
      i += 2;
    } else if (base::is_word(a, "LIMIT")) {
      i += 3;
    } else {
      i += 1;
    }
  }
  return false;
}

bool changed_nothing(std::string_view name, Argv argv, std::string_view reply) noexcept {
  const UnchangedRow* row = unchanged_rule(name);
  if (row == nullptr) return false;
  switch (row->rule) {
    case Unchanged::Zero: return reply == ":0\r\n";
    case Unchanged::ZeroOrMinusOne: return reply == ":0\r\n" || reply == ":-1\r\n";
    case Unchanged::Set: return is_null(reply) && set_changed_nothing(argv);
    case Unchanged::EmptyPop:
      return is_null(reply) || reply == "*-1\r\n" || reply == "*0\r\n" || reply == "~0\r\n";
  }
  return false;
}

void used_on_error(const store::Store& store, std::size_t db, std::string_view name, Argv argv) {
  assert(db < store->size());
  const store::Db& d = store::db_of(store, db);
  for (std::size_t p : command_table::keyspec::key_positions(name, argv)) {
    store::ShardLock& shard = *(*d)[store::shard_of(argv[p], d->size())];
    const store::ShardRead r = shard.read();
    r.map().use_key(argv[p]);
  }
}

store::access::AccessScope access_scope(std::string_view name, std::chrono::steady_clock::time_point start,
                                        Argv argv) {
  return access_scope(command_table::find_command(name), name, start, argv);
}

store::access::AccessScope access_scope(const command_table::CommandRow* row, std::string_view name,
                                        std::chrono::steady_clock::time_point start, Argv argv) {
  const bool script = row != nullptr && row->has(command_table::flag::SCRIPT);
  // Named keys only matter for commands with more than one argument after the
  // name; most have few keys, so they are gathered on the stack.
  std::array<std::string_view, 16> small;
  std::vector<std::string_view> many;
  std::span<const std::string_view> keys;
  if (argv.size() >= 3) {
    const command_table::keyspec::Keys positions = command_table::keyspec::key_positions(row, argv);
    if (positions.size() <= small.size()) {
      std::size_t n = 0;
      for (std::size_t p : positions) small[n++] = argv[p];
      keys = std::span<const std::string_view>(small.data(), n);
    } else {
      many.reserve(positions.size());
      for (std::size_t p : positions) many.push_back(argv[p]);
      keys = many;
    }
  }
  return store::access::AccessScope(name, script, argv.size(), keys, start);
}

}  // namespace velmor::pipeline
