#include "commands/cluster/peer.h"

#include <string>
#include <utility>
#include <variant>

#include "cluster/ddl.h"
#include "cluster/peer_marks.h"
#include "cluster/peer_proof.h"
#include "cluster/state.h"
#include "command_table/table.h"
#include "pipeline/handler.h"
#include "resp/write.h"

namespace velmor::commands::cluster {

namespace {

namespace w = resp::write;
namespace cl = ::velmor::cluster;

void forget_marks(const CommandContext& ctx) {
  ctx.services.registry->update(ctx.client_id, [](clients::ClientInfo& c) { c.peer_marks = {}; });
}

}  // namespace

std::string proven_node(const CommandContext& ctx) {
  return ctx.services.registry->update(ctx.client_id, [](clients::ClientInfo& c) { return c.peer_node; })
      .value_or(std::string());
}

std::optional<Reply> unless_from_a_node(const CommandContext& ctx, std::string_view what) {
  if (!proven_node(ctx).empty()) return std::nullopt;
  return w::resp_error("ERR " + std::string(what) +
                       " is sent only by another node of the cluster, on a connection where it proved it is one "
                       "(CLUSTER PEERPROOF)");
}

// CLUSTER PEERNONCE: a fresh challenge for this connection, and this node's
// own word on its role (a node that lists it as a master may not know yet
// that it follows another).
Reply cmd_peernonce(CommandContext& ctx) {
  std::string nonce = cl::node::generate_node_id().str();
  std::string text = cl::peer_proof::challenge_text(nonce, ctx.services.cluster->my_master());
  ctx.services.registry->update(ctx.client_id, [&](clients::ClientInfo& c) { c.peer_nonce = std::move(nonce); });
  return w::resp_simple(text);
}

// CLUSTER PEERPROOF <prover id> <this node's id> <proof>: the answer to this
// connection's challenge, which it uses up. A refused proof also ends what
// the connection proved and was marked with before.
Reply cmd_peerproof(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  std::string nonce;
  ctx.services.registry->update(ctx.client_id,
                                [&](clients::ClientInfo& c) { nonce = std::exchange(c.peer_nonce, {}); });
  std::variant<cl::NodeId, std::string> verdict =
      cl::peer_proof::check(*ctx.services.cluster, nonce, argv[2], argv[3], argv[4]);
  if (std::string* refused = std::get_if<std::string>(&verdict)) {
    ctx.services.registry->update(ctx.client_id, [](clients::ClientInfo& c) { c.forget_peer(); });
    return w::resp_error(*refused);
  }
  const std::string proved = std::get<cl::NodeId>(verdict).str();
  ctx.services.registry->update(ctx.client_id, [&](clients::ClientInfo& c) { c.peer_node = proved; });
  return w::resp_simple("OK");
}

// CLUSTER PEERMARKS [mark value ...]: the marks another node adds to the
// requests it sends on this connection, kept for them in the client record
// (cluster/peer_marks.h). They replace any set before; none clears them, and
// so does a refusal.
Reply cmd_peermarks(CommandContext& ctx) {
  if (std::optional<Reply> refused = unless_from_a_node(ctx, "CLUSTER PEERMARKS")) {
    forget_marks(ctx);
    return std::move(*refused);
  }
  std::variant<clients::PeerMarks, std::string> parsed = cl::peer_marks::parse(ctx.argv.subspan(2));
  if (std::string* refused = std::get_if<std::string>(&parsed)) {
    forget_marks(ctx);
    return w::resp_error(*refused);
  }
  ctx.services.registry->update(ctx.client_id, [&](clients::ClientInfo& c) {
    c.peer_marks = std::move(std::get<clients::PeerMarks>(parsed));
  });
  return w::resp_simple("OK");
}

// CLUSTER SCHEMACHECK command [arg ...]: whether what the search-schema
// command makes holds on this node, asked by a master once its spread of
// the command is over; it changes nothing. IN_PLACE when it holds, CHANGED
// when it no longer does, or the refusal the command would give this
// connection's user: it tells no more than the command would.
Reply cmd_schemacheck(CommandContext& ctx) {
  if (std::optional<Reply> refused = unless_from_a_node(ctx, "CLUSTER SCHEMACHECK")) return std::move(*refused);
  CommandContext asked = ctx;
  asked.argv = ctx.argv.subspan(2);
  char buf[32];
  std::string heap;
  const std::string_view name = pipeline::upper_name(asked.argv[0], buf, heap);
  const command_table::CommandRow* row = command_table::find_command(name);
  if (!command_table::has_flag(row, command_table::flag::SCHEMA))
    return w::resp_error("ERR CLUSTER SCHEMACHECK takes a search-schema command");
  std::variant<bool, std::string> looked = pipeline::schema_change_holds_for_caller(asked, name, row);
  if (std::string* refusal = std::get_if<std::string>(&looked)) return std::move(*refusal);
  return w::resp_simple(std::get<bool>(looked) ? cl::ddl::IN_PLACE : cl::ddl::CHANGED);
}

}  // namespace velmor::commands::cluster
