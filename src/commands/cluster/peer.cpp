#include "commands/cluster/peer.h"

#include <string>
#include <utility>
#include <variant>

#include "cluster/ddl.h"
#include "cluster/peer_marks.h"
#include "cluster/peer_proof.h"
#include "cluster/search_fanout.h"
#include "cluster/state.h"
#include "command_table/table.h"
#include "pipeline/handler.h"
#include "resp/errors.h"
#include "resp/write.h"

namespace velmor::commands::cluster {

namespace {

namespace w = resp::write;
namespace cl = ::velmor::cluster;

void forget_marks(const CommandContext& ctx) {
  ctx.services.registry->update(ctx.client_id, [](clients::ClientInfo& c) { c.peer_marks = {}; });
}

cl::peer_proof::Standing standing(const CommandContext& ctx) {
  return ctx.services.registry
      ->update(ctx.client_id, [](const clients::ClientInfo& c) { return cl::peer_proof::standing_of(c); })
      .value_or(cl::peer_proof::Standing{});
}

}  // namespace

std::string proven_node(const CommandContext& ctx) {
  const std::optional<cl::NodeId> node = cl::peer_proof::proven(*ctx.services.cluster, standing(ctx));
  return node ? node->str() : std::string();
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
  const std::string nonce = cl::node::generate_node_id().str();
  std::string text = cl::peer_proof::challenge_text(nonce, ctx.services.cluster->my_master());
  // The role is kept with the nonce: the answer to the proof binds what
  // was said here, whatever the role is by then.
  ctx.services.registry->update(ctx.client_id, [&](clients::ClientInfo& c) {
    c.peer_challenge = text;
    // A connection that speaks the proof is no older release's.
    c.peer_older = false;
  });
  return w::resp_simple(text);
}

// CLUSTER PEERPROOF <prover id> <this node's id> <proof> [<prover nonce>]:
// the answer to this connection's challenge, which it uses up whatever the
// outcome. A proof that holds is answered with this node's own over the
// prover's nonce; a refused one also ends what the connection proved and
// was marked with before.
Reply cmd_peerproof(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  std::string challenge;
  ctx.services.registry->update(ctx.client_id,
                                [&](clients::ClientInfo& c) { challenge = std::exchange(c.peer_challenge, {}); });
  const auto refuse = [&](std::string refusal) {
    ctx.services.registry->update(ctx.client_id, [](clients::ClientInfo& c) { c.forget_peer(); });
    return w::resp_error(refusal);
  };
  if (argv.size() > 6) return refuse(resp::errors::wrong_arity("cluster|peerproof"));
  std::variant<cl::NodeId, std::string> verdict =
      cl::peer_proof::check(*ctx.services.cluster, cl::peer_proof::nonce_of(challenge), argv[2], argv[3], argv[4]);
  if (std::string* refused = std::get_if<std::string>(&verdict)) return refuse(std::move(*refused));
  const cl::NodeId& proved = std::get<cl::NodeId>(verdict);
  // What it proved holds for the node's entry as it stands now: a later
  // FORGET or RESET ends it.
  const std::optional<uint64_t> membership = cl::peer_proof::membership_of(*ctx.services.cluster, proved);
  if (!membership) return refuse("ERR node " + proved.str() + " is not a node of this cluster here");
  std::string reply = "OK";
  if (argv.size() == 6) {
    if (!cl::peer_proof::is_nonce(argv[5]))
      return refuse("ERR CLUSTER PEERPROOF takes the prover's nonce last: 40 lower-case hex digits");
    reply += ' ';
    reply += cl::peer_proof::answer(*ctx.services.cluster, challenge, argv[5], proved);
  }
  ctx.services.registry->update(ctx.client_id, [&](clients::ClientInfo& c) {
    c.peer_node = proved.str();
    c.peer_membership = *membership;
    c.peer_older = false;
  });
  return w::resp_simple(reply);
}

// CLUSTER PEERMARKS [mark value ...]: the marks another node adds to the
// requests it sends on this connection, kept for them in the client record
// (cluster/peer_marks.h). They replace any set before; none clears them, and
// so does a refusal. Without a bus secret, a connection that never spoke the
// proof and is named as a node's is a node of a release that predates the
// proof (it sends its marks so, and proves nothing): it is read as that
// release read its peers, by its name and its user's right to send marks,
// which @admin and @dangerous hold. With a secret every node proves itself,
// and such a connection is a client's.
Reply cmd_peermarks(CommandContext& ctx) {
  if (std::optional<Reply> refused = unless_from_a_node(ctx, "CLUSTER PEERMARKS")) {
    const bool older = ctx.services.cluster->enabled.load(std::memory_order_relaxed) &&
                       ctx.services.cluster->bus_secret.get() == nullptr &&
                       ctx.services.registry
                           ->update(ctx.client_id,
                                    [](clients::ClientInfo& c) {
                                      c.peer_older = c.peer_node.empty() && c.peer_challenge.empty() &&
                                                     (c.name == cl::ddl::CLIENT_NAME ||
                                                      c.name == cl::search::CLIENT_NAME);
                                      return c.peer_older;
                                    })
                           .value_or(false);
    if (!older) {
      forget_marks(ctx);
      return std::move(*refused);
    }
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
