// cluster::ddl: spreading search-schema commands to the other masters.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cluster/state.h"
#include "clients/client_info.h"
#include "replication/state.h"

namespace velmor::cluster::ddl {

bool already_done(std::string_view error_text) noexcept;
// The client is itself a node spreading a search-schema command.
bool is_spreading_peer(const clients::ClientInfo& client) noexcept;
// Sends the command to the other masters; an error message on failure.
std::optional<std::string> forward(ClusterState& cluster, replication::ReplState& repl,
                                   std::span<const std::string_view> argv);

}  // namespace velmor::cluster::ddl
