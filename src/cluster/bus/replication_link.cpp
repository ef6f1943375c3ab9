#include "cluster/bus/replication_link.h"

#include "base/loglevel.h"
#include "cluster/bus/meet.h"

namespace velmor::cluster::bus {

namespace {

namespace log = base::loglevel;

}  // namespace

bool take_over_from_master(const std::shared_ptr<ClusterState>& cluster, const std::string& master_id,
                           const std::string& reason) {
  const std::optional<NodeId> id = node::parse_node_id(master_id);
  if (!id) return false;
  if (cluster->my_master() != id) return false;
  {
    lock_order::Hold g(cluster->election_mu);
    if (cluster->election) return true;
  }
  if (cluster->failover_running.load(std::memory_order_acquire)) return true;
  // A take-over is a forced election run on the cluster bus; with no bus
  // running there is nobody to run it, so this replica does not take over.
  const BusRuntime* bus = cluster->bus_runtime.get();
  if (bus == nullptr || !*bus) return false;
  log::log_at(log::WARN, "Cluster: Taking over from master " + master_id + ": " + reason);
  (*bus)([cluster, master = *id] { take_over_from(cluster, master); });
  return true;
}

void take_over_from(const std::shared_ptr<ClusterState>& cluster, const NodeId& master) {
  (void)start_take_over(cluster, master);
}

namespace {

// The link's slots_owned_elsewhere: a slot counts only on its owner's own
// word (a claim heard from it), so a stale slot table costs no key.
std::vector<bool> slots_owned_elsewhere(const ClusterState& cluster) {
  std::vector<bool> out(SLOTS, false);
  const NodeId me = cluster.my_node_id();
  const std::optional<NodeId> master = cluster.my_master();
  lock_order::Read n(cluster.nodes_lock);
  lock_order::Read sl(cluster.slots_lock);
  if (!cluster.claims_heard) return out;
  for (std::size_t slot = 0; slot < SLOTS; ++slot) {
    const std::optional<NodeId>& owner = (*cluster.slots)[slot];
    if (!owner || *owner == me || owner == master) continue;
    const auto it = cluster.nodes.find(*owner);
    if (it == cluster.nodes.end() || !it->second.has(MASTER) || it->second.has(FAIL)) continue;
    out[slot] = (*cluster.claims_heard)[slot].by == claim_tag(*owner);
  }
  return out;
}

}  // namespace

void link_replication(const std::shared_ptr<ClusterState>& cluster, replication::ReplState& repl) {
  std::weak_ptr<ClusterState> weak = cluster;
  replication::ClusterLink link;
  link.master_node_id = [weak]() -> std::optional<std::string> {
    const std::shared_ptr<ClusterState> c = weak.lock();
    return c ? c->my_master_id() : std::nullopt;
  };
  link.take_over = [weak](const std::string& master_id, const std::string& reason) {
    const std::shared_ptr<ClusterState> c = weak.lock();
    return c && take_over_from_master(c, master_id, reason);
  };
  link.slots_owned_elsewhere = [weak]() {
    const std::shared_ptr<ClusterState> c = weak.lock();
    return c ? slots_owned_elsewhere(*c) : std::vector<bool>();
  };
  (void)repl.cluster_link.install(std::move(link));
  if (repl.resync_point() && !repl.stream_origin())
    if (std::optional<std::string> master = cluster->my_master_id()) repl.set_stream_origin(std::move(master));
}

}  // namespace velmor::cluster::bus
