// CLUSTER family: the topology replies (INFO, NODES, SLOTS, SHARDS, LINKS,
// REPLICAS), read from the cluster state under its read locks.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cluster/lock_order.h"
#include "cluster/node.h"
#include "cluster/state.h"
#include "commands/cluster/cluster_internal.h"
#include "resp/write.h"

namespace velmor::commands::cluster::detail {

using cl::lock_order::Read;

namespace {

// The entry holds the preferred endpoint, the port, the id and then the addresses that the first
// place does not show. In Ip mode a node without a hostname has no fourth element. The caller must
// hold nodes_lock, since the node is read by reference.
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
      // A node without a hostname shows "?" in the first place; its ip still reaches the client in
      // the metadata below.
      e.push_back(w::resp_bulk(n.hostname.empty() ? std::string_view("?") : std::string_view(n.hostname)));
      e.push_back(w::resp_integer(n.shown_port()));
      e.push_back(w::resp_bulk(n.id.view()));
      e.push_back(w::resp_array({w::resp_bulk("ip"), w::resp_bulk(n.ip)}));
      break;
    case cl::Endpoint::UnknownEndpoint: {
      // The null says that this node names no endpoint, so the ip, and the hostname if there is
      // one, travel in the metadata instead.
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

// A flat list of names and values. The hostname pair is present only when set, so the positions
// after it shift and the list has to be read by name.
w::Frame node_description(const ClusterState& s, const ClusterNode& n) {
  std::vector<w::Frame> d{w::resp_bulk("id"),   w::resp_bulk(n.id.view()), w::resp_bulk("port"),
                          w::resp_integer(n.shown_port()), w::resp_bulk("ip"), w::resp_bulk(n.ip),
                          w::resp_bulk("endpoint"), w::resp_bulk(s.endpoint_of(n))};
  if (!n.hostname.empty()) {
    d.push_back(w::resp_bulk("hostname"));
    d.push_back(w::resp_bulk(n.hostname));
  }
  d.push_back(w::resp_bulk("role"));
  // The master flag is tested first, and a node with neither flag is "unknown".
  d.push_back(w::resp_bulk(n.has(cl::MASTER) ? "master" : n.has(cl::REPLICA) ? "replica" : "unknown"));
  d.push_back(w::resp_bulk("replication-offset"));
  d.push_back(w::resp_integer(0));
  d.push_back(w::resp_bulk("health"));
  // Only FAIL counts here: a node that is merely suspected, with PFAIL alone, still reads
  // "online".
  d.push_back(w::resp_bulk(n.has(cl::FAIL) ? "fail" : "online"));
  return w::resp_array(std::move(d));
}

}  // namespace

Reply cmd_nodes(const ClusterState& s) {
  std::string out;
  // The own id ranks below the migration table: copied before the tables.
  const NodeId me = s.my_node_id();
  // The three locks are taken in the order nodes, slots, migrations, and cmd_slots and cmd_shards
  // take the first two in that same order. They stay held to the end, because the pointers in
  // sorted lead into the node table.
  Read n(s.nodes_lock);
  Read sl(s.slots_lock);
  Read m(s.migrations_lock);
  std::vector<const ClusterNode*> sorted;
  sorted.reserve(s.nodes.size());
  for (const auto& [id, node] : s.nodes) sorted.push_back(&node);
  // Sorting by id makes the listing independent of the order in which the table is walked.
  std::stable_sort(sorted.begin(), sorted.end(), [](const ClusterNode* a, const ClusterNode* b) { return a->id < b->id; });
  for (const ClusterNode* node : sorted) {
    out += node_line_head(*node);
    out += ' ';
    out += cl::node::flag_words_for_nodes(node->flags);
    out += ' ';
    // The dash holds the master's column for nodes that have none, so the fields after it keep
    // their positions.
    if (node->master_id) {
      out += node->master_id->view();
    } else {
      out += '-';
    }
    // Derived from the flags, not from a socket: this node counts as connected whatever else is
    // set, and another one only while it is neither suspected, failed nor in handshake.
    const bool up = node->has(cl::MYSELF) || !node->has(cl::PFAIL | cl::FAIL | cl::HANDSHAKE);
    out += ' ' + std::to_string(node->ping_sent) + ' ' + std::to_string(node->pong_received) + ' ' +
           std::to_string(node->config_epoch) + (up ? " connected" : " disconnected");
    // Only masters list slots. Owning 0 to 5 and 9 adds " 0-5 9".
    if (node->has(cl::MASTER))
      for (const auto& [a, b] : cl::slot_ranges(*s.slots, node->id))
        out += a == b ? " " + std::to_string(a) : " " + std::to_string(a) + "-" + std::to_string(b);
    if (node->id == me) {
      // Open migrations appear on this node's own line alone, copied into a vector to print in
      // slot order. Slot 93 being imported from node X reads " [93-<-X]"; the other direction is
      // written "->-".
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

// Joins neighbouring slots of one owner into a single entry: the bounds, the owner, then its
// replicas. If A owns 0 to 2, nobody 3 and B 4 to 5, the reply has the entries 0-2 and 4-5. An
// owner with scattered slots appears once for each run.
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
    // The inner loop leaves i on the last slot of the run. The increment here already steps to the
    // next one, so the continue below cannot come back to the same run.
    const uint32_t end = i++;
    const auto it = s.nodes.find(*owners[start]);
    // A run whose owner is not in the node table has no address to give and is left out.
    if (it == s.nodes.end()) continue;
    std::vector<w::Frame> entry{w::resp_integer(start), w::resp_integer(end), slots_node_entry(s, it->second)};
    for (const auto& [id, node] : s.nodes)
      if (node.has(cl::REPLICA) && node.master_id == it->first) entry.push_back(slots_node_entry(s, node));
    out.push_back(w::resp_array(std::move(entry)));
  }
  return w::resp_array(std::move(out));
}

// Gives one entry for each master, including a master without slots, whose slot list is then
// empty. Replicas appear only inside their master's entry.
Reply cmd_shards(const ClusterState& s) {
  std::vector<w::Frame> out;
  Read n(s.nodes_lock);
  Read sl(s.slots_lock);
  for (const auto& [id, node] : s.nodes) {
    if (!node.has(cl::MASTER)) continue;
    std::vector<w::Frame> ranges;
    // Ranges go out as a flat list of bounds, two numbers for each: 0 to 5 and 9 become 0, 5, 9,
    // 9.
    for (const auto& [a, b] : cl::slot_ranges(*s.slots, id)) {
      ranges.push_back(w::resp_integer(a));
      ranges.push_back(w::resp_integer(b));
    }
    // The master is put in first, so it leads the member list whatever order the table has.
    std::vector<w::Frame> members{node_description(s, node)};
    for (const auto& [rid, r] : s.nodes)
      if (r.has(cl::REPLICA) && r.master_id == id) members.push_back(node_description(s, r));
    out.push_back(w::resp_array({w::resp_bulk("slots"), w::resp_array(std::move(ranges)), w::resp_bulk("nodes"),
                                 w::resp_array(std::move(members))}));
  }
  return w::resp_array(std::move(out));
}

// Builds the rows from the node table, not from the links themselves: one outgoing row for each
// known peer, with the time the node was added as create-time and zeros for the buffer figures.
Reply cmd_links(const ClusterState& s) {
  std::vector<w::Frame> out;
  const NodeId me = s.my_node_id();
  Read n(s.nodes_lock);
  for (const auto& [id, node] : s.nodes) {
    // This node has no link to itself, and nodes still in handshake are not listed.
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
  // Must come before state_ok is read below, so that the reply shows the state as of this call. It
  // is also why the state is not const here.
  s.refresh_state();
  const cl::SlotHealth h = s.slot_health();
  const uint64_t size = s.voting_master_count();
  const bool on = s.enabled.load(std::memory_order_relaxed);
  const uint64_t my_epoch = s.my_config_epoch().value_or(0);
  std::size_t known = 0;
  {
    // Held for the size alone; the figures above are gathered before it. Each is read at its own
    // moment, so the lines of one reply need not agree exactly while the cluster changes.
    Read n(s.nodes_lock);
    known = s.nodes.size();
  }
  const auto line = [](std::string_view name, auto v) {
    return std::string(name) + ":" + std::to_string(v) + "\r\n";
  };
  std::string out = line("cluster_enabled", on ? 1 : 0);
  // With cluster mode off the state is "ok" whatever state_ok holds.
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
  // What the log shows a line a minute of: every refusal, by kind.
  for (std::size_t k = 0; k < cl::BUS_REFUSAL_KINDS; ++k)
    out += line("cluster_stats_bus_refused_" + std::string(cl::bus_refusal_word(static_cast<cl::BusRefusal>(k))),
                s.bus_refused[k].load(std::memory_order_relaxed));
  out += "total_cluster_links_buffer_limit_exceeded:0\r\n";
  return w::resp_bulk(out);
}

Reply cmd_replicas(Argv argv, const ClusterState& s) {
  if (argv.size() != 3) return w::resp_error("ERR wrong number of arguments");
  const std::optional<NodeId> master = node_id_arg(argv[2]);
  if (!master) return w::resp_error("ERR Invalid node id");
  std::vector<w::Frame> lines;
  Read n(s.nodes_lock);
  // Separates an id that nobody has, which is an error, from a known node without replicas, which
  // gets an empty array.
  if (!s.nodes.contains(*master)) return w::resp_error("ERR Unknown node");
  for (const auto& [id, node] : s.nodes) {
    // Both sides are optionals and the right one is set by now, so a replica with no master
    // recorded never matches.
    if (!node.has(cl::REPLICA) || node.master_id != master) continue;
    // Begins with the same fields as a cmd_nodes line, but has no slots and no line feed, since
    // each line is a bulk string of its own.
    lines.push_back(w::resp_bulk(node_line_head(node) + " " + cl::node::flag_words_for_nodes(node.flags) + " " +
                                 master->str() + " " + std::to_string(node.ping_sent) + " " +
                                 std::to_string(node.pong_received) + " " + std::to_string(node.config_epoch) +
                                 " connected"));
  }
  return w::resp_array(std::move(lines));
}

}  // namespace velmor::commands::cluster::detail
