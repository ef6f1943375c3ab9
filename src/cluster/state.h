// cluster: the node's view of the cluster. Until cluster mode lands the node
// is never part of a cluster.
#pragma once

#include <atomic>

namespace velmor::cluster {

struct ClusterState {
  std::atomic<bool> enabled{false};
};

}  // namespace velmor::cluster
