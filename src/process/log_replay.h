// process (log replay): the private apply context recovery replays the log
// through. Replayed commands run like a replica's apply of its master's
// stream: `replicated`, no routing, no access check, logged nowhere (their
// records are already in the log), holding key and field expiry and deferring
// search indexing while the replay runs.
//
// Used once, on the start-up thread, before any listener is bound.
#pragma once

#include <memory>

#include "commands/context.h"
#include "persistence/aof/replay.h"

namespace velmor::process {

persistence::aof::ReplayEnv log_replay_env(std::shared_ptr<commands::Services> services);

}  // namespace velmor::process
