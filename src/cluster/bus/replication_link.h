// cluster::bus (replication link): what the cluster layer tells the replication
// client, installed once when cluster mode starts (cluster_start.h). It sits
// with the bus because a take-over is a forced election on the bus.
//
// The link's callbacks hold only a weak reference to the state, so a
// replication state that outlives the cluster state gets "no master", "no
// take-over" and "no node there" answers. Safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "cluster/state.h"
#include "replication/state.h"

namespace velmor::cluster::bus {

// Installs the link into `repl` (a link already installed stays), then names
// this node's master as the origin of a held resync point that has none.
// The cluster state keeps `repl` to recheck its replicas' records after each
// save that changed them: `repl` must outlive the state (the process's one
// replication state lives to its end).
void link_replication(const std::shared_ptr<ClusterState>& cluster, replication::ReplState& repl);

// The link's take-over callback: whether this node takes over from the
// master `master_id` (40 hex digits, any case) that came back without the
// stream this replica's dataset is from. True when an election already runs
// or is being checked; otherwise a take-over needs the bus, whose runtime
// runs take_over_from; false without it.
bool take_over_from_master(const std::shared_ptr<ClusterState>& cluster, const std::string& master_id,
                           const std::string& reason);

// The take-over task on the bus runtime: a forced election to replace
// `master`.
void take_over_from(const std::shared_ptr<ClusterState>& cluster, const NodeId& master);

}  // namespace velmor::cluster::bus
