// Votes for replicas that stand to replace a failed master.
#include "cluster/bus/loops.h"

namespace velmor::cluster::bus {

std::optional<message::BusMessage> answer_vote_request(const std::shared_ptr<ClusterState>&,
                                                       const message::FailoverAuthRequest&) {
  return std::nullopt;
}

}  // namespace velmor::cluster::bus
