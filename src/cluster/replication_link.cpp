#include "cluster/replication_link.h"

#include "base/text.h"

namespace velmor::cluster {

namespace {

bool is_node_id(std::string_view id) {
  if (id.size() != DISABLED_NODE_ID.size()) return false;
  for (const char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

bool take_over_from_master(ClusterState& cluster, const std::string& master_id, const std::string&) {
  if (!is_node_id(master_id)) return false;
  const std::string lower = base::ascii_lower(master_id);
  const std::optional<std::string> mine = cluster.my_master_id();
  if (!mine || *mine != lower) return false;
  // A take-over is a forced election run by the cluster bus; with no bus
  // running there is nobody to run it, so this replica does not take over.
  return false;
}

void link_replication(const std::shared_ptr<ClusterState>& cluster, replication::ReplState& repl) {
  std::weak_ptr<ClusterState> weak = cluster;
  replication::ClusterLink link;
  link.master_node_id = [weak]() -> std::optional<std::string> {
    const std::shared_ptr<ClusterState> c = weak.lock();
    return c ? c->my_master_id() : std::nullopt;
  };
  link.take_over = [weak](const std::string& master_id, const std::string& reason) {
    const std::shared_ptr<ClusterState> c = weak.lock();
    return c && take_over_from_master(*c, master_id, reason);
  };
  (void)repl.cluster_link.install(std::move(link));
  if (repl.resync_point() && !repl.stream_origin())
    if (std::optional<std::string> master = cluster->my_master_id()) repl.set_stream_origin(std::move(master));
}

}  // namespace velmor::cluster
