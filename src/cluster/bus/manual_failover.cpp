// Manual failover: the master's answer to MFSTART, the replica's task, and the
// forced election.
#include "cluster/bus/manual_failover.h"

#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "base/loglevel.h"
#include "cluster/bus/dialer.h"
#include "cluster/bus/election.h"
#include "cluster/bus/heartbeat.h"
#include "cluster/bus/loops.h"
#include "cluster/bus/runtime.h"
#include "cluster/bus/runtime_internal.h"
#include "replication/state.h"
#include "replication/wait.h"
#include "sync/write_gate.h"

namespace velmor::cluster::bus {

// Moves the master role to a replica while the old master still runs, without losing a write. The
// replica sends MFSTART to its master, which holds writes, lets running ones finish, flushes the
// replica streams and answers with the offset the replica must reach. The replica polls its own
// offset up to that point, then opens a forced election and asks for votes. The order matters: an
// offset taken before writes stop would leave later ones behind. A take-over from a master that
// lost its dataset enters at the election, with no offset and no deadline.
const char* const MASTER_DID_NOT_ACK =
    "the master did not acknowledge the failover request. It refuses one while an atomic slot migration away from "
    "it hands slots over, and for a few seconds after one, or while an import into it takes slots over; its log "
    "says why (\"Manual failover requested by ... refused\"). Ask again in a few seconds";

namespace {

namespace log = base::loglevel;
using lock_order::Read;

// The replica's budget for the acknowledgement and the catch-up together: an answer after 2 s
// leaves 3 s to catch up.
constexpr uint64_t MANUAL_FAILOVER_MS = 5000;
// Twice the replica's budget, which starts before MFSTART is sent, so the replica's attempt has
// run out by the time this is due.
constexpr uint64_t FIRST_CHECK_AFTER_MS = 10000;
constexpr Millis MFSTART_WAIT{5000};
constexpr Millis CATCH_UP_POLL{10};


// Returns void so that a coroutine can log and leave in one statement, `co_return aborted(...)`.
void aborted(const std::string& why) {
  if (log::enabled(log::WARN)) log::write(log::WARN, "Cluster: Manual failover aborted: " + why);
}

asio::awaitable<void> run_manual_failover(std::shared_ptr<ClusterState> state, replication::ReplState* repl,
                                          NodeId master) {
  if (state->hooks.get() == nullptr || repl == nullptr) co_return aborted("cluster hooks are not installed");
  std::string target;
  {
    // The address is copied out so that the lock is gone before the first co_await.
    Read n(state->nodes_lock);
    const auto it = state->nodes.find(master);
    if (it == state->nodes.end()) co_return aborted("master is not in the node table");
    target = it->second.ip + ":" + std::to_string(it->second.cluster_port);
  }
  const uint64_t deadline = now_ms() + MANUAL_FAILOVER_MS;
  const message::MfStart start{state->my_node_id()};
  Exchanged x = co_await exchange(MFSTART_WAIT, state, target, master, start);
  if (x.error) co_return aborted(*x.error);
  // A refusing master sends no frame, so its reason stays in its own log; no reply and a reply of
  // another kind end alike here.
  const auto* ack = x.reply ? std::get_if<message::MfAck>(&*x.reply) : nullptr;
  if (ack == nullptr) co_return aborted(MASTER_DID_NOT_ACK);
  const uint64_t wanted = ack->target_offset;
  // The offset is tested before the clock: a replica that has arrived goes on even at the
  // deadline, and one already there never sleeps.
  for (;;) {
    const uint64_t at = repl->master_offset.load(std::memory_order_acquire);
    if (at >= wanted) break;
    if (now_ms() >= deadline)
      co_return aborted("did not catch up with the master in time (at " + std::to_string(at) + " of " + std::to_string(wanted) + ")");
    co_await sleep_for(CATCH_UP_POLL);
  }
  co_await start_forced_election(state, master, deadline);
}

// A coroutine only so that `spawn` can take it; the round itself never suspends.
asio::awaitable<void> announce(std::shared_ptr<ClusterState> state) {
  send_one_round(state);
  co_return;
}

}  // namespace

// The election is opened first because the vote requests carry its epoch; when no epoch is left,
// none are sent.
asio::awaitable<void> start_forced_election(std::shared_ptr<ClusterState> state, NodeId master,
                                            std::optional<uint64_t> deadline_ms) {
  const std::optional<uint64_t> epoch = state->start_election(master, true, deadline_ms);
  if (!epoch) co_return aborted(std::string(EPOCHS_EXHAUSTED));
  if (log::enabled(log::INFO))
    log::write(log::INFO, "Cluster: Manual failover: starting election at epoch " + std::to_string(*epoch) + " to replace " +
                              master.str());
  broadcast_auth_request(state, master, *epoch, true);
  co_return;
}

asio::awaitable<std::optional<message::BusMessage>> answer_mfstart(std::shared_ptr<ClusterState> state,
                                                                   message::MfStart request) {
  replication::ReplState* repl = bus_replication();
  if (state->hooks.get() == nullptr || repl == nullptr) co_return std::nullopt;
  const NodeId me = state->my_node_id();
  const std::string who = request.sender_id.str();
  std::string replica_ip;
  uint16_t replica_port = 0;
  const char* not_mine = nullptr;
  {
    Read n(state->nodes_lock);
    const auto mine = state->nodes.find(me);
    const auto r = state->nodes.find(request.sender_id);
    if (mine == state->nodes.end() || !mine->second.has(MASTER)) {
      not_mine = "this node is not a master";
    } else if (r == state->nodes.end() || !r->second.has(REPLICA) || r->second.master_id != me) {
      // Most often a replica that has just been made one: its heartbeats tell
      // this node so within a second or two.
      not_mine = "this node does not know it as a replica of its own";
    } else {
      replica_ip = r->second.ip;
      replica_port = r->second.client_port;
    }
  }
  // The asking replica's refusal points here for the reason.
  if (not_mine != nullptr) {
    if (log::enabled(log::WARN))
      log::write(log::WARN, "Cluster: Manual failover requested by " + who + " refused: " + not_mine);
    co_return std::nullopt;
  }
  // Asked before writes are held, so a refusal has nothing to undo.
  if (std::optional<std::string> refusal = state->failover_may_begin()) {
    if (log::enabled(log::WARN))
      log::write(log::WARN, "Cluster: Manual failover requested by " + who + " refused: " + *refusal);
    co_return std::nullopt;
  }
  // Must be read before the hold below, which would make it true: on failure only a hold that
  // began here may be released, not one already in force.
  const bool held_before = state->writes_held();
  state->hold_writes_until_confirmed(HoldReason::manual_failover, now_ms() + FIRST_CHECK_AFTER_MS);
  // The pause keeps new writes out; the cut waits out those already inside.
  // It blocks, so it runs on the bus's own pool while the bus runs on.
  co_await asio::co_spawn(
      bus_blocking_pool(),
      []() -> asio::awaitable<void> {
        // Dropped at once, since getting it is the whole wait; the hold is what keeps new writes
        // out afterwards.
        auto cut = sync::write_gate::cut();
        co_return;
      },
      asio::use_awaitable);
  // Every write made before the pause is in the replica streams after this.
  co_await replication::barrier(*repl);
  std::optional<uint64_t> target;
  {
    const std::vector<replication::ReplicaListing> listing = repl->replica_listing();
    // The link of the node that asked, by the id it proved on it; by its
    // address only for a replica of a version that proves none.
    const replication::ReplicaListing* found = nullptr;
    for (const auto& l : listing)
      if (l.node_id == request.sender_id.view()) {
        found = &l;
        break;
      }
    // Only links without an id qualify, so one that proved to be another node is never taken for
    // the asker.
    if (found == nullptr)
      for (const auto& l : listing)
        if (l.node_id.empty() && l.port == replica_port && l.ip == replica_ip) {
          found = &l;
          break;
        }
    // The last resort leaves out the ip, which may differ between the link and the node table.
    if (found == nullptr)
      for (const auto& l : listing)
        if (l.node_id.empty() && l.port == replica_port) {
          found = &l;
          break;
        }
    // The link may have gone since the listing was taken; `target` then stays empty. Otherwise a
    // base of 1000 with 250 bytes sent gives 1250.
    if (found != nullptr)
      if (std::shared_ptr<replication::ReplicaProgress> p = repl->replica(found->id))
        target = p->base_offset + p->sent_bytes.load(std::memory_order_acquire);
  }
  if (!target) {
    if (!held_before) state->release_held_writes("the replica that asked for a failover is not attached");
    co_return std::nullopt;
  }
  if (log::enabled(log::INFO))
    log::write(log::INFO, "Cluster: Manual failover requested by " + who + " — writes paused, replica must reach offset " +
                              std::to_string(*target));
  // Writes stay held after this answer, so the offset remains the end of the stream while the
  // replica catches up.
  co_return message::MfAck{me, *target};
}

// Returns without waiting for the outcome; a failed attempt shows only in the log.
void spawn_manual_failover(const std::shared_ptr<ClusterState>& state, replication::ReplState* repl, NodeId master) {
  spawn(run_manual_failover(state, repl, master));
}

void spawn_forced_election(const std::shared_ptr<ClusterState>& state, NodeId master) {
  spawn(start_forced_election(state, master, std::nullopt));
}

void spawn_heartbeat_round(const std::shared_ptr<ClusterState>& state) { spawn(announce(state)); }

}  // namespace velmor::cluster::bus
