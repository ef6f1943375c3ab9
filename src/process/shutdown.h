// graceful_shutdown: from a stopped accept loop to process exit. (The module
// is src/shutdown; its namespace cannot be `shutdown`, which is POSIX
// shutdown() from <sys/socket.h>.)
//
// The server stops on SIGTERM, SIGINT or SHUTDOWN. SHUTDOWN only records its
// mode and raises SHUTDOWN_PENDING; the accept loop looks at the flag every
// 50 ms and, like on a signal, stops. The asynchronous main then reads the
// mode, closes the append-only-log feed, waits 50 ms (not in NOW mode), ends
// at once for NOSAVE, and otherwise runs `final_save_task` on the blocking pool
// and ends the process with `finish` by its outcome.
//
// Modes (SHUTDOWN_MODE): 0 default / SAVE, 1 NOSAVE, 2 NOW, 3 FORCE. FORCE
// acts exactly as the default. A signal leaves the mode as it is.
//
// Callers: the SHUTDOWN command (writes SHUTDOWN_MODE, raises and, for ABORT,
// clears SHUTDOWN_PENDING), the accept loop (polls SHUTDOWN_PENDING), the
// asynchronous main (everything else).
//
// Concurrency: the two flags are relaxed atomics, written by any connection
// and read by the accept loop. `final_save_task` runs on one plain thread (a
// blocking-pool thread) while the workers keep serving; it takes, in order,
// the checkpoint lock, the command gate (all slots), the replication save lock
// and the role lock, and never releases them: the process ends holding them.
// `finish` ends the process (base::exit_now) from whatever thread calls it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "net/stopping.h"

namespace velmor::process::graceful_shutdown {

inline constexpr uint8_t MODE_SAVE = 0;
inline constexpr uint8_t MODE_NOSAVE = 1;
inline constexpr uint8_t MODE_NOW = 2;
inline constexpr uint8_t MODE_FORCE = 3;

using net::SHUTDOWN_MODE;
using net::SHUTDOWN_PENDING;

// The outcome of the final-save task.
struct Outcome {
  enum class Kind : uint8_t {
    saved,         // the dataset was written: clean-exit marker, "Goodbye.", 0
    save_failed,   // `error` holds the save's error: ERROR line, status 1
    save_skipped,  // a replica in the middle of a full sync: already logged, 0
    task_failed,   // the task itself failed (`error` holds the cause): status 1
  };
  Kind kind = Kind::saved;
  std::string error;
};

// The blocking part of the shutdown: pauses clients and lets replicas catch up
// (not in NOW mode), takes the checkpoint lock and closes the command gate
// (retrying until it closes), holds the save lock, reports the replicas and
// writes the final snapshot unless this replica is in the middle of a full
// synchronisation.
// REQUIRES: called on a plain thread that holds no command-gate hold.
Outcome final_save_task(uint8_t mode);

// Logs the outcome's line(s) and ends the process with its status (see Kind).
[[noreturn]] void finish(const Outcome& outcome);

}  // namespace velmor::process::graceful_shutdown
