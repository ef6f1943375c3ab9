// cluster::bus (manual failover): CLUSTER FAILOVER's work on the bus, on both
// sides.
//
// Replica (default mode): ask the master with MFSTART; the master pauses every
// write, waits out the writes in flight, pushes everything written so far into
// the replica streams and answers MFACK with the offset this replica must
// reach. The replica waits (10 ms polls) until it has applied that much, then
// opens a forced election that the masters vote in although its master is
// healthy; all of it within 5 s of the start, or it is abandoned. FORCE opens
// that election at once; TAKEOVER is done by the command itself and only
// announced here with one heartbeat round.
//
// Master: `answer_mfstart` (loops.h). The pause is a write hold: it ends when
// the held-write check finds this node still owning its slots (first run 10 s
// after the MFSTART), or when the node follows the new owner.
//
// These entry points take no Asio types: the command layer calls them from a
// worker; each spawns a detached task on the bus runtime (nothing when the
// bus does not run).
//
// Concurrency: the tasks run on the bus thread; the master's write cut runs
// on the bus's blocking pool, which the answer awaits, so the bus keeps
// running while writers drain. No lock is held across an await.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "cluster/state.h"

namespace velmor::replication {
class ReplState;
}

namespace velmor::cluster::bus {

// The default mode's task: MFSTART, catch-up, forced election. Failures are
// logged ("Cluster: Manual failover aborted: …").
void spawn_manual_failover(const std::shared_ptr<ClusterState>& state, replication::ReplState* repl, NodeId master);
// FORCE: a forced election without a deadline.
void spawn_forced_election(const std::shared_ptr<ClusterState>& state, NodeId master);
// TAKEOVER's announcement: one heartbeat round.
void spawn_heartbeat_round(const std::shared_ptr<ClusterState>& state);

// The reason logged when the master does not acknowledge MFSTART.
extern const char* const MASTER_DID_NOT_ACK;

}  // namespace velmor::cluster::bus
