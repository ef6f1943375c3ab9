// CLUSTER RESET's core: this node becomes a lone master that knows no peer
// and owns no slot, keeping its id, its address and its epochs.
#include "cluster/persist.h"
#include "cluster/state.h"

namespace velmor::cluster {

namespace {

using lock_order::Hold;
using lock_order::Read;
using lock_order::Write;

// Peers known at the reset stay out of the node table this long, so that
// their heartbeats do not add back what the reset removed.
constexpr uint64_t FORGET_MS = 60000;

}  // namespace

std::optional<std::string> ClusterState::soft_reset() {
  if (!enabled.load(std::memory_order_relaxed)) return std::nullopt;
  {
    Write f(forgotten_lock);
    const NodeId me = my_node_id();
    const uint64_t deadline = now_ms() + FORGET_MS;
    {
      Read n(nodes_lock);
      for (const auto& [id, node] : nodes)
        if (id != me) forgotten[id] = deadline;
    }
    {
      Write s(slots_lock);
      for (std::optional<NodeId>& owner : *slots) owner.reset();
      handover_epochs->clear();
    }
    advance_handoff_generation();
    {
      Write n(nodes_lock);
      const NodeId mine = my_node_id();
      const auto it = nodes.find(mine);
      std::optional<ClusterNode> own;
      if (it != nodes.end()) {
        own = it->second;
        own->flags = (own->flags & ~REPLICA) | MYSELF | MASTER;
        own->master_id.reset();
        own->replaced_master.reset();
        own->takeover_unheard = false;
      }
      nodes.clear();
      if (own) nodes.emplace(mine, std::move(*own));
    }
    {
      Write m(migrations_lock);
      migrations.clear();
      any_migration.store(false, std::memory_order_release);
    }
    {
      Write r(failure_reports_lock);
      failure_reports.clear();
    }
    {
      Hold e(election_mu);
      election.reset();
    }
  }
  release_held_writes("the node was reset");
  refresh_state();
  return persist::save_from_state(*this);
}

}  // namespace velmor::cluster
