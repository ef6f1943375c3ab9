// persistence::aof (start-up and shutdown): recovering the dataset, starting
// the log writer and its rewrite thread, and the checkpoint lock shutdown takes.
// Until the log lands nothing is recovered and no writer runs.
#pragma once

#include <string>
#include <vector>

namespace velmor::config {
struct Config;
}

namespace velmor::persistence::aof {

// What recovery hands to the rest of start-up.
struct Recovery {
  std::vector<std::string> indexes_to_rebuild;
  bool hnsw_from_snapshot = false;
};

// Recovers the dataset from the snapshot and the append-only log, reads the
// clean-exit marker and decides how replication resumes. No-op: nothing to
// recover from yet, so the dataset starts empty.
Recovery recover_dataset(const config::Config& options);
// The automatic-rewrite thread. No-op.
void start_aof_rewrite();
// The flush channel, the append-only log file (or the unopened receiver), the
// writer flags and the writer thread with its own runtime. No-op.
void start_aof_writer(const config::Config& options);
// Drops the asynchronous main's sender of the append-only-log channel. No-op.
void close_aof_sender();
// The checkpoint lock (persistence::snapshot::CHECKPOINT_LOCK), waited for.
void take_checkpoint_lock();
// Gives the checkpoint lock back (only when the command gate could not be
// closed in time and the section is tried again).
void release_checkpoint_lock();

}  // namespace velmor::persistence::aof
