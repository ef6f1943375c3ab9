// persistence::aof (start-up and shutdown): recovering the dataset from the
// logs, starting the log writer, and the checkpoint lock shutdown takes.
//
// Recovery runs once, on the start-up thread, after dump.vmr has been loaded
// and before any listener is bound or the writer runs. It settles what an
// interrupted turn-over or checkpoint left, judges every log file against
// dump.vmr and dump.vmr.gen, replays what goes on from the snapshot and cuts a
// torn end. It never starts with a dataset it could not fully load and never
// deletes a log that may hold writes the dataset lacks: every refusal ends
// the process with status 1 through snapshot::fatal_persistence.
#pragma once

#include <string>
#include <vector>

#include "persistence/aof/replay.h"
#include "persistence/snapshot/files.h"

namespace velmor::config {
struct Config;
}

namespace velmor::persistence::aof {

// What recovery hands to the rest of start-up.
struct Recovery {
  std::vector<std::string> indexes_to_rebuild;
  bool hnsw_from_snapshot = false;
  // The dataset is exactly dump.vmr (nothing was replayed over it).
  bool dataset_is_snapshot = false;
};

// Recovers the logs over the snapshot start-up loaded (`from_dump`: dump.vmr
// was loaded). With appendonly off the log files are neither read nor changed.
Recovery recover_dataset(const config::Config& options, const ReplayEnv& env, bool from_dump);
// The automatic-rewrite thread (the checkpoint's). No-op here.
void start_aof_rewrite();
// Opens the log (a new one when there is none), installs the process-wide
// record sink and starts the writer thread.
void start_aof_writer(const config::Config& options);
// Drops the asynchronous main's sender of the append-only-log channel. No-op:
// the queue's receiving end lives as long as the process.
void close_aof_sender();
// The checkpoint lock (persistence::snapshot::CHECKPOINT_LOCK), waited for.
void take_checkpoint_lock() VELMOR_ACQUIRE(snapshot::CHECKPOINT_LOCK);
// Gives the checkpoint lock back (only when the command gate could not be
// closed in time and the section is tried again).
void release_checkpoint_lock() VELMOR_RELEASE(snapshot::CHECKPOINT_LOCK);

// The judgement of a log file against dump.vmr (exposed for tests).
struct DumpOnDisk {
  std::optional<snapshot::SavedRecord> record;
  bool dump_matches = false;
  bool from_dump = false;
};
enum class AgeKind { GoesOn, Older, AddedTo };
struct Age {
  AgeKind kind = AgeKind::GoesOn;
  uint64_t offset = 0;
};
Age age_of(const DumpOnDisk& d, const std::string& name);
bool replayed_beside_an_older_old_log(const DumpOnDisk& d, std::string_view bytes);

}  // namespace velmor::persistence::aof
