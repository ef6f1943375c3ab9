// commands::cluster (FAILOVER): CLUSTER FAILOVER [FORCE | TAKEOVER], sent to a
// replica, makes it take its master's place. The default mode pauses the
// master and catches up before a forced election; FORCE skips the master;
// TAKEOVER skips the vote too and promotes this node on its own authority.
// The reply "+OK" only says that the work started: the outcome is in the log
// and the cluster view.
//
// Runs on the client's worker; the work runs as tasks on the bus runtime
// (cluster/bus/manual_failover.h), except TAKEOVER's promotion, done before
// the reply. Called by the CLUSTER dispatcher in cluster mode.
#pragma once

#include "command_context/context.h"

namespace velmor::cluster {
struct ClusterState;
}

namespace velmor::commands::cluster {

Reply cmd_failover(const CommandContext& ctx, ::velmor::cluster::ClusterState& s);

}  // namespace velmor::commands::cluster
