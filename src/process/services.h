// process::services: the wiring of the services every command reaches.
//
// new_services builds the one Services record the server shares between its
// connections (and that tests build for themselves): the store's event
// publisher and the server's pub/sub hub, the replication state and its
// propagation handle, the client registry, users, logs, cluster state, MONITOR
// registry, wait table and tracking table. It also connects the subsystems that
// reach one another only through hooks: expiry raises its events through the
// store's publisher and propagates its deletions through the replication
// stream, and the tracking table tests broadcast keys against the users held
// by these services. The hooks are installed once per process; every later
// call registers its own store with them.
//
// Callers: asynchronous start-up (process/async_main.cpp) and tests. Not
// thread-safe against itself: call it before the services are shared.
#pragma once

#include <memory>

#include "command_context/context.h"
#include "store/store.h"

namespace velmor::process {

// Services over `store` with default options, a fresh registry and an empty
// instance of every other service, wired into the process-wide hooks.
std::shared_ptr<command_context::Services> new_services(store::Store store);

}  // namespace velmor::process
