#include "pipeline/classify.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <optional>
#include <vector>

#include "base/names.h"
#include "command_table/key_specs.h"
#include "command_table/keyspec.h"
#include "command_table/table.h"
#include "keyspace/expiry.h"
#include "sync/tag_locks.h"

namespace velmor::pipeline {

namespace {

using command_table::Unchanged;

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
bool written_keys_of_several_shards(const Command& c, Argv argv, std::size_t shards) {
  // What the command does to each key, by its key specs; a command the specs
  // do not cover counts as writing every key.
  const std::vector<std::size_t> read_only = command_table::key_specs::read_only_positions(c.row, argv);
  std::optional<std::size_t> first;
  for (std::size_t p : c.keys()) {
    if (std::find(read_only.begin(), read_only.end(), p) != read_only.end()) continue;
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

// One rule serves both: the keyspace's stamping rule and the pipeline.
bool asks_only(std::string_view name) noexcept { return store::access::looks_only(name); }

bool one_key_write(std::string_view name) noexcept {
  return command_table::marked(command_table::find_command(name), command_table::mark::ONE_KEY);
}

bool keys_of_several_shards(const store::Store& store, std::size_t db, const Command& c, Argv argv,
                            bool mutates) noexcept {
  const CommandRow* row = c.row;
  if (!mutates || row == nullptr || row->marked(command_table::mark::ONE_KEY) ||
      row->facts.stripes == command_table::Stripes::shared_pairs)
    return false;
  const Keys& keys = c.keys();
  if (keys.empty() || db >= store->size()) return false;
  const std::size_t shards = (*store)[db]->size();
  auto it = keys.begin();
  const std::size_t first = store::shard_of(argv[*it], shards);
  for (++it; it != keys.end(); ++it)
    if (store::shard_of(argv[*it], shards) != first) return written_keys_of_several_shards(c, argv, shards);
  return false;
}

bool keys_of_several_shards(const store::Store& store, std::size_t db, std::string_view name, Argv argv,
                            bool mutates) noexcept {
  return keys_of_several_shards(store, db, Command::of(name, argv), argv, mutates);
}

namespace {

bool sort_runs_alone(Argv argv) noexcept;

// The rules of runs_alone that need two arguments after the name; kept out of
// line so that the common answer (no) costs no spills.
[[gnu::noinline]] bool runs_alone_by_arguments(const store::Store& store, std::size_t db, const Command& c, Argv argv,
                                               bool is_write) noexcept {
  if (base::name_is(c.name, "CONFIG") && is_word(argv[1], "SET") && sync::tag_locks::config_set_names_switch(argv))
    return true;
  if (keys_of_several_shards(store, db, c, argv, is_write)) return true;
  // DEBUG POPULATE writes keys of every shard without their stripes.
  if (base::name_is(c.name, "DEBUG") && is_word(argv[1], "POPULATE")) return true;
  return base::name_is(c.name, "SORT") && sort_runs_alone(argv);
}

}  // namespace

bool runs_alone(const store::Store& store, std::size_t db, const Command& c, Argv argv, bool is_write,
                bool script_without_tag) noexcept {
  if (script_without_tag) return true;
  const command_table::Reach reach = c.facts().reach;
  if ((reach == command_table::Reach::flush || reach == command_table::Reach::swap) &&
      keyspace::expiry::REPLAYING == 0)
    return true;
  if (sync::tag_locks::ENABLED.load(std::memory_order_relaxed) && sync::tag_locks::sees_the_whole_keyspace(c.name))
    return true;
  // CONFIG SET of a switch, a write over several shards, DEBUG POPULATE and
  // a SORT through hash fields all name at least two arguments.
  return argv.size() >= 3 && runs_alone_by_arguments(store, db, c, argv, is_write);
}

namespace {

// What a SORT's options ask for, read as the command reads them.
struct SortPatterns {
  bool reads_keys = false;    // a BY or GET pattern names other keys ("*")
  bool reads_fields = false;  // ... and hash fields in them ("->" and a byte after the "*")
  bool stores = false;        // STORE with a destination
};

SortPatterns sort_patterns(Argv argv) noexcept {
  SortPatterns out;
  std::size_t i = 2;
  while (i < argv.size()) {
    const std::string_view a = argv[i];
    if (base::is_word(a, "BY") || base::is_word(a, "GET")) {
      if (i + 1 < argv.size()) {
        const std::string_view pattern = argv[i + 1];
        const std::size_t star = pattern.find('*');
        if (star != std::string_view::npos) {
          out.reads_keys = true;
          // The first "->" after the star; any later one would leave a byte
          // after this one.
          const std::size_t arrow = pattern.find("->", star + 1);
          if (arrow != std::string_view::npos && arrow + 2 < pattern.size()) out.reads_fields = true;
        }
      }
      i += 2;
    } else if (base::is_word(a, "STORE")) {
      if (i + 1 < argv.size()) out.stores = true;
      i += 2;
    } else if (base::is_word(a, "LIMIT")) {
      i += 3;
    } else {
      i += 1;
    }
  }
  return out;
}

// A SORT through hash fields, or one that stores what its patterns read: the
// options read once for both.
bool sort_runs_alone(Argv argv) noexcept {
  const SortPatterns p = sort_patterns(argv);
  return p.reads_fields || (p.stores && p.reads_keys);
}

}  // namespace

bool sort_reads_hash_fields(Argv argv) noexcept { return sort_patterns(argv).reads_fields; }

bool sort_stores_what_patterns_read(Argv argv) noexcept {
  const SortPatterns p = sort_patterns(argv);
  return p.stores && p.reads_keys;
}

bool changed_nothing(const CommandRow* row, Argv argv, std::string_view reply) noexcept {
  if (row == nullptr) return false;
  switch (row->facts.unchanged) {
    case Unchanged::never: return false;
    case Unchanged::zero: return reply == ":0\r\n";
    case Unchanged::zero_or_minus_one: return reply == ":0\r\n" || reply == ":-1\r\n";
    case Unchanged::set: return is_null(reply) && set_changed_nothing(argv);
    case Unchanged::empty_pop:
      return is_null(reply) || reply == "*-1\r\n" || reply == "*0\r\n" || reply == "~0\r\n";
  }
  return false;
}

bool changed_nothing(std::string_view name, Argv argv, std::string_view reply) noexcept {
  return changed_nothing(command_table::find_command(name), argv, reply);
}

void used_on_error(const store::Store& store, std::size_t db, const Keys& keys, Argv argv) {
  assert(db < store->size());
  const store::Db& d = store::db_of(store, db);
  for (std::size_t p : keys) {
    store::ShardLock& shard = *(*d)[store::shard_of(argv[p], d->size())];
    const store::ShardRead r = shard.read();
    r.map().use_key(argv[p]);
  }
}

void used_on_error(const store::Store& store, std::size_t db, std::string_view name, Argv argv) {
  used_on_error(store, db, command_table::keyspec::key_positions(name, argv), argv);
}

store::access::AccessScope access_scope(std::string_view name, std::chrono::steady_clock::time_point start,
                                        Argv argv) {
  return access_scope(Command::of(name, argv), start, argv);
}

store::access::AccessScope access_scope(const Command& c, std::chrono::steady_clock::time_point start, Argv argv) {
  const bool script = c.row != nullptr && c.row->has(command_table::flag::SCRIPT);
  const bool looks = c.row != nullptr ? c.row->marked(command_table::mark::ASKS_ONLY) : asks_only(c.name);
  // Named keys only matter for commands with more than one argument after the
  // name; most have few keys, so they are gathered on the stack.
  std::array<std::string_view, 16> small;
  std::vector<std::string_view> many;
  std::span<const std::string_view> keys;
  if (argv.size() >= 3) {
    if (c.keys().size() <= small.size()) {
      std::size_t n = 0;
      for (std::size_t p : c.keys()) small[n++] = argv[p];
      keys = std::span<const std::string_view>(small.data(), n);
    } else {
      many.reserve(c.keys().size());
      for (std::size_t p : c.keys()) many.push_back(argv[p]);
      keys = many;
    }
  }
  return store::access::AccessScope(argv.size(), keys, start, !(script || looks));
}

}  // namespace velmor::pipeline
