#include "command_table/write_class.h"

#include <optional>

#include "base/names.h"
#include "command_table/table.h"

namespace velmor::command_table {

namespace {

using base::is_word;
using base::name_is;

// GEORADIUS key lon lat radius unit [options]: options from position 6;
// GEORADIUSBYMEMBER key member radius unit [options]: from 5. Option values are
// looked at like option names: a STORE key that spells STORE counts.
bool stores_result(std::span<const std::string_view> argv, std::size_t first_option) noexcept {
  for (std::size_t i = first_option; i < argv.size(); ++i)
    if (is_word(argv[i], "STORE") || is_word(argv[i], "STOREDIST")) return true;
  return false;
}

// SCRIPT and FUNCTION with a subcommand: only the ones that change the script
// or function store write. (A subcommand that is not UTF-8 matches none.)
std::optional<bool> container_writes(std::string_view name, std::span<const std::string_view> argv) noexcept {
  if (argv.size() < 2) return std::nullopt;
  const std::string_view sub = argv[1];
  if (is_word(sub, "LOAD") || is_word(sub, "FLUSH")) return true;
  if (name.size() == 6) return is_word(sub, "RESET");           // SCRIPT
  return is_word(sub, "DELETE") || is_word(sub, "RESTORE");     // FUNCTION
}

// The answers that differ from the row's write flag; nothing means "the flag".
// `for_replica` picks the read-only replica column.
std::optional<bool> special(std::string_view name, std::span<const std::string_view> argv,
                            bool for_replica) noexcept {
  switch (name.size()) {
    case 4:
      if (name_is(name, "EVAL")) return false;
      break;
    case 5:
      if (name_is(name, "FCALL")) return false;
      break;
    case 6:
      if (name_is(name, "SELECT")) return for_replica ? std::optional<bool>(false) : std::nullopt;
      if (name_is(name, "SCRIPT")) return container_writes(name, argv);
      break;
    case 7:
      if (name_is(name, "EVALSHA")) return false;
      if (name_is(name, "EVAL_RO")) return for_replica ? std::nullopt : std::optional<bool>(false);
      if (name_is(name, "PFDEBUG")) return pfdebug_mutates(argv);
      if (name_is(name, "MIGRATE")) return true;
      if (name_is(name, "HIMPORT")) return argv.size() >= 2 && is_word(argv[1], "SET");
      break;
    case 8:
      if (name_is(name, "FCALL_RO")) return for_replica ? std::nullopt : std::optional<bool>(false);
      if (name_is(name, "FUNCTION")) return container_writes(name, argv);
      break;
    case 9:
      if (name_is(name, "GEORADIUS")) return for_replica || stores_result(argv, 6);
      break;
    case 10:
      if (name_is(name, "EVALSHA_RO")) return for_replica ? std::nullopt : std::optional<bool>(false);
      break;
    case 17:
      if (name_is(name, "GEORADIUSBYMEMBER")) return for_replica || stores_result(argv, 5);
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

bool is_write_command(std::string_view name) noexcept {
  const CommandRow* row = find_command(name);
  return row != nullptr && row->has(flag::WRITE);
}

bool pfdebug_mutates(std::span<const std::string_view> argv) noexcept {
  return argv.size() >= 2 && (is_word(argv[1], "RESET") || is_word(argv[1], "TODENSE"));
}

bool command_mutates_for_replication(const CommandRow* row, std::string_view name,
                                     std::span<const std::string_view> argv) noexcept {
  if (auto s = special(name, argv, false)) return *s;
  return row != nullptr && row->has(flag::WRITE);
}

bool command_mutates_for_replication(std::string_view name, std::span<const std::string_view> argv) noexcept {
  return command_mutates_for_replication(find_command(name), name, argv);
}

bool is_denied_on_readonly_replica(std::string_view name, std::span<const std::string_view> argv) noexcept {
  if (auto s = special(name, argv, true)) return *s;
  return is_write_command(name);
}

}  // namespace velmor::command_table
