// cluster::bus (failure detection): the bus's 100 ms tick that turns silence
// into verdicts and verdicts into actions. Each tick stamps its time (the
// watchdog's, and a master's measure of its own silence, state.h),
// applies the test control, expires handshake placeholders and FORGET bans,
// marks silent nodes PFAIL, raises PFAIL to FAIL when more than half the
// slot-owning masters agree (this node counting itself when it is a master)
// and tells every peer, lifts the lost-dataset fence when no replica can take
// over, runs the replica's side of elections, drives the write hold's checks
// and keeps the replication role in line with the cluster view.
//
// The steps are functions of their own so that tests can drive a tick's
// decisions against a state without a bus; `run_failure_detection_loop`
// (loops.h) strings them together on the bus thread.
//
// Concurrency: the loop is one task on the bus thread. The steps take the
// state's locks one at a time and never across an await; the tick time has
// one writer (the bus thread) and readers on every thread (the watchdog,
// writers judging a silence).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cluster/state.h"

namespace velmor::replication {
class ReplState;
}

namespace velmor::cluster::bus {

// After this node's own silence (a bus tick more than the node timeout after
// the one before it): every peer's silence counts from `now`, as at a start.
void grant_after_silence(ClusterState& state, uint64_t now);
// Handshake placeholders older than max(node timeout, 1 s) are dropped, then
// nodes silent for more than the node timeout (since their last message, or
// since they were learned when never heard from) become PFAIL.
void expire_and_suspect(ClusterState& state, uint64_t now);
// PFAIL nodes that a quorum of masters reports failing become FAIL; the ids
// that this call marked, in no particular order.
std::vector<NodeId> fail_by_quorum(ClusterState& state, uint64_t now);
// Lifts the lost-dataset fence when no replica can take over; logs why.
void check_lost_dataset_fence(ClusterState& state, uint64_t now);

// What the election step of a tick decided.
struct ElectionStep {
  enum class Kind { Nothing, Stand, Won } kind = Kind::Nothing;
  NodeId master;             // Stand, Won: the master to replace
  uint64_t epoch = 0;        // Won
};
// The replica's side: stand for a failed master (Stand: the caller spawns the
// standing task; `failover_running` is set already), or count the votes of
// the running election: won, abandoned at its deadline or after 10 s, or
// dropped when its master recovered (a forced one goes on).
ElectionStep election_step(ClusterState& state, const replication::ReplState* repl, uint64_t now);

// Why this replica must not stand for election; none when it may.
std::optional<std::string> too_stale_to_stand(const ClusterState& state, const replication::ReplState& repl,
                                              uint64_t now);

// The write hold's part of a tick: true when a held-write check is due (its
// running flag is set already; the caller spawns it).
bool write_hold_step(ClusterState& state, uint64_t now);

}  // namespace velmor::cluster::bus
