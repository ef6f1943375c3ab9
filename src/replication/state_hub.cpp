// The ReplState operations of the hub, the replica links and WAIT (the block
// at the end of ReplState).
#include <algorithm>

#include "base/clock.h"
#include "replication/state.h"

namespace velmor::replication {

void ReplState::note_ack(uint64_t id, uint64_t offset) {
  {
    // Both tables at once (in registration's lock order), so that two
    // acknowledgements of one replica noted on two threads (the link's
    // reader and the hub) never leave the older one in place.
    base::MutexLock offsets(offsets_mu_);
    base::MutexLock g(replicas_mu_);
    uint64_t acked = offset;
    if (auto it = replicas_.find(id); it != replicas_.end()) {
      ReplicaProgress& p = *it->second;
      // An acknowledgement counts only bytes this master has queued for the
      // replica, and never moves back: a replica that acknowledges more than
      // it was sent, or an old offset, cannot make WAIT count bytes it lacks.
      const uint64_t sent_end = p.base_offset + p.sent_bytes.load(std::memory_order_acquire);
      acked = std::max(std::min(offset, sent_end), p.acked_offset.load(std::memory_order_acquire));
      p.acked_offset.store(acked, std::memory_order_release);
      p.last_ack_ms.store(base::clock::real_ms(), std::memory_order_relaxed);
      p.link_state.store(2, std::memory_order_release);
    }
    if (auto it = replica_offsets_.find(id); it != replica_offsets_.end()) it->second = acked;
  }
  notify_replica_change();
}

std::vector<std::pair<uint64_t, std::shared_ptr<ReplicaProgress>>> ReplState::replica_table() const {
  base::MutexLock g(replicas_mu_);
  return {replicas_.begin(), replicas_.end()};
}

void ReplState::start_new_stream_id() {
  std::string id = generate_repl_id();
  forget_ended_acks();
  base::WriterLock g(text_mu_);
  repl_id_ = std::move(id);
  previous_id_.reset();
}

}  // namespace velmor::replication
