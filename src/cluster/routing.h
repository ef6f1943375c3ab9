// cluster::routing: whether a command runs here, is redirected or refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmor::command_context {
struct CommandContext;
}

namespace velmor::cluster::routing {

// The routing decision's refusal for the command (MOVED, ASK, CROSSSLOT,
// TRYAGAIN, CLUSTERDOWN), or nothing when it is served here. Everything is
// served here until cluster mode lands.
std::optional<std::string> refusal_for(const command_context::CommandContext& ctx, std::string_view name, bool asking);

}  // namespace velmor::cluster::routing
