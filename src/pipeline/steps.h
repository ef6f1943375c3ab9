// The stretches of pipeline::run_command, one file each: the checks
// (handler.cpp) hand over to the gate entry and key locks (gate_entry.cpp),
// which hand over to dispatch and its bookkeeping (after_dispatch.cpp).
// Internal to the pipeline; callers use pipeline/handler.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command_table/table.h"
#include "pipeline/command.h"
#include "pipeline/handler.h"

namespace velmor::pipeline::steps {

using Clock = std::chrono::steady_clock;

// What the check sequence found and the later stretches use: the command
// (name, row, key positions: found once) and the checks' findings.
struct Carry : Command {
  Clock::time_point t0;     // execute_command's start reading
  bool asking = false;      // the client's ASKING flag as read by the first routing
  uint64_t snapshot = 0;    // client_pause::HANDOFF without its flag bits at the first routing, else 0
  bool over = false;        // memory use was over the limit
  bool oom_ok = true;       // the command may run over the limit
  bool is_write = false;    // replication::command_mutates_for_replication
};

// Gate entry, holds, memory refusal, tag lock, key stripes, lazy expiry, the
// MONITOR feed, then dispatch_and_settle; releases everything before returning.
Outcome enter_and_run(CommandContext& ctx, const Carry& carry);

// Dispatch and the after-dispatch bookkeeping, locks held by the caller.
// `hot_start`: when a hot-key session was active before dispatch, the monotonic
// reading taken then.
std::string dispatch_and_settle(CommandContext& ctx, const Carry& carry,
                                const std::optional<Clock::time_point>& hot_start);

// The routing decision again inside the gate, when the hand-over counter moved
// since the first routing; the refusal reply or nothing.
std::optional<std::string> routed_again_in_gate(const CommandContext& ctx, const Command& cmd, uint64_t snapshot,
                                                bool asking);

}  // namespace velmor::pipeline::steps
