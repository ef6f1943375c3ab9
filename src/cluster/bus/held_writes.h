// cluster::bus (held-write check): a master that was told it is marked FAIL,
// that paused its writes for a manual failover, or that may have been
// replaced while it was down or silent, holds its writes (the write hold of
// the cluster state) until it has made sure it still owns its slots. The
// check asks the other slot-owning masters and every node that could have
// been elected in its place (its candidates: the nodes following it here,
// and the master it took over from), with this node's PING, how they see the
// cluster. The writes go when nobody still holds this node FAIL nor calls a
// node following it a master, no node following it answers that it follows
// another, and either every candidate answers that it still follows this
// node, or a quorum of masters answered (itself counted). A candidate that
// did not answer and that no answer names (each answer names the nodes that
// follow this one in its sender's view, cluster/bus/apply.h) is known to
// nobody any more (CLUSTER FORGET) and is not waited for. Otherwise the hold
// stays and the check runs again 200 ms later. The questions double as
// heartbeats.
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
  // The candidates its gossip names, whatever it says of them: nodes its
  // sender still knows.
  std::vector<NodeId> names;
};
// Who could have been elected in this node's place, as this node knows
// them: `followers` follow it in its table (failed ones too: one may have
// been elected and failed since); `candidates` are they and the master it
// took over from, if any.
struct Candidates {
  std::vector<NodeId> followers;
  std::vector<NodeId> candidates;
  // The followers not marked FAIL here.
  std::vector<NodeId> live;
};
// The answer a reply gives, when it is a PONG from `asked` (this node: `me`).
std::optional<Answer> answer_from(const message::BusMessage& reply, const NodeId& asked, const NodeId& me,
                                  const Candidates& who);
// The verdict over the answers (in arrival order) given the candidates and
// the quorum of masters: none when the writes may go, else the reason they
// stay. `either`: the hold of a start or a silence, which the candidates'
// word or the quorum ends; a hold for a FAIL verdict or a manual failover,
// whose replica may be in an election that its word does not show yet, ends
// only on both (its live followers' word and the quorum).
std::optional<std::string> held_verdict(const std::vector<Answer>& answers, const Candidates& who, const NodeId& me,
                                        uint64_t quorum, bool either = true);

}  // namespace velmor::cluster::bus
