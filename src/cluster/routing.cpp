#include "cluster/routing.h"

namespace velmor::cluster::routing {

std::optional<std::string> refusal_for(const command_context::CommandContext&, std::string_view, bool) {
  return std::nullopt;
}

}  // namespace velmor::cluster::routing
