// cluster::bus (heartbeat application): how what peers say about themselves
// and about others enters this node's node table, and what this node says
// about others in its own heartbeats.
//
// `upsert_node` is the one operation that creates or updates a node-table
// entry from the bus (MEET senders, heartbeat senders, gossip entries).
// `apply_heartbeat` folds one PING or PONG into the state: the sender, the
// current epoch, config-epoch collisions, a stale FAIL verdict, failure
// reports carried by gossip, gossiped nodes and slot claims, including the
// moment this node's shard lost its last slot and it follows the new owner.
// `sample_gossip` picks the entries this node's own PINGs and PONGs carry.
// `insert_handshake_placeholder` records the node CLUSTER MEET is about to
// meet.
//
// Callers: the message dispatch (dispatch.h) for PING and PONG, the meeting
// task (meet.h), `our_ping` / `our_pong` for gossip, CLUSTER MEET.
//
// Concurrency: any thread (the bus thread in practice); heartbeats from
// several peers may be applied at once. Lock order as the state's: the
// forgotten list (held as a reader through one heartbeat) → nodes →
// peers-at-start; slots → migrations → released slots. Failure reports, the
// election and the write hold are taken with no table held. No lock is held
// across I/O (there is none here).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/bus/fields.h"
#include "cluster/state.h"

namespace velmor::cluster::bus {

// A heartbeat's fields as `apply_heartbeat` takes them; `ip` is the address
// the caller chose for the sender (its announced ip, or the connection's
// when it announced none).
struct HeartbeatFields {
  NodeId sender_id;
  std::string ip;
  uint16_t client_port = 0;
  uint16_t bus_port = 0;
  uint64_t config_epoch = 0;
  uint32_t flags = 0;
  std::optional<NodeId> master_id;
  std::string hostname;
  uint16_t announced_client_port = 0;
  message::Standing standing;
  std::vector<message::GossipEntry> gossip;
  std::vector<SlotClaim> slot_claims;
  bool says_handover_epochs = false;  // the claims' hand-over epochs are said (not by an older peer)
  std::vector<std::pair<uint16_t, uint16_t>> moved_in;  // to its replicas: ClusterState::note_moved_in
  std::vector<migration::OpenTakeover> asked;            // to its replicas: ClusterState::asked_for
};

// Creates or updates the entry of `id` (nothing for this node's own id).
// `direct`: the node said it itself (its heartbeat or MEET): its address and
// role are taken, its PFAIL cleared, its failure reports forgotten. Gossip
// (`direct` false) never changes the role of a known node and moves a known
// address only for a node not yet confirmed, or one this node thinks failing,
// and only when the gossip itself does not call it failing. The config
// epoch, `grant_epoch` and `basis` raise the entry's rank (never lower it);
// without `ranked` (a node of an older version) only the config epoch.
void upsert_node(ClusterState& state, const NodeId& id, std::string_view ip, uint16_t client_port,
                 uint16_t bus_port, uint64_t config_epoch, uint32_t flags, const std::optional<NodeId>& master_id,
                 bool direct, uint64_t grant_epoch = 0, EpochBasis basis = EpochBasis::moved, bool ranked = false);

// Folds one heartbeat into the state. Never fails; a heartbeat from a node
// whose FORGET ban still runs changes nothing at all.
void apply_heartbeat(const std::shared_ptr<ClusterState>& state, HeartbeatFields hb);

// The gossip of one outgoing heartbeat: every PFAIL or FAIL entry in table
// order, then up to three healthy ones drawn at random. This node and
// HANDSHAKE entries are never gossiped.
// REQUIRES: the caller holds `nodes_lock` (reader at least).
std::vector<message::GossipEntry> sample_gossip(const NodeMap& nodes, const NodeId& own_id);
// What the PONG answering `sender`'s PING says of it beyond the sample, added
// to `gossip` (each node once): every node that follows the sender here, and
// the owner here of any slot the PING claims (`claims`) that this node gives
// to another. A master making sure it still owns its slots asks by its PING:
// a replica elected in its place, which it may not reach itself, is named by
// every node that heard the election's claim, not by a sample that happens
// to draw it; and a node that answers without naming a replica of it knows
// no such replica any more (it was forgotten).
void name_to_sender(const ClusterState& state, const NodeId& sender, std::span<const SlotClaim> claims,
                    std::vector<message::GossipEntry>& gossip) VELMOR_EXCLUDES(state.nodes_lock, state.slots_lock);

// The bus port a client port implies: port + 10000, 65535 from 55536 up.
uint16_t bus_port_for(uint16_t client_port) noexcept;

// Adds a HANDSHAKE entry with a fresh id for `ip`:`client_port` (bus port
// implied, added now); false, nothing added, when a node with that ip and
// client port exists, this node included.
bool insert_handshake_placeholder(ClusterState& state, std::string_view ip, uint16_t client_port);

// The address a message's sender is recorded under: its announced ip, unless
// that is empty or "0.0.0.0", then the connection's peer ip.
std::string sender_address(std::string_view announced, std::string_view peer_ip);

}  // namespace velmor::cluster::bus
