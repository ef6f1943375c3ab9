// The held-write check.
#include "cluster/bus/held_writes.h"

#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "base/loglevel.h"
#include "cluster/bus/dialer.h"
#include "cluster/bus/dispatch.h"
#include "cluster/bus/heartbeat.h"
#include "cluster/bus/loops.h"
#include "cluster/bus/runtime_internal.h"

namespace velmor::cluster::bus {

namespace {

namespace log = base::loglevel;
using lock_order::Hold;
using lock_order::Read;

constexpr uint64_t RECHECK_MS = 200;
constexpr uint64_t LOG_EVERY_MS = 5000;

bool among(const std::vector<NodeId>& ids, const NodeId& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// Asks the cluster; none when this node still owns its slots.
asio::awaitable<std::optional<std::string>> ask(std::shared_ptr<ClusterState> state) {
  if (TEST_BUS_MUTED.load(std::memory_order_relaxed)) co_return std::string("(test) the bus is muted");
  const NodeId me = state->my_node_id();
  {
    Read n(state->nodes_lock);
    const auto mine = state->nodes.find(me);
    // A node that is no longer a master has nothing to hold.
    if (mine == state->nodes.end() || !mine->second.has(MASTER)) co_return std::nullopt;
  }
  absl::flat_hash_set<NodeId> owners;
  {
    Read s(state->slots_lock);
    for (const std::optional<NodeId>& o : *state->slots)
      if (o) owners.insert(*o);
  }
  if (!owners.contains(me)) co_return std::nullopt;
  Candidates who;
  who.candidates = state->holders_of_my_data();
  std::vector<Peer> masters, candidates;
  {
    Read n(state->nodes_lock);
    for (const auto& [id, node] : state->nodes) {
      if (id == me || node.has(HANDSHAKE)) continue;
      // A failed one too: it may have been elected, and failed since.
      if (node.master_id == me) who.followers.push_back(id);
      if (node.master_id == me && !node.has(FAIL)) who.live.push_back(id);
      if (node.ip.empty() || node.cluster_port == 0) continue;
      if (node.has(MASTER) && owners.contains(id) && !among(who.candidates, id))
        masters.push_back(Peer{node.ip, id, node.cluster_port});
      // A failed candidate is asked too: its word, if it answers, settles it.
      if (among(who.candidates, id)) candidates.push_back(Peer{node.ip, id, node.cluster_port});
    }
  }
  const uint64_t quorum = owners.size() / 2 + 1;
  const Millis timeout{std::clamp<uint64_t>(state->node_timeout_ms, 500, 5000)};
  std::vector<Peer> asked = masters;
  asked.insert(asked.end(), candidates.begin(), candidates.end());
  std::vector<asio::awaitable<Exchanged>> questions;
  // Each its own: what a heartbeat tells a replica of this node (the slots
  // MIGRATE brought, the take-overs asked for) it takes as the whole of it.
  for (const Peer& p : asked) questions.push_back(exchange(timeout, state, p.addr(), p.id, our_ping(*state, p.id)));
  std::vector<Answer> answers;
  for (auto& [index, result] : co_await gather(std::move(questions))) {
    if (!result.reply) continue;
    if (std::optional<Answer> a = answer_from(*result.reply, asked[index].id, me, who))
      answers.push_back(std::move(*a));
    (void)process_message(state, std::move(*result.reply), peer_socket_addr(asked[index].ip));
  }
  bool either = false;
  {
    Hold g(state->write_hold_mu);
    // A FAIL verdict or a manual failover that came during the hold counts
    // as one of its own.
    either = (state->write_hold.reason == HoldReason::started || state->write_hold.reason == HoldReason::silent) &&
             state->write_hold.state != WriteHold::HELD_WITH_PAUSE;
  }
  either = either && !state->fail_fence.load(std::memory_order_acquire);
  co_return held_verdict(answers, who, me, quorum, either);
}

}  // namespace

std::optional<Answer> answer_from(const message::BusMessage& reply, const NodeId& asked, const NodeId& me,
                                  const Candidates& who) {
  const auto* pong = std::get_if<message::Pong>(&reply);
  if (pong == nullptr || pong->sender_id != asked) return std::nullopt;
  Answer a;
  a.id = pong->sender_id;
  a.is_master = (pong->sender_flags & MASTER) != 0;
  a.master_id = pong->sender_master_id;
  for (const message::GossipEntry& g : pong->gossip) {
    if (g.id == me && (g.flags & FAIL) != 0) a.holds_it_fail = true;
    if (!a.names_master && (g.flags & MASTER) != 0 && among(who.followers, g.id)) a.names_master = g.id;
    if (among(who.candidates, g.id) && !among(a.names, g.id)) a.names.push_back(g.id);
  }
  return a;
}

std::optional<std::string> held_verdict(const std::vector<Answer>& answers, const Candidates& who, const NodeId& me,
                                        uint64_t quorum, bool either) {
  for (const Answer& a : answers)
    if (a.holds_it_fail) return a.id.str() + " still holds it FAIL";
  for (const Answer& a : answers)
    if (a.names_master) return a.id.str() + " says that its replica " + a.names_master->str() + " is a master";
  const auto answer_of = [&](const NodeId& id) -> const Answer* {
    for (const Answer& a : answers)
      if (a.id == id) return &a;
    return nullptr;
  };
  const auto follows_me = [&](const Answer& a) { return !a.is_master && a.master_id == me; };
  for (const NodeId& f : who.followers)
    // A replica that went its own way may have been promoted over this node.
    if (const Answer* a = answer_of(f); a != nullptr && !follows_me(*a)) return f.str() + " is no longer its replica";
  uint64_t masters = 1;  // itself
  for (const Answer& a : answers)
    if (a.is_master && !among(who.candidates, a.id)) ++masters;
  const std::string short_of =
      std::to_string(masters) + " of the " + std::to_string(quorum) + " masters it needs have answered, itself counted";
  if (!either) {
    for (const NodeId& r : who.live)
      if (!answer_of(r)) return "its replica " + r.str() + " has not answered";
    if (masters < quorum) return short_of;
    return std::nullopt;
  }
  // The word of every node that could have been elected in its place: none
  // was. One that did not answer is waited for while some answer still
  // names it; one that no node that answered knows any more was forgotten.
  std::optional<NodeId> waited;  // the first candidate whose word is missing
  bool any_follows = false;
  for (const NodeId& c : who.candidates) {
    const Answer* a = answer_of(c);
    if (a != nullptr && follows_me(*a)) {
      any_follows = true;
      continue;
    }
    const bool named = std::any_of(answers.begin(), answers.end(), [&](const Answer& o) { return among(o.names, c); });
    if ((a != nullptr || named) && !waited) waited = c;
  }
  if (any_follows && !waited) return std::nullopt;
  if (masters >= quorum) return std::nullopt;
  if (!waited)
    for (const NodeId& c : who.candidates)
      if (const Answer* a = answer_of(c); a == nullptr || !follows_me(*a)) {
        waited = c;
        break;
      }
  if (waited && !answer_of(*waited)) return "its replica " + waited->str() + " has not answered, and " + short_of;
  if (waited) return waited->str() + " does not say that it follows it, and " + short_of;
  return short_of;
}

asio::awaitable<void> check_held_writes(std::shared_ptr<ClusterState> state) {
  const uint64_t silences = state->silences.load(std::memory_order_acquire);
  std::optional<std::string> reason = co_await ask(state);
  bool release = false;
  {
    Hold g(state->write_hold_mu);
    WriteHold& h = state->write_hold;
    if (h.state == WriteHold::NONE) co_return;  // lifted meanwhile
    h.check_running = false;
    if (!reason) {
      release = true;
    } else {
      const uint64_t now = now_ms();
      h.check_at_ms = now + RECHECK_MS;
      if (now >= h.last_log_ms + LOG_EVERY_MS || h.last_log_ms == 0) {
        h.last_log_ms = now;
        if (log::enabled(log::WARN))
          log::write(log::WARN, "Cluster: Writes held since " + std::string(hold_reason_text(h.reason)) + " (" +
                                    std::to_string(now > h.since_ms ? now - h.since_ms : 0) + " ms ago) stay held: " +
                                    *reason);
      }
    }
  }
  if (release && !state->confirm_held_writes(silences)) {
    // The answers are older than a silence of this node: asked again at once.
    Hold g(state->write_hold_mu);
    state->write_hold.check_at_ms = now_ms();
  }
}

}  // namespace velmor::cluster::bus
