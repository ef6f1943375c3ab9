// A cluster state made in memory for tests: an own id and a node table, as
// nodes.conf would load them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

#include "cluster/state.h"

namespace cluster_fixture {

struct NodeSpec {
  std::string_view id;
  uint32_t flags = 0;
  std::optional<std::string_view> master;
};

inline std::shared_ptr<velmor::cluster::ClusterState> state_with(std::string_view me,
                                                                 std::initializer_list<NodeSpec> nodes) {
  using namespace velmor::cluster;
  Loaded parts;
  parts.enabled = true;
  parts.my_id = NodeId::from_valid(me);
  for (const NodeSpec& spec : nodes) {
    ClusterNode n;
    n.id = NodeId::from_valid(spec.id);
    n.flags = spec.flags;
    if (spec.master) n.master_id = NodeId::from_valid(*spec.master);
    parts.nodes.emplace(n.id, n);
  }
  return ClusterState::build(std::move(parts));
}

}  // namespace cluster_fixture
