// command_table (write classification): which commands change data, so that they
// reach the replication stream and the append-only log, and which ones a
// read-only replica refuses from an ordinary client.
//
// Both predicates answer from the command's row and, for a few commands, the
// arguments, without running anything: the row's write class (table.h) says
// whether its write flag decides, or a subcommand or an option (SCRIPT and
// FUNCTION subcommands, PFDEBUG, DEBUG POPULATE, HIMPORT, the STORE forms of GEORADIUS), or a
// rule of its own (scripts, SELECT, MIGRATE, whose COPY form a replica runs).
//
// Callers: the pipeline (its run, its replica check and the re-check inside
// the command gate, the write side effects), the connection's reply batching,
// MULTI/EXEC, CLIENT PAUSE's write test, the log filter.
//
// Concurrency: pure functions. Hot path: one switch on the row's write class;
// most rows read their write flag.
#pragma once

#include <span>
#include <string_view>

namespace velmor::command_table {

struct CommandRow;

// The 159 commands whose row carries the write flag (exact, upper-case name).
bool is_write_command(std::string_view name) noexcept;
// PFDEBUG RESET and PFDEBUG TODENSE (any letter case) change the sketch.
bool pfdebug_mutates(std::span<const std::string_view> argv) noexcept;
// Whether the command changes data and must be propagated. `name` upper-cased,
// argv[0] the name as sent.
bool command_mutates_for_replication(std::string_view name, std::span<const std::string_view> argv) noexcept;
// The same on the command's row (command_table::find_command(name)), which the
// pipeline has found already.
bool command_mutates_for_replication(const command_table::CommandRow* row,
                                     std::span<const std::string_view> argv) noexcept;
// Whether a read-only replica refuses the command from an ordinary client.
bool is_denied_on_readonly_replica(std::string_view name, std::span<const std::string_view> argv) noexcept;
// The same on the command's row.
bool is_denied_on_readonly_replica(const command_table::CommandRow* row, std::span<const std::string_view> argv) noexcept;

}  // namespace velmor::command_table
