// replication::script_feed: the deterministic commands that stand for an
// executed write. Until it lands each write stands for itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>


namespace velmor::commands {
struct CommandContext;
}
namespace velmor::replication::script_feed {
// Set by a handler that recorded an effect for propagation.
extern constinit thread_local bool CHANGED;
// The deterministic commands that stand for the executed write; the stand-in
// answers the command itself.
std::vector<std::span<const std::string_view>> commands_for_propagation(
    const commands::CommandContext& ctx, std::string_view name, std::span<const std::string_view> argv,
    std::string_view reply);
}  // namespace velmor::replication::script_feed
