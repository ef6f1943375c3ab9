// persistence::snapshot::CHECKPOINT_LOCK on its own, so that the log's header
// can order its lock after it without taking in the snapshot's headers.
//
// Concurrency: taken by every save and checkpoint; the log's checkpoint takes
// it too. It orders whole saves and guards no field; holders keep it in a
// std::unique_lock handed between functions.
#pragma once

#include <atomic>

#include "base/thread_annotations.h"

namespace velmor::persistence::snapshot {

extern base::Mutex CHECKPOINT_LOCK;

// A full sync that flushes first has dropped the local dataset and holds
// CHECKPOINT_LOCK until the master's dataset is live: a save, checkpoint or
// turn-on of the log waiting for the lock meanwhile would otherwise write the
// empty dataset over the files that still hold the dropped one. Set and
// cleared by the sync under the lock; read by callers that refuse at once
// instead of waiting out the load.
extern std::atomic<bool> LOADING_OVER_DROPPED;

}  // namespace velmor::persistence::snapshot
