// replication: the one replication state and the road of a write to the log,
// the taps and the replicas. Until the master side lands: no replicas, no
// backlog; a write reaches the context's log sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "replication/classify.h"

namespace velmor::commands {
struct CommandContext;
}
namespace velmor::command_table {
struct CommandRow;
}
namespace velmor::replication {

// The one replication state. Only the fields the pipeline reads or writes.
struct ReplState {
  std::atomic<bool> is_replica{false};
  std::atomic<uint64_t> replicas{0};
  std::atomic<uint64_t> stream_taps{0};
  std::atomic<bool> backlog_active{false};
  std::atomic<bool> resync_point_held{false};
  // A full-synchronisation payload from the master is being loaded.
  std::atomic<bool> loading_full_sync{false};
  std::atomic<uint32_t> min_replicas_to_write{0};
  // A SELECT of a database other than 0 has been noted.
  std::atomic<bool> database_selected{false};
  // On a replica: the master sends the deletion of every key / hash field it
  // expires (set by the replica session when it links to its master).
  std::atomic<bool> master_sends_expired_keys{false};
  std::atomic<bool> master_sends_expired_fields{false};
  // The replication stream was ended for shutdown.
  std::atomic<bool> stream_ended_for_shutdown{false};
  // Times this node started replicating from a master: a blocked client that
  // parked under an older count is told its wait ended with the role change.
  std::atomic<uint64_t> replica_starts{0};

  // With min-replicas-to-write set, on a master: fewer replicas than required
  // (the stand-in counts every replica as good).
  bool lacks_good_replicas() const noexcept;
  // The first SELECT of a database other than 0 is noted.
  void note_database_selected(uint64_t db) noexcept;
  // Given none, forgets the resync point.
  void set_resync_point(std::nullopt_t) noexcept { resync_point_held.store(false); }
};

// The handle through which non-write commands enter the replication stream.
struct HubSender {};

// The context writes the log, or a tap is attached, or (on a master, not
// applying the master's stream) replicas or a backlog exist.
bool write_is_observed(const commands::CommandContext& ctx) noexcept;
// Feeds one write to the taps, the log and the replicas. The stand-in hands
// the encoded command to the context's log sink when the context logs.
void replicate_one_write(commands::CommandContext& ctx, std::span<const std::string_view> command);
// Puts an encoded non-write command (PUBLISH) into the replication stream.
void propagate_in_order(ReplState& repl, HubSender* hub, std::string bytes);

}  // namespace velmor::replication
