// replication (propagation entry points): the small pieces of the stream road
// used from several places.
//
// `held_back` is the CLIENT PAUSE test of the write rewriting (SCRIPT is not
// propagated while a pause holds the master); `unix_ms` the wall clock of the
// replication code.
//
// Concurrency: `held_back` reads the pause end atomically and retires an ended
// pause with one compare-and-swap, so exactly one of the threads that find it
// over folds it into the pause state (client_pause::end_handoff_flag).
#pragma once

#include <cstdint>

namespace velmor::replication {

struct ReplState;

// True while a CLIENT PAUSE deadline lies ahead, on a master, outside the
// replicated-apply context (`exempt`: the command comes from the master's
// stream or the log's replay).
bool held_back(const ReplState& repl, bool exempt) noexcept;
// Milliseconds since the Unix epoch from the real-time clock; 0 before it.
uint64_t unix_ms() noexcept;

}  // namespace velmor::replication
