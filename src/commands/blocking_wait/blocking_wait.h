// commands::blocking_wait: what every blocking command family shares — the
// timeout argument, parking a read, and wait_for_keys, the first-come
// first-served driver of the blocking pops and moves.
//
// A blocking command never waits inside the pipeline: with nothing to take it
// queues on its keys, parks its state in the connection's blocking slot and
// answers nothing; the connection waits and runs it again (blocking/slot.h).
// Each run of a pop goes through wait_for_keys:
//   1. resume the saved ticket and deadline, or take new ones;
//   2. queue the ticket on every key (a queued ticket keeps its place), always
//      before looking at the data, so a write in between still wakes it;
//   3. try the keys in the command's order, skipping a key that holds
//      elements while an older waiter waits on it (that waiter is woken
//      instead) unless this run was woken by that very key;
//   4. served, or an error: leave every line, waking the next waiter of each
//      key; nothing and the wait is over: the null reply; else park again,
//      passing the turn on for each key that holds elements, except a key
//      whose elements are too few for this waiter (it keeps its turn there).
// A waiter already queued ignores a WRONGTYPE from its key (another client
// stored another kind there) unless the step marks the error final.
//
// Runs on the connection's thread inside the pipeline's key locking; the
// steps take the store's locks, the wait table its own, one at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

#include "blocking/slot.h"
#include "command_context/context.h"
#include "commands/helpers/helpers.h"

namespace velmor::commands::blocking_wait {

// The timeout argument of the list and sorted-set blocking commands: seconds,
// fractions allowed, 0 for no deadline. Microseconds to wait (0: none), or
// the error reply.
helpers::Or<uint64_t> parse_timeout(std::string_view arg);

// The key holds a non-empty list or sorted set in that database now.
bool has_elements(const store::Store& s, uint64_t db, std::string_view key);

// What one try of a key gave.
struct Step {
  // kShort: the key holds elements, but fewer than this waiter takes at once
  // (a move of EXACTLY n). It keeps its turn on the key: the elements are
  // not passed on to waiters behind it, which would leave it short for good.
  enum class What : uint8_t { kNothing, kShort, kServed, kError } what = What::kNothing;
  Reply reply;         // the answer when served, the error reply
  bool final = false;  // an error answered even to a client already waiting
  static Step nothing() { return {}; }
  static Step short_of_elements() { return Step{What::kShort, {}, false}; }
  static Step served(Reply r) { return Step{What::kServed, std::move(r), false}; }
  static Step error(Reply r, bool final = false) { return Step{What::kError, std::move(r), final}; }
};
using StepFn = absl::FunctionRef<Step(std::string_view key)>;

// Serves a blocking pop or move (see above): the answer, or an empty reply
// when the command parked. `timeout_us` 0 waits without deadline.
Reply wait_for_keys(CommandContext& ctx, std::span<const std::string_view> keys, uint64_t timeout_us, StepFn step,
                    std::string_view null_reply);

// Where a blocking read stands on this run: its deadline and saved values,
// and whether it must answer now (the wait ended without a wake-up, or it was
// cancelled) rather than park again.
struct ReadResume {
  int64_t deadline_us = ::velmor::blocking::NO_DEADLINE;
  std::vector<std::string> saved;
  bool resumed = false;
  bool answer_now = false;
};
// Reads the slot for a read of `kind` on `keys`; a first run gets
// `deadline_us`. A resumed run drops the registrations its wait left.
ReadResume resume_read(CommandContext& ctx, std::span<const std::string_view> keys, ::velmor::blocking::Kind kind,
                       int64_t deadline_us);
// Registers a read on its keys and parks it. false: nothing may wait here (or
// the deadline passed); the read answers as timed out.
bool park_read(CommandContext& ctx, std::span<const std::string_view> keys, ::velmor::blocking::Kind kind,
               int64_t deadline_us, std::vector<std::string> saved);

}  // namespace velmor::commands::blocking_wait
