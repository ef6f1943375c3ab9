// stats::hotkeys: the pipeline's side of HOTKEYS sampling. While a session runs
// (ACTIVE), the pipeline times every command and hands it to after_command,
// which passes it to the charging step the HOTKEYS command installed
// (commands/hotkeys/hotkeys.h) when it started the session.
//
// Concurrency: ACTIVE is read relaxed on every command; with no session the
// pipeline pays that read only. CHARGE is set before ACTIVE and never cleared.
#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

namespace velmor::command_context {
struct CommandContext;
}
namespace velmor::stats::hotkeys {

// A hot-key sampling session runs.
extern std::atomic<bool> ACTIVE;

using Charge = void (*)(const command_context::CommandContext& ctx, std::string_view name, std::string_view reply,
                        std::chrono::steady_clock::time_point started) noexcept;
// The session's charging step (installed by HOTKEYS START).
extern std::atomic<Charge> CHARGE;

// Adds one command's costs to the running session (nothing while none runs).
void after_command(const command_context::CommandContext& ctx, std::string_view name, std::string_view reply,
                   std::chrono::steady_clock::time_point started) noexcept;
}  // namespace velmor::stats::hotkeys
