// command_table::registry: the command-name registry, read from the command
// table: the names a row lists (CommandRow::listed, in listing order:
// command_table::REGISTRY) and the names the table counts arguments for.
//
// Callers: access control and the pipeline (is_command, whether a denied name
// is a command at all), the per-command statistics (is_registered, which names
// get counters), COMMAND-like queries (with_prefix).
//
// Concurrency: reads only the constant table; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "command_table/table.h"

namespace velmor::command_table::registry {

// Exact bytes: a listed name, or a name (or "CONTAINER|SUB") with a count in
// the table.
bool is_command(std::string_view name) noexcept;
// A listed name, ASCII letters compared without regard to case.
bool is_registered(std::string_view name) noexcept;
// Listed names beginning with `prefix` (case-sensitive), in listing order.
std::vector<std::string_view> with_prefix(std::string_view prefix);

}  // namespace velmor::command_table::registry
