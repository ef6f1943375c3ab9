// replication (hub start and shutdown): starting the hub task at start-up,
// and what graceful shutdown asks of replication: end the write stream, wait
// for the replicas to acknowledge it, report them, and the final save.
//
// Threads: `start_replication_hub` runs once at start before any client is
// served; the shutdown calls run on the shutdown task's blocking thread
// (they sleep), never on a worker.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "replication/hub_msg.h"

namespace velmor::replication {

class ReplState;

// Spawns the hub task on the state's channel and keeps the state for the
// shutdown calls below.
void start_replication_hub(std::shared_ptr<ReplState> repl);

// Sets stream_ended (the hub sends no more PINGs) and waits out the writes in
// flight with a write cut. A thread inside the gate gets an empty cut.
void end_stream_for_shutdown(ReplState& repl);
// Waits until every streaming replica acknowledged the whole stream, or the
// monotonic deadline passes; at once on a replica or without replicas.
void wait_for_replicas_until(ReplState& repl, uint64_t deadline_mono_ms);
// The registered replicas with a progress record, as ("ip:port", progress),
// in registration order.
std::vector<std::pair<std::string, std::shared_ptr<ReplicaProgress>>> replicas_at_shutdown(const ReplState& repl);

// The shutdown task's calls (on the state given at start).
void end_replication_stream();
// replication::wait_for_replicas_until the monotonic `deadline_ms`.
void wait_for_replicas(uint64_t deadline_ms);
// The replication save lock, held until the process ends.
void take_replication_save_lock();
// This server is itself a replica (the second wait and the report are skipped).
bool is_replica();
// The per-replica INFO/WARN lines after the second wait; `elapsed_ms` since
// the task started.
void report_replicas(uint64_t elapsed_ms, uint64_t shutdown_timeout_s);
// The replica is in the middle of a full synchronisation.
bool in_full_sync();
// That full sync has put the master's dataset on disk (read under the
// checkpoint lock).
bool full_sync_on_disk();
// The role lock, waited for at most 1 s; false when not had in time.
bool take_role_lock_for_save();
void release_role_lock();
// The final snapshot of the store start-up registered
// (persistence::snapshot::set_saved_store), under the checkpoint lock the
// caller holds. None on success, else the error.
std::optional<std::string> save_dataset();
// The clean-exit marker beside the snapshot (cluster mode; resync_files.h).
void note_clean_exit();

}  // namespace velmor::replication
