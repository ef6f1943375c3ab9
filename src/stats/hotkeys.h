// stats::hotkeys: the running hot-key sampling session.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <chrono>

namespace velmor::commands {
struct CommandContext;
}
namespace velmor::stats::hotkeys {
// A hot-key sampling session runs.
extern std::atomic<bool> ACTIVE;
// Adds one command's costs to the running session (nothing while none runs).
void after_command(const commands::CommandContext& ctx, std::string_view name, std::string_view reply,
                   std::chrono::steady_clock::time_point started) noexcept;
}  // namespace velmor::stats::hotkeys
