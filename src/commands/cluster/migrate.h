// commands::cluster (MIGRATE): moves keys to another server that speaks the
// client protocol, with or without cluster mode on either side.
//
// MIGRATE host port key|"" destination-db timeout [COPY] [REPLACE]
//         [AUTH password | AUTH2 username password] [KEYS key ...]
//
// Each key present here is serialized (the DUMP payload) and sent as RESTORE,
// preceded by ASKING so that a cluster node importing the slot accepts it,
// after AUTH and SELECT, as one pipelined write on one fresh connection. The
// keys the target accepted are then deleted here (unless COPY), but only once
// as many replicas of the target hold them as WAIT may have promised clients
// of this node's (cluster/migration/flow.h, copies_promised): one WAIT for
// them ends the pipeline, and when it counts fewer every key stays here, the
// target's copies taken back where this node still owns their slots. The
// hold that keeps writers away meanwhile, the deletion and the reply about
// keys written anyway are in migrate_hold.h.
//
// Where the body runs: it blocks on the network for up to the time-out per
// wait, and on other writers (the cut that starts its hold, the stripes of
// its deletion), so on a worker it never runs on the event loop. The first run of the request starts the body on a thread of
// its own ("velmor-migrate") and answers the held marker; the connection runs
// the request again shortly, and the run that finds the body done returns its
// reply. The worker's other connections go on meanwhile. Where the calling
// thread may block (a plain thread) or cannot hand the request back (inside a
// transaction, which holds the command gate alone), the body runs in place.
//
// Callers: the dispatcher, for the MIGRATE family (commands/registry). The
// pipeline takes neither the write-gate slot nor the stripes for MIGRATE (its
// row's LOCKS_ITSELF mark): the body takes them itself, on its own thread,
// for the deletion only, never across the network exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command_context/context.h"

namespace velmor::commands::cluster {

// The checked arguments of one MIGRATE.
struct MigrateArgs {
  std::string host;
  uint16_t port = 0;
  std::vector<std::string> keys;  // in argument order
  uint64_t destination_db = 0;
  int64_t timeout_ms = 1000;      // already made positive
  bool copy = false;
  bool replace = false;
  // AUTH: no user; AUTH2: user and password. The last one given counts.
  std::optional<std::string> auth_user;
  std::optional<std::string> auth_password;
};

// The arguments after the name, checked in argument order; the error reply
// otherwise.
std::variant<MigrateArgs, Reply> parse_migrate(Argv argv);

// The whole transfer on the calling thread, reading the keys from database
// `ctx.db`; the reply. Blocks (see the file comment).
Reply migrate(CommandContext& ctx, const MigrateArgs& args);

// MIGRATE; nothing for any other name.
MaybeReply handle_migrate(CommandContext& ctx, std::string_view name);

}  // namespace velmor::commands::cluster
