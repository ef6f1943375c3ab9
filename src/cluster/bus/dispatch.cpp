/*
 * Turns a received bus message into its effect on the cluster state and, for the kinds that are
 * answered, into an encoded reply. `process_message` picks the branch by message type; the
 * heartbeat builders fill outgoing messages from the same node table that incoming ones update.
 * Most branches first ask `known`, so a node outside the table or still in its handshake changes
 * little. The table is read and written under `nodes_lock`, held for short blocks only.
 */
#include "cluster/bus/dispatch.h"

#include <utility>

#include "base/loglevel.h"
#include "cluster/bus/apply.h"
#include "cluster/bus/loops.h"
#include "cluster/bus/runtime.h"
#include "replication/state.h"

namespace velmor::cluster::bus {

namespace {

using lock_order::Read;
using lock_order::Write;
namespace log = base::loglevel;

// Known: in the table and past its handshake.
bool known(const ClusterState& s, const NodeId& id) {
  // The lock ends with this call, so the answer can be out of date by the time the caller acts;
  // code that needs the entry must look it up again under its own lock.
  Read n(s.nodes_lock);
  const auto it = s.nodes.find(id);
  return it != s.nodes.end() && !it->second.has(HANDSHAKE);
}

void fill_heartbeat(const ClusterState& s, message::Heartbeat& hb, const std::optional<NodeId>& recipient) {
  {
    // One hold covers this node's entry and the gossip sample, so both come from the same view of
    // the table. The claims further down are gathered after it is released.
    Read n(s.nodes_lock);
    hb.sender_id = s.my_node_id();
    if (const auto it = s.nodes.find(hb.sender_id); it != s.nodes.end()) {
      const ClusterNode& me = it->second;
      hb.sender_ip = me.ip;
      hb.sender_client_port = me.client_port;
      hb.sender_cluster_port = me.cluster_port;
      hb.sender_config_epoch = me.config_epoch;
      // Only the role is sent: an entry with MASTER and PFAIL set goes out as MASTER alone.
      hb.sender_flags = me.flags & (MASTER | REPLICA);
      hb.sender_master_id = me.master_id;
      hb.sender_hostname = me.hostname;
      hb.sender_announced_client_port = me.announced_client_port;
      hb.sender_standing = message::Standing{me.grant_epoch, me.epoch_basis,
                                             s.lost_dataset.load(std::memory_order_acquire), true};
    }
    hb.gossip = sample_gossip(s.nodes, hb.sender_id);
  }
  // Until this node knows its own address the receiver takes the one it sees.
  if (s.learning_own_ip.load(std::memory_order_acquire)) hb.sender_ip.clear();
  hb.slot_claims = s.slot_claims_for(recipient);
  hb.says_handover_epochs = true;
  hb.moved_in = s.moved_in_for(recipient);
  hb.asked = s.asked_for(recipient);
}


// Returns no reply on any path. A report from an unknown sender is dropped, and one about this
// node is noted without marking its own entry.
std::optional<std::string> on_fail(const std::shared_ptr<ClusterState>& state, const message::Fail& m) {
  ClusterState& s = *state;
  if (!known(s, m.sender_id)) return std::nullopt;
  if (m.failed_id == s.my_node_id()) {
    s.note_marked_failed(m.sender_id);
    return std::nullopt;
  }
  // Carries out of the locked block whether anything changed. A repeated report finds FAIL already
  // set, so it neither moves `fail_time` nor refreshes the state or logs again.
  bool marked = false;
  {
    Write n(s.nodes_lock);
    if (const auto it = s.nodes.find(m.failed_id); it != s.nodes.end() && !it->second.has(FAIL)) {
      it->second.fail_time = now_ms();
      // Suspicion gives way to the verdict: PFAIL is cleared as FAIL is set, and the other flags
      // stay.
      it->second.flags = (it->second.flags & ~PFAIL) | FAIL;
      marked = true;
    }
  }
  if (!marked) return std::nullopt;
  s.refresh_state();
  if (log::enabled(log::WARN))
    log::write(log::WARN, "Cluster: Node " + m.failed_id.str() + " marked FAIL (reported by " + m.sender_id.str() + ")");
  return std::nullopt;
}

}  // namespace

// Consumes the heartbeat: its host name, gossip and claims are moved out, so a caller must copy
// beforehand what it needs later. The sender's address is settled here from the one it states and
// the one its connection shows.
HeartbeatFields fields_of(message::Heartbeat&& hb, std::string_view peer_ip) {
  HeartbeatFields f;
  f.sender_id = hb.sender_id;
  f.ip = sender_address(hb.sender_ip, peer_ip);
  f.client_port = hb.sender_client_port;
  f.bus_port = hb.sender_cluster_port;
  f.config_epoch = hb.sender_config_epoch;
  f.flags = hb.sender_flags;
  f.master_id = hb.sender_master_id;
  f.hostname = std::move(hb.sender_hostname);
  f.announced_client_port = hb.sender_announced_client_port;
  f.standing = hb.sender_standing;
  f.gossip = std::move(hb.gossip);
  f.slot_claims = std::move(hb.slot_claims);
  f.says_handover_epochs = hb.says_handover_epochs;
  f.moved_in = std::move(hb.moved_in);
  f.asked = std::move(hb.asked);
  return f;
}

// Text that has an IPv4 form is returned in that form, other text unchanged.
std::string peer_socket_addr(std::string_view ip) {
  if (std::optional<std::string> v4 = ipv4_form(ip)) return std::move(*v4);
  return std::string(ip);
}

message::Ping our_ping(const ClusterState& s, const std::optional<NodeId>& recipient) {
  message::Ping p;
  fill_heartbeat(s, p, recipient);
  return p;
}

// `recipient` shapes the slot claims and the two handover lists; it is none when the pong goes to
// a node this one does not know.
message::Pong our_pong(const ClusterState& s, const std::optional<NodeId>& recipient) {
  message::Pong p;
  fill_heartbeat(s, p, recipient);
  return p;
}

// Carries identity, address, ports and epoch, but no role, gossip or slot claims.
message::Meet our_meet(const ClusterState& s) {
  message::Meet m;
  {
    Read n(s.nodes_lock);
    m.sender_id = s.my_node_id();
    if (const auto it = s.nodes.find(m.sender_id); it != s.nodes.end()) {
      m.sender_ip = it->second.ip;
      m.sender_client_port = it->second.client_port;
      m.sender_cluster_port = it->second.cluster_port;
      m.sender_config_epoch = it->second.config_epoch;
    }
  }
  if (s.learning_own_ip.load(std::memory_order_acquire)) m.sender_ip.clear();
  return m;
}

// The result is the encoded reply to send back, or none when the message calls for no answer.
std::optional<std::string> process_message(const std::shared_ptr<ClusterState>& state, message::BusMessage msg,
                                           std::string_view peer_ip) {
  ClusterState& s = *state;
  if (auto* meet = std::get_if<message::Meet>(&msg)) {
    {
      Write f(s.forgotten_lock);
      // Done before the insert below, so that a node removed earlier is no longer listed as
      // forgotten when it is added again.
      s.forgotten.erase(meet->sender_id);
    }
    // The sender need not be known, as this is how it becomes so. It is entered as a master
    // without a master id.
    upsert_node(s, meet->sender_id, sender_address(meet->sender_ip, peer_ip), meet->sender_client_port,
                meet->sender_cluster_port, meet->sender_config_epoch, MASTER, std::nullopt, true);
    s.save_soon();
    return message::encode(our_pong(s, meet->sender_id));
  }
  if (auto* ping = std::get_if<message::Ping>(&msg)) {
    // An unknown node is answered (so that it learns of this node) but not
    // recorded: only a MEET or gossip brings a node in.
    if (known(s, ping->sender_id)) {
      // Without a bus secret, the key a known node hands this node to prove
      // itself with on that node's client port (cluster/peer_proof.h).
      if (s.bus_secret.get() == nullptr && peer_proof::is_key(ping->door)) s.doors->learn(ping->sender_id, ping->door);
      // Sender and claims are copied first because `fields_of` empties the ping, and both are
      // needed once it is gone.
      const NodeId sender = ping->sender_id;
      const std::vector<SlotClaim> claims = ping->slot_claims;
      apply_heartbeat(state, fields_of(std::move(*ping), peer_ip));
      // Built after the heartbeat is applied, so the pong already reflects what the ping brought.
      message::Pong pong = our_pong(s, sender);
      name_to_sender(s, sender, claims, pong.gossip);
      return message::encode(pong);
    }
    return message::encode(our_pong(s, std::nullopt));
  }
  if (auto* pong = std::get_if<message::Pong>(&msg)) {
    // A pong is never answered; otherwise two nodes would go on replying to each other without
    // end.
    if (known(s, pong->sender_id)) apply_heartbeat(state, fields_of(std::move(*pong), peer_ip));
    return std::nullopt;
  }
  if (auto* req = std::get_if<message::FailoverAuthRequest>(&msg)) {
    // None means no vote is given, and the requester then hears nothing rather than a refusal.
    std::optional<message::BusMessage> ack = answer_vote_request(state, *req);
    if (!ack) return std::nullopt;
    return message::encode(*ack);
  }
  if (auto* ack = std::get_if<message::FailoverAuthAck>(&msg)) {
    // The total serves only the log line here.
    const uint64_t total = s.record_vote(ack->sender_id, ack->request_epoch);
    if (log::enabled(log::VERBOSE))
      log::write(log::VERBOSE, "Cluster: Got vote from " + ack->sender_id.str() + " for epoch " +
                                   std::to_string(ack->request_epoch) + " (total: " + std::to_string(total) + ")");
    return std::nullopt;
  }
  if (auto* fail = std::get_if<message::Fail>(&msg)) return on_fail(state, *fail);
  if (auto* pub = std::get_if<message::Publish>(&msg)) {
    if (!known(s, pub->sender_id)) return std::nullopt;
    const ClusterHooks* hooks = s.hooks.get();
    // Without a publish hook the message is dropped silently; with one, its result is ignored
    // because the sender expects no answer.
    if (hooks == nullptr || !hooks->publish) return std::nullopt;
    (void)hooks->publish(pub->channel, pub->payload, pub->sharded);
    return std::nullopt;
  }
  if (auto* q = std::get_if<message::OffsetQuery>(&msg)) {
    if (!known(s, q->sender_id) || !s.hooks.has()) return std::nullopt;
    const replication::ReplState* repl = bus_replication();
    // No reply is sent when there is no replication state to read, rather than an offset of 0 that
    // could pass for a real one.
    if (repl == nullptr) return std::nullopt;
    message::OffsetAck a;
    a.sender_id = s.my_node_id();
    a.offset = repl->master_offset.load(std::memory_order_acquire);
    return message::encode(message::BusMessage(std::move(a)));
  }
  // MFSTART is answered by the listener; MFACK and OFFSET_ACK are replies.
  return std::nullopt;
}

}  // namespace velmor::cluster::bus
