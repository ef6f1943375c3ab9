// lock_data_dir: the data-directory lock and the open-file limit, the two host
// resources start-up claims before the runtime starts.
//
// The lock keeps a second server out of the same data directory: an exclusive
// advisory lock (flock) on "velmor.lock" in the working directory, which is
// the data directory by then. A second process waits for it without limit,
// retrying every 50 ms and warning at once and then at most every 5 s; once
// taken, the lock is held (the file kept open in HELD) until the process ends.
// A lock file that cannot be opened, or a file system that refuses the lock,
// costs one warning and the server starts without the lock.
//
// The open-file check raises the soft RLIMIT_NOFILE towards maxclients + 32
// and lowers maxclients to what fits, or ends the start when not even one
// client fits.
//
// Callers: process start-up, on the main thread, before any other thread of
// the server exists (tests call these from test threads).
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "clients/registry.h"

namespace velmor::process::lock_data_dir {

inline constexpr std::string_view LOCK_FILE = "velmor.lock";

// The descriptor of the locked lock file, -1 while none is held. Set once.
extern std::atomic<int> HELD;

struct Timings {
  std::chrono::milliseconds retry{50};
  std::chrono::milliseconds warn_every{5000};
  // Asked between tries: true ends the wait (a stop signal arrived).
  bool (*stop_requested)() = nullptr;
};

// Takes the lock on LOCK_FILE in the working directory, waiting while another
// process holds it. Returns false only when `stop_requested` ended the wait;
// otherwise start-up goes on (possibly without the lock).
bool lock_data_dir(Timings timings = {});

// Fits the open-file limit to clients::MAX_CLIENTS, lowering it (with
// a WARN line) when the limit cannot be raised far enough. Returns the FATAL
// text when the start must end: the limit unreadable, or below 33 files.
std::optional<std::string> fit_open_file_limit();
std::optional<std::string> fit_open_file_limit(clients::OpenFileLimits& limits);

}  // namespace velmor::process::lock_data_dir
