// cluster::bus (held-write check): a master that was told it is marked FAIL,
// or that paused its writes for a manual failover, holds them (the write
// hold of the cluster state) until it has made sure it still owns its slots.
// The check asks the other slot-owning masters and this node's own replicas,
// with this node's PING, how they see the cluster: it lets the writes go when
// nobody still holds this node FAIL nor calls a node following it a master,
// every live replica still follows it and a quorum of masters answered
// (itself counted); otherwise the hold stays and the check runs again 200 ms
// later. The questions double as heartbeats.
//
// Callers: the failure-detection tick spawns the check when the hold's next
// check is due and none runs (failure.h `write_hold_step`).
//
// Concurrency: bus thread; tables are copied under their reader locks, the
// hold changes under its mutex, `release_held_writes` runs after it is let go.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "cluster/bus/codec.h"
#include "cluster/state.h"

namespace velmor::cluster::bus {

asio::awaitable<void> check_held_writes(std::shared_ptr<ClusterState> state);

// One useful answer: what a PONG says about the asked node and this one.
struct Answer {
  NodeId id;
  bool is_master = false;
  std::optional<NodeId> master_id;
  bool holds_it_fail = false;  // its gossip names this node FAIL
  // A node that follows this one here which its gossip names a master: one
  // elected in this node's place, perhaps failed since, that this node
  // cannot ask itself.
  std::optional<NodeId> names_master;
};
// The answer a reply gives, when it is a PONG from `asked` (this node: `me`,
// the nodes following it here: `followers`).
std::optional<Answer> answer_from(const message::BusMessage& reply, const NodeId& asked, const NodeId& me,
                                  const std::vector<NodeId>& followers);
// The verdict over the answers (in arrival order) given the replicas asked
// and the quorum: none when the writes may go, else the reason they stay.
std::optional<std::string> held_verdict(const std::vector<Answer>& answers, const std::vector<NodeId>& replicas,
                                        const NodeId& me, uint64_t quorum);

}  // namespace velmor::cluster::bus
