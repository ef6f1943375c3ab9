// cluster::bus (elections): the candidate's side of replacing a failed
// master, and the voter's answer.
//
// Candidate: when the failure-detection tick sees this replica's master FAIL
// it spawns `check_election`. The check asks the sibling replicas for their
// offsets (OFFSET, 500 ms), waits 500-999 ms plus one second per sibling that
// has read further (so the most up-to-date replica usually stands first),
// checks again that the master is still FAIL and that this replica's data is
// fresh enough, opens the election at a new epoch and asks every master not
// marked FAIL for its vote. Counting, winning and abandoning are the tick's
// (failure.h).
//
// Voter: `answer_vote_request` (loops.h) grants at most one vote per epoch and
// one per failed master within twice the node timeout, and only once the vote
// is on disk: a vote sent before nodes.conf holds it could be given again by
// a restarted voter in the same epoch, and two replicas could both win.
//
// Concurrency: bus thread. The node table is copied under its reader lock;
// the election record is touched only through the state's operations;
// `failover_running` keeps a second check from starting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "cluster/state.h"

namespace velmor::replication {
class ReplState;
}

namespace velmor::cluster::bus {

// The standing task for failed master `master`; clears `failover_running`
// however it ends.
asio::awaitable<void> check_election(std::shared_ptr<ClusterState> state, replication::ReplState* repl,
                                     NodeId master);

// Asks every master not marked FAIL (this node excepted) for its vote at
// `epoch`: one detached task each. Nothing while the bus is muted.
void broadcast_auth_request(const std::shared_ptr<ClusterState>& state, const NodeId& master, uint64_t epoch,
                            bool forced);

// Makes this replica the master of `master`'s slots at `epoch` (an election
// won, or CLUSTER FAILOVER TAKEOVER): the slot view, then the replication
// role, as one promotion for the writers that arrive meanwhile (they wait for
// it, ClusterState::Promotion); then the keys of the taken slots that another
// node owns by now go. The slots taken, ascending; none, and nothing changed,
// when this node no longer replicates `master` (ClusterState::promote_self).
std::optional<std::vector<uint16_t>> promote(ClusterState& state, replication::ReplState* repl, const NodeId& master,
                                             uint64_t epoch, EpochBasis basis);

// VELMOR_TEST_VOTE_DELAY_MS, read once: how long a received vote waits before
// it is counted. Digits with an optional leading '+', fitting 64 bits; any
// other value, or none, gives no delay.
std::optional<uint64_t> test_vote_delay();
std::optional<uint64_t> parse_vote_delay(const char* value);

}  // namespace velmor::cluster::bus
