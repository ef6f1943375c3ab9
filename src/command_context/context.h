// command_context::CommandContext: the record one command runs with, and the family
// handler contract.
//
// Built by the connection task for each client command, by the transaction
// executor for each queued command and by the replica's apply environment for
// each command of the master's stream, then handed to
// pipeline::execute_command (pipeline/handler.h). The pipeline reads it
// for its checks, locks and side effects; every command family reads it in its
// `handle`.
//
// Ownership: the context owns nothing. `argv` points into the caller's request
// buffer, `db` into the connection's selected-database cell (SELECT changes it
// there, so the next command of the same connection sees it), the services into
// a record shared by every connection. Everything is valid for one
// execute_command call only; a command that must keep an argument copies it.
//
// Concurrency: one thread uses a context, for one command. The shared services
// carry their own locks.
//
// The handler contract: a family's `handle(ctx, NAME)` gets the name upper-cased
// (ASCII) by the pipeline and compares it exactly; it returns nothing when the
// command is not one of its own (never an error: the unknown-command reply is
// produced once, by the pipeline), else the complete reply in the connection's
// protocol. It reads its arguments from `argv` (argv[0] is the name as the
// client sent it), takes the keyspace's own locks itself inside the locks the
// pipeline holds, may set `left_unchanged`, and never writes to the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/names.h"
#include "clients/registry.h"
#include "sync/command_gate.h"
#include "config/config.h"
#include "acl/users.h"
#include "acl/check.h"
#include "acl/log.h"
#include "blocking/slot.h"
#include "tracking/tracking.h"
#include "events/keyspace_events.h"
#include "events/monitor.h"
#include "stats/latency.h"
#include "stats/slowlog.h"
#include "blocking/wait_table.h"
#include "txn/watch.h"
#include "store/store.h"

namespace velmor::persistence::aof {
class AofSender;
}

// Held through Services only; their own headers are above this one.
namespace velmor::replication {
class ReplState;
struct HubSender;
}
namespace velmor::cluster {
struct ClusterState;
}
namespace velmor::search {
class Indexes;
}

namespace velmor::command_context {

// The name and option-word tests every family uses.
using base::ascii_upper;
using base::is_listed;
using base::is_word;
using base::name_is;
using base::sorted_unique;

using Argv = std::span<const std::string_view>;
// One complete RESP reply.
using Reply = std::string;
using MaybeReply = std::optional<Reply>;

// The services every command may reach, shared by all connections for the life
// of the server. Every handle is set (process::new_services fills the ones whose
// subsystems are not running).
struct Services {
  ::velmor::store::Store store;
  std::shared_ptr<const ::velmor::config::Config> options;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<::velmor::store::TsLabelIndex> ts_labels;
  std::shared_ptr<::velmor::search::Indexes> search;
  std::shared_ptr<events::Publisher> events;
  std::shared_ptr<::velmor::replication::ReplState> repl;
  std::shared_ptr<::velmor::replication::HubSender> propagation;
  clients::ClientRegistry registry;
  std::shared_ptr<::velmor::acl::Users> users;
  std::shared_ptr<::velmor::acl::AclLog> acl_log;
  std::shared_ptr<stats::latency::LatencyTracker> latency;
  std::shared_ptr<stats::slowlog::SlowLog> slow_log;
  std::shared_ptr<::velmor::cluster::ClusterState> cluster;
  std::shared_ptr<events::monitor::MonitorRegistry> monitors;
  std::shared_ptr<blocking::wait_table::WaitTable> waiters;
  std::shared_ptr<::velmor::tracking::TrackingTableInner> tracking_table;
};

// What a connection keeps between runs of one held request, so that a command
// that must run alone resumes its gate take instead of starting over. One per
// connection, used on the connection's own worker thread only. Dropping it
// gives back whatever the take had claimed.
struct Parking {
  sync::command_gate::Closing closing;
  // Stripe takes refused in a row to this connection's current request.
  uint32_t stripe_tries = 0;
  // MONITOR was shown the current request, which answered the held marker and
  // runs again until it answers: its re-runs are not shown again.
  bool monitored = false;
};

// What a search-schema command (a row marked SCHEMA) came to here, as its
// handler says: the pipeline asks the other masters to run it only when it
// was applied or already in place. A command that never reached its handler
// (no right, an argument count, routing, memory) stays `refused`.
enum class SchemaOutcome : uint8_t {
  refused,   // not run: no right, another database's name, an argument error
  failed,    // ran and could not apply here (FT.ALTER of an index there is not), or
             // nothing was judged that another master could be asked to do
  done,      // applied here
  in_place,  // already so here: creating what exists, removing what is gone
};

struct CommandContext {
  // The command: argv[0] is the name as sent, argv.size() the argument count
  // (name included).
  Argv argv;

  // The connection.
  uint64_t& db;                 // selected database index (SELECT writes it)
  uint64_t client_id = 0;       // 0 in the replication apply context
  std::string_view user = {};   // "default" in the replication apply context
  // The incarnation of `user` the connection's login holds (acl::Incarnation):
  // rights are those of that user only, never of one made again under the
  // name. 0 in the server's own contexts (replication apply, MIGRATE's job),
  // which are no login and take whichever user has the name.
  uint64_t user_incarnation = 0;
  std::string_view peer_addr = {};  // "ip:port"
  uint8_t protocol = 2;         // 2 or 3
  blocking::BlockingSlot* blocking = nullptr;  // absent: no blocking slot

  const Services& services;
  txn::watch::WatchNotifier* watch = nullptr;  // the connection's WATCH registry
  persistence::aof::AofSender* aof = nullptr;          // where this context's writes are logged

  // How waits are met. Worker threads (event loops) pass their connection's
  // Parking: a command that would wait returns a held outcome and nothing
  // blocks. Null means the caller runs on a plain thread that may block (the
  // replica session, the blocking pool, tests), and the pipeline waits in place.
  Parking* parking = nullptr;

  // Flags.
  // Writes of this context go to the log while the log is on. Whether it is
  // on is read at each write (replication::logs_now), never kept here: a
  // request held or parked while CONFIG SET appendonly changed the log runs
  // under the log as it is when it writes.
  bool logs = false;
  bool skip_routing = false;  // no cluster routing (replication apply context)
  bool replicated = false;    // from the master's stream or another internal source
  bool left_unchanged = false;  // set by a handler whose write changed nothing
  // A command of a transaction under way: EXEC was judged against the client
  // pause as a whole before it took the gate, so a pause begun since (the
  // one a shutdown starts without the gate) holds none of its commands and
  // the transaction runs whole. Hand-over holds still apply.
  bool in_transaction = false;

  // The reach a search-schema command hands the other masters as a mark
  // with its words, when its handler judged one (FT.DROPINDEX ... DD; empty:
  // none). It points into the family's storage for this command; the
  // pipeline clears it before every command. The words spread are always
  // argv, as the client sent them.
  std::string_view spread_reach = {};
  // The index the command's name stood for here when the client named it
  // through an alias, and for a drop a digest of its definition, handed the
  // other masters as marks the same way (empty: none).
  std::string_view spread_index = {};
  std::string_view spread_definition = {};
  // What the search-schema command came to (set by its handler; the
  // pipeline resets it before every command).
  SchemaOutcome schema_outcome = SchemaOutcome::refused;
  // Set by the pipeline once a search-schema command's spread is over: the
  // handler changes nothing and only says whether what the command makes
  // is still so here (`in_place`) or no longer (anything else), so that a
  // change from elsewhere that crossed it is told to the caller.
  bool schema_probe = false;
  // With `schema_probe`, set for CLUSTER SCHEMACHECK: the look is asked on
  // the caller's behalf and judges its rights on the index's documents as
  // the command would (the pipeline's own look after a spread does not: its
  // caller was judged when the command ran).
  bool schema_probe_judges = false;
  // The marks another node added to this request (CLUSTER PEERMARKS), set
  // by the search entry when the connection is a node's own; null otherwise.
  const clients::PeerMarks* peer_marks = nullptr;

  // Set by the pipeline when the write-order keys it took for this command's
  // compaction destinations came from the thread's hint (write_order's
  // companions) and were not read again under the take. The append then
  // checks them under the series' write lock (sync::write_order::
  // companions_cover) and, when they fell short, changes nothing and
  // answers pipeline::HELD_MARKER: the request runs again and takes the
  // destinations the hint now names. `companions_hinted` is cleared before
  // every command; the other two are read only while it is set.
  // `companions_of` is then the series key's write-order id and
  // `companions_taken` the destinations taken (the thread's hint, good until
  // the command ends).
  bool companions_hinted = false;
  uint64_t companions_of = 0;
  std::span<const uint64_t> companions_taken = {};

  // Monotonic microseconds (base::clock::mono_us): the caller's reading from
  // just before the command, or 0 to have the pipeline read the clock. After a
  // command that ran (not held), the reading taken as it ended.
  int64_t clock_us = 0;
};

// A command family's entry point (the contract above).
using Handle = MaybeReply (*)(CommandContext& ctx, std::string_view name);

}  // namespace velmor::command_context

// Every family lives in velmor::commands::<family> and names the contract
// unqualified; these keep that true without a using line in each family.
namespace velmor::commands {
using command_context::Argv;
using command_context::Reply;
using command_context::MaybeReply;
using command_context::Services;
using command_context::Parking;
using command_context::CommandContext;
using command_context::Handle;
using command_context::SchemaOutcome;
using command_context::ascii_upper;
using command_context::is_listed;
using command_context::is_word;
using command_context::name_is;
using command_context::sorted_unique;
}  // namespace velmor::commands
