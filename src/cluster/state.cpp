#include "cluster/state.h"

namespace velmor::cluster {

std::string ClusterState::myself() const {
  types::ReadGuard g(my_id_lock_);
  return my_id_;
}

void ClusterState::set_my_id(std::string id) {
  types::WriteGuard g(my_id_lock_);
  my_id_ = std::move(id);
}

std::optional<std::string> ClusterState::my_master_id() const {
  types::ReadGuard nodes(nodes_lock_);
  const std::string me = myself();
  const auto it = nodes_.find(me);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.master_id;
}

std::size_t ClusterState::live_replicas_of_me() const {
  const std::string me = myself();
  types::ReadGuard nodes(nodes_lock_);
  std::size_t live = 0;
  for (const auto& [id, node] : nodes_)
    if (node.master_id == me && (node.flags & (node_flag::FAIL | node_flag::HANDSHAKE)) == 0) ++live;
  return live;
}

void ClusterState::put_node(std::string id, ClusterNode node) {
  types::WriteGuard nodes(nodes_lock_);
  nodes_.insert_or_assign(std::move(id), std::move(node));
}

std::size_t ClusterState::note_empty_replica(std::string ip, uint16_t port) {
  base::MutexLock g(empty_replicas_mu_);
  empty_replicas_.emplace(std::move(ip), port);
  return empty_replicas_.size();
}

void ClusterState::refresh_state() {
  if (!enabled.load(std::memory_order_acquire) || !lost_dataset.load(std::memory_order_acquire)) {
    state_ok.store(true, std::memory_order_release);
    serving.store(true, std::memory_order_release);
    return;
  }
  state_ok.store(false, std::memory_order_release);
  serving.store(false, std::memory_order_release);
}

}  // namespace velmor::cluster
