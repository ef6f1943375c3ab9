// search::vector (graph_lock): the reader/writer lock of an HNSW graph's
// node table, key map and entry point, and of a flat index.
//
// It is the value lock (types/shared_object.h): it prefers writers, so the
// stream of searches and inserts that hold a graph shared cannot starve a
// delete or the reuse of a freed id; and it tells a reader when a writer
// waits, so a long search lets the writer through at a point of its own
// choosing (`yield_to_writer`) instead of holding it off until it ends. A
// graph's lock is never frozen (only a snapshot freezes, and only values).
//
// Concurrency: every member may be called from any thread; a thread that
// holds the lock shared must not take it shared again (a writer waiting in
// between would deadlock the two holds).
#pragma once

#include "types/shared_object.h"

namespace velmor::search::vector {

using GraphLock = ::velmor::types::RwLock;
using SharedHold = ::velmor::types::ReadGuard;
using ExclusiveHold = ::velmor::types::WriteGuard;

}  // namespace velmor::search::vector
