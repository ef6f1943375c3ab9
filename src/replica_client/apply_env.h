// replica_client::ReplicationApplyEnv: the private execution
// context for commands that no client sent — the master's stream on a replica
// and the records of the append-only log replayed at start-up.
//
// Both run through the same pipeline as client commands, as the master's
// ("replicated": no read-only refusal, no routing, no access check), under
// user "default" and RESP2. The context owns the services that must not be the
// server's own: a hub channel of its own, a user table with only the default
// user, an ACL log, a slow log that keeps nothing, a latency tracker and a
// disabled cluster view, so applied commands never show in SLOWLOG, ACL LOG or
// LATENCY and never see cluster routing. The replica stream shares the
// server's pub/sub hub, client registry, tracking table and MONITOR registry
// (the master's writes publish to, invalidate for and show to the real
// clients); log replay gets fresh ones of those too.
//
// What a stream may carry: writes (replication::command_mutates_for_replication),
// SELECT, PING, REPLCONF, MULTI, EXEC, PUBLISH and SPUBLISH, and the per-member
// TTL commands of another server family, rewritten to hash-field TTLs.
// Anything else is not run: it is answered with an error reply, logged as a
// non-fatal replicated-command error, and the stream goes on. RREPLAY and a
// per-member TTL on a key that is not a hash are refusals: the caller cannot
// follow such a master any further.
//
// Concurrency: one thread uses a context at a time (the replica thread, or the
// start-up thread for replay). The expiry holds it raises are thread-local.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command_context/context.h"
#include "persistence/aof/sink.h"
#include "replication/hub_msg.h"
#include "txn/watch.h"

namespace velmor::command_table {
struct CommandRow;
}

namespace velmor::replica_client {

// A command its caller has looked up already: the upper-cased name, the
// table's row (null when the table does not know the name) and whether it
// writes (replication::command_mutates_for_replication). Saves the stream's
// hot path the second and third look-up of every command.
struct Looked {
  std::string_view name;
  const command_table::CommandRow* row = nullptr;
  bool writes = false;
};

// What the caller supplies for each command (not kept by the context).
struct ApplyInputs {
  // The selected database; a SELECT among the applied commands changes it.
  uint64_t& db;
  // Whose WATCHes applied writes break (a no-op registry for replay).
  txn::watch::WatchNotifier* watch = nullptr;
  // The client address commands see: "host:port" of the master, or
  // "aof-replay".
  std::string_view client_addr;
  // The command as its caller looked it up, or null: then it is looked up here.
  const Looked* looked = nullptr;
  // A run of commands applied back to back reads the clock once per command:
  // the cell holds the monotonic reading (microseconds) at which the previous
  // one ended, 0 for none, and is left holding this one's end. Null: the
  // command reads the clock at its start and its end.
  int64_t* clock_us = nullptr;
};

// What one applied command came to.
struct Applied {
  // The command cannot be followed (the caller stops following the master).
  std::optional<std::string> refusal;
  // It answered with an error reply (logged, not fatal).
  bool error_reply = false;
};

class ReplicationApplyEnv {
 public:
  // A context over `server`'s store, options and replication state with every
  // private service fresh (log replay uses it as is). `hub` is the context's
  // own channel; `receiver` its receiving end when the caller keeps one.
  static std::unique_ptr<ReplicationApplyEnv> with_hub(const command_context::Services& server, replication::HubChannelSender hub,
                                                       std::optional<replication::HubReceiver> receiver,
                                                       std::unique_ptr<persistence::aof::AofSender> aof,
                                                       bool log_to_aof);

  // The replica stream's context: a channel of its own whose messages are
  // discarded, records to the process-wide log writer, and the server's
  // pub/sub hub, client registry, tracking table and MONITOR registry.
  static std::unique_ptr<ReplicationApplyEnv> for_stream(const command_context::Services& server);

  // Applies one command of the stream or the log (see the file comment).
  Applied apply_command(std::vector<std::string> argv, ApplyInputs in);
  Applied apply_command(std::span<const std::string_view> argv, ApplyInputs in);

  // Runs one command as it is and returns its reply bytes (`in.looked`, when
  // set, describes `argv`).
  std::string execute_applied(std::span<const std::string_view> argv, ApplyInputs in);

  // Sends the broadcast invalidations the applied writes gathered. A client's
  // connection sends them after each of its commands; the stream's applier,
  // which has no connection, after each command it applies (a transaction's
  // after the whole block, in one message per prefix as on the master).
  void tell_broadcasts();

  const command_context::Services& services() const noexcept { return services_; }
  bool logs_to_aof() const noexcept { return log_to_aof_; }
  // Where the context's writes are logged, and its own hub handle (for the
  // propagation group of a whole transaction).
  persistence::aof::AofSender* aof_sink() const noexcept { return aof_.get(); }
  replication::HubSender* hub() const noexcept { return hub_.get(); }

 private:
  ReplicationApplyEnv() = default;

  command_context::Services services_;
  std::unique_ptr<persistence::aof::AofSender> aof_;
  std::shared_ptr<replication::HubSender> hub_;
  std::optional<replication::HubReceiver> receiver_;
  bool log_to_aof_ = false;
};

// Whether a master's stream may carry the command (`name` upper-cased);
// `writes` as in Looked.
bool carried_by_stream(std::string_view name, bool writes) noexcept;

// The refusal of RREPLAY.
inline constexpr std::string_view RREPLAY_REFUSAL =
    "KeyDB active replication (RREPLAY) is not supported: migrate from that server by its RDB file or with MIGRATE";

}  // namespace velmor::replica_client
