// net (connection level): the requests a connection answers itself instead of
// handing them to the command pipeline, and what the connection must do after
// each of them.
//
// Requests that change the connection rather than the data — login (AUTH,
// HELLO, RESET), transactions (MULTI, EXEC, DISCARD, WATCH, UNWATCH), pub/sub
// subscriptions, MONITOR, WAIT/WAITAOF and the replica hand-off (SYNC, PSYNC)
// — carry the CONN flag in their command-table rows. So does, in effect,
// every request of a client that has not logged in, is inside MULTI, or is a
// RESP2 subscriber (`takes`). QUIT is answered before any of this.
//
// `run` applies the path's gates in order (login, access rights, the
// subscriber context), then hands the request to the connection-level handler
// of its row's family (`HANDLERS`): transactions, subscriptions, login and
// reset, or the server family's MONITOR, WAIT, WAITAOF, SYNC and PSYNC. Inside
// MULTI every request that passed the gates goes to the transaction handler,
// which queues it. A handler runs synchronously and returns a Step: a reply,
// or what the connection must wait for or become (a held request run again,
// replicas or the log awaited, a replica link, a MONITOR feed).
//
// Callers: the connection task, for every request `takes` sends here, and
// EXEC (through the transaction's hooks) for the subscription, AUTH and HELLO
// commands it runs from its queue.
//
// Concurrency: a Session belongs to its connection's task (one worker); the
// services it reaches carry their own locks.
//
// Hot path: `takes` runs for every request (four flag tests on state the
// connection holds and on the row it has already found). `run` only for the
// requests it takes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "blocking/slot.h"
#include "clients/registry.h"
#include "command_table/table.h"
#include "command_context/context.h"
#include "commands/login/login.h"
#include "commands/transaction/transaction.h"
#include "pipeline/handler.h"
#include "pubsub/hub.h"
#include "pubsub/subscriptions.h"
#include "replication/link_request.h"
#include "replication/wait_args.h"

namespace velmor::net {

// What an unauthenticated client is told for anything but AUTH, HELLO, RESET
// and QUIT.
inline constexpr std::string_view NOAUTH_REPLY = "-NOAUTH Authentication required.\r\n";

// ASCII case-insensitive equality.
bool ascii_eq_ignore_case(std::string_view a, std::string_view b);

// QUIT in any letter case.
bool is_quit(std::string_view name);

// Whether the command named `name` (any letter case) is answered by the
// connection: its row carries the CONN flag.
bool is_connection_level_name(std::string_view name);

// The names an unauthenticated client may still send: AUTH, HELLO, RESET.
bool allowed_before_login(std::string_view name);

namespace connection_level {

using Argv = std::span<const std::string_view>;

// The connection's state that connection-level commands read and change.
// Built once per connection by its task, which keeps it at a fixed address
// (the transaction's hooks point back into it).
struct Session {
  Session(const command_context::Services& services, uint64_t client_id, std::string_view peer,
          clients::PushSender hub_push, std::shared_ptr<pubsub::Subscriber>& subscriber);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const command_context::Services& services;
  const uint64_t client_id;
  const std::string_view peer;  // "ip:port", owned by the connection task

  commands::login::LoginState login;
  commands::transaction::TxState tx;
  uint8_t protocol = 2;
  std::optional<pubsub::Subscriptions> subscriptions;
  // The sender through which the pub/sub hub queues this client's deliveries.
  clients::PushSender hub_push;
  // The push writer's view of the subscriber (set when subscriptions open).
  std::shared_ptr<pubsub::Subscriber>& subscriber;

  bool resp2_subscriber() const noexcept { return subscriptions.has_value() && protocol < 3; }

  // The end of the connection: subscriptions, restriction counters, watched
  // keys and the MONITOR feed are given up.
  void leave();
};

// What the connection does after a connection-level request.
enum class Next : uint8_t {
  reply,          // append `reply` (then close after the batch when `close_after_write`)
  ordinary,       // not served here: the request goes through the pipeline
  held,           // wait as `wait` says without holding anything, then run the same request again
  wait_replicas,  // WAIT: replicas acknowledging `replicas.numreplicas`, or its deadline
  wait_log,       // WAITAOF: the log synced up to `log_target`, or `deadline_us`; `reply` if the log goes off first
  hand_over,      // SYNC/PSYNC: write the batch, then serve a replica link over the socket
  start_feed,     // MONITOR: append `reply`; the feed starts before the batch is written
};

struct Step {
  Next next = Next::reply;
  bool close_after_write = false;
  pipeline::Wait wait = pipeline::Wait::none;
  std::string reply;
  replication::WaitRequest replicas;
  uint64_t log_target = 0;
  int64_t deadline_us = blocking::NO_DEADLINE;
  std::optional<replication::ReplicaHandOver> hand_over;

  static Step answer(std::string r) {
    Step s;
    s.reply = std::move(r);
    return s;
  }
  static Step ordinary() {
    Step s;
    s.next = Next::ordinary;
    return s;
  }
  // A refusal, or the end of the connection without a reply when the login's
  // user is gone (pipeline::Outcome::login_gone).
  static Step of(pipeline::Outcome out) {
    Step s = answer(std::move(out.reply));
    s.close_after_write = out.close_after_write;
    return s;
  }
};

// Whether the request takes the connection-level path: its row carries CONN,
// or the client has not logged in, is inside MULTI, or is a RESP2 subscriber.
// `row` is the request's command row (null: none).
inline bool takes(const Session& s, const command_table::CommandRow* row) noexcept {
  return (row != nullptr && row->has(command_table::flag::CONN)) || !s.login.logged_in() || s.tx.in_multi ||
         s.resp2_subscriber();
}

// Runs one request on the connection-level path. `ctx` is the request's
// context (its `db` the connection's cell), `upper` its upper-cased name
// (pipeline::upper_name) and `row` its row.
Step run(Session& s, command_context::CommandContext& ctx, std::string_view upper, const command_table::CommandRow* row);

// A family's connection-level handler: its CONN rows are served here.
using Handle = Step (*)(Session& s, command_context::CommandContext& ctx, std::string_view upper);

// Indexed by command_table::Family; null for a family without CONN rows.
extern const std::array<Handle, command_table::FAMILY_COUNT> HANDLERS;

// The handlers, one per family with CONN rows, each in its own file.
Step transaction(Session& s, command_context::CommandContext& ctx, std::string_view upper);  // MULTI … UNWATCH, all of MULTI
Step subscription(Session& s, command_context::CommandContext& ctx, std::string_view upper);  // the subscribe family
Step login(Session& s, command_context::CommandContext& ctx, std::string_view upper);         // AUTH, HELLO, RESET
Step server(Session& s, command_context::CommandContext& ctx, std::string_view upper);        // MONITOR, WAIT(AOF), (P)SYNC

// The subscriber context: a RESP2 subscriber may run only the subscribe
// family, PING, QUIT and RESET; RESET leaves subscriber mode. The refusal or
// PING's answer, or nothing when the request goes on.
std::optional<Step> subscriber_context(Session& s, Argv argv, std::string_view upper);

// A subscription command run from a transaction's queue at EXEC.
std::string subscription_in_exec(Session& s, Argv argv);

// Leaves subscriber mode: every name is forgotten and CLIENT LIST's counts
// drop to 0.
void drop_subscriptions(Session& s);

// The slow log's entry for a request the connection ran, from the run time
// left in stats::cmdstats::LAST_US and the client's name.
void record_slow(const command_context::Services& services, Argv argv, uint64_t client_id, std::string_view peer);

}  // namespace connection_level

}  // namespace velmor::net
