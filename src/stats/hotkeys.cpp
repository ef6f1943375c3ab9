/*
 * Hands a finished command to the installed charging step, and does nothing as long as none has
 * been installed.
 */
#include "stats/hotkeys.h"

namespace velmor::stats::hotkeys {
std::atomic<bool> ACTIVE{false};
std::atomic<Charge> CHARGE{nullptr};

void after_command(const command_context::CommandContext& ctx, std::string_view name, std::string_view reply,
                   std::chrono::steady_clock::time_point started) noexcept {
  if (const Charge charge = CHARGE.load(std::memory_order_acquire)) charge(ctx, name, reply, started);
}
}  // namespace velmor::stats::hotkeys
