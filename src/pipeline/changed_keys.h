// pipeline (changed keys): which keys a successful write really changed, and
// the WATCH dirtying that follows from them.
//
// Callers: write_side_effects (WATCH, only while someone watches) and the
// client-side-caching invalidation of a write (for_each_changed_key).
//
// Concurrency: runs on the command's thread under the command's locks; the
// watch registry takes its own lock inside notify/notify_existing (SWAPDB's
// test takes shard read locks under it, one shard at a time).
//
// Hot path: a single-key write visits its key directly (the positions the
// pipeline found); only commands with several key positions parse the reply
// (pops) or read the key specs.
#pragma once

#include <optional>
#include <string_view>

#include <absl/functional/function_ref.h>

#include "pipeline/command.h"

namespace velmor::pipeline {

// Visits each key the write `name` changed (in the context's database),
// skipping keys recorded as left unchanged. true when the command has key
// positions at all.
bool for_each_changed_key(const CommandContext& ctx, const Command& c, std::string_view reply,
                          absl::FunctionRef<void(std::string_view key)> visit);
// The same by the upper-cased name.
bool for_each_changed_key(const CommandContext& ctx, std::string_view name, std::string_view reply,
                          absl::FunctionRef<void(std::string_view key)> visit);

// For the multi-key pops (the rows marked NAMES_POPPED_KEY): the key the
// reply names; nothing otherwise.
std::optional<std::string_view> popped_from(const CommandRow* row, std::string_view reply) noexcept;

// Commands that change only a stream's consumer-group state (the rows marked
// GROUP_STATE_ONLY, and XGROUP CREATE without MKSTREAM), which WATCH does not
// count as a change of the stream.
bool leaves_the_stream_signalled_as_is(const Command& c, Argv argv) noexcept;

}  // namespace velmor::pipeline
