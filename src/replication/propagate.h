// replication (propagation entry points): the small pieces of the stream road
// used from several places.
//
// `replicate_from_background` is the road of a command no client issued (slot
// cleanup's deletions): database 0, never in a client's MULTI/EXEC group,
// the process-wide log writer. `held_back` is the CLIENT PAUSE test of the
// write rewriting (SCRIPT is not propagated while a pause holds the master);
// `unix_ms` the wall clock of the replication code. (`propagate`, the hand-over
// of stream bytes to the hub, is in write_stream.h.)
//
// Concurrency: `held_back` reads the pause end atomically and retires an ended
// pause with one compare-and-swap, so exactly one of the threads that find it
// over folds it into the pause state (client_pause::end_handoff_flag).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace velmor::replication {

class ReplState;
struct HubSender;

// Propagates one command in database 0 to whoever observes the stream: the
// hub (with replicas, or with an active backlog), the taps and the log. Does
// nothing on a replica (its stream is its master's) or when nobody observes
// (the command is then not even encoded).
void replicate_from_background(ReplState& repl, HubSender* hub, std::span<const std::string_view> command);

// True while a CLIENT PAUSE deadline lies ahead, on a master, outside the
// replicated-apply context (`exempt`: the command comes from the master's
// stream or the log's replay).
bool held_back(const ReplState& repl, bool exempt) noexcept;
// Milliseconds since the Unix epoch from the real-time clock; 0 before it.
uint64_t unix_ms() noexcept;

}  // namespace velmor::replication
