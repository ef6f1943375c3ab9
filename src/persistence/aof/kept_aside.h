// persistence::aof (kept aside): logs the server stops using without having
// folded them into dump.vmr are never deleted; they are kept aside first.
//
// A kept copy is "superseded.<ms>.<seq>.<name>" in the data directory (the
// working directory): a hard link to the log, or a full copy with the log's
// permission bits where linking fails. Copies are recognised by name alone
// (starting "superseded." and containing "appendonly.aof"), counted for INFO
// (aof_superseded_files, aof_superseded_bytes) and never removed or renamed by
// the server. Keeping an unchanged log again reuses its identical copy, so a
// start-up that fails and is retried leaves one copy, not one per attempt.
//
// Callers: the start of a new log, start-up recovery and the checkpoint (for
// an old log a finished checkpoint left behind). They log the warning of
// `kept_warning` at WARN and sync the data directory once after keeping all
// their files (keep_aside syncs the copy, not the directory).
//
// Concurrency: keeping runs under the checkpoint lock or during start-up
// before other threads run; the name sequence is atomic all the same.
// `kept_logs` and `kept_logs_size` only read the directory (any thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::persistence::aof {

inline constexpr std::string_view KEPT_PREFIX = "superseded.";

// Why a log is kept; it picks the warning.
enum class KeptReason : uint8_t {
  Replayed,          // recovery replayed part of it onto a dump.vmr saved with the log off
  NoLongerGoesOn,    // turning the log on: the open log no longer continues dump.vmr
  LeftByEarlierRun,  // turning the log on: no writer had run in this process
  OlderThanDump,     // recovery: older than dump.vmr; every kept rewrite.tmp
  LeftByCheckpoint,  // the old log of a checkpoint that finished
};

// A kept file's name or the failure's text.
struct KeptResult {
  std::optional<std::string> kept;  // none: nothing worth keeping
  std::string error;                // non-empty on failure
  bool ok() const { return error.empty(); }
};

// Keeps the log `name` aside (the log itself stays in place). Nothing is kept
// for a missing file, an empty one or a delta log holding only its head.
KeptResult keep_aside(const std::string& name);
// Every kept copy (name, size), sorted by name then size.
std::vector<std::pair<std::string, uint64_t>> kept_logs();
// (count, total bytes) of kept_logs().
std::pair<uint64_t, uint64_t> kept_logs_size();
// The WARN text telling the operator what the kept copy holds. `from_prev` and
// `all_after_save` matter only for Replayed.
std::string kept_warning(KeptReason reason, bool from_prev, bool all_after_save, std::string_view name,
                         std::string_view kept);

}  // namespace velmor::persistence::aof
