// replication (hub and shutdown): the replication hub task and what graceful
// shutdown asks of replication. Until the master side lands there is no hub,
// no replica and nothing to wait for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::config {
struct Config;
}

namespace velmor::replication {

// Append-only-log channel and its process-wide sender; replication state and
// the replication hub task. No-op: neither subsystem runs yet.
void start_replication_hub(const config::Config& options);
// replication::end_stream_for_shutdown. No-op.
void end_replication_stream();
// replication::wait_for_replicas_until the monotonic `deadline_ms`; returns at
// once without replicas. No-op.
void wait_for_replicas(uint64_t deadline_ms);
// The replication save lock, held until the process ends. No-op.
void take_replication_save_lock();
// This server is itself a replica (the second wait and the report are skipped).
bool is_replica();
// The per-replica INFO/WARN lines after the second wait; `elapsed_ms` since
// the task started. No-op: no replicas.
void report_replicas(uint64_t elapsed_ms, uint64_t shutdown_timeout_s);
// The replica is in the middle of a full synchronisation. Always false today.
bool in_full_sync();
// The role lock, waited for at most 1 s; false when not had in time.
bool take_role_lock_for_save();
void release_role_lock();
// replication::save_dataset_with: the final snapshot of the store start-up
// registered (persistence::snapshot::set_saved_store), under the checkpoint
// lock the caller holds. None on success, else the error.
std::optional<std::string> save_dataset();
// replication::note_clean_exit: the clean-exit marker beside the snapshot.
// No-op.
void note_clean_exit();

}  // namespace velmor::replication
