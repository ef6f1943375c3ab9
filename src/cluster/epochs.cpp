// Epochs, votes and promotion.
#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "base/loglevel.h"
#include "cluster/persist.h"
#include "cluster/state.h"

namespace velmor::cluster {

namespace {

using lock_order::Hold;
using lock_order::Read;
using lock_order::Write;
namespace log = base::loglevel;

// Raises `a` to at least `v` (never lowers it).
void raise_to(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_seq_cst);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_seq_cst)) {
  }
}

}  // namespace

std::optional<uint64_t> ClusterState::bump_epoch() {
  uint64_t highest = 0;
  {
    Read n(nodes_lock);
    for (const auto& [id, node] : nodes) highest = std::max(highest, node.config_epoch);
  }
  raise_to(current_epoch, highest);
  // Two concurrent callers get different epochs; none is ever given that
  // could not be raised in turn (the readers of every peer would refuse it).
  uint64_t cur = current_epoch.load(std::memory_order_seq_cst);
  do {
    if (cur >= node::UNRAISABLE_EPOCH - 1) return std::nullopt;
  } while (!current_epoch.compare_exchange_weak(cur, cur + 1, std::memory_order_seq_cst));
  return cur + 1;
}

bool ClusterState::epochs_exhausted() const {
  uint64_t highest = current_epoch.load(std::memory_order_seq_cst);
  Read n(nodes_lock);
  for (const auto& [id, node] : nodes) highest = std::max(highest, node.config_epoch);
  return highest >= node::UNRAISABLE_EPOCH - 1;
}

std::optional<uint64_t> ClusterState::start_election(const NodeId& master, bool forced,
                                                      std::optional<uint64_t> deadline_ms) {
  const std::optional<uint64_t> epoch = bump_epoch();
  if (!epoch) return std::nullopt;
  Hold g(election_mu);
  Election e;
  e.deadline_ms = deadline_ms;
  e.epoch = *epoch;
  e.master_id = master;
  e.started_ms = now_ms();
  e.forced = forced;
  election = std::move(e);
  return epoch;
}

uint64_t ClusterState::record_vote(const NodeId& voter, uint64_t epoch) {
  bool qualifies = false;
  {
    Read n(nodes_lock);
    const auto it = nodes.find(voter);
    qualifies = it != nodes.end() && it->second.has(MASTER);
  }
  // A master without slots has no say: the electorate is the slot owners.
  if (qualifies) qualifies = owns_any_slot(voter);
  Hold g(election_mu);
  if (!election) {
    if (log::enabled(log::INFO))
      log::write(log::INFO, "Cluster: Vote from " + voter.str() + " for epoch " + std::to_string(epoch) +
                                " not counted: the election here is over");
    return 0;
  }
  if (election->epoch != epoch || election->completed) {
    if (log::enabled(log::INFO))
      log::write(log::INFO, "Cluster: Vote from " + voter.str() + " for epoch " + std::to_string(epoch) +
                                " not counted: the election here is at epoch " + std::to_string(election->epoch) +
                                ", completed " + (election->completed ? "true" : "false"));
    return 0;
  }
  if (qualifies) {
    election->voters.insert(voter);
  } else if (log::enabled(log::INFO)) {
    log::write(log::INFO, "Cluster: Vote from " + voter.str() + " for epoch " + std::to_string(epoch) +
                              " not counted: it is not a master owning slots here");
  }
  return election->voters.size();
}

uint64_t ClusterState::voting_master_count() const {
  Read s(slots_lock);
  absl::flat_hash_set<NodeId> owners;
  for (const std::optional<NodeId>& owner : *slots)
    if (owner) owners.insert(*owner);
  return owners.size();
}

std::optional<std::vector<uint16_t>> ClusterState::promote_self(const NodeId& old_master, uint64_t epoch,
                                                                 EpochBasis basis) {
  if (!enabled.load(std::memory_order_relaxed)) return std::nullopt;
  std::vector<uint16_t> taken;
  const NodeId me = my_node_id();
  {
    // The slots and the epoch that wins them change together: a heartbeat
    // weighing its sender's claims against the owners' epochs must never see
    // the slots ours while our epoch is still the replica's, or the old
    // master's claim would take them straight back.
    Write n(nodes_lock);
    // Judged where the slots change: the caller read the master before, and
    // this node may have followed another since (its shard's slots all taken
    // by a claim), or been promoted by the other of an election and a
    // TAKEOVER. It takes over only from the master it still replicates.
    if (const auto it = nodes.find(me);
        it == nodes.end() || !it->second.has(REPLICA) || it->second.master_id != old_master)
      return std::nullopt;
    Write s(slots_lock);
    for (std::size_t i = 0; i < SLOTS; ++i) {
      if ((*slots)[i] == old_master) {
        (*slots)[i] = me;
        taken.push_back(static_cast<uint16_t>(i));
      }
    }
    deletions->raise_claims(taken);
    // An election's epoch is what the votes granted; a take-over without
    // them ranks by the grant its old master had, which its epoch lifts it
    // above, and never above a node elected since.
    uint64_t grant = epoch;
    if (basis != EpochBasis::voted) {
      const auto old = nodes.find(old_master);
      grant = old == nodes.end() ? 0 : old->second.grant_epoch;
    }
    if (const auto it = nodes.find(me); it != nodes.end()) {
      it->second.flags = (it->second.flags | MASTER) & ~REPLICA;
      it->second.master_id.reset();
      it->second.config_epoch = epoch;
      it->second.grant_epoch = std::max(it->second.grant_epoch, grant);
      it->second.epoch_basis = basis;
      it->second.replaced_master = old_master;
      it->second.takeover_unheard = basis == EpochBasis::took_over;
    }
    if (const auto it = nodes.find(old_master); it != nodes.end()) it->second.flags &= ~MASTER;
  }
  refresh_state();
  // What this node held as a replica may include keys of slots its master
  // was importing, or had handed over, when it went: once their owners say
  // so, they go.
  look_for_orphans();
  // Nobody waits for this answer on an election's promotion; TAKEOVER asks
  // again and tells its client.
  if (std::optional<std::string> e = persist::save_from_state(*this))
    log_save_failure("could not save the cluster config file", *e);
  return taken;
}

std::optional<std::string> ClusterState::failover_may_begin() {
  Hold h(handoff_guard);
  if (handoff.handovers > 0) return std::string("an atomic slot migration away from this node is handing its slots over");
  {
    Hold g(last_migration_away_mu);
    if (last_migration_away) {
      const int64_t ago_us = std::max<int64_t>(mono_us() - *last_migration_away, 0);
      if (ago_us / 1'000'000 < 3)
        return "an atomic slot migration away from this node ended " + std::to_string(ago_us / 1000) +
               " ms ago: its replicas may not have heard yet which slots moved; ask again in a few seconds";
    }
  }
  if (std::optional<std::string> refusal = registry.fence_imports(std::nullopt, "this node is failing over to a replica of it"))
    return refusal;
  note_fence();
  return std::nullopt;
}

void ClusterState::note_fence() {
  fence_count.fetch_add(1, std::memory_order_acq_rel);
  Hold g(last_fence_mu);
  last_fence_at = mono_us();
}

}  // namespace velmor::cluster
