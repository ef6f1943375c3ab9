// replication (cluster link): what the replica side asks of the cluster
// layer, which sits above replication and installs the link once at its
// start. Without cluster mode nothing installs it and the replica side
// behaves as a lone replica.
//
// Concurrency: the cell is written at most once (the first install wins)
// and read without a lock afterwards; the installed link is immutable and
// lives as long as the cell. The callbacks may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::replication {

struct ClusterLink {
  // This node's master node id (40 characters), or none.
  std::function<std::optional<std::string>()> master_node_id;
  // (lost stream's master id, reason) → true when the cluster layer takes
  // over from that master (it starts the take-over itself).
  std::function<bool(const std::string& master_id, const std::string& reason)> take_over;
  // One flag per hash slot: another master than this node's own owns the
  // slot and has claimed it itself, so keys of it here are not this shard's
  // to keep.
  std::function<std::vector<bool>()> slots_owned_elsewhere;
};

class ClusterLinkCell {
 public:
  ClusterLinkCell() = default;
  ClusterLinkCell(const ClusterLinkCell&) = delete;
  ClusterLinkCell& operator=(const ClusterLinkCell&) = delete;
  ~ClusterLinkCell() { delete link_.load(std::memory_order_acquire); }

  // False (and the link dropped) when one is installed already.
  bool install(ClusterLink link) {
    auto* fresh = new ClusterLink(std::move(link));
    ClusterLink* none = nullptr;
    if (link_.compare_exchange_strong(none, fresh, std::memory_order_acq_rel)) return true;
    delete fresh;
    return false;
  }
  // The installed link, or null.
  const ClusterLink* get() const { return link_.load(std::memory_order_acquire); }

  // This node's master node id through the link; none without a link.
  std::optional<std::string> master_node_id() const {
    const ClusterLink* l = get();
    return l != nullptr && l->master_node_id ? l->master_node_id() : std::nullopt;
  }
  // The slots owned elsewhere through the link; none without a link.
  std::optional<std::vector<bool>> slots_owned_elsewhere() const {
    const ClusterLink* l = get();
    if (l == nullptr || !l->slots_owned_elsewhere) return std::nullopt;
    return l->slots_owned_elsewhere();
  }
  // Whether the cluster layer takes over from `master_id`; false without a link.
  bool take_over(const std::string& master_id, const std::string& reason) const {
    const ClusterLink* l = get();
    return l != nullptr && l->take_over && l->take_over(master_id, reason);
  }

 private:
  std::atomic<ClusterLink*> link_{nullptr};
};

}  // namespace velmor::replication
