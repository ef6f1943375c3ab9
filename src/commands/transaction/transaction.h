// commands::transaction: MULTI, EXEC, DISCARD, WATCH, UNWATCH and RESET's
// transaction part, as the connection task runs them.
//
// A connection owns one TxState. MULTI starts queueing; every following
// request is validated and queued ("+QUEUED") or refused (the refusal poisons
// the transaction: EXEC then aborts with EXECABORT). EXEC runs the queue while
// holding the command gate alone, so no other client's command runs in
// between, and answers one array of the queued replies. WATCH makes EXEC
// conditional: the connection's change flag is registered for each watched key
// in the store's registry (txn/watch.h), and a set flag makes EXEC answer the
// null array. A queued CONFIG SET that turns the log on is done before the
// queue runs: EXEC is held while the turn-on runs off the worker, and that
// CONFIG SET answers what it came to; so it is refused as it is queued after
// a command that would show it done first (one that reads or changes the
// log's state, or who runs the rest: command_table/turn_on_order.h), unless
// the log is on and nothing before it turns it off: then it turns nothing on,
// and runs in its place. A queue of plain SETs with watched keys and nobody
// observing takes a fast path that writes under the shard locks without the
// per-command pipeline.
//
// Callers: the connection task, for every request while in MULTI and for the
// six names `takes` lists; `end` when the connection ends.
//
// Concurrency: a TxState belongs to its connection's task (one thread). The
// change flag is shared with the registry and set by any thread. `run` never
// waits: when the gate cannot be taken at once it returns a held outcome
// (Wait::gate_closing, Wait::write_cut, Wait::client_pause) and the connection
// runs the same request again later, holding nothing meanwhile; the attempt to
// close the gate lives in the context's Parking.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_context/context.h"
#include "pipeline/handler.h"
#include "txn/watch.h"
#include "types/key_bytes.h"

namespace velmor::commands::transaction {

inline constexpr std::string_view EXECABORT_PREVIOUS = "-EXECABORT Transaction discarded because of previous errors.\r\n";
inline constexpr std::string_view EXECABORT_BECAUSE = "EXECABORT Transaction discarded because of: ";
inline constexpr std::string_view NOT_IN_TRANSACTION = "ERR Command not allowed inside a transaction";
inline constexpr std::string_view OOM_TEXT = "OOM command not allowed when used memory > 'maxmemory'.";

struct TxState {
  // Queued commands, arguments copied out of the input buffer.
  std::vector<std::vector<std::string>> queue;
  // One element per key named in WATCH, in order (duplicates kept).
  std::vector<std::pair<uint64_t, types::key_bytes::KeyBytes>> watched;
  bool in_multi = false;
  // A command was refused while queueing: EXEC aborts.
  bool errored = false;
  // Set by any writer of a watched key.
  txn::watch::Flag flag = txn::watch::new_flag();
  // The store's registry, found at the first WATCH.
  std::shared_ptr<txn::watch::WatchRegistryInner> registry;
  // Answers a queued AUTH or HELLO at EXEC against the connection's login
  // state, and points the context at the login then in force (its user and
  // incarnation), which the commands queued after it run as (set by the
  // connection; without it the pipeline answers them).
  std::function<std::string(std::span<const std::string_view>, CommandContext&)> login;
  // The words of the queued CONFIG SET whose turn-on of the log EXEC waits
  // for before it runs the queue (empty: none).
  std::vector<std::string> turn_on_ahead;
  // Runs a queued SUBSCRIBE, PSUBSCRIBE, SSUBSCRIBE or one of their UN forms
  // at EXEC against the connection's subscriptions (set by the connection).
  std::function<std::string(std::span<const std::string_view>)> subscribe;

  // Leaves MULTI and empties the queue and the watched list (not the flag).
  void reset();
  // The queued commands as views of their arguments (the pause rules read
  // them).
  std::vector<std::vector<std::string_view>> queued_views() const;
};

// Whether the request goes to `run`: everything while in MULTI, and MULTI,
// EXEC, DISCARD, WATCH, UNWATCH and RESET always.
bool takes(const TxState& tx, std::string_view name) noexcept;

// Runs one request of the transaction path. `ctx.argv` is the request; the
// context is the connection's (its `db` is the connection's selected-database
// cell, its `parking` the connection's). RESET's transaction part: unwatch,
// reset, database 0, "+RESET"; the connection resets the rest.
pipeline::Outcome run(TxState& tx, CommandContext& ctx);

// The connection answers a refused request with this: a refused EXEC aborts
// the transaction ("EXECABORT Transaction discarded because of: " and the
// refusal's text); in MULTI any other refusal poisons the transaction. The
// error frame is returned otherwise unchanged.
std::string reject(TxState& tx, std::string_view name, std::string error_frame);

// Removes every registration of the connection and clears its flag (UNWATCH,
// DISCARD, EXEC, RESET, the end of the connection).
void unwatch(TxState& tx);

// Whether the command must be refused for lack of memory (limit set and
// exceeded, policy noeviction, a write that may not run out of memory).
// `name` is upper-cased.
bool no_room(std::string_view name, std::span<const std::string_view> argv);

// EXEC's answer when a watched key changed: "*-1" (RESP2) or "_" (RESP3).
std::string null_array_for(uint8_t protocol);

// The all-SET path: the EXEC reply when every queued command is a plain
// three-argument SET and the path applies (see the .cpp), else nothing and the
// queue stays for the general run.
// REQUIRES: this thread holds the command gate alone and its write-gate slot.
std::optional<std::string> exec_fast_apply_sets(TxState& tx, CommandContext& ctx);

}  // namespace velmor::commands::transaction
