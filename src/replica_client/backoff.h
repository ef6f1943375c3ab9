// replica_client (back-off): what the client loop does between
// sessions, apart from the sessions themselves, so that its table can be run
// against a clock of the caller's choosing.
//
// back_off_after maps one session's end to the wait before the next attempt
// and the loop's two counters; announces tells which attempts are reported in
// the log (the first one and every 60th, about once a minute at the 1 s
// delay); end_line words each end for the log; wait_back_off waits the delay
// out in 200 ms slices and ends early when the epoch moves, the node stops
// being a replica, or (for the refusal's 10 s wait only) the full-sync guard
// settings change.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "replica_client/session.h"

namespace velmor::replication {
class ReplState;
}

namespace velmor::replica_client {

struct Backoff {
  bool stop = false;           // the session was superseded: the client stops
  uint64_t delay_s = 1;        // the wait before the next attempt
  uint64_t attempts = 0;       // attempts since the last clean end, after this one
  uint32_t not_following = 0;  // consecutive ends that could not be followed
};
Backoff back_off_after(const SessionOutcome& end, uint64_t attempts, uint32_t not_following);

// Whether the attempt after `attempts` failed ones logs its connecting line
// and its link failure.
bool announces(uint64_t attempts);

// The line that says why a session ended, at its level: every end has one.
// A link failure, refusal or decline that recurs through an outage is written
// at its own level only when `announced` (an announced attempt, or a session
// that had reached the stream) or, for a refusal or decline, when it is the
// first one counted (`first_refusal`), and at VERBOSE otherwise: about one
// line a minute at the default level, each end still told at VERBOSE.
// `where` is "host:port"; `delay_s` the wait before the next attempt.
struct EndLine {
  uint8_t level = 0;
  std::string text;
};
EndLine end_line(const SessionOutcome& end, std::string_view where, bool announced, bool first_refusal,
                 uint64_t delay_s);

// The loop's clock: the real one sleeps on the client's timer.
class BackoffClock {
 public:
  virtual ~BackoffClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual asio::awaitable<void> sleep(std::chrono::milliseconds d) = 0;
};

enum class WaitEnd : uint8_t {
  Elapsed,       // the delay passed: next attempt
  GuardChanged,  // the guard settings changed during the refusal's wait: next attempt at once
  Superseded,    // a newer start: the client stops
  RoleChanged,   // no longer a replica: the client stops
};
asio::awaitable<WaitEnd> wait_back_off(BackoffClock& clock, std::chrono::seconds delay, const replication::ReplState& repl,
                                       uint64_t epoch);

}  // namespace velmor::replica_client
