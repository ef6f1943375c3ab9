// replication::hub_msg: the records that pass between the replication state,
// the hub task, the master side of each replica link, the full-synchronisation
// cut and WAIT: the hub's message, a replica's registration, the counters of a
// replica's output queue and the progress of one replica.
//
// The hub channel is unbounded with many senders and one receiver (the hub
// task). Its sender lives in the replication state (ReplState::hub); until the
// hub task attaches its receiver, sends fail and the messages are dropped.
//
// Concurrency: ReplicaQueue's counters are atomics and its two flags are set
// once each; ReplicaProgress's fields are atomics written by the hub, the
// link and (on_record) the cluster layer's saves, and read by WAIT and INFO.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/thread_annotations.h"
#include "replication/channel.h"

namespace velmor::replication {

// One shared, immutable chunk of stream bytes (one copy shared by every
// replica queue and tap).
using Chunk = std::shared_ptr<const std::string>;
using ChunkSender = channel::Sender<Chunk>;
using ChunkReceiver = channel::Receiver<Chunk>;

// The counters of one replica's output queue, shared by the hub (which adds)
// and the link's writer task (which takes).
struct ReplicaQueue {
  std::atomic<uint64_t> queued_bytes{0};  // handed to the channel, not yet taken
  std::atomic<uint64_t> memory_bytes{0};  // allocation cost of those chunks
  std::atomic<bool> evicted{false};       // the hub dropped the replica (limit)
  std::atomic<bool> closed{false};        // the writer task ended

  // Allocation cost of a chunk of n bytes: n rounded up to 8, plus 32.
  static constexpr uint64_t memory_cost(uint64_t n) noexcept { return ((n + 7) & ~uint64_t{7}) + 32; }
  void add_chunk(uint64_t n) noexcept {
    queued_bytes.fetch_add(n, std::memory_order_relaxed);
    memory_bytes.fetch_add(memory_cost(n), std::memory_order_relaxed);
  }
  void take_chunk(uint64_t n) noexcept {
    queued_bytes.fetch_sub(n, std::memory_order_relaxed);
    memory_bytes.fetch_sub(memory_cost(n), std::memory_order_relaxed);
  }
};

// What a replica link hands to the hub to be fed.
struct ReplicaRegistration {
  std::string addr;  // the connection's peer address (names the replica in logs)
  std::string ip;
  ChunkSender sender;  // the replica's output channel, drained by the link's writer
  std::shared_ptr<ReplicaQueue> queue;
  uint64_t id = 0;   // unique per link
  uint16_t port = 0; // the port the replica is registered with
  std::string node_id;  // the cluster node id it proved on its link; empty: none
  // This master's record of the replica would come back after a crash
  // (always, without cluster mode): the replica may count for WAIT.
  bool on_record = true;
};

// The progress of one replica; created only by ReplState::register_replica_at.
struct ReplicaProgress {
  // Attached once by the hub.
  std::shared_ptr<ReplicaQueue> queue() const {
    base::MutexLock g(queue_mu_);
    return queue_;
  }
  // False when a queue was attached already.
  bool attach_queue(std::shared_ptr<ReplicaQueue> q) {
    base::MutexLock g(queue_mu_);
    if (queue_) return false;
    queue_ = std::move(q);
    return true;
  }

  uint64_t base_offset = 0;                // offset at registration
  std::atomic<uint64_t> sent_bytes{0};     // stream bytes queued for it so far
  std::atomic<uint64_t> acked_offset{0};   // last acknowledged offset
  std::atomic<uint64_t> last_ack_ms{0};    // wall clock of the last acknowledgement
  // 0 full sync being prepared, 1 payload being sent, 2+ online.
  std::atomic<uint8_t> link_state{0};
  // This master's record of the replica would come back after a crash: a
  // master back without its dataset then knows the replica may hold it.
  // Only a replica on record counts for WAIT and min-replicas-to-write.
  // Set at registration, changed by ReplState::recheck_replica_records.
  std::atomic<bool> on_record{true};

  bool online() const noexcept { return link_state.load(std::memory_order_relaxed) >= 2; }
  // Online and on record: it counts for what this master promises clients.
  bool counts() const noexcept { return online() && on_record.load(std::memory_order_acquire); }

 private:
  mutable base::Mutex queue_mu_;
  std::shared_ptr<ReplicaQueue> queue_ VELMOR_GUARDED_BY(queue_mu_);
};

// ---- the hub's message ----------------------------------------------------------

namespace hub_msg {

// A full-synchronisation replica whose image was cut at `offset`.
struct ChannelReplicaAt {
  ReplicaRegistration registration;
  uint64_t offset = 0;
};
// Stream bytes (a chunk shared without copying with every replica queue).
struct Bytes {
  Chunk chunk;
};
// Owned bytes of the master's stream on a replica; `offset` just after them.
struct MasterBytes {
  std::string bytes;
  uint64_t offset = 0;
};
// REPLCONF ACK of a replica.
struct Ack {
  uint64_t replica_id = 0;
  uint64_t offset = 0;
};
// The replica link ended.
struct Gone {
  uint64_t replica_id = 0;
};
// The answer to a Psync: success (none), or the registration handed back.
using PsyncAnswer = std::optional<ReplicaRegistration>;
// PSYNC with a known id: `offset` is the last offset the replica holds.
struct Psync {
  ReplicaRegistration registration;
  uint64_t offset = 0;
  channel::OneShotSender<PsyncAnswer> answer;
};
// Answered once every message sent before it has been handled.
struct Barrier {
  channel::OneShotSender<bool> done;
};
// Start the backlog afresh at `offset` (promotion, resumed stream).
struct RestartBacklog {
  uint64_t offset = 0;
};
// This node became a replica: the hub disconnects every replica it feeds.
struct BecameReplica {};

}  // namespace hub_msg

// In declaration order.
using HubMsg = std::variant<hub_msg::ChannelReplicaAt, hub_msg::Bytes, hub_msg::MasterBytes, hub_msg::Ack,
                            hub_msg::Gone, hub_msg::Psync, hub_msg::Barrier, hub_msg::RestartBacklog,
                            hub_msg::BecameReplica>;

// The hub channel's ends.
using HubChannelSender = channel::Sender<HubMsg>;
using HubReceiver = channel::Receiver<HubMsg>;

}  // namespace velmor::replication
