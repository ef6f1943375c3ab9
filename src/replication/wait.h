// replication (WAIT): how many replicas acknowledged every write a client
// made before its WAIT.
//
// The connection task runs WAIT: after `wait_args` accepted the arguments it
// awaits `barrier` (the hub answers once every chunk sent before it is in
// every replica's queue, so each replica's sent_bytes includes the client's
// writes), then counts with a `WaitTargets` and, while too few replicas are
// there, parks until a replica change (a registration, an acknowledgement, a
// replica leaving or coming on record: `ChangeListening`), its deadline,
// CLIENT UNBLOCK or a role change, and counts again.
//
// Concurrency: `count` takes the replica table's mutex (through the state);
// the change listeners sit behind their own leaf mutex and must only post.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "absl/container/flat_hash_map.h"
#include "base/wakers.h"
#include "replication/hub_msg.h"

namespace velmor::replication {

class ReplState;

// The replicas one WAIT counts, each with its target: the bytes queued for it
// when this WAIT first saw it.
class WaitTargets {
 public:
  // Drops replicas that left, adds new ones with their sent_bytes now as
  // target, and counts those that count (online and on this master's record,
  // ReplicaProgress::counts) whose acknowledged bytes (acked_offset −
  // base_offset) reached their target.
  uint64_t count(const ReplState& repl);

 private:
  absl::flat_hash_map<uint64_t, std::pair<std::shared_ptr<ReplicaProgress>, uint64_t>> targets_;
};

// Sends HubMsg::Barrier and waits (without blocking the worker) until the hub
// answers or the hub channel drops it.
asio::awaitable<void> barrier(ReplState& repl);

// A barrier asked of the hub without awaiting it, for a request that is
// held and run again rather than parked (CLUSTER SETSLOT NODE's wait for the
// replicas): ready() once the hub has answered it, dropped it, or could not
// be asked. Any thread; never blocks.
class PendingBarrier {
 public:
  explicit PendingBarrier(ReplState& repl);
  bool ready() const;

 private:
  std::optional<channel::OneShotReceiver<bool>> rx_;
};

// The integer reply for a count.
std::string wait_reply(uint64_t n);

// Parked WAITs listen for replica changes while they wait.
namespace replica_change {
// The process-wide set; the hub calls notify_all after a registration, an
// acknowledgement or a replica leaving.
base::Wakers& listeners();
inline void notify_all() { listeners().notify_all(); }

class Listening : public base::Wakers::Listening {
 public:
  explicit Listening(std::function<void()> waker) : base::Wakers::Listening(listeners(), std::move(waker)) {}
};
}  // namespace replica_change

}  // namespace velmor::replication
