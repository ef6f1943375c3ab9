// The failure-detection tick.
#include "cluster/bus/failure.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "absl/container/flat_hash_set.h"
#include "base/loglevel.h"
#include "client_pause/client_pause.h"
#include "cluster/bus/codec.h"
#include "cluster/bus/election.h"
#include "cluster/bus/heartbeat.h"
#include "cluster/bus/held_writes.h"
#include "cluster/bus/links.h"
#include "cluster/bus/loops.h"
#include "cluster/bus/runtime_internal.h"
#include "cluster/bus/watchdog.h"
#include "cluster/migration/flow.h"
#include "replication/state.h"

namespace velmor::cluster::bus {

namespace {

namespace log = base::loglevel;
using lock_order::Hold;
using lock_order::Read;
using lock_order::Write;

constexpr uint64_t ELECTION_TIMEOUT_MS = 10000;
constexpr uint64_t STALE_LOG_EVERY_MS = 10000;

// Wall-clock ms of the latest refusal to stand that this loop saw.
std::atomic<uint64_t> LAST_STALE_LOG_MS{0};

uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}
uint64_t sat_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The own entry's role as the replica's side of a tick needs it.
struct OwnView {
  bool master = false;
  bool replica = false;
  std::optional<NodeId> master_id;
  bool master_known = false;
  bool master_fail = false;
  std::string master_ip;
  uint16_t master_port = 0;
};
OwnView own_view(const ClusterState& state) {
  OwnView v;
  Read n(state.nodes_lock);
  const auto me = state.nodes.find(state.my_node_id());
  if (me == state.nodes.end()) return v;
  v.master = me->second.has(MASTER);
  v.replica = me->second.has(REPLICA);
  v.master_id = me->second.master_id;
  if (v.master_id) {
    const auto m = state.nodes.find(*v.master_id);
    if (m != state.nodes.end()) {
      v.master_known = true;
      v.master_fail = m->second.has(FAIL);
      v.master_ip = m->second.ip;
      v.master_port = m->second.client_port;
    }
  }
  return v;
}

void drop_election(ClusterState& state) {
  Hold g(state.election_mu);
  state.election.reset();
}

// The replication role follows the node table: a replica re-points when its
// recorded master moved, a node the table calls master stops following.
void follow_cluster_view(ClusterState& state, replication::ReplState* repl) {
  const ClusterHooks* hooks = state.hooks.get();
  if (hooks == nullptr || repl == nullptr) return;
  const OwnView v = own_view(state);
  if (v.replica && v.master_known && v.master_port != 0 && !v.master_ip.empty()) {
    // A client just started for that master may not have taken the replica
    // role yet: it follows all the same, and a start would do nothing.
    if (!repl->is_already_following(v.master_ip, v.master_port) && !repl->client_follows(v.master_ip, v.master_port)) {
      if (log::enabled(log::INFO))
        log::write(log::INFO, "Cluster: Replication target is now " + v.master_ip + ":" + std::to_string(v.master_port) +
                                  " — re-pointing");
      if (hooks->follow) hooks->follow(v.master_ip, v.master_port);
    }
  } else if (v.master && repl->is_replica.load(std::memory_order_acquire)) {
    log::log_at(log::INFO, "Cluster: Cluster view says master — leaving replica mode");
    repl->become_master();
  }
}

void broadcast_fail(const std::shared_ptr<ClusterState>& state, const NodeId& failed) {
  if (TEST_BUS_MUTED.load(std::memory_order_relaxed)) return;
  const std::string frame = message::encode(message::Fail{state->my_node_id(), failed});
  for (const Peer& target : broadcast_targets(*state)) send_frame(state, target, frame);
}

}  // namespace

void grant_after_silence(ClusterState& state, uint64_t now) {
  Write n(state.nodes_lock);
  const NodeId me = state.my_node_id();
  for (auto& [id, node] : state.nodes)
    if (id != me && !node.has(HANDSHAKE) && node.pong_received < now) node.pong_received = now;
}

void expire_and_suspect(ClusterState& state, uint64_t now) {
  const uint64_t timeout = state.node_timeout_ms;
  const uint64_t placeholder_life = std::max<uint64_t>(timeout, 1000);
  {
    Write n(state.nodes_lock);
    const NodeId me = state.my_node_id();
    // A MEET that never completed leaves no placeholder behind.
    absl::erase_if(state.nodes, [&](const auto& kv) {
      const ClusterNode& node = kv.second;
      return node.has(HANDSHAKE) && now > node.added_ms && now - node.added_ms > placeholder_life;
    });
    for (auto& [id, node] : state.nodes) {
      if (id == me || node.has(HANDSHAKE) || node.has(FAIL) || node.has(PFAIL)) continue;
      // Silence counts from the last message, or from when the node was
      // learned when it never spoke; a node read from nodes.conf was given
      // the start time as its last message.
      const uint64_t since = node.pong_received != 0 ? node.pong_received : node.added_ms;
      if (since != 0 && now > since && now - since > timeout) node.flags |= PFAIL;
    }
  }
  Write f(state.forgotten_lock);
  absl::erase_if(state.forgotten, [&](const auto& kv) { return kv.second <= now; });
}

std::vector<NodeId> fail_by_quorum(ClusterState& state, uint64_t now) {
  absl::flat_hash_set<NodeId> candidates;
  {
    Read r(state.failure_reports_lock);
    for (const auto& [id, reports] : state.failure_reports) candidates.insert(id);
  }
  bool i_am_master = false;
  {
    Read n(state.nodes_lock);
    for (const auto& [id, node] : state.nodes)
      if (node.has(PFAIL)) candidates.insert(id);
    const auto me = state.nodes.find(state.my_node_id());
    i_am_master = me != state.nodes.end() && me->second.has(MASTER);
  }
  std::vector<NodeId> failed;
  if (candidates.empty()) return failed;
  const uint64_t voters = state.voting_master_count();
  for (const NodeId& id : candidates) {
    {
      Read n(state.nodes_lock);
      const auto it = state.nodes.find(id);
      if (it == state.nodes.end() || !it->second.has(PFAIL) || it->second.has(FAIL)) continue;
    }
    const uint64_t count = state.failure_report_count(id, now) + (i_am_master ? 1 : 0);
    if (count <= voters / 2) continue;
    Write n(state.nodes_lock);
    const auto it = state.nodes.find(id);
    if (it == state.nodes.end() || it->second.has(FAIL)) continue;
    it->second.fail_time = now;
    it->second.flags = (it->second.flags & ~PFAIL) | FAIL;
    failed.push_back(id);
  }
  return failed;
}

void check_lost_dataset_fence(ClusterState& state, uint64_t now) {
  if (!state.lost_dataset.load(std::memory_order_acquire)) return;
  std::string reason;
  const uint64_t limit = std::max<uint64_t>(sat_mul(state.node_timeout_ms, 6), 30000);
  const uint64_t since = state.lost_dataset_since_ms.load(std::memory_order_relaxed);
  const bool past_limit = now > since && now - since > limit;
  if (state.successors_when_lost() != 0) {
    // A replica it had that is a master now has taken over and holds what
    // this node lost (or the master it took over from, unheard, still does):
    // none of them has failed, and this node waits to follow it (its claims
    // take this node's slots, and a node left without slots is fenced no
    // more), rather than serve the slots empty.
    if (past_limit)
      reason = "the node that holds its data has not taken its slots in " + std::to_string(limit / 1000) + " s";
  } else if (state.live_replicas_of_me() == 0) {
    reason = "every replica of it has failed: none can take over";
  } else if (state.lost_data_notices.load(std::memory_order_acquire) == 0 && past_limit) {
    reason = "no replica able to take over has asked for a sync in " + std::to_string(limit / 1000) + " s (an older version?)";
  }
  if (reason.empty()) return;
  if (state.lost_dataset.exchange(false, std::memory_order_acq_rel))
    log::log_at(log::WARN, "Cluster: Lost-dataset fence lifted: " + reason);
  state.refresh_state();
}

std::optional<std::string> too_stale_to_stand(const ClusterState& state, const replication::ReplState& repl,
                                              uint64_t now) {
  if (repl.full_sync_in_progress.load(std::memory_order_acquire))
    return std::string(
        "it has not finished loading its last full sync from the master and streamed since: it may hold part of the "
        "master's data, or none of it");
  const uint64_t factor = state.replica_validity_factor.load(std::memory_order_relaxed);
  if (factor == 0) return std::nullopt;
  const uint64_t in_step = repl.session_stamp_ms.load(std::memory_order_acquire);
  if (in_step == 0)
    return "it has not been in step with its master since it started, so the age of its data is not known "
           "(cluster-replica-validity-factor " +
           std::to_string(factor) + "; 0 lets it stand)";
  const uint64_t timeout = state.node_timeout_ms;
  uint64_t age = now > in_step ? now - in_step : 0;
  // The node timeout it took to call the master failed does not count.
  if (age > timeout) age -= timeout;
  const uint64_t limit = sat_add(sat_mul(timeout, factor), sat_mul(repl.ping_period_secs.load(), 1000));
  if (age > limit)
    return "its data is " + std::to_string(age / 1000) + " s old, counted from when it was last in step with its master, more "
           "than the " + std::to_string(limit / 1000) + " s cluster-replica-validity-factor " + std::to_string(factor) + " allows";
  return std::nullopt;
}

ElectionStep election_step(ClusterState& state, const replication::ReplState* repl, uint64_t now) {
  ElectionStep step;
  if (!state.enabled.load(std::memory_order_relaxed)) return step;
  const OwnView v = own_view(state);
  if (!v.replica || !v.master_id || !v.master_known) return step;
  std::optional<Election> running;
  {
    Hold g(state.election_mu);
    running = state.election;
  }
  if (!running) {
    if (!v.master_fail || repl == nullptr) return step;
    if (std::optional<std::string> refusal = too_stale_to_stand(state, *repl, now)) {
      // Stamped at every refused tick: a lasting refusal is logged once.
      const uint64_t prev = LAST_STALE_LOG_MS.exchange(now);
      if ((now > prev ? now - prev : 0) >= STALE_LOG_EVERY_MS && log::enabled(log::WARN))
        log::write(log::WARN, "Cluster: Not standing for election for failed master " + v.master_id->str() + ": " +
                                  *refusal);
      return step;
    }
    bool idle = false;
    if (state.failover_running.compare_exchange_strong(idle, true)) {
      step.kind = ElectionStep::Kind::Stand;
      step.master = *v.master_id;
    }
    return step;
  }
  if (!v.master_fail && !running->forced) {
    drop_election(state);  // the master came back: nothing to take over
    return step;
  }
  if (running->completed) return step;
  const uint64_t quorum = state.voting_master_count() / 2 + 1;
  const uint64_t votes = running->voters.size();
  if (running->deadline_ms && now >= *running->deadline_ms) {
    if (log::enabled(log::WARN))
      log::write(log::WARN, "Cluster: Manual failover abandoned: the election at epoch " + std::to_string(running->epoch) +
                                " was not won in time (" + std::to_string(votes) + " of " + std::to_string(quorum) + " votes)");
    drop_election(state);
  } else if (votes >= quorum) {
    if (log::enabled(log::INFO))
      log::write(log::INFO, "Cluster: Won election at epoch " + std::to_string(running->epoch) + " (" + std::to_string(votes) +
                                " votes, quorum " + std::to_string(quorum) + ")");
    {
      // Late votes for this election are not counted any more.
      Hold g(state.election_mu);
      if (state.election && state.election->epoch == running->epoch) state.election->completed = true;
    }
    step.kind = ElectionStep::Kind::Won;
    step.master = running->master_id;
    step.epoch = running->epoch;
  } else if (now > running->started_ms && now - running->started_ms > ELECTION_TIMEOUT_MS) {
    if (log::enabled(log::WARN))
      log::write(log::WARN, "Cluster: Election at epoch " + std::to_string(running->epoch) + " timed out with " + std::to_string(votes) +
                                " of " + std::to_string(quorum) + " votes — abandoning");
    drop_election(state);
  }
  return step;
}

bool write_hold_step(ClusterState& state, uint64_t now) {
  std::optional<std::string> let_go;
  bool spawn_check = false;
  {
    Hold g(state.write_hold_mu);
    WriteHold& h = state.write_hold;
    if (h.state == WriteHold::NONE) return false;
    if (h.state == WriteHold::HELD_WITH_PAUSE) {
      const bool paused = (client_pause::HANDOFF.load(std::memory_order_acquire) & 1) != 0 &&
                          client_pause::handoff_pause_in_force();
      if (!paused) {
        // Someone lifted the pause (CLIENT UNPAUSE): only a FAIL fence still
        // holds writes now.
        h.state = WriteHold::HELD;
        if (!state.fail_fence.load(std::memory_order_acquire) &&
            !state.writes_unconfirmed.load(std::memory_order_acquire)) {
          h.state = WriteHold::NONE;
          let_go = std::string(hold_reason_text(h.reason));
        }
      }
    }
    if (!let_go && !h.check_running && now >= h.check_at_ms) {
      h.check_running = true;
      spawn_check = true;
    }
  }
  if (let_go && log::enabled(log::WARN))
    log::write(log::WARN, "Cluster: Writes held since " + *let_go +
                              " were let go before this node had made sure it still owns its slots");
  return spawn_check;
}

asio::awaitable<void> run_failure_detection_loop(std::shared_ptr<ClusterState> state, replication::ReplState* repl) {
  if (log::enabled(log::INFO))
    log::write(log::INFO, "Cluster: Failure detection started (interval 100ms, node_timeout " +
                              std::to_string(state->node_timeout_ms) + "ms)");
  asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::steady_clock::now());
  for (;;) {
    (void)co_await tick.async_wait(use_tuple);
    tick.expires_at(tick.expiry() + std::chrono::milliseconds(100));

    apply_test_bus_control();
    const bool silent = state->note_bus_tick(mono_us());
    const uint64_t now = now_ms();
    // This node heard nothing while it did not run: its peers' silence
    // meanwhile says nothing of them. They are given the node timeout from
    // now, as at a start, instead of being suspected together (a whole
    // cluster stopped at once would fail its own masters on its return).
    if (silent) grant_after_silence(*state, now);
    if (state->enabled.load(std::memory_order_relaxed)) {
      expire_and_suspect(*state, now);
      const std::vector<NodeId> failed = fail_by_quorum(*state, now);
      state->refresh_state();
      for (const NodeId& id : failed) {
        log::log_at(log::WARN, "Cluster: Node " + id.str() + " marked FAIL by quorum");
        broadcast_fail(state, id);
      }
    }
    check_lost_dataset_fence(*state, now);

    const ElectionStep e = election_step(*state, repl, now);
    if (e.kind == ElectionStep::Kind::Stand) {
      spawn(check_election(state, repl, e.master));
    } else if (e.kind == ElectionStep::Kind::Won) {
      const bool promoted = promote(*state, repl, e.master, e.epoch, EpochBasis::voted).has_value();
      drop_election(*state);
      if (promoted) {
        send_one_round(state);
      } else {
        log::log_at(log::WARN, "Cluster: Election at epoch " + std::to_string(e.epoch) + " won, but this node no "
                               "longer replicates " + e.master.str() + ": it takes nothing over");
      }
    }

    if (write_hold_step(*state, now_ms())) spawn(check_held_writes(state));
    follow_cluster_view(*state, repl);
    migration::look_for_orphaned_keys(*state);
  }
}

}  // namespace velmor::cluster::bus
