// blocking: a connection's blocking slot, the wait a blocking command leaves
// in it, and the notices that end a blocking wait.
//
// A blocking command that finds nothing to do never waits inside the
// pipeline: it registers on its keys (wait_table), deposits a BlockingWait in
// the slot and answers nothing. The connection task then waits, without
// holding anything, for a wake-up, the deadline, CLIENT UNBLOCK, a kill or the
// client's going away, stores the outcome in the slot, and runs the same
// request again; the re-run finds its saved state and the outcome and either
// answers or parks again.
//
// Used by one connection's task only: nothing here is locked.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "blocking/wait_table.h"

namespace velmor::blocking {

// Deadlines are monotonic microseconds; this one never comes.
inline constexpr int64_t NO_DEADLINE = std::numeric_limits<int64_t>::max();

// `now_us` plus `wait_us`, saturating at NO_DEADLINE (never overflows).
constexpr int64_t deadline_after(int64_t now_us, uint64_t wait_us) noexcept {
  const uint64_t base = now_us < 0 ? 0 : static_cast<uint64_t>(now_us);
  const uint64_t room = static_cast<uint64_t>(NO_DEADLINE) - base;
  return wait_us >= room ? NO_DEADLINE : static_cast<int64_t>(base + wait_us);
}

// What a parked command keeps between its runs.
enum class Kind : uint8_t {
  kPop,     // list and sorted-set pops and moves (pops line ticket)
  kGroup,   // XREADGROUP (group-reads line ticket)
  kStream,  // XREAD (start IDs)
  kSeries,  // TS.READ
};
struct BlockState {
  Kind kind = Kind::kPop;
  std::shared_ptr<wait_table::Ticket> ticket;  // the pops and group kinds
  int64_t deadline_us = NO_DEADLINE;
  std::vector<std::string> saved;  // the read's own values (stream start IDs)
  // Pops and group reads write when served: a replica never completes them.
  bool writes() const noexcept { return kind == Kind::kPop || kind == Kind::kGroup; }
};

// How the current run of a command was started.
enum class Woken : uint8_t {
  kNotResumed,  // a first run
  kNoKey,       // the wait ended without a wake-up (deadline, UNBLOCK, closed)
  kByKey,       // a write of `woken_key` woke it
  kLookAgain,   // the routing of its slot changed: routed again, it is
                // redirected, or looks at its keys and waits on as before
};

// What a command deposits when it parks.
struct BlockingWait {
  // One per key registered on, in the command's key order.
  std::vector<std::pair<std::string, wait_table::WakeReceiver>> receivers;
  std::optional<BlockState> state;
  int64_t deadline_us = NO_DEADLINE;
  uint64_t role_generation = 0;  // the replica-start counter at parking time
  uint64_t routed_at = 0;        // BlockingSlot::routed_at of the run that parked
};

// The outcome of a wait, for the next run.
struct Outcome {
  Woken woken = Woken::kNoKey;
  std::string key;
  std::optional<BlockState> state;
  bool cancelled = false;
};

// One per connection; absent where nothing may block (MULTI/EXEC bodies, the
// replication and log-replay contexts).
struct BlockingSlot {
  // What the pipeline reads.
  bool parked = false;           // the current run deposited a wait
  bool wait_registered = false;  // the current run is a re-run of a parked command
  bool pass_pause = false;       // the re-run may pass a CLIENT PAUSE hold
  // In cluster mode, the hand-over generation (client_pause::HANDOFF without
  // its flag bits) read before the current run was routed: a parked wait
  // whose slot changed since is routed again. `asked`: the request's first
  // run took the one-shot ASKING flag, which its re-runs keep.
  uint64_t routed_at = 0;
  bool asked = false;

  std::optional<BlockingWait> wait;  // deposited by the running command
  // Given to the current run.
  Woken woken = Woken::kNotResumed;
  std::string woken_key;
  std::optional<BlockState> state;
  bool armed = false;
  bool cancelled = false;  // a clean-up run: answer anything, it is dropped
  bool resumed = false;
  // Deposited by the connection after a wait, for the next run.
  std::optional<Outcome> outcome;

  // Before each run of a request (not before the re-runs of a pause hold).
  void prime();
  // After a run that did not park again: forget what was given back.
  void resume_over();
  // The saved state of the given kind, when this run resumes one; a state of
  // another kind is dropped.
  std::optional<BlockState> take_state(Kind kind);
};

// Drops a pending wait in the slot; the 22-byte held marker.
std::string hold_for_pause(BlockingSlot* slot);

// Parks the command: deposits the wait in an armed slot and returns true.
// False when no slot is armed; the receivers and state are released and the
// command answers as timed out.
bool park_with_state(BlockingSlot* slot, std::vector<std::pair<std::string, wait_table::WakeReceiver>> receivers,
                     std::optional<BlockState> state, int64_t deadline_us, uint64_t role_generation);

// The one-byte notice CLIENT UNBLOCK (and a change of role) sends to a client
// waiting in a blocking command.
enum class Unblock : uint8_t {
  kTimeout = 0,     // end as if the wait timed out
  kError = 1,       // end with the UNBLOCKED error
  kRoleChange = 2,  // this server started following a master
};

inline constexpr std::string_view UNBLOCKED_ERROR = "-UNBLOCKED client unblocked via CLIENT UNBLOCK\r\n";
inline constexpr std::string_view FORCED_UNBLOCK_ERROR =
    "-UNBLOCKED force unblock from blocking operation, instance state changed (master -> replica?)\r\n";

}  // namespace velmor::blocking
