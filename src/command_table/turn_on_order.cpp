#include "command_table/turn_on_order.h"

#include <string>

#include "base/glob.h"
#include "base/names.h"
#include "base/text.h"
#include "command_table/arity.h"
#include "command_table/table.h"

namespace velmor::command_table {

namespace {

constexpr std::string_view APPENDONLY = "appendonly";

// INFO shows the persistence section by its name, with every section, with
// the default ones, or when it names none.
bool shows_persistence(std::span<const std::string_view> argv) {
  if (argv.size() == 1) return true;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string section = base::ascii_lower(argv[i]);
    if (section == "persistence" || section == "all" || section == "everything" || section == "default") return true;
  }
  return false;
}

// CONFIG GET's patterns are matched in lower case, as CONFIG GET does.
bool gets_appendonly(std::span<const std::string_view> argv) {
  for (std::size_t i = 2; i < argv.size(); ++i) {
    const std::string pattern = base::ascii_lower(argv[i]);
    if (pattern == "*" || base::glob::matches(pattern, APPENDONLY)) return true;
  }
  return false;
}

// CONFIG SET appendonly with a value that turns the log off, in the same
// spelling CONFIG SET takes (a value it refuses changes nothing).
bool turns_log_off(std::span<const std::string_view> argv) {
  for (std::size_t i = 2; i + 1 < argv.size(); i += 2) {
    if (!base::ascii_iequal(argv[i], APPENDONLY)) continue;
    const std::string_view value = argv[i + 1];
    if (value == "no" || value == "0" || value == "false") return true;
  }
  return false;
}

// HELLO [protover [AUTH user password] [SETNAME name]]: a login.
bool logs_in(std::span<const std::string_view> argv) {
  for (std::size_t i = 2; i < argv.size(); ++i)
    if (base::is_word(argv[i], "AUTH")) return true;
  return false;
}

}  // namespace

bool shows_turn_on_ahead(std::span<const std::string_view> argv) {
  if (argv.empty()) return false;
  const std::string name = base::ascii_upper(argv[0]);
  const CommandRow* row = find_command(name);
  if (row != nullptr && row->has(flag::CONTAINER) && argv.size() >= 2) row = arity::subcommand_row(name, argv[1]);
  if (row == nullptr) return false;
  switch (row->facts.turn_on_order) {
    case TurnOnOrder::unseen: return false;
    case TurnOnOrder::seen: return true;
    case TurnOnOrder::info: return shows_persistence(argv);
    case TurnOnOrder::config_get: return gets_appendonly(argv);
    case TurnOnOrder::config_set: return turns_log_off(argv);
    case TurnOnOrder::hello: return logs_in(argv);
  }
  return false;
}

}  // namespace velmor::command_table
