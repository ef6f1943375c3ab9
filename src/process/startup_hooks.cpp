/*
 * Gives start-up and shutdown a fixed set of calls, most of which have empty bodies or return a
 * constant. The ones that act record the last-save time, start the operations sampler and start
 * active expiry. The constants are chosen so that callers take the ordinary path: no replica, no
 * synchronisation under way, locks granted, saves successful.
 */
#include "process/startup_hooks.h"

#include "keyspace/active_expiry.h"
#include "stats/stats.h"

// Every hook is a no-op until its subsystem lands; see startup_hooks.h for
// what each one will do.
namespace velmor::process::startup_hooks {

void wait_for_release_check(const config::Config&) {}
void report_backup_leftovers(const config::Config&) {}
// Seeds the last-save time with the caller's value, in Unix seconds.
void note_start_as_last_save(uint64_t unix_seconds) { stats::LAST_SAVE.store(unix_seconds); }

void start_replication_hub(const config::Config&) {}
void start_stats_sampler() { stats::spawn_instantaneous_ops_sampler(); }
void register_keyspace_companions() {}
void start_active_expiry(const store::Store& keyspace) {
  commands::helpers::spawn_active_expire_task(keyspace, nullptr);
}
void start_slab_compaction() {}
void load_cluster_state(const config::Config&) {}
void start_vector_compaction() {}
void log_cluster_identity(const config::Config&) {}
void load_acl_file(const config::Config&) {}
// An empty Recovery means no index to rebuild and no graphs taken from a snapshot.
Recovery recover_dataset(const config::Config&) { return {}; }
void start_index_backfill(const std::vector<std::string>&) {}
void start_aof_rewrite() {}
void start_aof_writer(const config::Config&) {}
void start_cluster_and_replication(const config::Config&) {}

void close_aof_sender() {}
void pause_all_clients() {}
void end_replication_stream() {}
void wait_for_replicas(uint64_t) {}
void take_checkpoint_lock() {}
void release_checkpoint_lock() {}
void take_replication_save_lock() {}
bool is_replica() { return false; }
void report_replicas(uint64_t, uint64_t) {}
bool in_full_sync() { return false; }
// True means the lock was obtained; false would tell the caller that the wait ran out.
bool take_role_lock_for_save() { return true; }
void release_role_lock() {}
// An empty optional is the success answer here; a string would be the error text.
std::optional<std::string> save_dataset() { return std::nullopt; }
void note_clean_exit() {}

}  // namespace velmor::process::startup_hooks
