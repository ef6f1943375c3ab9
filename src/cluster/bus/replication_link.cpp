#include "cluster/bus/replication_link.h"

#include "base/loglevel.h"
#include "cluster/bus/heartbeat.h"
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

// The link's replica_record: this node's record of the replica that proved
// `node_id`. Asked for, a missing record of a node that is there makes the
// saver write what the table says now, and the bus ask every peer at once
// for its role (whose answer saves again), instead of the next heartbeat a
// second later.
replication::ReplicaRecord replica_record(const std::shared_ptr<ClusterState>& cluster, const std::string& node_id,
                                          bool ask) {
  const replication::ReplicaRecord r = cluster->replica_record(node_id);
  if (r != replication::ReplicaRecord::missing || !ask) return r;
  (void)cluster->wake_saver();
  if (const BusRuntime* bus = cluster->bus_runtime.get(); bus != nullptr && *bus)
    (*bus)([cluster] { send_one_round(cluster); });
  return r;
}

// The link's prove_to_master: the proof a replica gives its master on its
// replication link, by the peer proof every node gives another
// (cluster/peer_proof.h). With a bus secret only a node of this cluster can
// make it; without one the key is the one the master handed this node over
// the bus, at the address its node table holds for this node's id.
std::variant<std::monostate, replication::IdentityProof, std::string> prove_to_master(
    const ClusterState& cluster, std::string_view challenge, std::string_view tried) {
  const std::optional<NodeId> master = cluster.my_master();
  if (!master) return std::string("this node follows no master in its cluster view");
  std::variant<std::optional<std::string>, std::string> nonce = peer_proof::challenge_nonce(challenge);
  if (std::string* failure = std::get_if<std::string>(&nonce)) return std::move(*failure);
  const std::optional<std::string>& given = std::get<std::optional<std::string>>(nonce);
  if (!given) return std::monostate();
  const peer_proof::Prover prover = peer_proof::Prover::of(cluster);
  std::optional<std::string> key = peer_proof::key_for(prover, *master, tried, peer_proof::HANDED_WAIT);
  if (!key)
    return tried.empty() ? "no key from " + master->str() + " yet (a node without cluster-bus-secret hands it in its PINGs)"
                         : std::string("the proof does not hold");
  replication::IdentityProof out;
  out.request = peer_proof::proof_request(prover, *master, *key, *given);
  out.key = std::move(*key);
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
  link.replica_record = [weak](const std::string& node_id, bool ask) {
    const std::shared_ptr<ClusterState> c = weak.lock();
    return c ? replica_record(c, node_id, ask) : replication::ReplicaRecord::no_node;
  };
  link.record_failure = [weak]() -> std::optional<std::string> {
    const std::shared_ptr<ClusterState> c = weak.lock();
    return c ? c->save_failure() : std::nullopt;
  };
  link.may_prove_to_master = [weak](std::string_view tried) {
    const std::shared_ptr<ClusterState> c = weak.lock();
    if (!c || c->bus_secret.get() != nullptr) return false;
    const std::optional<NodeId> master = c->my_master();
    return master && c->doors->handed_by(*master, tried, std::chrono::milliseconds(0)).has_value();
  };
  link.prove_to_master = [weak](std::string_view challenge, std::string_view tried)
      -> std::variant<std::monostate, replication::IdentityProof, std::string> {
    const std::shared_ptr<ClusterState> c = weak.lock();
    if (!c) return std::string("cluster mode has stopped");
    return prove_to_master(*c, challenge, tried);
  };
  // A node not heard within the node timeout is suspect anyway: the replica
  // is served then, and counts once its record comes.
  link.record_wait_ms = cluster->node_timeout_ms;
  (void)repl.cluster_link.install(std::move(link));
  (void)cluster->replicas_on_disk_changed.set([&repl] { repl.recheck_replica_records(); });
  if (repl.resync_point() && !repl.stream_origin())
    if (std::optional<std::string> master = cluster->my_master_id()) repl.set_stream_origin(std::move(master));
}

}  // namespace velmor::cluster::bus
