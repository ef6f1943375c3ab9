// commands::server: the administration command family (INFO, CONFIG, CLIENT,
// FLUSHDB, FLUSHALL, DBSIZE, TIME), the shared HELP reply, the ON/OFF reader,
// the built-in module list and the command-name registry. (The CLIENT PAUSE
// state is client_pause/.)
//
// `handle` follows the handler contract (command_context/context.h): the name arrives
// upper-cased and is matched byte for byte; names of other families (SYNC,
// SWAPDB, DEBUG, MEMORY, data commands) and names shorter than 4 or longer than
// 12 bytes are declined. Every refusal is an error reply.
//
// The work is split by concern: server.cpp (dispatch, HELP), flush.cpp,
// config_command.cpp, client.cpp (CLIENT and its filter reader), info.cpp
// (INFO and the keysizes cache), command.cpp (COMMAND), persistence.cpp (SAVE,
// BGSAVE, LASTSAVE, BGREWRITEAOF, SHUTDOWN), role.cpp (ROLE, REPLICAOF, PSYNC,
// REPLCONF, MODULE, LOLWUT and the fixed refusals).
//
// Concurrency: keeps no state across commands except the keysizes cache. Runs
// on the worker thread of the connection whose command it serves.
//
// This header is light on purpose: the statistics include it for the registry.
#pragma once

#include <array>
#include <map>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "command_table/registry.h"

namespace velmor::command_context {
struct CommandContext;
}
namespace velmor::commands {
using command_context::CommandContext;
}

namespace velmor::commands::server {

// The family entry (handler contract).
std::optional<std::string> handle(CommandContext& ctx, std::string_view name);

// One row of a HELP table: usage line, description.
using HelpRow = std::pair<std::string_view, std::string_view>;
// The HELP array: heading "<CONTAINER> <subcommand> [<arg> [value] [opt] ...].
// Subcommands are:", each usage line then its description indented by four
// blanks, then "HELP" and "    Print this help.". Same in RESP2 and RESP3.
std::string help(std::string_view container, std::span<const HelpRow> rows);

// "on" -> true, "off" -> false (any letter case), anything else -> nothing.
std::optional<bool> on_or_off(std::string_view arg) noexcept;

// MODULE LIST's array of the built-in modules (map per module in RESP3, flat
// array of eight in RESP2).
std::string module_list_reply(uint8_t protocol);

// ---- Command-name registry (command_table/registry.h) ----
inline constexpr std::size_t REGISTERED_COUNT = command_table::LISTED_COUNT;
inline constexpr const std::array<std::string_view, REGISTERED_COUNT>& REGISTERED_COMMANDS = command_table::REGISTRY;
// Exact bytes: a registered name, or a name the arity table knows.
inline bool is_command(std::string_view name) noexcept { return command_table::registry::is_command(name); }
// A registered name, ASCII letters compared without regard to case.
inline bool is_registered_command(std::string_view name) noexcept {
  return command_table::registry::is_registered(name);
}
// Registered names beginning with `prefix` (case-sensitive), registered order.
inline std::vector<std::string_view> commands_with_prefix(std::string_view prefix) {
  return command_table::registry::with_prefix(prefix);
}

// ---- FLUSHDB / FLUSHALL ----
// Only the name: sync (false). One more argument SYNC/ASYNC (any case):
// false/true. Anything else: the syntax error reply (RESP bytes).
std::variant<bool, std::string> flush_is_async(std::span<const std::string_view> argv);
// (seconds, microseconds below one second) of the wall clock; (0, 0) before
// the epoch.
std::pair<uint64_t, uint64_t> time_command_wall_tuple() noexcept;

// ---- CONFIG ----
// A byte count from "<digits>[unit]" (b, k, kb, m, mb, g, gb; case-insensitive,
// trimmed); nothing on a bad unit, sign, empty number or overflow.
std::optional<uint64_t> memory_size(std::string_view text) noexcept;

// ---- COMMAND ----
// Every registered command's COMMAND row (RESP bytes), by upper-case name,
// derived anew on each call.
std::map<std::string, std::string> command_table();
// COMMAND GETKEYS / GETKEYSANDFLAGS: the reply elements for the keys of the
// command line `argv` (from its name on), or the error text.
std::variant<std::vector<std::string>, std::string> extract_keys(std::span<const std::string_view> argv,
                                                                 bool with_flags);

// ---- INFO ----
// (user, system) CPU seconds of the process; (0, 0) when unreadable.
std::pair<double, double> cpu_seconds() noexcept;

}  // namespace velmor::commands::server
