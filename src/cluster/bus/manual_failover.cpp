// The master's answer to a manual failover, and the forced election.
#include "cluster/bus/loops.h"

namespace velmor::cluster::bus {

asio::awaitable<std::optional<message::BusMessage>> answer_mfstart(std::shared_ptr<ClusterState>, message::MfStart) {
  co_return std::nullopt;
}

asio::awaitable<void> start_forced_election(std::shared_ptr<ClusterState>, NodeId, std::optional<uint64_t>) {
  co_return;
}

}  // namespace velmor::cluster::bus
