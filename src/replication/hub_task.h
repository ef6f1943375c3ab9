// replication (hub task): the one consumer of the hub channel. It owns what
// the replication stream needs after a write has been encoded: the backlog,
// the replicas it feeds with their output queues, the partial-resync
// decision, and a one-second housekeeping tick (backlog statistics, backlog
// release after repl-backlog-ttl, PING into the stream).
//
// Messages are handled strictly one at a time in the order received, so a
// message's effect is visible to every later one: a Barrier is answered only
// after every chunk sent before it is in the backlog and in every replica's
// queue, and a replica registered at a cut offset gets exactly the chunks
// sent after the cut.
//
// Threads: the hub runs on its own thread ("velmor-repl-hub"); `Hub` itself is
// the state of that thread and is driven only by it (tests drive it
// directly). What it shares: the ReplicaQueue counters (atomics, also changed
// by a link's writer), the ReplicaProgress fields and the replica tables (the
// ReplState's mutexes), the replication id (its lock), master_offset,
// memory_use::REPLICA_QUEUED and the pause deadline (atomics).
//
// Neither messages nor the tick starve: the loop runs a due tick before it
// takes the next message, and waits for messages at most until the next tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "replication/backlog.h"
#include "replication/hub_msg.h"

namespace velmor::replication {

class ReplState;

// The settings the hub reads at each use (CONFIG SET applies from the next).
struct HubSettings {
  uint64_t backlog_size = 67108864;
  uint64_t backlog_ttl_secs = 3600;
  uint64_t ping_period_secs = 10;
  uint64_t replica_max_backlog_bytes = 268435456;
  uint64_t replica_sync_max_backlog_bytes = 1073741824;
};
// The settings in force now (the configuration's values).
HubSettings hub_settings_in_force();

class Hub {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Hub(std::shared_ptr<ReplState> repl);
  ~Hub();

  // Start of every turn: prunes evicted queues and reports the largest queue.
  void top_of_turn();
  void handle(HubMsg msg);
  // The one-second housekeeping.
  void tick(Clock::time_point now);

  const Backlog& backlog() const { return backlog_; }
  std::size_t replica_count() const { return replicas_.size(); }

  // Overrides the configuration's settings (tests).
  void set_settings_for_tests(std::optional<HubSettings> s) { test_settings_ = std::move(s); }

 private:
  struct ChannelReplica {
    std::string name;
    ChunkSender sender;
    std::shared_ptr<ReplicaQueue> queue;
    std::shared_ptr<ReplicaProgress> progress;
    uint64_t id = 0;
    uint64_t peak = 0;
    bool in_full_sync = false;
  };

  HubSettings settings() const;
  void on_bytes(const Chunk& chunk);
  void on_channel_replica_at(hub_msg::ChannelReplicaAt m);
  void on_master_bytes(hub_msg::MasterBytes m);
  void on_ack(const hub_msg::Ack& m);
  void on_gone(uint64_t id);
  void on_psync(hub_msg::Psync m);
  void on_became_replica();
  void restart_backlog(uint64_t offset);
  void publish_backlog_stats();
  void drop_all_replicas();

  std::shared_ptr<ReplState> repl_;
  Backlog backlog_;
  std::vector<ChannelReplica> replicas_;
  std::vector<std::shared_ptr<ReplicaQueue>> evicted_;
  Clock::time_point last_ping_;
  std::optional<Clock::time_point> no_replica_since_;
  uint64_t reported_peak_ = UINT64_MAX;
  std::optional<HubSettings> test_settings_;
};

// Spawns the hub thread on the state's hub channel (its receiver is taken
// here). Runs until every sender of the channel is gone. Called once at start.
void start_hub(std::shared_ptr<ReplState> repl);

// The hub loop over a receiver (start_hub's thread body; tests run it on a
// channel of their own). Returns when every sender is gone.
void run_hub(std::shared_ptr<ReplState> repl, HubReceiver rx);

}  // namespace velmor::replication
