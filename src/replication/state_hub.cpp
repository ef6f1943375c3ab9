// The ReplState operations of the hub, the replica links and WAIT (the block
// at the end of ReplState).
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/clock.h"
#include "replication/state.h"

namespace velmor::replication {

void ReplState::note_ack(uint64_t id, uint64_t offset) {
  std::shared_ptr<ReplicaProgress> progress;
  {
    std::lock_guard<std::mutex> g(replicas_mu_);
    auto it = replicas_.find(id);
    if (it != replicas_.end()) progress = it->second;
  }
  uint64_t acked = offset;
  if (progress) {
    // An acknowledgement counts only bytes this master has queued for the
    // replica, and never moves back: a replica that acknowledges more than
    // it was sent, or an old offset, cannot make WAIT count bytes it lacks.
    const uint64_t sent_end = progress->base_offset + progress->sent_bytes.load(std::memory_order_acquire);
    acked = std::min(offset, sent_end);
    acked = std::max(acked, progress->acked_offset.load(std::memory_order_acquire));
  }
  {
    std::lock_guard<std::mutex> g(offsets_mu_);
    auto it = replica_offsets_.find(id);
    if (it != replica_offsets_.end()) it->second = acked;
  }
  {
    std::lock_guard<std::mutex> g(replicas_mu_);
    auto it = replicas_.find(id);
    if (it != replicas_.end()) {
      it->second->acked_offset.store(acked, std::memory_order_release);
      it->second->last_ack_ms.store(base::clock::real_ms(), std::memory_order_relaxed);
      it->second->link_state.store(2, std::memory_order_release);
    }
  }
  notify_replica_change();
}

std::vector<std::pair<uint64_t, std::shared_ptr<ReplicaProgress>>> ReplState::replica_table() const {
  std::lock_guard<std::mutex> g(replicas_mu_);
  return {replicas_.begin(), replicas_.end()};
}

void ReplState::start_new_stream_id() {
  std::string id = generate_repl_id();
  std::unique_lock<std::shared_mutex> g(text_mu_);
  repl_id_ = std::move(id);
  previous_id_.reset();
}

}  // namespace velmor::replication
