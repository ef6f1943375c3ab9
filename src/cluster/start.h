// cluster (start-up): loading this node's cluster state and starting the bus.
// Until cluster mode lands a node is never part of a cluster.
#pragma once

namespace velmor::config {
struct Config;
}

namespace velmor::cluster {

// Cluster state: a disabled one, or the checks, node configuration file and
// save of a cluster node (which end the process on failure). No-op.
void load_cluster_state(const config::Config& options);
// "Cluster: Node ID" and "Cluster: Bus port" lines of a cluster node. No-op.
void log_cluster_identity(const config::Config& options);
// The replica starter, the cluster bus (ClusterState::start, called in every
// mode) and the replication client. No-op.
void start_cluster_and_replication(const config::Config& options);

}  // namespace velmor::cluster
