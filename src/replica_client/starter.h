// replica_client::ReplicaStarter: what any code path that makes this node a
// replica carries, and the start of the replication client.
//
// `start` moves the REPLICAOF epoch (under the replication state's role-switch
// mutex, which a full-sync load also holds), records the master address, takes
// the replica role, ends the waits of blocked clients and starts the client
// loop on a thread of its own ("velmor-replica", with its own io_context and
// blocking pool). Each start makes every earlier client stale; a stale client
// stops at its next epoch check (within 200 ms of any wait). A start for the
// master whose client runs starts nothing: a second session would sync again
// and leave the first one's end unexplained.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace velmor::command_context {
struct CommandContext;
struct Services;
}  // namespace velmor::command_context

namespace velmor::replication {
class ReplState;
}

namespace velmor::replica_client {

class ReplicaStarter {
 public:
  // The shared server handles (store, search catalogue, wait table, label
  // index, options, replication state, hub sender, pub/sub, client registry,
  // tracking table, MONITOR registry) as one copied bundle.
  explicit ReplicaStarter(std::shared_ptr<const command_context::Services> services);
  static ReplicaStarter from_ctx(const command_context::CommandContext& ctx);

  const command_context::Services& services() const { return *services_; }
  replication::ReplState& repl() const;

  // Makes this node a replica of host:port and starts its replication client,
  // unless the client of the last start follows host:port and runs (connecting,
  // syncing, streaming or waiting to reconnect): then nothing changes and the
  // answer is false. One master, one session, whoever asks (REPLICAOF, CLUSTER
  // REPLICATE, the cluster view, a failover's hand-over). Never fails to the
  // caller: a thread that cannot start is logged.
  bool start(std::string host, uint16_t port) const;

 private:
  std::shared_ptr<const command_context::Services> services_;
};

// REPLICAOF NO ONE and promotions: the node becomes a master; the running
// client stops at its next check.
void stop_following(replication::ReplState& repl);

// The client loop (reconnect.cpp): sessions one after another, with the
// back-off of the end each one had, until the epoch moves or the node is no
// longer a replica. Runs to completion on the calling thread.
void run_replica_client(const ReplicaStarter& starter, std::string host, uint16_t port, uint64_t epoch);

// Seconds the client waits after the n-th consecutive end it cannot follow
// (n counted from 0): 60, 120, 240, 480, then 600.
uint64_t not_following_delay_s(uint32_t n);

}  // namespace velmor::replica_client
