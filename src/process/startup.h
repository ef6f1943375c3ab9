// startup: the process's entry, from a bare process to a running server.
//
// `run` works on the main thread before any runtime, listener or client
// exists, in a fixed order (later steps read what earlier ones set, and the
// operator sees warnings, banner and start line in that order): command line
// and configuration file, data directory, option checks, the process-wide
// settings, the logger, the release check, the banner and start line, the
// data-directory lock, the open-file limit, backup leftovers; then it builds
// the worker runtime and blocks on the asynchronous main (async_main.h),
// which normally never returns: the process ends inside graceful shutdown.
//
// Every fatal condition of start-up is written at FATAL and ends the process
// with status 1 inside `run`, whichever step found it; a command-line error
// ends it with status 2 and `--help` / `--version` with 0. Lines written
// before the logger is configured are text lines on standard error at the
// default level. Once the first thread runs, the FATAL line is the last thing
// the process writes: it ends through base::exit_now, never through `exit`
// or a return from `main`, whose static destructors would pull state from
// under the threads still running (and have them report it). Past the command
// line, base::arm_exit_guard makes such an end status 70 with a line of its
// own after the FATAL line, in every build.
//
// Callers: `main`, once.
#pragma once

namespace velmor::process::startup {

// Brings the server up and runs it; never returns. A start refused after the
// runtime exists (the runtime could not be built, or the asynchronous main
// returned an error) ends like the earlier refusals: its error text at FATAL,
// status 1.
[[noreturn]] void run(int argc, char** argv);

// SIGTERM or SIGINT received after the data-directory wait and before the
// accept loop listened for them (0: none); the accept loop raises it again once
// its own handlers are in place, so the stop is not lost.
int early_stop_signal() noexcept;

}  // namespace velmor::process::startup
