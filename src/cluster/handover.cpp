// Slot hand-over of an atomic migration: begin_handover and hand_over_slots
// on the source, take_over_slots on the destination.
#include <algorithm>

#include "base/loglevel.h"
#include "cluster/persist.h"
#include "cluster/state.h"

namespace velmor::cluster {

namespace {

using lock_order::Hold;
using lock_order::Read;
using lock_order::Write;
namespace log = base::loglevel;

// Ranges are inclusive at both ends: 5 to 7 gives 5, 6, 7. Slots from SLOTS upwards are dropped, a
// range whose end is below its start gives nothing, and a slot in two ranges is listed twice.
std::vector<uint16_t> slots_of(std::span<const migration::Range> ranges) {
  std::vector<uint16_t> out;
  for (const migration::Range& r : ranges)
    for (uint32_t s = r.first; s <= r.second && s < SLOTS; ++s) out.push_back(static_cast<uint16_t>(s));
  return out;
}

}  // namespace

// Holds handoff_guard from the first check to the count, as failover_may_begin does, so the two
// cannot pass each other: whichever comes second sees the other's fence or hand-over. A refusal
// leaves the count as it was; after success the caller owes one end_handover.
std::optional<std::string> ClusterState::begin_handover(uint64_t fence_count_seen, const HandoverCheck& check) {
  Hold h(handoff_guard);
  if (fence_count.load(std::memory_order_acquire) != fence_count_seen)
    return std::string(
        "a failover of this node began during the migration (CLUSTER FAILOVER on a replica of it, a vote for one, or "
        "a FAIL verdict)");
  {
    Hold g(last_fence_mu);
    if (last_fence_at) {
      const int64_t ago_us = std::max<int64_t>(mono_us() - *last_fence_at, 0);
      const int64_t timeout_us = static_cast<int64_t>(node_timeout_ms) * 1000;
      // The longest of three spans wins: a node timeout of 15 s gives max(30, 25, 12) = 30 s, 5 s
      // gives max(10, 15, 12) = 15 s, and 1 s gives max(2, 11, 12) = 12 s.
      const int64_t window_us = std::max({2 * timeout_us, timeout_us + 10'000'000, int64_t{12'000'000}});
      if (ago_us < window_us)
        return "a failover of this node began " + std::to_string(ago_us / 1000) +
               " ms ago, and a replica of it may still be elected";
    }
  }
  {
    Hold g(write_hold_mu);
    if (write_hold.state != WriteHold::NONE)
      return std::string("this node does not know yet whether a replica of it has taken its slots over");
  }
  // Runs last and still under handoff_guard, so no failover_may_begin can slip in between its
  // answer and the count going up.
  if (check)
    if (std::optional<std::string> refusal = check()) return refusal;
  ++handoff.handovers;
  return std::nullopt;
}

// The count drops and the time is stamped under one hold of handoff_guard, so failover_may_begin
// goes straight from refusing for the count to refusing for the 3 seconds after it.
void ClusterState::end_handover() {
  Hold h(handoff_guard);
  if (handoff.handovers > 0) --handoff.handovers;
  Hold g(last_migration_away_mu);
  last_migration_away = mono_us();
}

// Returns just the slots that were this node's and now belong to `dest`. A listed slot with
// another owner keeps it, but loses its migration entry all the same.
std::vector<uint16_t> ClusterState::hand_over_slots(std::span<const migration::Range> ranges, const NodeId& dest) {
  const NodeId me = my_node_id();
  std::vector<uint16_t> given;
  const std::vector<uint16_t> listed = slots_of(ranges);
  {
    Write s(slots_lock);
    Write m(migrations_lock);
    for (const uint16_t sl : listed) {
      if ((*slots)[sl] == me) {
        (*slots)[sl] = dest;
        given.push_back(sl);
      }
      migrations.erase(sl);
    }
    any_migration.store(!migrations.empty(), std::memory_order_release);
  }
  advance_handoff_generation(listed);
  refresh_state();
  return given;
}

std::optional<std::string> ClusterState::take_over_slots(std::span<const migration::Range> ranges, bool handed_over) {
  // The times recorded by `step` are counted from here, not from the step before: 20 then 150
  // means the second step took 130 ms.
  const int64_t t0 = mono_us();
  std::vector<std::pair<const char*, int64_t>> steps;
  auto step = [&](const char* name) { steps.emplace_back(name, (mono_us() - t0) / 1000); };

  const std::vector<uint16_t> list = slots_of(ranges);
  const std::optional<uint64_t> bumped = bump_epoch();
  if (!bumped) return std::string(EPOCHS_EXHAUSTED);
  const uint64_t epoch = *bumped;
  step("epoch");
  {
    Write n(nodes_lock);
    const NodeId me = my_node_id();
    // The slots come with their data from their owner, whose grant comes with
    // them: the new epoch, taken without a vote, lifts this node over that
    // owner, and over no node that an election has put above it.
    uint64_t grant = 0;
    {
      Read s(slots_lock);
      // Has to run before `apply`, which overwrites the owners read here. Slots without an owner,
      // or already this node's, add nothing to the grant.
      for (const uint16_t sl : list)
        if (const std::optional<NodeId>& owner = (*slots)[sl]; owner && *owner != me)
          if (const auto it = nodes.find(*owner); it != nodes.end()) grant = std::max(grant, it->second.grant_epoch);
    }
    // An epoch raised past this one in the meantime is kept, together with its grant and basis.
    if (const auto it = nodes.find(me); it != nodes.end() && it->second.config_epoch < epoch) {
      it->second.config_epoch = epoch;
      it->second.grant_epoch = std::max(it->second.grant_epoch, grant);
      it->second.epoch_basis = EpochBasis::handed_over;
    }
  }
  step("nodes");
  bool applied = false;
  // `applied` records that the slots really changed, which the returned error alone does not tell;
  // the refresh below depends on it.
  auto apply = [&] {
    const NodeId me = my_node_id();
    {
      Write s(slots_lock);
      Write m(migrations_lock);
      for (const uint16_t sl : list) {
        (*slots)[sl] = me;
        if (handed_over) {
          (*handover_epochs)[sl] = epoch;
          handover_epochs->unannounced.reset(sl);
        }
        migrations.erase(sl);
      }
      any_migration.store(!migrations.empty(), std::memory_order_release);
    }
    deletions->raise_claims(list);
    applied = true;
  };
  std::optional<std::string> error;
  if (!config_file) {
    apply();
  } else {
    error = persist::save_then(*this, list, handed_over ? std::optional<uint64_t>(epoch) : std::nullopt, apply);
  }
  step("save");
  if (applied) {
    refresh_state();
    step("refresh");
  }
  if (mono_us() - t0 > 100'000 && log::enabled(log::INFO)) {
    std::string text = "[";
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (i != 0) text += ", ";
      text += "(\"";
      text += steps[i].first;
      text += "\", " + std::to_string(steps[i].second) + ")";
    }
    text += "]";
    log::write(log::INFO, "Cluster: slow takeover, ms at each step: " + text);
  }
  return error;
}

// A slot that has gone to a third node since is left with that node.
std::optional<std::string> ClusterState::give_back_slots(std::span<const migration::Range> ranges,
                                                         const NodeId& source) {
  const NodeId me = my_node_id();
  const std::vector<uint16_t> list = slots_of(ranges);
  {
    Write s(slots_lock);
    for (const uint16_t sl : list)
      if ((*slots)[sl] == me) (*slots)[sl] = source;
  }
  // Routing here changed back: commands admitted on the claim look again.
  advance_handoff_generation(list);
  refresh_state();
  // In memory first: the file may still give the slots to this node after a
  // crash, and the source's claim above this one takes them back then too.
  return persist::save_from_state(*this);
}

std::optional<std::string> ClusterState::claim_back_above(std::span<const migration::Range> ranges,
                                                          uint64_t given_back_at) {
  uint64_t cur = current_epoch.load(std::memory_order_seq_cst);
  // A failed exchange reloads `cur`, so the loop also ends when another thread has raised the
  // epoch far enough. With 7 here and 9 given, it becomes 9 and the bump in take_over_slots claims
  // at 10 or higher.
  while (cur < given_back_at && !current_epoch.compare_exchange_weak(cur, given_back_at, std::memory_order_seq_cst)) {
  }
  return take_over_slots(ranges, true);
}

}  // namespace velmor::cluster
