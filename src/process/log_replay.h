// process (log replay): what recovery needs to replay the log. Records run
// through the replica's private apply context
// (replica_client::ReplicationApplyEnv) built for replay:
// `replicated`, no routing, no access check, logged nowhere (their records are
// already in the log), only what a replication stream may carry, holding key
// and field expiry and deferring search indexing while the replay runs.
//
// Used once, on the start-up thread, before any listener is bound.
#pragma once

#include <memory>

#include "command_context/context.h"
#include "persistence/aof/replay.h"

namespace velmor::process {

persistence::aof::ReplayEnv log_replay_env(std::shared_ptr<command_context::Services> services);

}  // namespace velmor::process
