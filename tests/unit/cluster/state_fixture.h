// A cluster state made in memory for tests: an own id and a node table, as
// nodes.conf would load them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cluster/state.h"

namespace cluster_fixture {

struct NodeSpec {
  std::string_view id;
  uint32_t flags = 0;
  std::optional<std::string_view> master = {};
  uint64_t config_epoch = 0;
  std::string_view ip = {};
  uint16_t port = 0;
};

// What nodes.conf and the options give besides the nodes.
struct Settings {
  uint64_t node_timeout_ms = 15000;
  std::optional<std::string> config_file = {};
  uint64_t current_epoch = 0;
};

inline std::shared_ptr<velmor::cluster::ClusterState> state_with(std::string_view me,
                                                                 std::initializer_list<NodeSpec> nodes,
                                                                 Settings settings = {}) {
  using namespace velmor::cluster;
  Loaded parts;
  parts.enabled = true;
  parts.my_id = NodeId::from_valid(me);
  parts.node_timeout_ms = settings.node_timeout_ms;
  parts.config_file = settings.config_file;
  parts.current_epoch = settings.current_epoch;
  for (const NodeSpec& spec : nodes) {
    ClusterNode n;
    n.id = NodeId::from_valid(spec.id);
    n.flags = spec.flags;
    n.config_epoch = spec.config_epoch;
    n.ip = std::string(spec.ip);
    n.client_port = spec.port;
    if (spec.master) n.master_id = NodeId::from_valid(*spec.master);
    parts.nodes.emplace(n.id, n);
  }
  return ClusterState::build(std::move(parts));
}

// Gives slots `first` to `last` to `owner` (none: unassigned), as the bus or
// nodes.conf would, without any of the slot operations' side effects.
inline void own(velmor::cluster::ClusterState& s, uint32_t first, uint32_t last,
                std::optional<std::string_view> owner) {
  using namespace velmor::cluster;
  lock_order::Write w(s.slots_lock);
  for (uint32_t i = first; i <= last; ++i)
    (*s.slots)[i] = owner ? std::optional<NodeId>(NodeId::from_valid(*owner)) : std::nullopt;
}

// Records epoch `epoch` as the last hand-over of slots `first` to `last`, as
// a take-over or a claim heard would.
inline void handed_over_at(velmor::cluster::ClusterState& s, uint32_t first, uint32_t last, uint64_t epoch) {
  using namespace velmor::cluster;
  lock_order::Write w(s.slots_lock);
  for (uint32_t i = first; i <= last; ++i) (*s.handover_epochs)[i] = epoch;
}

inline uint64_t handover_epoch_of(velmor::cluster::ClusterState& s, uint16_t slot) {
  using namespace velmor::cluster;
  lock_order::Read r(s.slots_lock);
  return (*s.handover_epochs)[slot];
}

// Sets the flags of node `id` in the node table.
inline void set_flags(velmor::cluster::ClusterState& s, std::string_view id, uint32_t flags) {
  using namespace velmor::cluster;
  lock_order::Write w(s.nodes_lock);
  s.nodes.at(NodeId::from_valid(id)).flags = flags;
}

// Sets the rank of node `id` in the node table.
inline void set_rank(velmor::cluster::ClusterState& s, std::string_view id, velmor::cluster::Rank r) {
  using namespace velmor::cluster;
  lock_order::Write w(s.nodes_lock);
  ClusterNode& n = s.nodes.at(NodeId::from_valid(id));
  n.grant_epoch = r.grant;
  n.config_epoch = r.config;
  n.epoch_basis = r.basis;
  n.ranked = true;
}

inline velmor::cluster::Rank rank_of(velmor::cluster::ClusterState& s, std::string_view id) {
  using namespace velmor::cluster;
  lock_order::Read r(s.nodes_lock);
  return s.nodes.at(NodeId::from_valid(id)).rank();
}

}  // namespace cluster_fixture
