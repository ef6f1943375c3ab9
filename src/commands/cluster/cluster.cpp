#include "search/catalogue/lifecycle.h"
#include "search/catalogue.h"
#include "commands/cluster/cluster.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/loglevel.h"
#include "base/names.h"
#include "base/text.h"
#include "cluster/bus/meet.h"
#include "cluster/lock_order.h"
#include "cluster/node.h"
#include "cluster/persist.h"
#include "cluster/slot.h"
#include "cluster/state.h"
#include "command_table/table.h"
#include "commands/cluster/cut.h"
#include "commands/cluster/migration.h"
#include "commands/cluster/failover.h"
#include "keyspace/lazyfree.h"
#include "persistence/aof/writer.h"
#include "pipeline/handler.h"
#include "replication/state.h"
#include "resp/write.h"
#include "sync/command_gate.h"
#include "txn/watch.h"

namespace velmor::commands::cluster {

namespace {

namespace w = resp::write;
namespace cl = ::velmor::cluster;
using cl::ClusterNode;
using cl::ClusterState;
using cl::NodeId;
using cl::lock_order::Read;
using cl::lock_order::Write;

constexpr std::string_view DISABLED = "ERR This instance has cluster support disabled";

Reply wrong_args(std::string_view sub) { return w::resp_error("ERR wrong number of arguments for 'cluster|" + std::string(sub) + "' command"); }

std::string upper(std::string_view bytes) {
  std::string s = base::to_utf8_lossy(bytes);
  for (char& c : s) c = base::ascii_upper(c);
  return s;
}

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
static_assert(std::size(HELP) == 63);

Reply help() {
  std::vector<w::Frame> lines;
  for (std::string_view l : HELP) lines.push_back(w::resp_simple(l));
  return w::resp_array(std::move(lines));
}

// ---- small readers --------------------------------------------------------------------

// A slot argument (0..16383) or the finished error reply.
std::variant<uint16_t, Reply> parse_slot_arg(std::string_view bytes) {
  if (!base::is_valid_utf8(bytes)) return w::resp_error("ERR invalid slot");
  const std::optional<int64_t> v = base::read_signed(bytes);
  if (!v) return w::resp_error("ERR value is not an integer or out of range");
  if (*v < 0 || *v >= cl::SLOTS)
    return w::resp_error("ERR Invalid slot " + std::to_string(*v) + ", must be between 0 and 16383");
  return static_cast<uint16_t>(*v);
}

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
  if (!n.hostname.empty()) {
    out += ',';
    out += n.hostname;
  }
  return out;
}

// Saves nodes.conf after a change: the reply on success, or the save error
// under the command's name (the change stays in memory).
Reply saved_or(ClusterState& state, std::string_view name, Reply ok, std::string_view verb = "persisted in memory") {
  state.refresh_state();
  if (std::optional<std::string> e = cl::persist::save_from_state(state))
    return w::resp_error("ERR " + std::string(name) + " " + std::string(verb) + " but disk save failed: " + *e);
  return ok;
}

// How far ahead of the entry being read a shard walk fetches entries.
constexpr std::size_t WALK_AHEAD = 16;

// Calls `visit(key)` for the keys of one shard in table order until it
// answers true; whether it did. Every entry is an allocation of its own, so
// a walk is bound by memory latency: the entries a few buckets ahead are
// fetched while the current key is hashed.
template <typename F>
bool walk_keys_until(const store::shard_map::ShardMap& map, F&& visit) {
  const std::size_t buckets = map.bucket_count();
  for (std::size_t i = 0; i < buckets; ++i) {
    if (i + WALK_AHEAD < buckets)
      if (const std::optional<store::entry::Slot> ahead = map.slot_at(i + WALK_AHEAD))
        __builtin_prefetch(ahead->entry());
    if (const std::optional<store::entry::Slot> slot = map.slot_at(i); slot && visit(slot->entry()->key()))
      return true;
  }
  return false;
}

bool db_has_slot_key(const CommandContext& ctx, uint16_t slot) {
  for (const auto& shard : *store::db_of(ctx.services.store, ctx.db)) {
    store::ShardRead r = shard->read();
    if (walk_keys_until(r.map(), [&](std::string_view key) { return cl::key_hash_slot(key) == slot; })) return true;
  }
  return false;
}

// Any key in any database; keys past their deadline that expiry has not
// removed yet count.
bool any_key(const store::Store& store) {
  for (const store::Db& db : *store)
    for (const auto& shard : *db)
      if (!shard->read().map().empty()) return true;
  return false;
}

// ---- topology ----------------------------------------------------------------------------

Reply cmd_nodes(const ClusterState& s) {
  std::string out;
  // The own id ranks below the migration table: copied before the tables.
  const NodeId me = s.my_node_id();
  Read n(s.nodes_lock);
  Read sl(s.slots_lock);
  Read m(s.migrations_lock);
  std::vector<const ClusterNode*> sorted;
  sorted.reserve(s.nodes.size());
  for (const auto& [id, node] : s.nodes) sorted.push_back(&node);
  std::stable_sort(sorted.begin(), sorted.end(), [](const ClusterNode* a, const ClusterNode* b) { return a->id < b->id; });
  for (const ClusterNode* node : sorted) {
    out += node_line_head(*node);
    out += ' ';
    out += cl::node::flag_words_for_nodes(node->flags);
    out += ' ';
    if (node->master_id) {
      out += node->master_id->view();
    } else {
      out += '-';
    }
    const bool up = node->has(cl::MYSELF) || !node->has(cl::PFAIL | cl::FAIL | cl::HANDSHAKE);
    out += ' ' + std::to_string(node->ping_sent) + ' ' + std::to_string(node->pong_received) + ' ' +
           std::to_string(node->config_epoch) + (up ? " connected" : " disconnected");
    if (node->has(cl::MASTER))
      for (const auto& [a, b] : cl::slot_ranges(*s.slots, node->id))
        out += a == b ? " " + std::to_string(a) : " " + std::to_string(a) + "-" + std::to_string(b);
    if (node->id == me) {
      std::vector<std::pair<uint16_t, cl::MigrationState>> states(s.migrations.begin(), s.migrations.end());
      std::sort(states.begin(), states.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [slot, st] : states)
        out += " [" + std::to_string(slot) +
               (st.kind == cl::MigrationState::Kind::Importing ? "-<-" : "->-") + std::string(st.node.view()) + "]";
    }
    out += '\n';
  }
  return w::resp_bulk(out);
}

w::Frame slots_node_entry(const ClusterState& s, const ClusterNode& n) {
  std::vector<w::Frame> e;
  switch (s.endpoint()) {
    case cl::Endpoint::Ip:
      e.push_back(w::resp_bulk(n.ip));
      e.push_back(w::resp_integer(n.shown_port()));
      e.push_back(w::resp_bulk(n.id.view()));
      if (!n.hostname.empty()) e.push_back(w::resp_array({w::resp_bulk("hostname"), w::resp_bulk(n.hostname)}));
      break;
    case cl::Endpoint::Hostname:
      e.push_back(w::resp_bulk(n.hostname.empty() ? std::string_view("?") : std::string_view(n.hostname)));
      e.push_back(w::resp_integer(n.shown_port()));
      e.push_back(w::resp_bulk(n.id.view()));
      e.push_back(w::resp_array({w::resp_bulk("ip"), w::resp_bulk(n.ip)}));
      break;
    case cl::Endpoint::UnknownEndpoint: {
      e.push_back(w::resp_null_bulk());
      e.push_back(w::resp_integer(n.shown_port()));
      e.push_back(w::resp_bulk(n.id.view()));
      std::vector<w::Frame> meta{w::resp_bulk("ip"), w::resp_bulk(n.ip)};
      if (!n.hostname.empty()) {
        meta.push_back(w::resp_bulk("hostname"));
        meta.push_back(w::resp_bulk(n.hostname));
      }
      e.push_back(w::resp_array(std::move(meta)));
      break;
    }
  }
  return w::resp_array(std::move(e));
}

Reply cmd_slots(const ClusterState& s) {
  std::vector<w::Frame> out;
  Read n(s.nodes_lock);
  Read sl(s.slots_lock);
  const cl::SlotOwners& owners = *s.slots;
  uint32_t i = 0;
  while (i < cl::SLOTS) {
    if (!owners[i]) {
      ++i;
      continue;
    }
    const uint32_t start = i;
    while (i + 1 < cl::SLOTS && owners[i + 1] == owners[start]) ++i;
    const uint32_t end = i++;
    const auto it = s.nodes.find(*owners[start]);
    if (it == s.nodes.end()) continue;
    std::vector<w::Frame> entry{w::resp_integer(start), w::resp_integer(end), slots_node_entry(s, it->second)};
    for (const auto& [id, node] : s.nodes)
      if (node.has(cl::REPLICA) && node.master_id == it->first) entry.push_back(slots_node_entry(s, node));
    out.push_back(w::resp_array(std::move(entry)));
  }
  return w::resp_array(std::move(out));
}

w::Frame node_description(const ClusterState& s, const ClusterNode& n) {
  std::vector<w::Frame> d{w::resp_bulk("id"),   w::resp_bulk(n.id.view()), w::resp_bulk("port"),
                          w::resp_integer(n.shown_port()), w::resp_bulk("ip"), w::resp_bulk(n.ip),
                          w::resp_bulk("endpoint"), w::resp_bulk(s.endpoint_of(n))};
  if (!n.hostname.empty()) {
    d.push_back(w::resp_bulk("hostname"));
    d.push_back(w::resp_bulk(n.hostname));
  }
  d.push_back(w::resp_bulk("role"));
  d.push_back(w::resp_bulk(n.has(cl::MASTER) ? "master" : n.has(cl::REPLICA) ? "replica" : "unknown"));
  d.push_back(w::resp_bulk("replication-offset"));
  d.push_back(w::resp_integer(0));
  d.push_back(w::resp_bulk("health"));
  d.push_back(w::resp_bulk(n.has(cl::FAIL) ? "fail" : "online"));
  return w::resp_array(std::move(d));
}

Reply cmd_shards(const ClusterState& s) {
  std::vector<w::Frame> out;
  Read n(s.nodes_lock);
  Read sl(s.slots_lock);
  for (const auto& [id, node] : s.nodes) {
    if (!node.has(cl::MASTER)) continue;
    std::vector<w::Frame> ranges;
    for (const auto& [a, b] : cl::slot_ranges(*s.slots, id)) {
      ranges.push_back(w::resp_integer(a));
      ranges.push_back(w::resp_integer(b));
    }
    std::vector<w::Frame> members{node_description(s, node)};
    for (const auto& [rid, r] : s.nodes)
      if (r.has(cl::REPLICA) && r.master_id == id) members.push_back(node_description(s, r));
    out.push_back(w::resp_array({w::resp_bulk("slots"), w::resp_array(std::move(ranges)), w::resp_bulk("nodes"),
                                 w::resp_array(std::move(members))}));
  }
  return w::resp_array(std::move(out));
}

Reply cmd_links(const ClusterState& s) {
  std::vector<w::Frame> out;
  const NodeId me = s.my_node_id();
  Read n(s.nodes_lock);
  for (const auto& [id, node] : s.nodes) {
    if (id == me || node.has(cl::HANDSHAKE)) continue;
    out.push_back(w::resp_array({w::resp_bulk("direction"), w::resp_bulk("to"), w::resp_bulk("node"),
                                 w::resp_bulk(id.view()), w::resp_bulk("create-time"),
                                 w::resp_integer(static_cast<int64_t>(node.added_ms)), w::resp_bulk("events"),
                                 w::resp_bulk("rw"), w::resp_bulk("send-buffer-allocated"), w::resp_integer(0),
                                 w::resp_bulk("send-buffer-used"), w::resp_integer(0)}));
  }
  return w::resp_array(std::move(out));
}

Reply cmd_info(ClusterState& s) {
  s.refresh_state();
  const cl::SlotHealth h = s.slot_health();
  const uint64_t size = s.voting_master_count();
  const bool on = s.enabled.load(std::memory_order_relaxed);
  const uint64_t my_epoch = s.my_config_epoch().value_or(0);
  std::size_t known = 0;
  {
    Read n(s.nodes_lock);
    known = s.nodes.size();
  }
  const auto line = [](std::string_view name, auto v) {
    return std::string(name) + ":" + std::to_string(v) + "\r\n";
  };
  std::string out = line("cluster_enabled", on ? 1 : 0);
  out += std::string("cluster_state:") + (!on || s.state_ok.load(std::memory_order_acquire) ? "ok" : "fail") + "\r\n";
  out += line("cluster_slots_assigned", h.assigned);
  out += line("cluster_slots_ok", h.ok);
  out += line("cluster_slots_pfail", h.pfail);
  out += line("cluster_slots_fail", h.fail);
  out += line("cluster_known_nodes", known);
  out += line("cluster_size", size);
  out += line("cluster_current_epoch", s.current_epoch.load(std::memory_order_acquire));
  out += line("cluster_my_epoch", my_epoch);
  out += line("cluster_stats_messages_sent", s.messages_sent.load(std::memory_order_relaxed));
  out += line("cluster_stats_messages_received", s.messages_received.load(std::memory_order_relaxed));
  out += line("cluster_stats_bus_connects", s.links_opened.load(std::memory_order_relaxed));
  out += "total_cluster_links_buffer_limit_exceeded:0\r\n";
  return w::resp_bulk(out);
}

// ---- key lookups ---------------------------------------------------------------------------

Reply cmd_countkeysinslot(const CommandContext& ctx) {
  if (ctx.argv.size() != 3) return wrong_args("countkeysinslot");
  auto slot = parse_slot_arg(ctx.argv[2]);
  if (Reply* e = std::get_if<Reply>(&slot)) return std::move(*e);
  const uint16_t want = std::get<uint16_t>(slot);
  int64_t count = 0;
  for (const auto& shard : *store::db_of(ctx.services.store, ctx.db)) {
    store::ShardRead r = shard->read();
    walk_keys_until(r.map(), [&](std::string_view key) {
      count += cl::key_hash_slot(key) == want;
      return false;
    });
  }
  return w::resp_integer(count);
}

Reply cmd_getkeysinslot(const CommandContext& ctx) {
  if (ctx.argv.size() != 4) return wrong_args("getkeysinslot");
  auto slot = parse_slot_arg(ctx.argv[2]);
  if (Reply* e = std::get_if<Reply>(&slot)) return std::move(*e);
  const uint16_t want = std::get<uint16_t>(slot);
  const std::optional<int64_t> count = base::is_valid_utf8(ctx.argv[3]) ? base::read_signed(ctx.argv[3]) : std::nullopt;
  if (!count) return w::resp_error("ERR value is not an integer or out of range");
  if (*count < 0) return w::resp_error("ERR Invalid slot or number of keys");
  std::vector<w::Frame> keys;
  if (*count == 0) return w::resp_array(std::move(keys));
  keys.reserve(static_cast<std::size_t>(std::min<int64_t>(*count, 64)));
  const auto limit = static_cast<std::size_t>(*count);
  for (const auto& shard : *store::db_of(ctx.services.store, ctx.db)) {
    store::ShardRead r = shard->read();
    const bool enough = walk_keys_until(r.map(), [&](std::string_view key) {
      if (cl::key_hash_slot(key) == want) keys.push_back(w::resp_bulk(key));
      return keys.size() >= limit;
    });
    if (enough) break;
  }
  return w::resp_array(std::move(keys));
}

Reply cmd_count_failure_reports(const CommandContext& ctx, ClusterState& s) {
  if (!s.enabled.load(std::memory_order_relaxed)) return w::resp_error(DISABLED);
  if (ctx.argv.size() != 3) return wrong_args("count-failure-reports");
  if (const std::optional<NodeId> id = node_id_arg(ctx.argv[2])) {
    bool known = false;
    {
      Read n(s.nodes_lock);
      known = s.nodes.contains(*id);
    }
    if (known) return w::resp_integer(static_cast<int64_t>(s.failure_report_count(*id)));
  }
  return w::resp_error("ERR Unknown node " + base::to_utf8_lossy(ctx.argv[2]));
}

// ---- slot assignment -------------------------------------------------------------------------

// The slots named by ADDSLOTS/DELSLOTS (one per argument) or by their RANGE
// forms (start and end pairs, each range expanded in order), or the refusal:
// the first unreadable slot, or a range whose start is past its end, in the
// words `backwards` gives for it.
std::variant<std::vector<uint64_t>, Reply> read_slots(Argv argv, bool ranges, std::string_view lower_name,
                                                       std::string (*backwards)(uint16_t, uint16_t)) {
  if (ranges ? argv.size() < 4 || argv.size() % 2 != 0 : argv.size() < 3) return wrong_args(lower_name);
  std::vector<uint64_t> slots;
  const std::size_t step = ranges ? 2 : 1;
  for (std::size_t i = 2; i < argv.size(); i += step) {
    auto a = parse_slot_arg(argv[i]);
    if (Reply* e = std::get_if<Reply>(&a)) return std::move(*e);
    const uint16_t x = std::get<uint16_t>(a);
    if (!ranges) {
      slots.push_back(x);
      continue;
    }
    auto b = parse_slot_arg(argv[i + 1]);
    if (Reply* e = std::get_if<Reply>(&b)) return std::move(*e);
    const uint16_t y = std::get<uint16_t>(b);
    if (x > y) return w::resp_error(backwards(x, y));
    for (uint32_t v = x; v <= y; ++v) slots.push_back(v);
  }
  return slots;
}

Reply cmd_addslots(const CommandContext& ctx, ClusterState& s, bool ranges) {
  const Argv argv = ctx.argv;
  if (!s.enabled.load(std::memory_order_relaxed)) return w::resp_error(DISABLED);
  auto read = read_slots(argv, ranges, ranges ? "addslotsrange" : "addslots", [](uint16_t x, uint16_t y) {
    return "ERR start slot number " + std::to_string(x) + " is greater than end slot number " + std::to_string(y);
  });
  if (Reply* e = std::get_if<Reply>(&read)) return std::move(*e);
  const std::vector<uint64_t>& slots = std::get<std::vector<uint64_t>>(read);
  if (std::optional<std::string> e = s.check_slots_claimable(slots)) return w::resp_error("ERR " + *e);
  const std::vector<uint16_t> coming(slots.begin(), slots.end());
  if (std::optional<Reply> r = before_slots_come(ctx, coming, ranges ? "ADDSLOTSRANGE" : "ADDSLOTS")) return std::move(*r);
  auto claimed = s.claim_slots(slots);
  if (std::string* e = std::get_if<std::string>(&claimed)) return w::resp_error("ERR " + *e);
  return saved_or(s, ranges ? "ADDSLOTSRANGE" : "ADDSLOTS", w::resp_simple("OK"));
}

Reply cmd_delslots(Argv argv, ClusterState& s, bool ranges) {
  if (!s.enabled.load(std::memory_order_relaxed)) return w::resp_error(DISABLED);
  auto read = read_slots(argv, ranges, ranges ? "delslotsrange" : "delslots", [](uint16_t x, uint16_t y) {
    return "ERR Invalid range " + std::to_string(x) + "-" + std::to_string(y);
  });
  if (Reply* e = std::get_if<Reply>(&read)) return std::move(*e);
  const std::vector<uint64_t>& slots = std::get<std::vector<uint64_t>>(read);
  std::vector<bool> seen(cl::SLOTS, false);
  for (const uint64_t slot : slots) {
    if (seen[slot]) return w::resp_error("ERR Slot " + std::to_string(slot) + " specified multiple times");
    seen[slot] = true;
  }
  auto released = s.release_slots(slots);
  if (std::string* e = std::get_if<std::string>(&released)) return w::resp_error("ERR " + *e);
  return saved_or(s, ranges ? "DELSLOTSRANGE" : "DELSLOTS", w::resp_simple("OK"));
}

Reply cmd_setslot(const CommandContext& ctx, ClusterState& s) {
  const Argv argv = ctx.argv;
  if (argv.size() < 4) return wrong_args("setslot");
  auto parsed = parse_slot_arg(argv[2]);
  if (Reply* e = std::get_if<Reply>(&parsed)) return std::move(*e);
  const uint16_t slot = std::get<uint16_t>(parsed);
  if (!base::is_valid_utf8(argv[3])) return w::resp_error("ERR invalid action");
  const std::string action = upper(argv[3]);
  const auto target = [&]() -> std::variant<NodeId, Reply> {
    if (argv.size() != 5) return wrong_args("setslot|" + base::ascii_lower(action));
    if (std::optional<NodeId> id = node_id_arg(argv[4])) return *id;
    return w::resp_error("ERR Invalid node id");
  };
  // A failed save is reported like the other slot commands': the change
  // stays in memory, but the operator must know the file is behind.
  const auto saved = [&s] { return saved_or(s, "SETSLOT", w::resp_simple("OK")); };
  std::optional<std::string> failed;
  if (action == "NODE") {
    auto t = target();
    if (Reply* e = std::get_if<Reply>(&t)) return std::move(*e);
    const NodeId node = std::get<NodeId>(t);
    // Giving the slot away: no command that runs alone (a flush, a swap, a
    // transaction) may slip in between the key check and the change. The
    // pipeline lets this command past the gate, so it takes its share here,
    // never waiting on a worker.
    std::optional<sync::command_gate::Guard> gate;
    if (node != s.my_node_id()) {
      gate = ctx.parking != nullptr ? sync::command_gate::try_enter()
                                    : sync::command_gate::enter_unless([] { return false; });
      if (!gate) return std::string(pipeline::HELD_MARKER);
      if (s.owns_slot(slot) && db_has_slot_key(ctx, slot))
        return w::resp_error("ERR Can't assign hashslot " + std::to_string(slot) +
                             " to a different node while I still hold keys for this hash slot.");
    } else if (std::optional<Reply> r = before_slots_come(ctx, std::span<const uint16_t>(&slot, 1), "SETSLOT NODE")) {
      return std::move(*r);
    }
    if ((failed = s.finalize_slot(slot, node))) return w::resp_error("ERR " + *failed);
    cl::advance_handoff_generation();
    return saved();
  }
  if (action == "MIGRATING") {
    auto t = target();
    if (Reply* e = std::get_if<Reply>(&t)) return std::move(*e);
    if ((failed = s.set_migrating(slot, std::get<NodeId>(t)))) return w::resp_error("ERR " + *failed);
    cl::advance_handoff_generation();
    // A barrier: every write admitted before the change has finished when
    // the operator hears OK, so keys it then moves away are complete.
    std::shared_ptr<ClusterState> state = ctx.services.cluster;
    return run_with_cut(ctx, CutWork{[] { return std::optional<Reply>(); },
                                     [state] { return saved_or(*state, "SETSLOT", w::resp_simple("OK")); }});
  }
  if (action == "IMPORTING") {
    auto t = target();
    if (Reply* e = std::get_if<Reply>(&t)) return std::move(*e);
    if (std::optional<Reply> r = before_slots_come(ctx, std::span<const uint16_t>(&slot, 1), "SETSLOT IMPORTING"))
      return std::move(*r);
    failed = s.set_importing(slot, std::get<NodeId>(t));
  } else if (action == "STABLE") {
    if (argv.size() != 4) return wrong_args("setslot|stable");
    s.clear_migration(slot);
  } else {
    return w::resp_error("ERR Unknown SETSLOT subcommand '" + action + "'");
  }
  if (failed) return w::resp_error("ERR " + *failed);
  cl::advance_handoff_generation();
  return saved();
}

// Every slot this node owns becomes unassigned, while the keyspace is empty:
// the emptiness test and the release happen under one cut, so no key can
// appear between them.
Reply cmd_flushslots(const CommandContext& ctx, ClusterState& s) {
  if (!s.enabled.load(std::memory_order_relaxed)) return w::resp_error(DISABLED);
  std::shared_ptr<ClusterState> state = ctx.services.cluster;
  store::Store data = ctx.services.store;
  return run_with_cut(
      ctx, CutWork{[state, data]() -> std::optional<Reply> {
                     if (any_key(data)) return w::resp_error("ERR DB must be empty to perform CLUSTER FLUSHSLOTS.");
                     const NodeId me = state->my_node_id();
                     {
                       Write sl(state->slots_lock);
                       for (std::optional<NodeId>& owner : *state->slots)
                         if (owner == me) owner.reset();
                     }
                     cl::advance_handoff_generation();
                     return std::nullopt;
                   },
                   [state] { return saved_or(*state, "FLUSHSLOTS", w::resp_simple("OK")); }});
}

// ---- slot statistics -------------------------------------------------------------------------

// The ordering and length of an ORDERBY listing, or the refusal.
struct Ranking {
  bool descending = true;
  uint64_t limit = cl::SLOTS;
};

std::variant<Ranking, Reply> read_ranking(Argv argv) {
  if (argv.size() == 3) return w::resp_error("ERR syntax: CLUSTER SLOT-STATS ORDERBY metric [LIMIT n] [ASC | DESC]");
  if (!base::is_valid_utf8(argv[3])) return w::resp_error("ERR invalid metric");
  const std::string metric = base::ascii_lower(argv[3]);
  if (metric != "key-count")
    return w::resp_error("ERR ORDERBY metric '" + metric + "' not supported (use 'key-count')");
  Ranking r;
  for (std::size_t i = 4; i < argv.size(); ++i) {
    if (!base::is_valid_utf8(argv[i])) return w::resp_error("ERR syntax error");
    const std::string token = upper(argv[i]);
    if (token == "ASC" || token == "DESC") {
      r.descending = token == "DESC";
    } else if (token == "LIMIT") {
      if (++i == argv.size()) return w::resp_error("ERR LIMIT requires a value");
      const std::optional<uint64_t> n =
          base::is_valid_utf8(argv[i]) ? base::read_unsigned(argv[i], UINT64_MAX) : std::nullopt;
      if (!n) return w::resp_error("ERR invalid LIMIT");
      r.limit = *n;
    } else {
      return w::resp_error("ERR unexpected token '" + token + "'");
    }
  }
  return r;
}

// One row: the slot and its four figures, of which only the key count is
// measured. Appended to `out` in place: a full listing has 16384 rows.
void append_slot_stats_row(w::Frame& out, uint16_t slot, uint64_t keys) {
  out += "*2\r\n";
  w::write_integer(out, slot);
  out += "*8\r\n";
  w::write_bulk(out, "key-count");
  w::write_integer(out, static_cast<int64_t>(keys));
  for (std::string_view unmeasured : {"cpu-usec", "network-bytes-in", "network-bytes-out"}) {
    w::write_bulk(out, unmeasured);
    w::write_integer(out, 0);
  }
}

// Key counts of the slots this node owns, from one walk over the selected
// database. The arguments are all read first: a refused call costs no walk.
Reply cmd_slot_stats(const CommandContext& ctx, const ClusterState& s) {
  const Argv argv = ctx.argv;
  if (!s.enabled.load(std::memory_order_relaxed)) return w::resp_error(DISABLED);
  if (argv.size() < 3) return wrong_args("slot-stats");
  if (!base::is_valid_utf8(argv[2])) return w::resp_error("ERR syntax error");
  const std::string sub = upper(argv[2]);
  std::optional<std::pair<uint16_t, uint16_t>> range;
  Ranking ranking;
  if (sub == "SLOTSRANGE") {
    if (argv.size() != 5) return w::resp_error("ERR syntax: CLUSTER SLOT-STATS SLOTSRANGE start-slot end-slot");
    auto a = parse_slot_arg(argv[3]);
    if (Reply* e = std::get_if<Reply>(&a)) return std::move(*e);
    auto b = parse_slot_arg(argv[4]);
    if (Reply* e = std::get_if<Reply>(&b)) return std::move(*e);
    const uint16_t first = std::get<uint16_t>(a);
    const uint16_t last = std::get<uint16_t>(b);
    if (last < first)
      return w::resp_error("ERR Invalid range " + std::to_string(first) + "-" + std::to_string(last));
    range = {first, last};
  } else if (sub == "ORDERBY") {
    auto r = read_ranking(argv);
    if (Reply* e = std::get_if<Reply>(&r)) return std::move(*e);
    ranking = std::get<Ranking>(r);
  } else {
    return w::resp_error("ERR Unknown subcommand '" + sub + "'");
  }

  const NodeId me = s.my_node_id();
  std::vector<bool> owned(cl::SLOTS, false);
  bool any = false;
  {
    Read sl(s.slots_lock);
    for (uint32_t i = 0; i < cl::SLOTS; ++i) {
      owned[i] = (*s.slots)[i] == me;
      any = any || owned[i];
    }
  }
  std::vector<uint64_t> counts(cl::SLOTS, 0);
  if (any) {
    for (const auto& shard : *store::db_of(ctx.services.store, ctx.db)) {
      store::ShardRead r = shard->read();
      walk_keys_until(r.map(), [&](std::string_view key) {
        const uint16_t slot = cl::key_hash_slot(key);
        if (owned[slot]) ++counts[slot];
        return false;
      });
    }
  }
  std::vector<uint16_t> rows;
  if (range) {
    for (uint32_t i = range->first; i <= range->second; ++i)
      if (owned[i]) rows.push_back(static_cast<uint16_t>(i));
  } else {
    for (uint32_t i = 0; i < cl::SLOTS; ++i)
      if (owned[i]) rows.push_back(static_cast<uint16_t>(i));
    // Ties go by slot number in both orders.
    std::stable_sort(rows.begin(), rows.end(), [&](uint16_t a, uint16_t b) {
      return ranking.descending ? counts[a] > counts[b] : counts[a] < counts[b];
    });
    if (rows.size() > ranking.limit) rows.resize(static_cast<std::size_t>(ranking.limit));
  }
  w::Frame out = "*";
  w::push_decimal(out, rows.size());
  out += "\r\n";
  out.reserve(out.size() + rows.size() * 112);
  for (const uint16_t slot : rows) append_slot_stats_row(out, slot, counts[slot]);
  return out;
}

// ---- membership and epochs -------------------------------------------------------------------

Reply cmd_meet(Argv argv, const std::shared_ptr<ClusterState>& s) {
  if (argv.size() != 4 && argv.size() != 5) return wrong_args("meet");
  if (!base::is_valid_utf8(argv[2])) return w::resp_error("ERR invalid IP");
  const auto port_of = [](std::string_view t) -> std::optional<uint64_t> {
    if (!base::is_valid_utf8(t) || t.starts_with('-')) return std::nullopt;
    return base::read_unsigned(t, 65535);
  };
  const std::optional<uint64_t> port = port_of(argv[3]);
  if (!port) return w::resp_error("ERR invalid port");
  std::optional<uint64_t> bus_port = port_of(argv.size() == 5 ? argv[4] : std::string_view());
  if (argv.size() == 5 && !bus_port) return w::resp_error("ERR invalid cluster bus port");
  // Without a bus port the peer's is its port plus 10000, in 16 bits.
  if (argv.size() == 4) bus_port = static_cast<uint16_t>(*port + 10000);
  // Meeting a peer is the bus's work: without a running bus nobody can.
  if (!cl::bus::start_meeting(s, std::string(argv[2]), static_cast<uint16_t>(*port), static_cast<uint16_t>(*bus_port)))
    return w::resp_error("ERR the cluster bus is not running");
  return w::resp_simple("OK");
}

Reply cmd_replicas(Argv argv, const ClusterState& s) {
  if (argv.size() != 3) return w::resp_error("ERR wrong number of arguments");
  const std::optional<NodeId> master = node_id_arg(argv[2]);
  if (!master) return w::resp_error("ERR Invalid node id");
  std::vector<w::Frame> lines;
  Read n(s.nodes_lock);
  if (!s.nodes.contains(*master)) return w::resp_error("ERR Unknown node");
  for (const auto& [id, node] : s.nodes) {
    if (!node.has(cl::REPLICA) || node.master_id != master) continue;
    lines.push_back(w::resp_bulk(node_line_head(node) + " " + cl::node::flag_words_for_nodes(node.flags) + " " +
                                 master->str() + " " + std::to_string(node.ping_sent) + " " +
                                 std::to_string(node.pong_received) + " " + std::to_string(node.config_epoch) +
                                 " connected"));
  }
  return w::resp_array(std::move(lines));
}

Reply cmd_bumpepoch(ClusterState& s) {
  if (!s.enabled.load(std::memory_order_relaxed)) return w::resp_error(DISABLED);
  uint64_t epoch = 0;
  {
    Write n(s.nodes_lock);
    const NodeId me = s.my_node_id();
    uint64_t m = s.current_epoch.load(std::memory_order_acquire);
    for (const auto& [id, node] : s.nodes) m = std::max(m, node.config_epoch);
    const auto it = s.nodes.find(me);
    if (it == s.nodes.end()) return w::resp_simple("STILL 0");
    if (it->second.config_epoch != 0 && it->second.config_epoch == m)
      return w::resp_simple("STILL " + std::to_string(m));
    uint64_t cur = s.current_epoch.load(std::memory_order_acquire);
    while (cur < m && !s.current_epoch.compare_exchange_weak(cur, m, std::memory_order_acq_rel)) {
    }
    epoch = s.current_epoch.fetch_add(1, std::memory_order_acq_rel) + 1;
    it->second.config_epoch = epoch;
  }
  return saved_or(s, "BUMPEPOCH", w::resp_simple("BUMPED " + std::to_string(epoch)));
}

Reply cmd_set_config_epoch(Argv argv, ClusterState& s) {
  if (!s.enabled.load(std::memory_order_relaxed)) return w::resp_error(DISABLED);
  if (argv.size() != 3) return wrong_args("set-config-epoch");
  const std::optional<int64_t> v = base::is_valid_utf8(argv[2]) ? base::read_signed(argv[2]) : std::nullopt;
  if (!v) return w::resp_error("ERR value is not an integer or out of range");
  if (*v < 0) return w::resp_error("ERR Invalid config epoch specified: " + std::to_string(*v));
  {
    Write n(s.nodes_lock);
    if (s.nodes.size() >= 2)
      return w::resp_error("ERR The user can assign a config epoch only when the node does not know any other node.");
    const auto it = s.nodes.find(s.my_node_id());
    if (it == s.nodes.end()) return w::resp_error("ERR internal error: self not in nodes");
    if (it->second.config_epoch != 0) return w::resp_error("ERR Node config epoch is already non-zero");
    const auto value = static_cast<uint64_t>(*v);
    it->second.config_epoch = value;
    uint64_t cur = s.current_epoch.load(std::memory_order_acquire);
    while (cur < value && !s.current_epoch.compare_exchange_weak(cur, value, std::memory_order_acq_rel)) {
    }
  }
  return saved_or(s, "SET-CONFIG-EPOCH", w::resp_simple("OK"));
}

Reply cmd_saveconfig(ClusterState& s) {
  if (!s.enabled.load(std::memory_order_relaxed)) return w::resp_error(DISABLED);
  s.refresh_state();
  if (std::optional<std::string> e = cl::persist::save_from_state(s)) return w::resp_error("ERR " + *e);
  return w::resp_simple("OK");
}

Reply cmd_forget(Argv argv, ClusterState& s) {
  if (argv.size() != 3) return wrong_args("forget");
  const std::optional<NodeId> id = node_id_arg(argv[2]);
  if (!id) return w::resp_error("ERR Invalid node id");
  if (*id == s.my_node_id()) return w::resp_error("ERR I tried hard but I can't forget myself...");
  if (s.my_master() == id) return w::resp_error("ERR Can't forget my master!");
  {
    Write n(s.nodes_lock);
    if (s.nodes.erase(*id) == 0) return w::resp_error("ERR Unknown node");
    Write sl(s.slots_lock);
    for (std::optional<NodeId>& owner : *s.slots)
      if (owner == id) owner.reset();
  }
  {
    // Its peers' heartbeats must not add it back for a while.
    Write f(s.forgotten_lock);
    s.forgotten[*id] = cl::now_ms() + 60000;
  }
  s.clear_failure_reports(*id);
  return saved_or(s, "FORGET", w::resp_simple("OK"), "applied in memory");
}

Reply cmd_replicate(Argv argv, ClusterState& s) {
  if (argv.size() != 3) return wrong_args("replicate");
  const std::optional<NodeId> master = node_id_arg(argv[2]);
  if (!master) return w::resp_error("ERR Invalid node id");
  if (!s.enabled.load(std::memory_order_relaxed)) return w::resp_error(DISABLED);
  const NodeId me = s.my_node_id();
  if (*master == me) return w::resp_error("ERR Can't replicate myself");
  std::string ip;
  uint16_t port = 0;
  {
    Read n(s.nodes_lock);
    const auto it = s.nodes.find(*master);
    if (it == s.nodes.end()) return w::resp_error("ERR Unknown node");
    if (!it->second.has(cl::MASTER)) return w::resp_error("ERR Target node is not a master");
    if (it->second.has(cl::REPLICA)) return w::resp_error("ERR Target node is itself a replica");
    ip = it->second.ip;
    port = it->second.client_port;
  }
  if (const uint64_t owned = s.my_slot_count(); owned > 0)
    return w::resp_error("ERR To set a master as replica it must be empty of slots (" + std::to_string(owned) +
                         " owned)");
  {
    Write n(s.nodes_lock);
    const auto it = s.nodes.find(me);
    if (it == s.nodes.end()) return w::resp_error("ERR internal: self missing from nodes");
    it->second.flags = (it->second.flags & ~cl::MASTER) | cl::REPLICA;
    it->second.master_id = *master;
  }
  // The view first, then replication: with the file behind, no replication
  // starts (a later REPLICATE or RESET repairs it).
  Reply reply = saved_or(s, "REPLICATE", w::resp_simple("OK"), "applied in memory");
  if (reply.starts_with('-')) return reply;
  if (const cl::ClusterHooks* hooks = s.hooks.get(); hooks != nullptr && hooks->follow) hooks->follow(ip, port);
  return reply;
}

Reply cmd_reset(const CommandContext& ctx, ClusterState& s) {
  const Argv argv = ctx.argv;
  if (argv.size() > 3) return wrong_args("reset");
  bool hard = false;
  if (argv.size() == 3) {
    if (!base::is_valid_utf8(argv[2])) return w::resp_error("ERR invalid argument");
    const std::string mode = upper(argv[2]);
    if (mode != "HARD" && mode != "SOFT") return w::resp_error("ERR syntax: CLUSTER RESET [HARD | SOFT]");
    hard = mode == "HARD";
  }
  std::shared_ptr<ClusterState> state = ctx.services.cluster;
  store::Store data = ctx.services.store;
  std::shared_ptr<store::TsLabelIndex> labels = ctx.services.ts_labels;
  std::shared_ptr<replication::ReplState> repl = ctx.services.repl;
  // The emptying of a hard reset goes to the log, so that a restart does not
  // replay the old identity's keys into the new one. In place (EXEC) it joins
  // the transaction's record group, in order; from the cut's own thread it
  // goes to the process-wide writer.
  std::function<void()> log_flush;
  if (ctx.aof_on && ctx.aof != nullptr) {
    persistence::aof::AofSender* sink = ctx.aof;
    if (cut_runs_in_place(ctx)) {
      log_flush = [sink] { (void)persistence::aof::queue_record(*sink, w::encode_resp_command({"FLUSHALL"})); };
    } else {
      log_flush = [] { (void)persistence::aof::send_to_global_writer(w::encode_resp_command({"FLUSHALL"})); };
    }
  }
  // Both the key test and the emptying run while every writer is stopped, so
  // neither misses a write in flight.
  auto failed = std::make_shared<std::optional<std::string>>();
  auto line = std::make_shared<std::string>("Cluster: Soft reset performed");
  auto under = [=]() -> std::optional<Reply> {
    if (!hard && !state->my_master() && any_key(data))
      return w::resp_error("ERR CLUSTER RESET can't be called with master nodes containing keys");
    *failed = state->soft_reset();
    if (!hard) return std::nullopt;
    state->current_epoch.store(0, std::memory_order_release);
    state->last_vote_epoch.store(0, std::memory_order_release);
    {
      cl::lock_order::Hold v(state->votes_mu);
      state->votes_cast.clear();
    }
    const NodeId fresh = cl::node::generate_node_id();
    {
      Write n(state->nodes_lock);
      Write id(state->my_id_lock);
      if (auto it = state->nodes.find(state->my_id); it != state->nodes.end()) {
        ClusterNode own = std::move(it->second);
        state->nodes.erase(it);
        own.id = fresh;
        own.config_epoch = 0;
        state->nodes.emplace(fresh, std::move(own));
      }
      state->my_id = fresh;
    }
    state->refresh_state();
    if (!*failed) *failed = cl::persist::save_from_state(*state);
    // Transactions watching a key that goes must fail, as after FLUSHALL.
    if (const auto watchers = txn::watch::registry_for(data); watchers && watchers->has_watchers())
      watchers->notify_existing(std::nullopt, [&](uint64_t db, std::string_view key) {
        if (db >= data->size()) return false;
        return store::shard_for(data, db, key).read().map().get(key).has_value();
      });
    // Not sent to replicas: the reset leaves them behind.
    keyspace::lazyfree::count_sync_flush(store::clear_store(data).keys_removed);
    if (const auto indexes = ::velmor::search::catalogue_for(store::identity_of(data)))
      ::velmor::search::drop_all_indexes(*indexes);
    // Dictionaries belong to the whole store: a hard reset takes them, as FLUSHALL does.
    if (const auto face = ::velmor::search::find_catalogue(data)) face->dictionaries().clear();
    if (labels) store::clear_ts_label_index(*labels);
    if (log_flush) log_flush();
    *line = "Cluster: Hard reset performed \u2014 new node ID " + fresh.str();
    return std::nullopt;
  };
  auto after = [=]() -> Reply {
    if (base::loglevel::enabled(base::loglevel::INFO)) base::loglevel::write(base::loglevel::INFO, *line);
    repl->become_master();
    if (*failed) return w::resp_error("ERR RESET applied in memory but disk save failed: " + **failed);
    return w::resp_simple("OK");
  };
  return run_with_cut(ctx, CutWork{std::move(under), std::move(after)});
}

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

MaybeReply handle(CommandContext& ctx, std::string_view name) {
  if (name == "ASKING" || name == "READONLY" || name == "READWRITE") return connection_mode(ctx, name);
  if (name != "CLUSTER") return std::nullopt;
  const Argv argv = ctx.argv;
  if (argv.size() < 2) return w::resp_error("ERR wrong number of arguments for 'cluster' command");
  ClusterState& s = *ctx.services.cluster;
  // The re-run of a request whose write cut runs on its own thread.
  if (std::optional<Reply> pending = collect_cut(ctx)) return std::move(*pending);
  const std::string sub = upper(argv[1]);
  // Answered in every mode (the changing ones refuse by themselves).
  if (sub == "INFO") return cmd_info(s);
  if (sub == "NODES") return cmd_nodes(s);
  if (sub == "SLOTS") return cmd_slots(s);
  if (sub == "SHARDS") return cmd_shards(s);
  if (sub == "KEYSLOT") {
    if (argv.size() != 3) return wrong_args("keyslot");
    return w::resp_integer(cl::key_hash_slot(argv[2]));
  }
  if (sub == "ADDSLOTS" || sub == "ADDSLOTSRANGE") return cmd_addslots(ctx, s, sub == "ADDSLOTSRANGE");
  if (sub == "DELSLOTS" || sub == "DELSLOTSRANGE") return cmd_delslots(argv, s, sub == "DELSLOTSRANGE");
  if (sub == "BUMPEPOCH") return cmd_bumpepoch(s);
  if (sub == "FLUSHSLOTS") return cmd_flushslots(ctx, s);
  if (sub == "SAVECONFIG") return cmd_saveconfig(s);
  if (sub == "SET-CONFIG-EPOCH") return cmd_set_config_epoch(argv, s);
  if (!s.enabled.load(std::memory_order_relaxed)) {
    const bool known = command_table::find("CLUSTER|" + sub) != nullptr || sub == "MIGRATION" ||
                       sub == "SYNCSLOTS" || sub == "SLOT-STATS";
    return known ? w::resp_error(DISABLED) : unknown_subcommand(argv);
  }
  if (sub == "MYID") return w::resp_bulk(s.myself());
  if (sub == "MYSHARDID") return w::resp_bulk(s.my_master_id().value_or(s.myself()));
  if (sub == "HELP" && argv.size() == 2) return help();
  if (sub == "LINKS") return cmd_links(s);
  if (sub == "MEET") return cmd_meet(argv, ctx.services.cluster);
  if (sub == "RESET") return cmd_reset(ctx, s);
  if (sub == "FORGET") return cmd_forget(argv, s);
  if (sub == "REPLICATE") return cmd_replicate(argv, s);
  if (sub == "FAILOVER") return cmd_failover(ctx, s);
  if (sub == "SLAVES" || sub == "REPLICAS") return cmd_replicas(argv, s);
  if (sub == "SETSLOT") return cmd_setslot(ctx, s);
  if (sub == "MIGRATION") return cmd_migration(ctx);
  if (sub == "SYNCSLOTS") return cmd_syncslots(ctx);
  if (sub == "SLOT-STATS") return cmd_slot_stats(ctx, s);
  if (sub == "GETKEYSINSLOT") return cmd_getkeysinslot(ctx);
  if (sub == "COUNTKEYSINSLOT") return cmd_countkeysinslot(ctx);
  if (sub == "COUNT-FAILURE-REPORTS") return cmd_count_failure_reports(ctx, s);
  return unknown_subcommand(argv);
}

}  // namespace velmor::commands::cluster
