// replication (cluster link): what the replica side, and the master side of
// a replica link, ask of the cluster layer, which sits above replication and
// installs the link once at its start. Without cluster mode nothing installs
// it and the node behaves as a lone replica or master.
//
// Concurrency: the cell is written at most once (the first install wins)
// and read without a lock afterwards; the installed link is immutable and
// lives as long as the cell. The callbacks may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmor::replication {

// What a master's own record says of a replica that attaches, found by the
// cluster node id the replica proved on its link: it proved none; no node of
// this cluster has that id; one has, but the record a crash would leave does
// not name it as following this master; or it does.
enum class ReplicaRecord : uint8_t { unproven, no_node, missing, on_disk };

// A replica's answer to its master's challenge (cluster/peer_proof.h): the
// CLUSTER PEERPROOF request, and the key it was made with.
struct IdentityProof {
  std::string request;
  std::string key;
};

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
  // (the node id the replica proved on its link, empty when it proved none;
  // ask) → this master's record of it. With `ask`, a missing record is asked
  // for: the cluster layer saves what its node table says and asks the node
  // its role at once.
  std::function<ReplicaRecord(const std::string& node_id, bool ask)> replica_record;
  // Why this master's record of its replicas cannot reach the disk now (its
  // last save failed: a full disk, a read-only directory), or none.
  std::function<std::optional<std::string>()> record_failure;
  // This replica's proof of its cluster node id to its master, given the
  // master's reply to CLUSTER PEERNONCE (without CR LF) and the key a proof
  // was refused with before (empty: none): the request to send, none when
  // the master predates the proof, or why this node can give none. It may
  // wait for a key the master hands over the bus: run it off a worker.
  std::function<std::variant<std::monostate, IdentityProof, std::string>(std::string_view challenge,
                                                                         std::string_view tried)>
      prove_to_master;
  // Whether a key other than `tried` has come since to prove this node to its
  // master with (a key the master hands over the bus; never with a bus
  // secret, whose key does not change). Does not wait.
  std::function<bool(std::string_view tried)> may_prove_to_master;
  // How long a replica that a record may name waits for it (milliseconds).
  uint64_t record_wait_ms = 0;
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
  // This master's record of the replica that proved `node_id` (empty: none);
  // without a link there is no record to wait for, and every replica stands
  // on its own.
  ReplicaRecord replica_record(const std::string& node_id, bool ask) const {
    const ClusterLink* l = get();
    return l != nullptr && l->replica_record ? l->replica_record(node_id, ask) : ReplicaRecord::on_disk;
  }
  // Why the record cannot reach the disk now; none without a link.
  std::optional<std::string> record_failure() const {
    const ClusterLink* l = get();
    return l != nullptr && l->record_failure ? l->record_failure() : std::nullopt;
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
