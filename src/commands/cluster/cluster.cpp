// CLUSTER family: the dispatcher of CLUSTER's subcommands, HELP, the
// connection-mode commands (ASKING, READONLY, READWRITE) and the small readers
// the subcommands' files share (cluster_internal.h).
#include "commands/cluster/cluster.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/names.h"
#include "base/text.h"
#include "cluster/node.h"
#include "cluster/persist.h"
#include "cluster/slot.h"
#include "cluster/state.h"
#include "command_table/table.h"
#include "commands/cluster/cluster_internal.h"
#include "commands/cluster/cut.h"
#include "commands/cluster/failover.h"
#include "commands/cluster/migration.h"
#include "commands/cluster/peer.h"
#include "resp/write.h"

namespace velmor::commands::cluster {

namespace detail {

// ---- small readers --------------------------------------------------------------------

Reply wrong_args(std::string_view sub) { return w::resp_error("ERR wrong number of arguments for 'cluster|" + std::string(sub) + "' command"); }

// Subcommand names and the RESET mode are compared after this step, so "nodes" and "Nodes" both
// match "NODES". Only ASCII letters change case. The lossy conversion comes first, so bytes that
// are not valid UTF-8 don't fail here; they simply end up matching no known word.
std::string upper(std::string_view bytes) {
  std::string s = base::to_utf8_lossy(bytes);
  for (char& c : s) c = base::ascii_upper(c);
  return s;
}

// Three checks in order, each with its own error: not UTF-8, not a signed integer, out of range.
// So "abc" gets the integer error, while "-1" and "16384" get the range error that repeats the
// number; "16383" is the last slot accepted.
std::variant<uint16_t, Reply> parse_slot_arg(std::string_view bytes) {
  if (!base::is_valid_utf8(bytes)) return w::resp_error("ERR invalid slot");
  const std::optional<int64_t> v = base::read_signed(bytes);
  if (!v) return w::resp_error("ERR value is not an integer or out of range");
  if (*v < 0 || *v >= cl::SLOTS)
    return w::resp_error("ERR Invalid slot " + std::to_string(*v) + ", must be between 0 and 16383");
  // The narrowing is exact because the range was tested on the 64-bit value. Narrowing first would
  // turn 65536 into slot 0 and accept it.
  return static_cast<uint16_t>(*v);
}

// An empty result leaves the wording to the caller: FORGET and REPLICATE answer "Invalid node id",
// COUNT-FAILURE-REPORTS treats it as an unknown node.
std::optional<NodeId> node_id_arg(std::string_view bytes) { return cl::node::parse_node_id(bytes); }

std::string node_line_head(const ClusterNode& n) {
  std::string out;
  out += n.id.view();
  out += ' ';
  out += n.ip;
  out += ':';
  out += std::to_string(n.shown_port());
  out += '@';
  out += std::to_string(n.cluster_port);
  // The comma belongs to the hostname: without one the text ends at the bus port.
  if (!n.hostname.empty()) {
    out += ',';
    out += n.hostname;
  }
  return out;
}

// Call it after the change is made and with the nodes and slots locks released, as FORGET and
// BUMPEPOCH do by closing their lock scope first. `ok` is built before the save and dropped if the
// save fails; nothing is rolled back. With name "FORGET" and verb "applied in memory" the error
// reads "ERR FORGET applied in memory but disk save failed: ...".
Reply saved_or(ClusterState& state, std::string_view name, Reply ok, std::string_view verb) {
  state.refresh_state();
  if (std::optional<std::string> e = cl::persist::save_from_state(state))
    return w::resp_error("ERR " + std::string(name) + " " + std::string(verb) + " but disk save failed: " + *e);
  return ok;
}

namespace {

// Needs argv[1] to exist, which `handle` checks first. The name is echoed in the caller's own
// letter case, not the upper-cased form used for matching.
Reply unknown_subcommand(Argv argv) {
  return w::resp_error("ERR unknown subcommand '" + base::to_utf8_lossy(argv[1]) + "'. Try CLUSTER HELP.");
}

constexpr std::string_view HELP[] = {
    "CLUSTER <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
    "COUNTKEYSINSLOT <slot>",
    "    Return the number of keys in <slot>.",
    "GETKEYSINSLOT <slot> <count>",
    "    Return key names stored by current node in a slot.",
    "INFO",
    "    Return information about the cluster.",
    "KEYSLOT <key>",
    "    Return the hash slot for <key>.",
    "MYID",
    "    Return the node id.",
    "MYSHARDID",
    "    Return the node's shard id.",
    "NODES",
    "    Return cluster configuration seen by node. Output format:",
    "    <id> <ip:port@bus-port[,hostname]> <flags> <master> <pings> <pongs> <epoch> <link> <slot> ...",
    "REPLICAS <node-id>",
    "    Return <node-id> replicas.",
    "SLOTS",
    "    Return information about slots range mappings. Each range is made of:",
    "    start, end, master and replicas IP addresses, ports and ids",
    "SLOT-STATS",
    "    Return an array of slot usage statistics for slots assigned to the current node.",
    "SHARDS",
    "    Return information about slot range mappings and the nodes associated with them.",
    "ADDSLOTS <slot> [<slot> ...]",
    "    Assign slots to current node.",
    "ADDSLOTSRANGE <start slot> <end slot> [<start slot> <end slot> ...]",
    "    Assign slots which are between <start-slot> and <end-slot> to current node.",
    "BUMPEPOCH",
    "    Advance the cluster config epoch.",
    "COUNT-FAILURE-REPORTS <node-id>",
    "    Return number of failure reports for <node-id>.",
    "DELSLOTS <slot> [<slot> ...]",
    "    Delete slots information from current node.",
    "DELSLOTSRANGE <start slot> <end slot> [<start slot> <end slot> ...]",
    "    Delete slots information which are between <start-slot> and <end-slot> from current node.",
    "FAILOVER [FORCE|TAKEOVER]",
    "    Promote current replica node to being a master.",
    "FORGET <node-id>",
    "    Remove a node from the cluster.",
    "FLUSHSLOTS",
    "    Delete current node own slots information.",
    "MEET <ip> <port> [<bus-port>]",
    "    Connect nodes into a working cluster.",
    "REPLICATE <node-id>",
    "    Configure current node as replica to <node-id>.",
    "RESET [HARD|SOFT]",
    "    Reset current node (default: soft).",
    "SET-CONFIG-EPOCH <epoch>",
    "    Set config epoch of current node.",
    "SETSLOT <slot> (IMPORTING <node-id>|MIGRATING <node-id>|STABLE|NODE <node-id>)",
    "    Set slot state.",
    "SAVECONFIG",
    "    Force saving cluster configuration on disk.",
    "LINKS",
    "    Return information about all network links between this node and its peers.",
    "    Output format is an array where each array element is a map containing attributes of a link",
    "MIGRATION IMPORT <start-slot end-slot [start-slot end-slot ...]> |",
    "          STATUS [ID <task-id> | ALL] | CANCEL [ID <task-id> | ALL]",
    "    Start, monitor and cancel slot migration.",
    "HELP",
    "    Print this help.",
};
// Adding or removing a help line means changing this count too, or the build stops.
static_assert(std::size(HELP) == 63);

// Each entry goes out as a RESP simple string, which cannot carry a line break, so a longer text
// must be split over several entries.
Reply help() {
  std::vector<w::Frame> lines;
  for (std::string_view l : HELP) lines.push_back(w::resp_simple(l));
  return w::resp_array(std::move(lines));
}

// Expects one of the three names `handle` lets through: whatever is neither ASKING nor READONLY is
// taken as READWRITE and turns the readonly flag off. The flags live in the client registry under
// this connection's id.
Reply connection_mode(CommandContext& ctx, std::string_view name) {
  if (!ctx.services.cluster->enabled.load(std::memory_order_relaxed)) return w::resp_error(DISABLED);
  if (name == "ASKING") {
    ctx.services.registry->update(ctx.client_id, [](clients::ClientInfo& c) { c.asking = true; });
  } else {
    const bool on = name == "READONLY";
    ctx.services.registry->update(ctx.client_id, [on](clients::ClientInfo& c) { c.readonly = on; });
  }
  return w::resp_simple("OK");
}

}  // namespace

}  // namespace detail

// The order of the checks matters: connection modes, argument count, a held job's reply,
// subcommands that work in every mode, the cluster-mode gate, then the rest.
MaybeReply handle(CommandContext& ctx, std::string_view name) {
  using namespace detail;
  if (name == "ASKING" || name == "READONLY" || name == "READWRITE") return connection_mode(ctx, name);
  if (name != "CLUSTER") return std::nullopt;
  const Argv argv = ctx.argv;
  if (argv.size() < 2) return w::resp_error("ERR wrong number of arguments for 'cluster' command");
  ClusterState& s = *ctx.services.cluster;
  // The re-run of a request whose write cut runs on its own thread.
  if (std::optional<Reply> pending = collect_cut(ctx)) return std::move(*pending);
  // Reached only when this client has no held job. A re-run of a held RESET that got this far
  // would start a second reset instead of returning the first one's reply.
  const std::string sub = upper(argv[1]);
  // Answered in every mode (the changing ones refuse by themselves).
  if (sub == "INFO") return cmd_info(s);
  if (sub == "NODES") return cmd_nodes(s);
  if (sub == "SLOTS") return cmd_slots(s);
  if (sub == "SHARDS") return cmd_shards(s);
  if (sub == "KEYSLOT") {
    if (argv.size() != 3) return wrong_args("keyslot");
    // The hash depends on the key alone, so no cluster state is read.
    return w::resp_integer(cl::key_hash_slot(argv[2]));
  }
  // The flag tells how to read the numbers: "1 3" names slots 1 and 3 for ADDSLOTS, but the range
  // from 1 to 3 for ADDSLOTSRANGE.
  if (sub == "ADDSLOTS" || sub == "ADDSLOTSRANGE") return cmd_addslots(ctx, s, sub == "ADDSLOTSRANGE");
  if (sub == "DELSLOTS" || sub == "DELSLOTSRANGE") return cmd_delslots(argv, s, sub == "DELSLOTSRANGE");
  if (sub == "BUMPEPOCH") return cmd_bumpepoch(s);
  if (sub == "FLUSHSLOTS") return cmd_flushslots(ctx, s);
  if (sub == "SAVECONFIG") return cmd_saveconfig(s);
  if (sub == "SET-CONFIG-EPOCH") return cmd_set_config_epoch(argv, s);
  // The handlers of MEET, FORGET and RESET don't test the mode themselves and rely on this gate,
  // so their lines must stay below it.
  if (!s.enabled.load(std::memory_order_relaxed)) {
    // Tells a real subcommand from a typo, so that a misspelt name is reported as unknown even
    // with cluster mode off. Two names are accepted here without relying on the command table.
    const bool known =
        command_table::find("CLUSTER|" + sub) != nullptr || sub == "MIGRATION" || sub == "SLOT-STATS";
    return known ? w::resp_error(DISABLED) : unknown_subcommand(argv);
  }
  if (sub == "MYID") return w::resp_bulk(s.myself());
  // A replica answers its master's id and a node without a master its own, so both sides of a
  // shard give the same value.
  if (sub == "MYSHARDID") return w::resp_bulk(s.my_master_id().value_or(s.myself()));
  // HELP with extra arguments matches nothing further down and ends as an unknown subcommand.
  if (sub == "HELP" && argv.size() == 2) return help();
  if (sub == "LINKS") return cmd_links(s);
  // Passes the shared pointer rather than `s`, because the meeting is handed to the bus together
  // with it.
  if (sub == "MEET") return cmd_meet(argv, ctx.services.cluster);
  // May answer with the held marker while the reset runs on its own thread; `collect_cut` above
  // picks up the reply on a later run.
  if (sub == "RESET") return cmd_reset(ctx, s);
  if (sub == "FORGET") return cmd_forget(argv, s);
  if (sub == "REPLICATE") return cmd_replicate(argv, s);
  if (sub == "FAILOVER") return cmd_failover(ctx, s);
  if (sub == "SLAVES" || sub == "REPLICAS") return cmd_replicas(argv, s);
  if (sub == "SETSLOT") return cmd_setslot(ctx, s);
  if (sub == "MIGRATION") return cmd_migration(ctx);
  if (sub == "SYNCSLOTS") return cmd_syncslots(ctx);
  if (sub == "PEERNONCE") return cmd_peernonce(ctx);
  if (sub == "PEERPROOF") return cmd_peerproof(ctx);
  if (sub == "PEERMARKS") return cmd_peermarks(ctx);
  if (sub == "SCHEMACHECK") return cmd_schemacheck(ctx);
  if (sub == "SLOT-STATS") return cmd_slot_stats(ctx, s);
  if (sub == "GETKEYSINSLOT") return cmd_getkeysinslot(ctx);
  if (sub == "COUNTKEYSINSLOT") return cmd_countkeysinslot(ctx);
  if (sub == "COUNT-FAILURE-REPORTS") return cmd_count_failure_reports(ctx, s);
  return unknown_subcommand(argv);
}

}  // namespace velmor::commands::cluster
