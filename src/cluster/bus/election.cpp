// Replica elections: standing, asking for votes, and voting.
#include "cluster/bus/election.h"

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "base/loglevel.h"
#include "base/random_seed.h"
#include "cluster/bus/codec.h"
#include "cluster/bus/dialer.h"
#include "cluster/bus/failure.h"
#include "cluster/bus/heartbeat.h"
#include "cluster/bus/loops.h"
#include "cluster/bus/runtime_internal.h"
#include "cluster/migration/flow.h"
#include "cluster/persist.h"
#include "replication/state.h"

namespace velmor::cluster::bus {

namespace {

namespace log = base::loglevel;
using lock_order::Hold;
using lock_order::Read;

constexpr Millis RANK_TIMEOUT{500};
constexpr uint64_t VOTE_TIMEOUT_FLOOR_MS = 2000;


// Clears `failover_running` when the standing task ends, however it ends.
struct RunningFlag {
  ClusterState& state;
  // Runs at each co_return and also when an exception leaves the coroutine. Were the flag left
  // set, election_step could never again exchange it from false to true, and this replica would
  // stand no more.
  ~RunningFlag() { state.failover_running.exchange(false); }
};

uint32_t random_u32() {
  // One generator per thread, seeded once, so drawing a number needs no lock.
  thread_local std::mt19937 rng(static_cast<uint32_t>(base::random_seed()));
  return static_cast<uint32_t>(rng());
}

// This node's entry, for the sender fields of a vote request.
std::optional<ClusterNode> own_entry(const ClusterState& state) {
  Read n(state.nodes_lock);
  const auto it = state.nodes.find(state.my_node_id());
  if (it == state.nodes.end()) return std::nullopt;
  return it->second;
}

// Carries one request to one master and only records the vote that comes back. Whether the votes
// make a quorum is decided later, by election_step on the tick. An error, no reply or a reply of
// another kind adds nothing.
asio::awaitable<void> ask_for_vote(std::shared_ptr<ClusterState> state, Peer target,
                                   message::FailoverAuthRequest request) {
  // A short node timeout does not shorten the wait below the floor: 500 ms gives 2000 ms, while
  // 15000 ms stays 15000 ms.
  const Millis timeout{std::max<uint64_t>(state->node_timeout_ms, VOTE_TIMEOUT_FLOOR_MS)};
  // Copied out first because the request is moved into the exchange on the next line, and the last
  // log line still needs the epoch.
  const uint64_t epoch = request.request_epoch;
  Exchanged x = co_await exchange(timeout, state, target.addr(), target.id, message::BusMessage(std::move(request)));
  if (x.error) {
    if (log::enabled(log::WARN))
      log::write(log::WARN, "Cluster: Election: failed to ask " + target.id.str() + " (" + target.addr() +
                                ") for vote: " + *x.error);
    co_return;
  }
  if (x.reply) {
    if (const auto* ack = std::get_if<message::FailoverAuthAck>(&*x.reply)) {
      if (std::optional<uint64_t> delay = test_vote_delay()) co_await sleep_for(Millis(*delay));
      const uint64_t total = state->record_vote(ack->sender_id, ack->request_epoch);
      if (log::enabled(log::VERBOSE))
        log::write(log::VERBOSE, "Cluster: Got vote from " + ack->sender_id.str() + " for epoch " +
                                     std::to_string(ack->request_epoch) + " (total: " + std::to_string(total) + ")");
      co_return;
    }
  }
  if (log::enabled(log::INFO))
    log::write(log::INFO, "Cluster: Election: " + target.id.str() + " gave no vote at epoch " + std::to_string(epoch) + ": " +
                              (x.reply ? "answered " + message::debug_string(*x.reply) : std::string("no answer")));
}

}  // namespace

std::optional<uint64_t> parse_vote_delay(const char* value) {
  if (value == nullptr) return std::nullopt;
  return message::parse_u64(value);
}

std::optional<uint64_t> test_vote_delay() {
  // Initialised on the first call, so a later change of the environment variable has no effect in
  // a running process.
  static const std::optional<uint64_t> delay = parse_vote_delay(std::getenv("VELMOR_TEST_VOTE_DELAY_MS"));
  return delay;
}

void broadcast_auth_request(const std::shared_ptr<ClusterState>& state, const NodeId& master, uint64_t epoch,
                            bool forced) {
  if (TEST_BUS_MUTED.load(std::memory_order_relaxed)) return;
  std::vector<Peer> targets;
  {
    // The lock must be gone before own_entry below, which takes the same one; the peers are
    // therefore copied out.
    Read n(state->nodes_lock);
    const NodeId me = state->my_node_id();
    for (const auto& [id, node] : state->nodes)
      if (id != me && node.has(MASTER) && !node.has(FAIL) && !node.ip.empty())
        targets.push_back(Peer{node.ip, id, node.cluster_port});
  }
  message::FailoverAuthRequest request;
  request.sender_id = state->my_node_id();
  if (std::optional<ClusterNode> me = own_entry(*state)) {
    request.sender_ip = me->ip;
    request.sender_client_port = me->client_port;
    request.sender_cluster_port = me->cluster_port;
  }
  request.request_epoch = epoch;
  request.master_id = master;
  request.force = forced;
  // Every task owns its copy of the request, since the tasks outlive this call.
  for (Peer& t : targets) spawn(ask_for_vote(state, std::move(t), request));
}

asio::awaitable<void> check_election(std::shared_ptr<ClusterState> state, replication::ReplState* repl,
                                     NodeId master) {
  RunningFlag running{*state};
  // Read once, before the siblings are asked, so all answers are compared with the same value.
  const uint64_t my_offset = repl != nullptr ? repl->master_offset.load(std::memory_order_acquire) : 0;
  const NodeId me = state->my_node_id();
  std::vector<Peer> siblings;
  {
    // Copied under the lock so that nothing is held across the co_await below, where the task may
    // be suspended for long.
    Read n(state->nodes_lock);
    for (const auto& [id, node] : state->nodes)
      if (id != me && node.master_id == master && !node.has(FAIL) && !node.has(HANDSHAKE) && !node.ip.empty() &&
          node.cluster_port != 0)
        siblings.push_back(Peer{node.ip, id, node.cluster_port});
  }
  std::vector<asio::awaitable<Exchanged>> questions;
  for (const Peer& p : siblings)
    questions.push_back(exchange(RANK_TIMEOUT, state, p.addr(), p.id, message::OffsetQuery{me}));
  // Only a strictly larger offset counts. A sibling that is silent, fails or has the same offset
  // does not push this replica back, so replicas with equal data share a rank and only the random
  // part separates them.
  uint64_t rank = 0;
  for (auto& [index, answer] : co_await gather(std::move(questions)))
    if (answer.reply)
      if (const auto* ack = std::get_if<message::OffsetAck>(&*answer.reply); ack != nullptr && ack->offset > my_offset)
        ++rank;
  // With rank 2 and a random number of 1234 this is 500 + 234 + 2000 = 2734 ms. Rank 0 waits
  // 500-999 ms and rank 1 waits 1500-1999 ms, so neighbouring ranks never overlap.
  const uint64_t delay = 500 + random_u32() % 500 + 1000 * rank;
  if (rank > 0 && log::enabled(log::INFO))
    log::write(log::INFO, "Cluster: " + std::to_string(rank) + " replica(s) of failed master " + master.str() +
                              " have read further; standing for election in " + std::to_string(delay) + " ms");
  co_await sleep_for(Millis(delay));

  {
    Read n(state->nodes_lock);
    const auto mine = state->nodes.find(me);
    const auto failed = state->nodes.find(master);
    // The master talked again during the wait: nothing to take over.
    if (mine == state->nodes.end() || mine->second.master_id != master || failed == state->nodes.end() ||
        !failed->second.has(FAIL))
      co_return;
  }
  // election_step made this test before spawning the task, but during the wait the data has aged
  // and a full sync may have begun, so it is repeated with a fresh clock.
  if (repl != nullptr)
    if (std::optional<std::string> refusal = too_stale_to_stand(*state, *repl, now_ms())) {
      if (log::enabled(log::WARN))
        log::write(log::WARN, "Cluster: Not standing for election for failed master " + master.str() + ": " + *refusal);
      co_return;
    }
  const std::optional<uint64_t> epoch = state->start_election(master, false, std::nullopt);
  if (!epoch) {
    if (log::enabled(log::WARN))
      log::write(log::WARN, "Cluster: Not standing for election for failed master " + master.str() + ": " +
                                std::string(EPOCHS_EXHAUSTED));
    co_return;
  }
  // Cleared only once the election is on record. The tick tries the flag only when it finds no
  // election, so from here the record itself keeps a second check from starting.
  state->failover_running.exchange(false);
  if (log::enabled(log::WARN))
    log::write(log::WARN, "Cluster: Starting election for epoch " + std::to_string(*epoch) + " (failed master: " + master.str() + ")");
  broadcast_auth_request(state, master, *epoch, false);
}

std::optional<message::BusMessage> answer_vote_request(const std::shared_ptr<ClusterState>& state,
                                                       const message::FailoverAuthRequest& req) {
  ClusterState& s = *state;
  if (!s.enabled.load(std::memory_order_relaxed)) return std::nullopt;
  const NodeId me = s.my_node_id();
  {
    Read n(s.nodes_lock);
    const auto mine = s.nodes.find(me);
    if (mine == s.nodes.end() || !mine->second.has(MASTER)) return std::nullopt;
    const auto sender = s.nodes.find(req.sender_id);
    // The candidate must be, in this node's own table, a replica of the very master it names; a
    // request that disagrees with that view gets no vote.
    if (sender == s.nodes.end() || !sender->second.has(REPLICA) || sender->second.master_id != req.master_id)
      return std::nullopt;
    // A master this node does not know cannot be seen as failed, so only a forced request passes
    // for it.
    const auto master = s.nodes.find(req.master_id);
    // A healthy master is replaced only by a manual failover.
    if (master != s.nodes.end() ? !(master->second.has(FAIL) || req.force) : !req.force) return std::nullopt;
  }
  // broadcast_auth_request does not look at slots, so a master without any is asked too and
  // declines here.
  if (!s.owns_any_slot(me)) return std::nullopt;
  // An equal epoch passes, as this node may already have learned the candidate's epoch by other
  // means; a second vote in it is stopped by last_vote_epoch below.
  if (req.request_epoch < s.current_epoch.load()) return std::nullopt;
  {
    // Held from the first check until the vote is recorded, so two requests handled at once cannot
    // both pass.
    Hold v(s.votes_mu);
    if (const auto it = s.votes_cast.find(req.master_id); it != s.votes_cast.end()) {
      // Measured on the monotonic clock in microseconds: a node timeout of 15000 ms refuses
      // another vote for this master for 30000000 us, or 30 s. Forced requests are held to it as
      // well.
      const int64_t since_us = mono_us() - it->second;
      if (since_us < static_cast<int64_t>(2 * s.node_timeout_ms * 1000)) return std::nullopt;
    }
    if (req.request_epoch <= s.last_vote_epoch.load()) return std::nullopt;
    // Asked before any epoch is raised, so a refusal here leaves the voting record as it was. The
    // second case is a replica of this very node asking to replace it.
    std::optional<std::string> refusal =
        req.master_id != me
            ? s.registry.fence_imports(req.master_id, "a replica of the source is being elected to take its slots over")
            : s.failover_may_begin();
    if (refusal) {
      if (log::enabled(log::INFO))
        log::write(log::INFO, "Cluster: Not voting for " + req.sender_id.str() + " to take over from " +
                                  req.master_id.str() + ": " + *refusal);
      return std::nullopt;
    }
    uint64_t last = s.last_vote_epoch.load();
    // A failed exchange reloads `last`, so the comparison is repeated against the newest value and
    // the epoch can only rise.
    do {
      if (last >= req.request_epoch) return std::nullopt;  // another vote got there first
    } while (!s.last_vote_epoch.compare_exchange_weak(last, req.request_epoch));
    uint64_t cur = s.current_epoch.load();
    // Raises the epoch to the request's and never lowers it: 5 becomes 8 for a request at 8, but a
    // 9 stored meanwhile ends the loop and stays.
    while (cur < req.request_epoch && !s.current_epoch.compare_exchange_weak(cur, req.request_epoch)) {
    }
    // Stamped before the save below, so a vote withheld because the save failed still uses up this
    // master's interval.
    s.votes_cast[req.master_id] = mono_us();
  }
  s.refresh_state();
  // The vote leaves only once nodes.conf holds it: a voter restarted from an
  // older file would not know it voted in this epoch and could vote again,
  // electing two replicas. The raised epochs stay in memory either way.
  if (std::optional<std::string> e = persist::save_from_state(s)) {
    if (log::enabled(log::WARN))
      log::write(log::WARN, "Cluster: Not voting for " + req.sender_id.str() + " at epoch " + std::to_string(req.request_epoch) +
                                ": could not save the cluster config: " + *e);
    return std::nullopt;
  }
  if (log::enabled(log::INFO))
    log::write(log::INFO, "Cluster: Voted for " + req.sender_id.str() + " to take over from " + req.master_id.str() +
                              " at epoch " + std::to_string(req.request_epoch) + (req.force ? " (manual failover)" : ""));
  return message::FailoverAuthAck{me, req.request_epoch};
}

std::optional<std::vector<uint16_t>> promote(ClusterState& state, replication::ReplState* repl, const NodeId& master,
                                             uint64_t epoch, EpochBasis basis) {
  std::optional<std::vector<uint16_t>> taken;
  {
    // From before the slots are ours until replication says master too: a
    // write that routes here meanwhile is no replica's to refuse.
    ClusterState::Promotion promotion(state);
    taken = state.promote_self(master, epoch, basis);
    // Leaves before become_master, so a node that took no slots keeps its replication role.
    if (!taken) return std::nullopt;
    if (repl != nullptr) repl->become_master();
  }
  // Runs after the promotion's scope has closed, so writers waiting for the promotion do not also
  // wait for this cleanup.
  migration::drop_slots_lost_while_promoting(state, *taken);
  migration::inherit_takeovers(state, master);
  return taken;
}

}  // namespace velmor::cluster::bus
