/*
 * Moves a connection's mark from announced to told on its first ask, and on a later ask passes the
 * replica's word to the cluster state, whose counts decide whether the fence falls. A returned
 * string is the whole reply line to send instead of going on with the PSYNC.
 */
#include "cluster/lost_data.h"

#include "base/loglevel.h"
#include "replication/link_request.h"

namespace velmor::cluster {

using base::loglevel::log_at;

std::optional<std::string> lost_data_answer(ClusterState& cluster, clients::ClientRegistryInner& registry,
                                            uint64_t client_id, std::string_view peer) {
  // Pairs with the release store in raise_lost_dataset_fence: seeing the fence up also means
  // seeing the replica list and time stored before it.
  if (!cluster.lost_dataset.load(std::memory_order_acquire)) return std::nullopt;
  struct Seen {
    clients::LostDataMark mark;
    uint16_t announced_port;
    std::string proven;
  };
  // The mark is read and advanced in one update, so a second ask cannot find it still announced.
  // The old values are copied out because the cluster's locks are taken only afterwards.
  const std::optional<Seen> seen = registry.update(client_id, [](clients::ClientInfo& c) {
    const Seen s{c.lost_data, c.listening_port, c.peer_node};
    if (c.lost_data == clients::LostDataMark::announced) c.lost_data = clients::LostDataMark::told;
    return s;
  });
  if (!seen || seen->mark == clients::LostDataMark::none) return std::nullopt;

  if (seen->mark == clients::LostDataMark::announced) {
    cluster.lost_data_notices.fetch_add(1, std::memory_order_relaxed);
    log_at(base::loglevel::WARN, "Replication: Told replica " + std::string(peer) + " that this master lost its dataset");
    return "+LOSTDATA " + cluster.myself() + "\r\n";
  }

  // Told before, and asking again: this replica holds nothing of it either.
  auto [ip, port] = replication::peer_ip_port(peer);
  // The port in the peer text is the connection's own; an announced listening port replaces it,
  // and 0 means none was announced.
  if (seen->announced_port != 0) port = seen->announced_port;
  const std::optional<NodeId> proven =
      seen->proven.empty() ? std::nullopt : node::parse_written_node_id(seen->proven);
  const ClusterState::EmptyReplicas said = cluster.note_empty_replica(ip, port, proven);
  if (!said.known) {
    log_at(base::loglevel::WARN, "Cluster: " + std::string(peer) + " says it holds nothing of this master's lost dataset, "
                                 "but " + (proven ? "node " + proven->str() + ", which it proved it is, is" :
                                                    "no live replica of this node is at " + ip + ":" + std::to_string(port)) +
                                 (proven ? " no live replica of this node" : "") + ": not counted");
    return std::string(LOST_DATA_WAIT_ERROR);
  }
  // With three live replicas, the first two get the waiting error (1 and 2 of 3) and the third
  // lifts the fence.
  if (said.said >= said.live) {
    // Only the caller that really took the fence down logs it. The flag must fall before
    // refresh_state, which works out serving from it.
    if (cluster.lost_dataset.exchange(false, std::memory_order_acq_rel))
      log_at(base::loglevel::WARN, "Cluster: Lost-dataset fence lifted: its replicas hold nothing of it either");
    cluster.refresh_state();
    return std::nullopt;
  }
  log_at(base::loglevel::INFO, "Cluster: Replica " + ip + ":" + std::to_string(port) +
                                   " holds nothing of this master's lost dataset; waiting for " +
                                   std::to_string(said.live - said.said) + " more");
  return std::string(LOST_DATA_WAIT_ERROR);
}

}  // namespace velmor::cluster
