// blocking: a connection's blocking slot and the notices that end a blocking
// wait. Until blocking commands land no client waits.
#pragma once

#include <cstdint>
#include <string>

namespace velmor::blocking {

// The connection's blocking slot: what the pipeline reads of it.
struct BlockingSlot {
  bool parked = false;           // holds a parked blocking command being re-run
  bool wait_registered = false;  // a blocking wait is registered
  bool pass_pause = false;       // the re-run may pass a CLIENT PAUSE hold
};

// Drops a pending wait in the slot; the 22-byte held marker.
std::string hold_for_pause(BlockingSlot* slot);

// The one-byte notice CLIENT UNBLOCK (and a change of role) sends to a client
// waiting in a blocking command.
enum class Unblock : uint8_t {
  kTimeout = 0,     // end as if the wait timed out
  kError = 1,       // end with the UNBLOCKED error
  kRoleChange = 2,  // this server started following a master
};

}  // namespace velmor::blocking
