// command_table::arity: the argument-count check of every command and
// subcommand, and the wrong-number refusal, read from the command table
// (command_table/table.h).
//
// The arity check is the first check of every command, before routing, access
// control and the unknown-command test. A name the table does not know, or
// whose row has no count, passes here; it is refused as unknown later (or by
// its family). Callers: the command pipeline, the pause gate and the
// connection task (the check), COMMAND, COMMAND GETKEYS, CLIENT LIST and
// CLUSTER (of / is_known / is_container).
//
// Names: every operation takes the name upper-cased (ASCII letters) by the
// pipeline and compares it byte for byte; a lower-case name is not found.
// Subcommand rows are named "CONTAINER|SUB" (e.g. "CLIENT|KILL").
//
// Arity: the argument count including the name (for a subcommand, including
// the container and the subcommand). a > 0 means exactly a; a < 0 means at
// least -a.
//
// HSETEX has a count in its row but is left out of every lookup (OWN_COUNT):
// the hash family checks its count itself with its own message.
//
// Concurrency: reads only the constant table; safe from any thread.
//
// Hot path: check() runs on every command, on the row the pipeline found
// already; a passing command allocates nothing. Only a refusal builds a string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "command_table/table.h"

namespace velmor::command_table::arity {

// Whether `argc` arguments (name included) fit arity `a`.
constexpr bool fits(int16_t a, std::size_t argc) noexcept {
  if (a >= 0) return argc == static_cast<std::size_t>(a);
  return argc >= static_cast<uint16_t>(-static_cast<int32_t>(a));
}

// The arity of a plain name or of a "CONTAINER|SUB" name; nothing when the
// table has no count for it (HSETEX included).
std::optional<int16_t> of(std::string_view name) noexcept;
// Whether `name` is a plain command name with a count in the table (HSETEX is
// not).
bool is_known(std::string_view name) noexcept;
// Whether `name` is one of the 16 containers of subcommands.
bool is_container(std::string_view name) noexcept;

// The row of subcommand `sub` (any case) of the container named
// `upper_container`: "CONTAINER|SUB" joined on the stack. Every row is ASCII,
// so a subcommand with bytes above 0x7F, or a join longer than every row,
// finds nothing.
const CommandRow* subcommand_row(std::string_view upper_container, std::string_view sub) noexcept;

// The finished error reply for a wrong argument count:
// "-ERR wrong number of arguments for '<name in lower case>' command\r\n",
// counted in the error statistics.
std::string wrong_number(std::string_view name);

// The reply for a command whose count fails `arity`, or whose name is a
// container and whose subcommand ("NAME|ARGV[1]", upper-cased) has a row whose
// count fails; nothing when it passes after all. An unknown subcommand passes
// (the family refuses it).
// REQUIRES: argv[0] is the command (argv.size() >= 1).
std::optional<std::string> refusal(std::string_view name, std::span<const std::string_view> argv,
                                   int16_t arity);

// The arity check of the pipeline on the command's row (find_command): the
// refusal reply, or nothing when the command passes (no row passes).
// REQUIRES: argv[0] is the command.
inline std::optional<std::string> check(const CommandRow* row, std::span<const std::string_view> argv) {
  if (row == nullptr || row->arity == 0 || row->has(flag::OWN_COUNT)) return std::nullopt;
  if (fits(row->arity, argv.size()) && !row->has(flag::CONTAINER)) return std::nullopt;
  return refusal(row->name, argv, row->arity);
}

// The same by the upper-cased name.
inline std::optional<std::string> check(std::string_view name, std::span<const std::string_view> argv) {
  return check(find_command(name), argv);
}

}  // namespace velmor::command_table::arity
