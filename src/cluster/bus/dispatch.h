// cluster::bus (dispatch): the one place where a decoded bus message changes
// this node's cluster view, and the heartbeats this node sends.
//
// `process_message` is called for every message an accepted bus connection
// carries (MFSTART excepted: the listener answers it), for the PONG answering
// a heartbeat PING, and for the replies of the held-write check. It checks the
// sender, applies the message and returns at most one encoded reply for the
// caller to write on the same connection. It never fails: a message that
// fails a check is dropped without a reply.
//
// Callers: the listener, the heartbeat and the held-write check (bus thread),
// the meeting task.
//
// Concurrency: any thread; locks are taken one at a time (see apply.h for the
// heartbeat's order). `our_ping` / `our_pong` hold the node table as a reader
// while they sample gossip, then take the slot table.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cluster/bus/codec.h"
#include "cluster/bus/apply.h"
#include "cluster/state.h"

namespace velmor::cluster::bus {

// `peer_ip`: the text of the connection's remote ip (dotted IPv4 or IPv6),
// which stands in for a sender that announced no ip.
std::optional<std::string> process_message(const std::shared_ptr<ClusterState>& state, message::BusMessage msg,
                                           std::string_view peer_ip);

// This node's heartbeats: its own entry (only MASTER and REPLICA of its
// flags), an empty ip while it has not learned its own address, the gossip
// sample and its slot claims. A missing own entry gives empty values.
// `recipient`: the node it goes to, when known (what it claims may depend
// on it: ClusterState::slot_claims_for).
message::Ping our_ping(const ClusterState& state, const std::optional<NodeId>& recipient);
message::Pong our_pong(const ClusterState& state, const std::optional<NodeId>& recipient);
// This node's MEET (its own entry's address and config epoch).
message::Meet our_meet(const ClusterState& state);

// A PING's or PONG's fields as apply_heartbeat takes them, the sender's
// address the one it announces, else `peer_ip` (the connection's).
HeartbeatFields fields_of(message::Heartbeat&& hb, std::string_view peer_ip);

// The address a peer this node dialled at `ip` is known by: an IPv4 literal
// (also one written IPv4-mapped) in dotted form, anything else (a host name)
// as given. Never "0.0.0.0": that would stand for no address at all, and a
// peer that announces none would be recorded there.
std::string peer_socket_addr(std::string_view ip);

}  // namespace velmor::cluster::bus
