// base::exit_now: the one way to end the process once other threads run.
//
// From the moment start-up spawns its first thread (workers, expiry cycles,
// compaction, the log writer, the cluster bus, …) the process must not end
// through `exit` or a return from `main`: static destructors and exit
// handlers would destroy state those threads go on using (function-local
// statics such as the expiry clock, the logger's file, registries), and the
// last words of the process would be a crash instead of its own line.
//
// base::arm_exit_guard turns a slip into a visible failure in every build:
// once armed, an `exit` (or a return from `main`) writes EXIT_CALLED_LINE to
// standard error and ends the process at once with EXIT_CALLED_STATUS. Without
// it, such a slip shows only under the sanitizers, and a release build mostly
// ends with the status it was given and nothing after its last line.
//
// Callers: start-up's refusals, graceful shutdown, and the fatal conditions of
// background work. It lives here so that every layer can end the process.
// The guard is armed by the server's start-up alone: unit-test binaries end
// through `exit` as any program does.
//
// Concurrency: any thread; the other threads are simply not run any further.
#pragma once

#include <string_view>

namespace velmor::base {

// Ends the process with `status` at once: standard output and error are
// flushed, no exit handler runs and no static is destroyed.
[[noreturn]] void exit_now(int status);

// The status of a process that called `exit` after the guard was armed:
// EX_SOFTWARE of <sysexits.h>, an internal fault. No refusal or stop uses it
// (they end with 0, 1 or 2), so a test that expects one of those fails.
inline constexpr int EXIT_CALLED_STATUS = 70;

// The line written then; it is no log line, so it is never mistaken for the
// FATAL line it follows.
inline constexpr std::string_view EXIT_CALLED_LINE =
    "exit() was called after start-up began: ending at once, before it destroys what the server's threads still "
    "use (the process must end through base::exit_now)\n";

// From now on, `exit` and a return from `main` end the process as described
// above. On the calling thread (where `main`'s return and start-up's refusals
// end) the guard runs before any static destructor, however late the static
// was built: the calling thread's thread-local objects are destroyed first
// by `exit`, and the guard is one of them. On any other thread it runs as an
// exit handler, before the destructors of the statics built before arming
// but after those of statics built later: still a visible failure, though not
// always a clean one. Thread-local objects of the exiting thread built after
// arming are destroyed before the guard runs (they concern that thread only).
// REQUIRES: called once, on the process's main thread.
void arm_exit_guard();

}  // namespace velmor::base
