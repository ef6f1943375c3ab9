// startup_hooks: the places in start-up and shutdown where subsystems that do
// not run yet will plug in.
//
// Start-up's order is fixed (later steps read what earlier ones set, and the
// operator-visible lines come out in that order), so each later subsystem has
// its hook here, called at its exact place by startup.cpp, async_main.cpp and
// shutdown.cpp. Every hook is a documented no-op today; when its subsystem
// lands, the hook's body calls into it (or the call site is replaced by the
// subsystem's own entry) and the comment moves with it.
//
// Callers: process start-up (main thread), the asynchronous main (a worker),
// the shutdown task (a blocking-pool thread), as noted per hook.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "store/store.h"

namespace velmor::process::startup_hooks {

// ---- process start-up (main thread, before the runtime exists) ----

// Release check: starts the "update-check" thread when the check is enabled
// and waits at most 1.5 s for its notice. No-op: no release check yet.
void wait_for_release_check(const config::Config& options);

// Backup leftovers: reports interrupted or sealed backups found in the backup
// directory and restores the backup sequence. No-op: no online backup yet.
void report_backup_leftovers(const config::Config& options);

// stats::LAST_SAVE := `unix_seconds`. No-op: the save statistics do not exist.
void note_start_as_last_save(uint64_t unix_seconds);

// ---- asynchronous start-up (one worker, in this order) ----

// Append-only-log channel and its process-wide sender; replication state and
// the replication hub task. No-op: neither subsystem runs yet.
void start_replication_hub(const config::Config& options);

// The statistics sampler thread (samples every 100 ms). No-op.
void start_stats_sampler();

// Registration of the pub/sub hub, the expiry targets and the search
// catalogue under the keyspace store; the field-expiry rescan. No-op.
void register_keyspace_companions();

// The active-expiry threads (CPU count / 4, at least 1) over `keyspace`
// (commands::helpers::spawn_active_expire_task).
void start_active_expiry(const store::Store& keyspace);

// The "velmor-defrag" slab-compaction thread. No-op.
void start_slab_compaction();

// Cluster state: a disabled one, or the checks, node configuration file and
// save of a cluster node (which end the process on failure). No-op.
void load_cluster_state(const config::Config& options);

// The "hnsw-compaction" thread and its request channel. No-op.
void start_vector_compaction();

// "Cluster: Node ID" and "Cluster: Bus port" lines of a cluster node. No-op.
void log_cluster_identity(const config::Config& options);

// Loads `aclfile` (FATAL and exit 1 on failure, INFO "ACL file loaded" on
// success). No-op: no users file loader yet.
void load_acl_file(const config::Config& options);

// What dataset recovery found.
struct Recovery {
  // Search indexes to complete in the background (the listener is then bound
  // early and clients are answered LOADING until the backfill ends).
  std::vector<std::string> indexes_to_rebuild;
  // The HNSW graphs came from the snapshot (changes the "Listening on" line).
  bool hnsw_from_snapshot = false;
};
// Recovers the dataset from the snapshot and the append-only log, reads the
// clean-exit marker and decides how replication resumes. No-op: nothing to
// recover from yet, so the dataset starts empty.
Recovery recover_dataset(const config::Config& options);

// The search-index backfill thread for `indexes`. No-op.
void start_index_backfill(const std::vector<std::string>& indexes);

// The automatic-rewrite thread. No-op.
void start_aof_rewrite();

// The flush channel, the append-only log file (or the unopened receiver), the
// writer flags and the writer thread with its own runtime. No-op.
void start_aof_writer(const config::Config& options);

// The replica starter, the cluster bus (ClusterState::start, called in every
// mode) and the replication client. No-op.
void start_cluster_and_replication(const config::Config& options);

// ---- graceful shutdown ----

// Drops the asynchronous main's sender of the append-only-log channel. No-op.
void close_aof_sender();

// The following run on the shutdown task's thread, in this order.

// pause::set_pause for 100 years, reads and writes alike. No-op: no pause.
void pause_all_clients();
// replication::end_stream_for_shutdown. No-op.
void end_replication_stream();
// replication::wait_for_replicas_until the monotonic `deadline_ms`; returns at
// once without replicas. No-op.
void wait_for_replicas(uint64_t deadline_ms);
// persistence::aof::CHECKPOINT_LOCK, waited for. No-op: no checkpoints yet.
void take_checkpoint_lock();
// Gives persistence::aof::CHECKPOINT_LOCK back (only when the command gate could not be
// closed in time and the section is tried again). No-op.
void release_checkpoint_lock();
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
// replication::save_dataset_with: the final snapshot. None on success, else
// the error. Nothing to save yet: always succeeds.
std::optional<std::string> save_dataset();
// replication::note_clean_exit: the clean-exit marker beside the snapshot.
// No-op.
void note_clean_exit();

}  // namespace velmor::process::startup_hooks
