// cluster::bus (meet): CLUSTER MEET's meeting and the take-over task.
//
// `start_meeting` records a HANDSHAKE placeholder for ip:port (unless a node
// with that address is known) and runs the meeting on the bus thread: a MEET
// to ip:bus_port and, when the PONG comes back within 5 s, the PONG applied
// as the peer's heartbeat. A meeting that fails logs "Cluster: MEET
// {ip}:{port} failed: {reason}" and removes the placeholder it added. The
// caller learns nothing of the outcome.
//
// Callers: CLUSTER MEET (a client worker), the replication link's take-over
// callback. Concurrency: any thread; the work runs on the bus thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cluster/state.h"

namespace velmor::cluster::bus {

// False when the bus does not run (nothing done).
bool start_meeting(const std::shared_ptr<ClusterState>& state, std::string ip, uint16_t port, uint16_t bus_port);

// Runs the forced election that replaces `master` on the bus thread; false
// when the bus does not run.
bool start_take_over(const std::shared_ptr<ClusterState>& state, const NodeId& master);

}  // namespace velmor::cluster::bus
