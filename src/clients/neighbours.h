// client_neighbours: what the client registry calls in neighbouring modules.
//
// Stand-ins until those modules land: each block is the least the registry and
// its records use, declared in its module's own namespace so that the real
// module replaces it by deleting the block and including its header. Nothing
// here holds a lock the registry could be waiting on.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

// Command tables: command_table::arity::is_container.
#include "command_table/arity.h"

// CLIENT PAUSE. (Not `pause`: that name is POSIX pause() from <unistd.h>.)
namespace velmor::client_pause {
// The client went on (let through, or started a blocking wait). No pause
// machinery exists yet, so nothing is held and this does nothing.
void went_on(uint64_t client_id);
}  // namespace velmor::client_pause

// HIMPORT sessions.
namespace velmor::commands::hash_import {
// Drops every HIMPORT session of the client; none exist yet.
void forget_client(uint64_t client_id);
}  // namespace velmor::commands::hash_import

// Client-side caching.
namespace velmor::tracking {
// Clients whose tracking flag is on. Raised by CLIENT TRACKING ON, lowered by
// TRACKING OFF, RESET and the removal of a tracking record from the registry.
extern std::atomic<uint64_t> TRACKING_CLIENT_COUNT;
}  // namespace velmor::tracking

// Blocking waits.
namespace velmor::commands::blocking {
// The one-byte notice CLIENT UNBLOCK (and a change of role) sends to a client
// waiting in a blocking command.
enum class Unblock : uint8_t {
  kTimeout = 0,     // end as if the wait timed out
  kError = 1,       // end with the UNBLOCKED error
  kRoleChange = 2,  // this server started following a master
};
}  // namespace velmor::commands::blocking
