// cluster (start-up): building this node's cluster state from the options and
// nodes.conf, and what start-up decides from it.
//
// Called by the asynchronous start-up, in its order: load_cluster_state (before
// recovery), log_cluster_identity, check_lost_dataset (after recovery), then
// bus::start_cluster (cluster/bus/cluster_start.h) once the listeners'
// options are known and before clients are served. Runs on the start-up task
// only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "cluster/state.h"

namespace velmor::config {
struct Config;
}

namespace velmor::cluster {

// The bus port of these options: cluster-announce-bus-port when set, else
// `port` (or `tls-port` when `port` is 0) plus 10000, 65535 from 55536 up.
uint16_t bus_port_of(const config::Config& o);
// The default bus port the bus listens on: the base port plus 10000,
// saturating at 65535.
uint16_t default_bus_port(const config::Config& o);

// The cluster state of this node: a disabled one without cluster mode, else
// the checks, nodes.conf (read, or created with a new identity) and the
// completed own entry, saved. On failure the text of the one FATAL line that
// must end the start.
std::variant<std::shared_ptr<ClusterState>, std::string> load_cluster_state(const config::Config& o);

// "Cluster: Node ID        : {}" and "Cluster: Bus port       : {}" (cluster
// mode only).
void log_cluster_identity(const config::Config& o, const ClusterState& state);

// Start-up's lost-dataset check of a cluster master (cluster mode, an unclean
// exit, no append-only log, no preload file): a master owning slots with a
// replica raises the fence; without a replica it only warns.
void check_lost_dataset(ClusterState& state, uint64_t keys_loaded);

// Where this node's recorded master is reached, when it is a replica in the
// node table: (master id, ip, port); ip empty or port 0 when not known yet.
// Read at start-up, and by REPLICATE once its save is done.
struct RecordedMaster {
  std::string id;
  std::string ip;
  uint16_t port = 0;
};
std::optional<RecordedMaster> recorded_master(const ClusterState& state);

}  // namespace velmor::cluster
