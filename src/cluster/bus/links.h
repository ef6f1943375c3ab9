// cluster::bus (links): one-way frames to peers (FAIL verdicts, cluster-wide
// PUBLISH), each peer's frames written in order on one outgoing connection.
//
// `send_frame` queues an encoded frame on the link of a peer (its bus address
// "ip:bus_port" and its id: with a bus secret the link's connection must
// prove to be that node), starting the link when there is none or it has
// ended. A link connects when it has a frame and no connection, writes each
// frame (sealed, with a bus secret) within 3 s (a failed write is tried once
// more on a fresh connection), never reads, and ends after 60 s without a
// frame. Frames that cannot be delivered, and frames beyond 4096 waiting for
// one peer, are dropped without a word: a dead peer cannot make memory grow.
//
// Callers: PUBLISH / SPUBLISH (client workers), failure detection (bus
// thread). Concurrency: `send_frame` may be called from any thread; the link
// table and each queue are behind their own mutexes (leaves: nothing else is
// taken while one is held); the link tasks run on the bus thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/state.h"

namespace velmor::cluster::bus {

inline constexpr std::size_t LINK_QUEUE_FRAMES = 4096;

// One peer to write to (or ask): its ip text, id and bus port.
struct Peer {
  std::string ip;
  NodeId id;
  uint16_t bus_port = 0;
  std::string addr() const { return ip + ":" + std::to_string(bus_port); }
  // What connections to it are kept under: its address and its id, for a
  // connection proves to be one node.
  std::string key() const { return addr() + "/" + id.str(); }
};

// Dropped while the bus does not run.
void send_frame(const std::shared_ptr<ClusterState>& state, const Peer& peer, std::string frame);

// Every node but this one and HANDSHAKE nodes, with an ip and a bus port;
// with `shard_master`, only that master and its replicas.
std::vector<Peer> broadcast_targets(const ClusterState& state, const NodeId* shard_master = nullptr);

// A PUBLISH (or, `sharded`, SPUBLISH) a client made here, passed on to the
// other nodes: every node not FAIL, or the owner of the channel's slot and
// its replicas. Nothing while the bus is muted or does not run.
void forward_publish(const std::shared_ptr<ClusterState>& state, std::string_view channel, std::string_view message,
                     bool sharded);

}  // namespace velmor::cluster::bus
