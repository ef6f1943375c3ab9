#include "replication/script_feed.h"

#include "commands/context.h"

namespace velmor::replication::script_feed {
constinit thread_local bool CHANGED = false;

std::vector<std::span<const std::string_view>> commands_for_propagation(const commands::CommandContext&,
                                                                         std::string_view,
                                                                         std::span<const std::string_view> argv,
                                                                         std::string_view) {
  return {argv};
}
}  // namespace velmor::replication::script_feed
