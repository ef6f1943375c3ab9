// cluster::bus (cluster start): what runs once when cluster mode starts, after
// the cluster state is loaded (cluster/start.h): the hooks, the replication
// link, the deletion of what had arrived of imports that did not finish, the
// start grace, the write hold of a master that may have been replaced while
// it was down, the nodes.conf saver thread and, last, the bus. It lives here,
// above the cluster state and the slot migration, because it starts their
// moving parts; the state knows nothing of them.
//
// Called by the asynchronous start-up once, on the start-up task, once the
// listeners' options are known and before clients are served.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cluster/state.h"

namespace velmor::config {
struct Config;
}
namespace velmor::replication {
class ReplState;
}

namespace velmor::cluster::bus {

// Hooks, replication link, unfinished imports, start grace, start hold, the
// saver thread and the bus; nothing without cluster mode. The text of the FATAL
// line that must end the start when the bus cannot run (its port is taken).
std::optional<std::string> start_cluster(const std::shared_ptr<ClusterState>& state, const config::Config& options,
                                         replication::ReplState& repl, ClusterHooks hooks);

}  // namespace velmor::cluster::bus
