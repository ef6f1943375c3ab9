#include "command_table/write_class.h"

#include "base/names.h"
#include "command_table/table.h"

namespace velmor::command_table {

namespace {

using base::is_word;

// GEORADIUS key lon lat radius unit [options]: options from position 6;
// GEORADIUSBYMEMBER key member radius unit [options]: from 5. Option values are
// looked at like option names: a STORE key that spells STORE counts.
bool stores_result(std::span<const std::string_view> argv, std::size_t first_option) noexcept {
  for (std::size_t i = first_option; i < argv.size(); ++i)
    if (is_word(argv[i], "STORE") || is_word(argv[i], "STOREDIST")) return true;
  return false;
}

// SCRIPT and FUNCTION with a subcommand: only the ones that change the script
// cache or the function store write. (A subcommand that is not UTF-8 matches
// none.)
bool subcommand_writes(WriteClass c, std::span<const std::string_view> argv) noexcept {
  if (argv.size() < 2) return false;
  const std::string_view sub = argv[1];
  if (is_word(sub, "LOAD") || is_word(sub, "FLUSH")) return true;
  if (c == WriteClass::script_cache) return is_word(sub, "RESET");
  return is_word(sub, "DELETE") || is_word(sub, "RESTORE");
}

// MIGRATE's options (from argv[6] up to KEYS) name COPY: it then only reads
// here. Operands of AUTH and AUTH2 are skipped, not taken for options.
bool copies_only(std::span<const std::string_view> argv) noexcept {
  for (std::size_t i = 6; i < argv.size(); ++i) {
    const std::string_view word = argv[i];
    if (is_word(word, "COPY")) return true;
    if (is_word(word, "AUTH")) {
      i += 1;
    } else if (is_word(word, "AUTH2")) {
      i += 2;
    } else if (!is_word(word, "REPLACE")) {
      return false;
    }
  }
  return false;
}

// The row's write class, for the stream (`for_replica` false) or for a
// read-only replica's refusal.
bool writes(const CommandRow& row, std::span<const std::string_view> argv, bool for_replica) noexcept {
  switch (row.facts.write) {
    case WriteClass::by_flag: return row.has(flag::WRITE);
    case WriteClass::never: return false;
    case WriteClass::stream_only: return !for_replica;
    case WriteClass::script_cache:
    case WriteClass::function_store: return subcommand_writes(row.facts.write, argv);
    case WriteClass::sketch_debug: return pfdebug_mutates(argv);
    case WriteClass::debug_populate: return argv.size() >= 2 && is_word(argv[1], "POPULATE");
    case WriteClass::moves_keys: return !for_replica || !copies_only(argv);
    case WriteClass::import_set: return argv.size() >= 2 && is_word(argv[1], "SET");
    case WriteClass::radius_store: return for_replica || stores_result(argv, 6);
    case WriteClass::member_radius_store: return for_replica || stores_result(argv, 5);
  }
  return row.has(flag::WRITE);
}

}  // namespace

bool is_write_command(std::string_view name) noexcept {
  const CommandRow* row = find_command(name);
  return row != nullptr && row->has(flag::WRITE);
}

bool pfdebug_mutates(std::span<const std::string_view> argv) noexcept {
  return argv.size() >= 2 && (is_word(argv[1], "RESET") || is_word(argv[1], "TODENSE"));
}

bool command_mutates_for_replication(const CommandRow* row, std::span<const std::string_view> argv) noexcept {
  return row != nullptr && writes(*row, argv, false);
}

bool command_mutates_for_replication(std::string_view name, std::span<const std::string_view> argv) noexcept {
  return command_mutates_for_replication(find_command(name), argv);
}

bool is_denied_on_readonly_replica(const CommandRow* row, std::span<const std::string_view> argv) noexcept {
  return row != nullptr && writes(*row, argv, true);
}

bool is_denied_on_readonly_replica(std::string_view name, std::span<const std::string_view> argv) noexcept {
  return is_denied_on_readonly_replica(find_command(name), argv);
}

}  // namespace velmor::command_table
