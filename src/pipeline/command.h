// pipeline::command: the family contract (command_context/context.h) under the names
// the pipeline's own files use.
#pragma once

#include <optional>
#include <string_view>

#include "cluster/state.h"
#include "command_table/keyspec.h"
#include "command_table/table.h"
#include "command_context/context.h"
#include "replication/state.h"
#include "search/catalogue/hooks.h"

namespace velmor::pipeline {

using command_context::Argv;
using command_context::CommandContext;
using command_context::Handle;
using command_context::MaybeReply;
using command_context::Parking;
using command_context::Reply;
using command_context::Services;

using base::ascii_upper;
using base::is_listed;
using base::is_word;
using base::name_is;
using base::sorted_unique;

using command_table::CommandRow;
using command_table::keyspec::Keys;

// The running command as the pipeline finds it once, before its checks: the
// upper-cased name, its row (null when the table has none) and, on first
// asking, its key positions, kept for every later step. The steps read the
// row's facts and these positions instead of looking the name up again; a
// command no step asks (a GET nobody observes) never computes its positions.
struct Command {
  std::string_view name;
  const CommandRow* row = nullptr;
  Argv argv;
  // Filled by keys(); read it through keys().
  mutable std::optional<Keys> found_keys = {};

  // For callers outside the pipeline that hold only the upper-cased name.
  static Command of(std::string_view upper_name, Argv argv) {
    return Command{upper_name, command_table::find_command(upper_name), argv};
  }
  // The key positions in `argv`, computed on the first call.
  const Keys& keys() const {
    if (!found_keys) found_keys.emplace(command_table::keyspec::key_positions(row, argv));
    return *found_keys;
  }
  const command_table::Facts& facts() const noexcept { return row != nullptr ? row->facts : NO_FACTS; }
  bool marked(uint32_t m) const noexcept { return command_table::marked(row, m); }

  static constexpr command_table::Facts NO_FACTS{};
};

}  // namespace velmor::pipeline
