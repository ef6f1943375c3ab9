#include "stats/hotkeys.h"


namespace velmor::stats::hotkeys {
std::atomic<bool> ACTIVE{false};
void after_command(const commands::CommandContext&, std::string_view, std::string_view,
                   std::chrono::steady_clock::time_point) noexcept {}
}  // namespace velmor::stats::hotkeys
