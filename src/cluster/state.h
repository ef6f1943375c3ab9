// cluster: the node's view of the cluster. Until cluster mode lands the node
// is never part of a cluster: the state is the disabled one (node id of forty
// '0', an empty node table, always ok and serving) and nothing raises the
// lost-dataset fence. What is here is what the replica links and the
// replication client already consult.
//
// Concurrency:
//   - `enabled`, `state_ok`, `serving`, `lost_dataset` and the counters are
//     atomics read without a lock; `lost_dataset` falls with an exchange, so
//     exactly one caller sees the fall and writes its log line.
//   - The node table and this node's id each sit under their own reader/writer
//     lock; the node table is taken before the id, and the id is held only to
//     copy it. The set of replicas that hold nothing of a lost dataset sits
//     under its own mutex, taken with no other lock of the state held.
//   - No lock of the state is held across network or file I/O.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/thread_annotations.h"
#include "types/shared_object.h"

namespace velmor::cluster {

// Flag bits of a node-table entry.
namespace node_flag {
inline constexpr uint32_t MYSELF = 1u << 0;
inline constexpr uint32_t MASTER = 1u << 1;
inline constexpr uint32_t REPLICA = 1u << 2;
inline constexpr uint32_t PFAIL = 1u << 3;
inline constexpr uint32_t FAIL = 1u << 4;
inline constexpr uint32_t HANDSHAKE = 1u << 5;
}  // namespace node_flag

// The node id of a node without cluster mode.
inline constexpr std::string_view DISABLED_NODE_ID = "0000000000000000000000000000000000000000";

// One entry of the node table.
struct ClusterNode {
  uint32_t flags = 0;
  std::optional<std::string> master_id;  // the master a replica follows
};

struct ClusterState {
  ClusterState() = default;
  ClusterState(const ClusterState&) = delete;
  ClusterState& operator=(const ClusterState&) = delete;

  std::atomic<bool> enabled{false};
  // Without cluster mode both stay true (refresh_state).
  std::atomic<bool> state_ok{true};
  std::atomic<bool> serving{true};

  // Lost-dataset fence: up while this master, back without its dataset,
  // waits to learn whether its replicas hold it. Lowered with an exchange.
  std::atomic<bool> lost_dataset{false};
  std::atomic<uint64_t> lost_dataset_since_ms{0};
  // "+LOSTDATA" notices sent to replicas.
  std::atomic<uint64_t> lost_data_notices{0};

  // A copy of this node's id.
  std::string myself() const VELMOR_EXCLUDES(my_id_lock_);
  void set_my_id(std::string id) VELMOR_EXCLUDES(my_id_lock_);
  // The master of the own entry; none when the entry is missing or has none.
  std::optional<std::string> my_master_id() const VELMOR_EXCLUDES(nodes_lock_, my_id_lock_);
  // Node-table entries that follow this node and are neither FAIL nor in
  // HANDSHAKE.
  std::size_t live_replicas_of_me() const VELMOR_EXCLUDES(nodes_lock_, my_id_lock_);
  // Adds or replaces a node-table entry.
  void put_node(std::string id, ClusterNode node) VELMOR_EXCLUDES(nodes_lock_);

  // Adds a replica (IP text, port) that answered a lost-data notice by asking
  // again; the number of such replicas after it.
  std::size_t note_empty_replica(std::string ip, uint16_t port) VELMOR_EXCLUDES(empty_replicas_mu_);

  // Recomputes `state_ok` and `serving`. Without cluster mode both are true.
  // With it, the slot table's health comes with the cluster view; until then
  // only the lost-dataset fence counts: while it is up the node is neither
  // ok nor serving.
  void refresh_state();

 private:
  mutable types::RwLock nodes_lock_;
  std::map<std::string, ClusterNode, std::less<>> nodes_ VELMOR_GUARDED_BY(nodes_lock_);
  mutable types::RwLock my_id_lock_ VELMOR_ACQUIRED_AFTER(nodes_lock_);
  std::string my_id_ VELMOR_GUARDED_BY(my_id_lock_){DISABLED_NODE_ID};
  mutable base::Mutex empty_replicas_mu_;
  std::set<std::pair<std::string, uint16_t>> empty_replicas_ VELMOR_GUARDED_BY(empty_replicas_mu_);
};

}  // namespace velmor::cluster
