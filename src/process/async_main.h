// async_main: the asynchronous half of start-up, the accept loop's caller and
// graceful shutdown's first steps.
//
// Runs once, on worker 0 of the runtime that `process::startup::run` built: creates the
// shared services (keyspace store, client registry and the rest), calls the
// start-up steps of the other subsystems (replication/hub.h,
// persistence/aof/recovery.h, cluster/start.h, …) in their fixed order, binds and registers the client listener, runs the accept loop
// until SIGINT, SIGTERM or SHUTDOWN, and then performs graceful shutdown
// (shutdown.h), which ends the process. Everything a client can reach is
// created and registered before the listener is bound.
//
// Callers: `process::startup::run`, from the main thread, which blocks until this
// returns (in normal operation it never does).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"

namespace velmor::runtime {
class Runtime;
}

namespace velmor::process::startup {

// Runs the asynchronous main on `rt` and waits for it. Returns only with the
// error that stopped it (its FATAL text): the users file or nodes.conf cannot
// be loaded, the main address does not parse, the listener or the cluster bus
// cannot be bound, or a signal handler cannot be installed. The threads it
// started are still running then.
// REQUIRES: called from a thread that is not one of `rt`'s workers.
std::optional<std::string> run_async_main(runtime::Runtime& rt, std::chrono::steady_clock::time_point started,
                                          std::shared_ptr<const config::Config> options);

}  // namespace velmor::process::startup
