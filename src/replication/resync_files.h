// replication (resync files): the two small text files beside dump.vmr that
// let replication continue across a restart.
//
// - dump.vmr.repl, the resync point: which stream and offset the saved
//   dataset belongs to (seven lines: "velmor-resync 1", replication id,
//   offset, stream database, fingerprint length and hash of dump.vmr, and
//   "master" or "replica").
// - dump.vmr.clean, the clean-exit marker (cluster mode): "velmor-clean-exit
//   1" and the fingerprint of dump.vmr written by a clean shutdown.
//
// Both carry the fingerprint of the snapshot, so a file left over from
// another snapshot is never used. They are written to a temporary name and
// renamed, but not fsynced: a lost or stale file is harmless (it is ignored),
// which is why their failures are silent.
//
// Files live in the data directory, the process's current directory. Call
// from any thread; the save road serialises writers (checkpoint lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "persistence/snapshot/files.h"
#include "sync/command_gate.h"

namespace velmor::replication {

struct ResyncPoint;

inline constexpr std::string_view RESYNC_FILE = "dump.vmr.repl";
inline constexpr std::string_view CLEAN_EXIT_FILE = "dump.vmr.clean";

// Whether a clean shutdown writes the marker (set at start in cluster mode).
extern std::atomic<bool> CLEAN_EXIT_MARKER;

// The fingerprint of dump.vmr on disk, or none (with the error text).
std::optional<persistence::snapshot::Fingerprint> dump_fingerprint(std::string* error = nullptr);

// Removes dump.vmr.repl (a missing file is fine); every save starts with it.
void remove_resync_point();
// Writes dump.vmr.repl for `point` with the fingerprint of dump.vmr as it is
// now; `master` names the role. Failures leave no file under the final name.
void write_resync_point(const ResyncPoint& point, bool master);

// The point dump.vmr.repl records for the snapshot of fingerprint (length,
// hash) and the wanted role; none when the file is missing, malformed, of
// the other role, or of another snapshot (logged at INFO).
std::optional<ResyncPoint> saved_point(uint64_t length, uint64_t hash, bool want_master);

// Writes the clean-exit marker when CLEAN_EXIT_MARKER is set.
void note_clean_exit();
// Start-up in cluster mode: sets CLEAN_EXIT_MARKER, reads and removes the
// marker (so it serves one start), and tells whether it counts for the
// snapshot that was loaded (`loaded`: its fingerprint, when known).
bool take_clean_exit_marker(std::optional<persistence::snapshot::Fingerprint> loaded);

class ReplState;

// What the final save at shutdown runs under: the checkpoint lock and the
// command gate closed, so no command runs beside it. Dropping it opens the
// gate, then gives the lock back.
struct FinalSaveHold {
  std::unique_lock<base::Mutex> checkpoint;
  sync::command_gate::AloneGuard gate;
};

// Shutdown, before the final save: takes the checkpoint lock (only tried when
// the calling thread holds its write-gate slot: "another checkpoint is in
// progress" when it is taken), then closes the command gate, giving up after
// 50 ms; on giving up it lets go of the lock for 5 ms and starts again, so
// that a command inside the gate that waits for the checkpoint lock itself
// can finish. Blocks: call from the shutdown's blocking thread.
std::variant<FinalSaveHold, std::string> hold_for_final_save();

// SAVE, BGSAVE and the final save at shutdown: the snapshot, then its resync
// point. A replica records the point of its master's stream it holds, as it
// stood at the freeze; a master with the append-only log on, replicas or a backlog, and a non-zero
// offset records its own stream's position at the freeze. `lock_held`: the
// caller holds the checkpoint lock already (the shutdown). None on success,
// else the error.
std::optional<std::string> save_dataset(const store::Store& s, ReplState& repl, bool lock_held = false);

// Start-up, after recovery: when the dataset is exactly dump.vmr, continue
// from its saved point (a replica's point of its master's stream; else, for a
// node that follows no master, its own stream as master).
// True when it resumed from one.
bool resume_from_saved_point(ReplState& repl, bool dataset_is_snapshot, bool follows_master);

// Start-up, when no saved point was resumed and the node follows no master:
// a dataset holding keys is fingerprinted (its dataset digest), so a replica
// that already holds the same data is continued rather than sent it.
void fingerprint_if_holding_keys(ReplState& repl, const store::Store& s);

// repl-diskless-load: how a replica loads a full synchronisation.
enum class LoadMode : uint8_t { FlushFirst, StageAndSwap };
// "swapdb" stages and swaps; "flushdb", "disabled" and "on-empty-db" flush
// first (any ASCII case); anything else is not recognised.
std::optional<LoadMode> flush_before_load(std::string_view value);

}  // namespace velmor::replication
