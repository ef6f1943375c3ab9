/*
 * Looks names up in the constant command table and keeps no state: a row such as RESTORE-ASKING,
 * with an argument count but listing place 0, passes is_command, fails is_registered and stays out
 * of with_prefix.
 */
#include "command_table/registry.h"

#include "command_table/arity.h"

namespace velmor::command_table::registry {

bool is_command(std::string_view name) noexcept {
  const CommandRow* row = find(name);
  return row != nullptr && (row->listed != 0 || arity::of(name).has_value());
}

bool is_registered(std::string_view name) noexcept {
  const CommandRow* row = find_any_case(name);
  return row != nullptr && row->listed != 0;
}

std::vector<std::string_view> with_prefix(std::string_view prefix) {
  std::vector<std::string_view> out;
  for (std::string_view n : REGISTRY)
    if (n.starts_with(prefix)) out.push_back(n);
  return out;
}

}  // namespace velmor::command_table::registry
