// base::exit_now: the one way to end the process once other threads run.
//
// From the moment start-up spawns its first thread (workers, expiry cycles,
// compaction, the log writer, the cluster bus, …) the process must not end
// through `exit` or a return from `main`: static destructors and exit
// handlers would destroy state those threads go on using (function-local
// statics such as the expiry clock, the logger's file, registries), and the
// last words of the process would be a crash instead of its own line.
//
// Callers: start-up's refusals, graceful shutdown, and the fatal conditions of
// background work. It lives here so that every layer can end the process.
//
// Concurrency: any thread; the other threads are simply not run any further.
#pragma once

namespace velmor::base {

// Ends the process with `status` at once: standard output and error are
// flushed, no exit handler runs and no static is destroyed.
[[noreturn]] void exit_now(int status);

}  // namespace velmor::base
