// persistence::snapshot::CHECKPOINT_LOCK on its own, so that the log's header
// can order its lock after it without taking in the snapshot's headers.
//
// Concurrency: taken by every save and checkpoint; the log's checkpoint takes
// it too. It orders whole saves and guards no field; holders keep it in a
// std::unique_lock handed between functions.
#pragma once

#include "base/thread_annotations.h"

namespace velmor::persistence::snapshot {

extern base::Mutex CHECKPOINT_LOCK;

}  // namespace velmor::persistence::snapshot
