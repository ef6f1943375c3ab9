// commands::cluster (another node's connection): CLUSTER PEERNONCE and
// PEERPROOF, by which a node shows on this client port that a connection is
// its own (cluster/peer_proof.h), and the commands that only nodes send each
// other, which run only on a connection that proved it: CLUSTER PEERMARKS,
// CLUSTER SCHEMACHECK and CLUSTER SYNCSLOTS SCHEMA (migration.cpp). On any
// other connection, whatever its name or its user, they are refused and
// change nothing.
//
// Runs on the calling connection's worker thread; the connection's proof,
// challenge and marks live in its client record, read and written under the
// registry's lock.
#pragma once

#include <optional>
#include <string_view>

#include "command_context/context.h"

namespace velmor::commands::cluster {

Reply cmd_peernonce(CommandContext& ctx);
Reply cmd_peerproof(CommandContext& ctx);
Reply cmd_peermarks(CommandContext& ctx);
Reply cmd_schemacheck(CommandContext& ctx);

// The refusal of `what` (a command only nodes send each other) on a
// connection that proved no node's; none on one that did.
std::optional<Reply> unless_from_a_node(const CommandContext& ctx, std::string_view what);
// The id of the node the connection proved it is; empty when none.
std::string proven_node(const CommandContext& ctx);

}  // namespace velmor::commands::cluster
