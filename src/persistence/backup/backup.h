// persistence::backup: the online backup behind BACKUP, and what start-up does
// with a backup it finds on disk.
//
// A backup is a base snapshot image (the dataset at one instant) and an
// incremental file holding every write of the replication stream after that
// instant, closed by a manifest when it is sealed. One cut of the write gate
// covers both the attachment of a stream tap and the freeze, so replaying the
// incremental file over the base image gives the dataset as it was at SEAL.
// A sealed backup is restored by starting a server with preload-file set to
// "aof:" and the manifest's path.
//
// Files in the backup directory ({} is the backup's sequence number):
//   appendonly.aof.{}.base.vmr         the base image (via .base.tmp)
//   .appendonly.aof.{}.incr.aof.partial  the incremental file while collected
//   appendonly.aof.{}.incr.aof         the finished incremental file
//   appendonly.aof.manifest            two lines; written last (via appendonly.aof.tmp)
// A backup's files are told apart from anything else in the directory by
// these exact forms and by the manifest's names, never by a prefix alone, so
// removing a backup never removes an unrelated file.
//
// At most one backup exists at a time: the record `Backup` below, guarded by
// BACKUP_MU. States: idle -> snapshotting (START) -> incrementing (worker
// wrote the base) -> sealed (SEAL); any running state -> failed (fail, ABORT).
// CLEANUP (and START over a failed backup, and the timed removal of a sealed
// one) removes the files and goes back to idle.
//
// Threads: one "velmor-backup" worker per backup (freeze, base image,
// incremental file); one "velmor-backup-ttl" per timed removal. SEAL waits for
// the worker's report (up to 120 s) on the thread that runs it: a worker
// thread runs SEAL through the blocking pool, never on its event loop.
//
// Lock order: the write gate, then the replication state's tap list. BACKUP_MU
// is never held while the gate is cut, and the gate is never cut while
// BACKUP_MU is held. The worker re-checks the record (its seq and state) under
// the mutex after each long step, so an ABORT, a failure or a newer START in
// between is noticed and the worker undoes its own part.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "store/store.h"

namespace velmor::config {
struct Config;
}
namespace velmor::replication {
class ReplState;
}

namespace velmor::persistence::backup {

enum class BackupState : uint8_t { idle = 0, snapshotting = 1, incrementing = 2, sealed = 3, failed = 4 };
std::string_view state_name(BackupState s);

// The worker's report at the end of the incremental file: none on success,
// else the I/O error's text.
using Completion = std::optional<std::string>;

// The record of the current backup.
struct Backup {
  std::optional<uint64_t> tap;                      // the worker's stream tap, while attached
  std::optional<std::future<Completion>> done;      // the worker's report, taken by SEAL
  std::string error;                                // why it failed; empty otherwise
  std::string dir;                                  // backupdirname when it started
  std::vector<std::string> files;                   // absolute paths of complete files, in order
  uint64_t start_time = 0;                          // unix seconds
  uint64_t end_time = 0;                            // unix seconds when sealed
  uint64_t seq = 0;
  BackupState state = BackupState::idle;
  // A backup a restart interrupted: the sequence numbers of the backup files
  // found in `dir` (its record's seq is 0), removed with it.
  std::vector<uint64_t> leftover_seqs;
};

extern base::Mutex BACKUP_MU;
extern Backup BACKUP VELMOR_GUARDED_BY(BACKUP_MU);
// The numbers of backups whose worker threads are still running (an aborted
// one's worker finishes the file it was on, then removes it).
extern std::set<uint64_t> RUNNING_WORKERS VELMOR_GUARDED_BY(BACKUP_MU);
// Set from START's acceptance until seal, failure or abort; read by INFO
// without the mutex (backup_in_progress).
extern std::atomic<bool> IN_PROGRESS;
extern std::atomic<uint64_t> NEXT_SEQ;  // 1 at start
extern std::atomic<uint64_t> NEXT_TAP;  // 1 at start

// Shared handles the worker keeps for its life.
struct Handles {
  store::Store store;
  std::shared_ptr<replication::ReplState> repl;
};

// The subcommands. Each returns the error reply's text (starting "ERR ") or
// nothing on success.
std::optional<std::string> start(const std::string& backupdirname, Handles handles);
// SEAL in two steps: `begin_seal` checks the record and takes the tap and the
// worker's report out of it (quick, under the mutex); `finish_seal` detaches
// the tap (a write-gate cut), waits up to 120 s for the report, renames the
// incremental file, writes the manifest, syncs the directory and marks the
// backup sealed (slow: run it on a thread that may wait).
struct SealTicket {
  std::string refusal;  // non-empty: SEAL is refused with this reply
  std::string dir;
  uint64_t seq = 0;
  uint64_t tap = 0;
  std::future<Completion> done;
};
SealTicket begin_seal();
std::optional<std::string> finish_seal(replication::ReplState& repl, SealTicket ticket, uint64_t keep_secs);
// The tap is detached on a thread of its own (the caller may be a worker).
std::optional<std::string> abort(const std::shared_ptr<replication::ReplState>& repl);
std::optional<std::string> cleanup();
std::vector<std::string> list();
struct Status {
  std::string state, error;
  uint64_t start_time = 0, end_time = 0;
};
Status status();

// Marks the running backup `seq` failed with `message` (first failure wins).
void fail(uint64_t seq, const std::string& message);

// The seconds a sealed backup is kept: CONFIG SET's value when one was set,
// else the option.
uint64_t sealed_ttl(const config::Config& options);

// ---- files ----------------------------------------------------------------

std::string base_name(uint64_t seq);     // appendonly.aof.{}.base.vmr
std::string incr_name(uint64_t seq);     // appendonly.aof.{}.incr.aof
std::string partial_name(uint64_t seq);  // .appendonly.aof.{}.incr.aof.partial
inline constexpr std::string_view MANIFEST = "appendonly.aof.manifest";
std::string join(const std::string& dir, std::string_view name);
// dir joined with the partial incremental file's name.
std::string incr_partial(const std::string& dir, uint64_t seq);

// The manifest's two lines.
std::string manifest_text(uint64_t seq);
// The sequence number a base file's name carries ("appendonly.aof.<n>.base.vmr").
std::optional<uint64_t> base_seq(std::string_view name);

// Replaces `path` durably: a temporary file (last extension -> "tmp"), fsync,
// rename. The directory is not synced. None or the error's text.
std::optional<std::string> write_durably(const std::string& path, std::string_view bytes);
// fsyncs a directory. None or the error's text.
std::optional<std::string> sync_directory(const std::string& dir);

// Whether `path` resolves to the working (data) directory.
bool is_data_dir(const std::string& path);
// `path` made absolute against the working directory (links not resolved).
std::string absolute(const std::string& path);
uint64_t unix_secs();

// The sequence number of any file a backup writes under its number.
std::optional<uint64_t> file_seq(std::string_view name);
// Removes the current backup's files and resets the record to idle.
// REQUIRES: the caller holds BACKUP_MU.
void remove_files() VELMOR_REQUIRES(BACKUP_MU);
// After `seconds`, removes the sealed backup `seq` if it is still the record's.
void remove_after(uint64_t seq, uint64_t seconds);

// Start-up, once, before the runtime starts: a sealed backup found in the
// backup directory is restored into the record, anything else is marked
// interrupted.
void report_backup_leftovers(const config::Config& options);

}  // namespace velmor::persistence::backup
