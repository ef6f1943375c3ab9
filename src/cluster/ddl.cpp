#include "cluster/ddl.h"

namespace velmor::cluster::ddl {

bool already_done(std::string_view) noexcept { return false; }
bool is_spreading_peer(const clients::ClientInfo&) noexcept { return false; }
std::optional<std::string> forward(ClusterState&, replication::ReplState&, std::span<const std::string_view>) {
  return std::nullopt;
}

}  // namespace velmor::cluster::ddl
