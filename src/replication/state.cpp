/*
 * Decides two things about a command from its name and arguments: whether it counts as a change
 * for replication, and whether a read-only replica refuses it. Both questions first ask one shared
 * function for exceptions, told by a flag which question is meant. An answer from there is final;
 * only without one does the WRITE flag of the command's table row decide, and a command with no
 * row counts as no write.
 */
#include "replication/state.h"

#include "base/names.h"
#include "command_table/table.h"

namespace velmor::replication {

namespace {

// Subcommand-, option- or role-dependent answers; nothing means "the row's
// write flag".
std::optional<bool> special(std::string_view name, std::span<const std::string_view> argv, bool for_replica) {
  if (base::name_is(name, "EVAL") || base::name_is(name, "EVALSHA") || base::name_is(name, "FCALL")) return false;
  if (base::name_is(name, "EVAL_RO") || base::name_is(name, "EVALSHA_RO") || base::name_is(name, "FCALL_RO")) {
    if (!for_replica) return false;
    return std::nullopt;
  }
  if (base::name_is(name, "SELECT")) {
    if (for_replica) return false;
    return std::nullopt;
  }
  if (base::name_is(name, "MIGRATE")) return true;
  if ((base::name_is(name, "SCRIPT") || base::name_is(name, "FUNCTION")) && argv.size() >= 2) {
    const std::string_view sub = argv[1];
    if (base::name_is(name, "SCRIPT")) return base::is_word(sub, "LOAD") || base::is_word(sub, "FLUSH") || base::is_word(sub, "RESET");
    return base::is_word(sub, "LOAD") || base::is_word(sub, "FLUSH") || base::is_word(sub, "DELETE") || base::is_word(sub, "RESTORE");
  }
  if (base::name_is(name, "PFDEBUG")) return argv.size() >= 2 && (base::is_word(argv[1], "RESET") || base::is_word(argv[1], "TODENSE"));
  if (base::name_is(name, "HIMPORT")) return argv.size() >= 2 && base::is_word(argv[1], "SET");
  if (base::name_is(name, "GEORADIUS") || base::name_is(name, "GEORADIUSBYMEMBER")) {
    if (for_replica) return true;
    // argv[0] is the name, so the options of GEORADIUS key longitude latitude radius unit begin at
    // 6, and those of GEORADIUSBYMEMBER key member radius unit at 5. Starting there keeps a key or
    // member called STORE from being taken for the option.
    const std::size_t first = base::name_is(name, "GEORADIUS") ? 6 : 5;
    for (std::size_t i = first; i < argv.size(); ++i)
      if (base::is_word(argv[i], "STORE") || base::is_word(argv[i], "STOREDIST")) return true;
    return false;
  }
  return std::nullopt;
}

}  // namespace

bool is_write_command(std::string_view name) noexcept {
  const command_table::CommandRow* row = command_table::find_command(name);
  return row != nullptr && row->has(command_table::flag::WRITE);
}

bool command_mutates_for_replication(const command_table::CommandRow* row, std::string_view name,
                                     std::span<const std::string_view> argv) noexcept {
  // The test asks whether there is an exception, not whether it is true: an exception of false
  // also returns here and overrides a WRITE flag on the row.
  if (auto s = special(name, argv, false)) return *s;
  return row != nullptr && row->has(command_table::flag::WRITE);
}

bool command_mutates_for_replication(std::string_view name, std::span<const std::string_view> argv) noexcept {
  return command_mutates_for_replication(command_table::find_command(name), name, argv);
}

bool is_denied_on_readonly_replica(std::string_view name, std::span<const std::string_view> argv) noexcept {
  if (auto s = special(name, argv, true)) return *s;
  return is_write_command(name);
}

}  // namespace velmor::replication
