// cluster::bus (loops): what the bus runtime and the message dispatch call of
// the heartbeat, failure detection, elections, manual failover and the
// watchdog. Declared here, with the signatures the runtime relies on, and
// defined by those modules (heartbeat, failure, election, manual_failover,
// watchdog).
//
// Concurrency: the coroutines run on the bus thread; `TEST_BUS_MUTED` is read
// and written from any thread without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "cluster/bus/codec.h"
#include "cluster/state.h"

namespace velmor::replication {
class ReplState;
}

namespace velmor::cluster::bus {

// While set the bus stays silent: no listener replies, no heartbeat, no vote
// requests, no FAIL broadcast, no cluster-wide publish.
extern std::atomic<bool> TEST_BUS_MUTED;

// Spawned by the bus start, in this order, before the listener runs; they
// never return while the runtime runs.
asio::awaitable<void> run_heartbeat_loop(std::shared_ptr<ClusterState> state);
asio::awaitable<void> run_failure_detection_loop(std::shared_ptr<ClusterState> state, replication::ReplState* repl);

// The thread "velmor-bus-watch" over `state`'s tick time; started once the
// bus thread is ready, it ends with the state.
void spawn_bus_watchdog(std::weak_ptr<ClusterState> state);

// A master's answer to MFSTART, on the connection that carried it: an MFACK,
// or nothing.
asio::awaitable<std::optional<message::BusMessage>> answer_mfstart(std::shared_ptr<ClusterState> state,
                                                                   message::MfStart request);

// A master's answer to FAILOVER_AUTH_REQUEST: a FAILOVER_AUTH_ACK when it
// votes, else nothing.
std::optional<message::BusMessage> answer_vote_request(const std::shared_ptr<ClusterState>& state,
                                                       const message::FailoverAuthRequest& request);

// Opens a forced election to replace `master` (a manual failover with its
// deadline, or a take-over from a master that lost its dataset, without) and
// sends the vote requests.
asio::awaitable<void> start_forced_election(std::shared_ptr<ClusterState> state, NodeId master,
                                            std::optional<uint64_t> deadline_ms);

}  // namespace velmor::cluster::bus
