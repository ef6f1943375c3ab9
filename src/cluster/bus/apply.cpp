#include "cluster/bus/apply.h"

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <random>
#include <utility>

#include "base/loglevel.h"
#include "client_pause/client_pause.h"
#include "cluster/bus/manual_failover.h"
#include "cluster/bus/runtime.h"
#include "cluster/migration/flow.h"
#include "persistence/failpoints/failpoints.h"
#include "replication/state.h"

namespace velmor::cluster::bus {

namespace {

using lock_order::Hold;
using lock_order::Read;
using lock_order::Write;
namespace log = base::loglevel;

// A slot claim does not take a slot changed here by hand this recently: the
// operator's DELSLOTS or SETSLOT NODE must not be undone by a heartbeat that
// was sent before the peer heard of it.
constexpr int64_t RECENT_CHANGE_US = 5'000'000;

void raise_to(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_seq_cst);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_seq_cst)) {
  }
}

std::mt19937_64& rng() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

// Makes this node a replica of `sender`, which took the last slot of its
// shard, when the shard is still `shard_master`'s (this node, or the master it
// replicates) and that node owns no slot: it drops its election and write
// hold, ends a client pause and starts replicating from the new owner. Both
// are judged under the locks the change is made under: a promotion of this
// node since the claims were weighed (FAILOVER TAKEOVER, an election won)
// took the shard's slots, and this node, their owner now, follows nobody.
// Whether it follows.
bool follow_new_owner(const std::shared_ptr<ClusterState>& state, const NodeId& sender, const NodeId& shard_master) {
  std::string ip;
  uint16_t port = 0;
  {
    Write n(state->nodes_lock);
    const auto it = state->nodes.find(sender);
    if (it == state->nodes.end()) return false;
    const NodeId me = state->my_node_id();
    const auto own = state->nodes.find(me);
    if (own == state->nodes.end()) return false;
    const bool same_shard = shard_master == me ? own->second.has(MASTER)
                                               : own->second.has(REPLICA) && own->second.master_id == shard_master;
    // Read under the nodes lock, which a promotion changes the slots under.
    if (!same_shard || state->owns_any_slot(shard_master)) {
      if (log::enabled(log::INFO))
        log::write(log::INFO, "Cluster: " + sender.str() + " took the last slot of " + shard_master.str() +
                                  (same_shard ? std::string(", which owns slots again since")
                                              : ", and this node was promoted since: it holds that shard's slots") +
                                  "; this node does not follow " + sender.str());
      return false;
    }
    ip = it->second.ip;
    port = it->second.client_port;
    own->second.flags = (own->second.flags & ~(MASTER | REPLICA)) | REPLICA;
    own->second.master_id = sender;
    // No shard of its own now: the master it once took over from holds
    // nothing of what it will hold.
    own->second.replaced_master.reset();
    own->second.takeover_unheard = false;
  }
  {
    Hold g(state->election_mu);
    state->election.reset();
  }
  state->failover_running.store(false, std::memory_order_release);
  // Replies to this node's writes that wait for its hold to end go out when
  // the heir holds those writes: what it acknowledged as this node's
  // replica, on a link where it proved that it is the heir. Known before the
  // hold ends, which lets those replies look.
  std::optional<uint64_t> acknowledged;
  if (const replication::ReplState* repl = bus_replication(); repl != nullptr)
    acknowledged = repl->acknowledged_by(sender.view());
  state->note_heir_followed(acknowledged);
  {
    Hold g(state->write_hold_mu);
    state->write_hold.state = WriteHold::NONE;
  }
  // Its writes go to the new owner now (MOVED).
  state->writes_unconfirmed.store(false, std::memory_order_release);
  client_pause::clear_pause();
  if (state->fail_fence.exchange(false, std::memory_order_acq_rel)) state->refresh_state();
  if (log::enabled(log::INFO))
    log::write(log::INFO, "Cluster: Slots of this shard are now owned by " + sender.str() +
                              " — following it as a replica");
  if (port == 0 || ip.empty()) return true;
  if (const ClusterHooks* hooks = state->hooks.get(); hooks != nullptr && hooks->follow) hooks->follow(ip, port);
  return true;
}

// Whether a claim takes a slot from its owner. First by the slot's last
// hand-over, when the claimant says which it knows (`says_handover`: an
// older peer does not): a claim from a view that has not seen the hand-over
// this node knows of is older than the owner's title, whatever epoch it was
// made at (a replica promoted before it heard that its master handed the
// slot on), and one that knows a later hand-over than this node does is
// newer. Of one hand-over, by rank when both say theirs, by config epoch
// alone when one of them is of an older version. A node not in the table holds the slot
// by nothing, and so does one that says it is a replica (a replica serves no
// slot, whatever a view that has not heard a claim since still says). Ties
// keep the owner.
// Whether the slot's last hand-over, as the claim and this node know it,
// decides the claim: the two differ, and the later one was announced. One
// its taker withheld (and may have died with) is known to its replicas alone,
// and says nothing of the views that never heard it.
bool by_handover(const ClusterState& s, const SlotClaim& c, uint16_t slot) VELMOR_REQUIRES(s.slots_lock) {
  const HandoverEpochs& known = *s.handover_epochs;
  const uint64_t here = known[slot];
  return c.handover_epoch != here && (c.handover_epoch > here ? c.handover_announced : known.announced(slot));
}

bool claim_wins(const ClusterState& s, const NodeId& owner, const Rank& claim, const message::Standing& standing,
                bool says_handover, const SlotClaim& c, uint16_t slot)
    VELMOR_REQUIRES_SHARED(s.nodes_lock) VELMOR_REQUIRES(s.slots_lock) {
  const auto e = s.nodes.find(owner);
  if (e == s.nodes.end() || e->second.has(REPLICA)) return standing.ranked ? claim > Rank{} : claim.config > 0;
  if (says_handover && by_handover(s, c, slot)) return c.handover_epoch > (*s.handover_epochs)[slot];
  if (standing.ranked && e->second.ranked) return claim > e->second.rank();
  return claim.config > e->second.config_epoch;
}

// The node a master left with no slot follows: of the nodes that took its
// shard's slots by their claims, the one that took most (its replica that
// was promoted, not the destination of a migration it was handing slots to),
// while that node is a master that still owns slots; else the sender of the
// claim that took the last one.
NodeId shard_heir(ClusterState& s, const NodeId& shard_master, const NodeId& sender) {
  absl::flat_hash_map<NodeId, uint64_t> taken;
  {
    Hold g(s.shard_takers_mu);
    if (s.shard_takers.shard_master == shard_master) taken = s.shard_takers.taken;
  }
  NodeId heir = sender;
  uint64_t most = 0;
  for (const auto& [id, count] : taken) {
    if (count < most || (count == most && id != sender)) continue;
    bool live_master = false;
    {
      Read n(s.nodes_lock);
      const auto it = s.nodes.find(id);
      live_master = it != s.nodes.end() && it->second.has(MASTER) && !it->second.has(FAIL);
    }
    if (!live_master || !s.owns_any_slot(id)) continue;
    heir = id;
    most = count;
  }
  return heir;
}

// Slot claims of a master's heartbeat (the sender is not this node), each
// weighed by the slot's last hand-over, then by the sender's rank against the
// owner's.
void apply_slot_claims(const std::shared_ptr<ClusterState>& state, const NodeId& sender,
                       const std::vector<SlotClaim>& claims, const message::Standing& standing,
                       bool says_handover_epochs) {
  ClusterState& s = *state;
  NodeId me;
  NodeId shard_master;
  bool changed = false;
  bool shard_lost = false;
  // A slot went to the sender from another node or from none: keys of it
  // here, if any, are no longer anyone's to keep.
  bool given_elsewhere = false;
  // Slots of this shard the sender took, those this node was handing over
  // to it aside.
  uint64_t shard_taken = 0;
  std::vector<uint16_t> lost;
  std::vector<uint16_t> rerouted;
  const int64_t now = mono_us();
  // This node came back without its dataset: it holds nothing of its slots,
  // and the sender takes every slot of this node it claims, whatever their
  // ranks. A replica it had then holds what this node lost; any other
  // claimant holds at least as much (a source that took back slots whose
  // take-over this node, dying, never answered holds their keys, which the
  // title this node kept in its files would have it delete).
  const bool yield_to_sender = s.lost_dataset.load(std::memory_order_acquire);
  std::vector<uint16_t> adopted;
  std::vector<uint16_t> covered;
  // This node took the sender's slots over by FAILOVER TAKEOVER, which the
  // sender has not heard of yet: a claim of its that outranks the take-over
  // (an epoch it took meanwhile, unseen here) takes nothing, and this node
  // takes its slots over again above it. Not against a grant a vote gave
  // the sender since.
  bool take_over_again = false;
  const int64_t claimed_lately_us = static_cast<int64_t>(std::min<uint64_t>(s.node_timeout_ms, INT64_MAX / 2000) * 1000);
  const uint64_t tag = claim_tag(sender);
  // Read before the tables: the registry's lock is a leaf.
  const std::vector<migration::Range> handed = s.registry.handing_over_to(sender);
  const auto handed_over = [&](uint32_t slot) {
    return std::any_of(handed.begin(), handed.end(), [&](const migration::Range& r) {
      return slot >= r.first && slot <= r.second;
    });
  };
  {
    // The owners' epochs are read with the slots they won: a promotion here
    // changes both at once, and a claim weighed against an epoch from before
    // it would take back the slots it just won.
    Read n(s.nodes_lock);
    me = s.my_node_id();
    shard_master = me;
    // The sender came back without its dataset, and this node took its shard
    // over from it: what it claims (slots it took just before it died, which
    // nobody had heard of yet) this node takes instead, as the shard's
    // master, where the sender's claim would win.
    bool adopt = false;
    bool unheard_takeover = false;
    if (const auto it = s.nodes.find(me); it != s.nodes.end()) {
      if (it->second.master_id) shard_master = *it->second.master_id;
      adopt = standing.no_data && it->second.replaced_master == sender;
      unheard_takeover = it->second.takeover_unheard && it->second.replaced_master == sender &&
                         it->second.has(MASTER) && it->second.epoch_basis == EpochBasis::took_over &&
                         (!standing.ranked || standing.grant_epoch <= it->second.grant_epoch);
    }
    // A master back without its dataset holds nothing of the slots it claims:
    // its claims move no slot, except in the view of its own replicas, which
    // may hold their data and take them over from it.
    if (standing.no_data && shard_master != sender && !(adopt && shard_master == me)) return;
    // Slots whose keys came by MIGRATE to this shard are its own now that its
    // master claims them (ClusterState::note_moved_in).
    if (sender == shard_master && s.any_moved_in.load(std::memory_order_acquire))
      for (const SlotClaim& c : claims)
        for (uint32_t slot = c.start; slot <= c.end && slot < SLOTS; ++slot) covered.push_back(static_cast<uint16_t>(slot));
    // Who takes the slots that the claims win.
    const NodeId taker = standing.no_data && shard_master == me ? me : sender;
    Write sl(s.slots_lock);
    if (!s.claims_heard) s.claims_heard = std::make_unique<std::array<ClusterState::ClaimHeard, SLOTS>>();
    std::array<ClusterState::ClaimHeard, SLOTS>& heard = *s.claims_heard;
    HandoverEpochs& known_handovers = *s.handover_epochs;
    Read m(s.migrations_lock);
    Hold r(s.released_mu);
    for (const SlotClaim& c : claims) {
      if (c.start > c.end) continue;
      const Rank rank{standing.grant_epoch, c.epoch, standing.epoch_basis};
      for (uint32_t slot = c.start; slot <= c.end && slot < SLOTS; ++slot) {
        std::optional<NodeId>& owner = (*s.slots)[slot];
        // The owner claims the slot again: this node knows of the later of
        // the hand-over it knew and the one the claim says.
        const auto learn = [&] {
          if (!says_handover_epochs) return;
          if (c.handover_epoch > known_handovers[slot]) {
            known_handovers[slot] = c.handover_epoch;
            known_handovers.unannounced.set(slot, !c.handover_announced);
          } else if (c.handover_epoch == known_handovers[slot] && c.handover_announced) {
            known_handovers.unannounced.reset(slot);
          }
        };
        // The slot becomes the taker's by this claim: its title rests on the
        // hand-over the claim says, not on one a former owner held it by (a
        // view that knew only that one would weigh its next claims against a
        // title nobody holds the slot by any more).
        const auto take_title = [&] {
          if (!says_handover_epochs) return;
          known_handovers[slot] = c.handover_epoch;
          known_handovers.unannounced.set(slot, !c.handover_announced);
        };
        if (owner == taker) {
          if (taker == sender) {
            heard[slot] = {now, tag};
            learn();
          }
          continue;
        }
        if (const auto it = s.released_slots.find(static_cast<uint16_t>(slot));
            it != s.released_slots.end() && now - it->second < RECENT_CHANGE_US)
          continue;
        if (const auto it = s.migrations.find(static_cast<uint16_t>(slot));
            it != s.migrations.end() && it->second.kind == MigrationState::Kind::Importing)
          continue;
        if (!owner) {
          owner = taker;
          changed = true;
          take_title();
          if (taker == me) {
            adopted.push_back(static_cast<uint16_t>(slot));
          } else {
            heard[slot] = {now, tag};
            given_elsewhere = true;
          }
          continue;
        }
        if (taker == me) {
          // The sender's own slots here are its shard's; others it wins by
          // its rank, as its claim would, from an owner that holds them by
          // no claim heard since the sender died: one that still claims
          // them (a source that took back slots whose take-over the sender
          // never answered, their keys with it) holds them by a word later
          // than the one the sender kept in its files.
          if (*owner != sender) {
            const ClusterState::ClaimHeard& h = heard[slot];
            if (h.by == claim_tag(*owner) && now - h.at_us < claimed_lately_us) continue;
            if (!claim_wins(s, *owner, rank, standing, says_handover_epochs, c, static_cast<uint16_t>(slot))) continue;
          }
          owner = me;
          changed = true;
          take_title();
          adopted.push_back(static_cast<uint16_t>(slot));
          continue;
        }
        // An owner whose own heartbeat left the slot out holds it no more:
        // the first claim of it takes it.
        const bool disowned = *owner != me && heard[slot].disowned_by == claim_tag(*owner);
        // This is where a node gives up a slot, and its keys with it: only to
        // a claim that ranks above the title it holds the slot by.
        if (!(yield_to_sender && *owner == me) && !disowned &&
            !claim_wins(s, *owner, rank, standing, says_handover_epochs, c, static_cast<uint16_t>(slot)))
          continue;
        // Outranked, not outdated: a claim that wins by a later hand-over of
        // the slot is about keys this node may never have had.
        if (*owner == me && unheard_takeover && !yield_to_sender &&
            !(says_handover_epochs && by_handover(s, c, static_cast<uint16_t>(slot)))) {
          take_over_again = true;
          continue;
        }
        take_title();
        if (*owner == me) {
          lost.push_back(static_cast<uint16_t>(slot));
        } else {
          given_elsewhere = true;
        }
        // This node served it, as its owner or as a replica of its owner.
        if (*owner == me || *owner == shard_master) rerouted.push_back(static_cast<uint16_t>(slot));
        if (*owner == shard_master) {
          shard_lost = true;
          if (shard_master != me || !handed_over(slot)) ++shard_taken;
        }
        owner = sender;
        heard[slot] = {now, tag};
        changed = true;
      }
    }
    // What the sender claims is all it holds (its replicas hear even the
    // claims it withholds, and nobody else gives it those yet): a slot this
    // view gives it that its claims leave out, it gave up in its own view
    // (to a claim this node may not have heard), and it is no title to keep
    // the slot by. Not while it is back without its dataset: it gives every
    // slot up to any claim then, and a replica of it that holds their keys
    // takes them over from it.
    if (taker == sender && !standing.no_data) {
      std::bitset<SLOTS> claimed;
      for (const SlotClaim& c : claims)
        for (uint32_t slot = c.start; slot <= c.end && slot < SLOTS; ++slot) claimed.set(slot);
      for (std::size_t slot = 0; slot < SLOTS; ++slot)
        if (!claimed.test(slot) && (*s.slots)[slot] == sender) heard[slot].disowned_by = tag;
    }
  }
  if (!covered.empty()) s.clear_moved_in(covered);
  if (take_over_again) {
    if (const std::optional<uint64_t> epoch = s.bump_epoch()) {
      {
        Write n(s.nodes_lock);
        if (const auto own = s.nodes.find(me); own != s.nodes.end() && own->second.config_epoch < *epoch)
          own->second.config_epoch = *epoch;
      }
      log::log_at(log::WARN, "Cluster: " + sender.str() + ", which this node took over from by FAILOVER TAKEOVER, "
                             "claims its slots at an epoch above the take-over's, from before it heard of it: "
                             "taking them over again at epoch " + std::to_string(*epoch));
      s.save_soon();
      spawn_heartbeat_round(state);
    } else {
      log::log_at(log::WARN, "Cluster: " + sender.str() + ", which this node took over from by FAILOVER TAKEOVER, "
                             "claims its slots above the take-over, which cannot take them over again: " +
                             std::string(EPOCHS_EXHAUSTED));
    }
  }
  if (!adopted.empty()) {
    // A lost-slot deletion begun before leaves them alone now.
    s.deletions->raise_claims(adopted);
    std::string ranges;
    for (const auto& [first, last] : slot_ranges(adopted)) {
      if (!ranges.empty()) ranges += ',';
      ranges += std::to_string(first);
      if (last != first) ranges += "-" + std::to_string(last);
    }
    log::log_at(log::WARN, "Cluster: " + sender.str() + ", which this node took over from, came back without its "
                           "dataset and claims slots " + ranges + ": this node holds its shard now and takes them");
  }
  if (shard_taken != 0) {
    Hold g(s.shard_takers_mu);
    if (s.shard_takers.shard_master != shard_master) {
      s.shard_takers.shard_master = shard_master;
      s.shard_takers.taken.clear();
    }
    s.shard_takers.taken[sender] += shard_taken;
  }
  if (given_elsewhere) s.look_for_orphans();
  if (!rerouted.empty()) advance_handoff_generation(rerouted);
  if (changed) {
    Read sl(s.slots_lock);
    Write m(s.migrations_lock);
    for (auto it = s.migrations.begin(); it != s.migrations.end();) {
      const bool gone = it->second.kind == MigrationState::Kind::Migrating && (*s.slots)[it->first] != me;
      if (gone) {
        s.migrations.erase(it++);
      } else {
        ++it;
      }
    }
    s.any_migration.store(!s.migrations.empty(), std::memory_order_release);
  }
  if (shard_lost) {
    // Nothing is held here: a promotion of this node may come in between,
    // which follow_new_owner sees.
    persistence::failpoints::failpoint("shard-slot-taken");
    if (!s.owns_any_slot(shard_master) && follow_new_owner(state, shard_heir(s, shard_master, sender), shard_master))
      return;
  }
  if (!lost.empty()) migration::drop_lost_slots(s, std::move(lost));
}

// Whether `id`'s FORGET ban still runs at `now`.
bool banned(const ClusterState& s, const NodeId& id, uint64_t now) VELMOR_REQUIRES_SHARED(s.forgotten_lock) {
  const auto it = s.forgotten.find(id);
  return it != s.forgotten.end() && now < it->second;
}

}  // namespace

uint16_t bus_port_for(uint16_t client_port) noexcept {
  const uint32_t sum = static_cast<uint32_t>(client_port) + 10000;
  return static_cast<uint16_t>(std::min<uint32_t>(sum, 65535));
}

std::string sender_address(std::string_view announced, std::string_view peer_ip) {
  if (announced.empty() || announced == "0.0.0.0") return std::string(peer_ip);
  return std::string(announced);
}

void upsert_node(ClusterState& s, const NodeId& id, std::string_view ip, uint16_t client_port, uint16_t bus_port,
                 uint64_t config_epoch, uint32_t flags, const std::optional<NodeId>& master_id, bool direct,
                 uint64_t grant_epoch, EpochBasis basis, bool ranked) {
  if (id == s.my_node_id()) return;
  // The peers-at-start set ranks before the node table: read it first.
  bool unconfirmed = false;
  if (!direct) {
    Read p(s.peers_at_start_lock);
    unconfirmed = s.peers_at_start.contains(id);
  }
  {
    Write n(s.nodes_lock);
    // A CLUSTER MEET placeholder gives way to the real id behind its address.
    for (auto it = s.nodes.begin(); it != s.nodes.end();) {
      const ClusterNode& e = it->second;
      if (e.has(HANDSHAKE) && e.ip == ip && e.client_port == client_port && e.id != id) {
        s.nodes.erase(it++);
      } else {
        ++it;
      }
    }
    auto [it, fresh] = s.nodes.try_emplace(id);
    ClusterNode& e = it->second;
    if (fresh) {
      e.id = id;
      e.ip = std::string(ip);
      e.client_port = client_port;
      e.cluster_port = bus_port;
      e.membership = ++s.memberships;
    }
    if (direct) {
      e.client_port = client_port;
      e.cluster_port = bus_port;
      if (!ip.empty()) e.ip = std::string(ip);
    } else if (fresh || e.ip.empty()) {
      e.client_port = client_port;
      e.cluster_port = bus_port;
      if (!ip.empty()) e.ip = std::string(ip);
    } else if (!ip.empty() && (flags & (PFAIL | FAIL | NOADDR)) == 0 && (unconfirmed || e.has(PFAIL | FAIL))) {
      e.ip = std::string(ip);
      e.client_port = client_port;
      e.cluster_port = bus_port;
    }
    e.raise_rank(Rank{grant_epoch, config_epoch, basis}, ranked);
    e.flags &= ~HANDSHAKE;
    if (fresh || direct) {
      if ((flags & MASTER) != 0) {
        e.flags = (e.flags & ~(MASTER | REPLICA | HANDSHAKE)) | MASTER;
        e.master_id.reset();
      } else if ((flags & REPLICA) != 0) {
        e.flags = (e.flags & ~(MASTER | REPLICA | HANDSHAKE)) | REPLICA;
        if (master_id) e.master_id = master_id;
      }
    }
    if (direct) {
      e.pong_received = now_ms();
      e.flags &= ~PFAIL;
    } else if (fresh) {
      e.added_ms = now_ms();
    }
  }
  if (direct) {
    {
      Write p(s.peers_at_start_lock);
      s.peers_at_start.erase(id);
    }
    s.clear_failure_reports(id);
  }
}

void apply_heartbeat(const std::shared_ptr<ClusterState>& state, HeartbeatFields hb) {
  ClusterState& s = *state;
  const uint64_t now = now_ms();
  Read forgotten(s.forgotten_lock);
  if (banned(s, hb.sender_id, now)) return;

  upsert_node(s, hb.sender_id, hb.ip, hb.client_port, hb.bus_port, hb.config_epoch,
              hb.flags & (MYSELF | MASTER | REPLICA | HANDSHAKE | NOADDR), hb.master_id, true,
              hb.standing.grant_epoch, hb.standing.epoch_basis, hb.standing.ranked);
  // This node's master says which slots MIGRATE brought it: a replica
  // elected in its place holds their keys, maybe alone.
  const bool from_my_master = s.my_master() == hb.sender_id;
  if (from_my_master && s.mirror_moved_in(hb.moved_in) && log::enabled(log::INFO))
    log::write(log::INFO, "Cluster: Keys MIGRATE brought to the master " + hb.sender_id.str() + " of slots it does "
                          "not own yet: " + (hb.moved_in.empty() ? std::string("none") : migration::ranges_text(hb.moved_in)));
  // This node's master says which take-overs it asked for and does not know
  // the outcome of: a replica elected in its place asks in its turn.
  if (from_my_master && s.mirror_asked(hb.sender_id, std::move(hb.asked)) && log::enabled(log::INFO)) {
    std::string said;
    {
      Hold g(s.asked_mu);
      for (const migration::OpenTakeover& t : s.masters_asked)
        said += (said.empty() ? "" : "; ") + migration::ranges_text(t.ranges) + " to " + t.dest.str();
    }
    log::write(log::INFO, "Cluster: Take-overs the master " + hb.sender_id.str() + " asked for and does not know the "
                          "outcome of: " + (said.empty() ? std::string("none") : said));
  }
  // The master this node took over from says it follows a node: it has heard
  // of the take-over (or of a later owner), and a claim it makes from now on
  // is weighed as any other.
  if ((hb.flags & REPLICA) != 0) {
    Write n(s.nodes_lock);
    if (const auto own = s.nodes.find(s.my_node_id());
        own != s.nodes.end() && own->second.takeover_unheard && own->second.replaced_master == hb.sender_id)
      own->second.takeover_unheard = false;
  }
  raise_to(s.current_epoch, hb.config_epoch);

  // Two masters of one rank (the same grant, config epoch and basis): nothing
  // tells their claims apart, so the one with the smaller id moves on. Of two
  // masters whose ranks differ the rank orders the claims, and neither moves:
  // a move is an epoch taken without a vote, and must not lift a node over
  // one that a vote, or the data it holds, ranks above it. A master back
  // without its dataset never moves: it has nothing to rank by.
  const NodeId me = s.my_node_id();
  if ((hb.flags & MASTER) != 0 && hb.sender_id >= me && !s.lost_dataset.load(std::memory_order_acquire)) {
    bool collides = false;
    {
      Read n(s.nodes_lock);
      const auto own = s.nodes.find(me);
      // A node of an older version says no rank: its config epoch alone.
      collides = own != s.nodes.end() && own->second.has(MASTER) &&
                 (hb.standing.ranked
                      ? own->second.rank() == Rank{hb.standing.grant_epoch, hb.config_epoch, hb.standing.epoch_basis}
                      : own->second.config_epoch == hb.config_epoch);
    }
    if (collides) {
      if (const std::optional<uint64_t> moved = s.bump_epoch()) {
        {
          Write n(s.nodes_lock);
          if (const auto own = s.nodes.find(me); own != s.nodes.end()) {
            own->second.config_epoch = *moved;
            own->second.epoch_basis = EpochBasis::moved;
          }
        }
        if (log::enabled(log::INFO))
          log::write(log::INFO, "Cluster: config epoch collision with " + hb.sender_id.str() + " — moved to " +
                                    std::to_string(*moved));
      } else {
        log::log_at(log::WARN, "Cluster: config epoch collision with " + hb.sender_id.str() + " not resolved: " +
                                   std::string(EPOCHS_EXHAUSTED));
      }
    }
  }

  s.set_peer_hostname(hb.sender_id, hb.hostname, true);
  s.set_peer_client_port(hb.sender_id, hb.announced_client_port, true);

  // A FAIL verdict about a slot owner stands for twice the node timeout, so
  // that a replica has time to take its slots over; anyone else talking again
  // is simply back.
  bool flagged_fail = false;
  {
    Read n(s.nodes_lock);
    const auto it = s.nodes.find(hb.sender_id);
    flagged_fail = it != s.nodes.end() && it->second.has(FAIL);
  }
  // The slot scan only for a sender flagged FAIL: heartbeats come often.
  const bool owns_slots = flagged_fail && s.owns_any_slot(hb.sender_id);
  bool lifted = false;
  if (flagged_fail) {
    Write n(s.nodes_lock);
    if (const auto it = s.nodes.find(hb.sender_id); it != s.nodes.end() && it->second.has(FAIL)) {
      ClusterNode& e = it->second;
      const uint64_t ago = now > e.fail_time ? now - e.fail_time : 0;
      const bool keep = e.has(MASTER) && owns_slots && ago <= 2 * s.node_timeout_ms;
      if (!keep) {
        e.flags &= ~FAIL;
        e.fail_time = 0;
        lifted = true;
      }
    }
  }
  if (lifted) {
    if (log::enabled(log::INFO))
      log::write(log::INFO, "Cluster: Node " + hb.sender_id.str() + " is reachable again — clearing FAIL");
    s.clear_failure_reports(hb.sender_id);
    s.refresh_state();
  }

  bool sender_is_master = false;
  {
    Read n(s.nodes_lock);
    const auto it = s.nodes.find(hb.sender_id);
    sender_is_master = it != s.nodes.end() && it->second.has(MASTER);
  }
  for (message::GossipEntry& g : hb.gossip) {
    if (g.id == me || banned(s, g.id, now)) continue;
    if ((g.flags & (PFAIL | FAIL)) != 0 && sender_is_master) {
      Write r(s.failure_reports_lock);
      auto& reports = s.failure_reports[g.id];
      reports[hb.sender_id] = now;
      const uint64_t window = 2 * s.node_timeout_ms;
      for (auto it = reports.begin(); it != reports.end();) {
        if (now >= window && it->second <= now - window) {
          reports.erase(it++);
        } else {
          ++it;
        }
      }
    }
    upsert_node(s, g.id, g.ip, g.client_port, g.cluster_port, g.config_epoch, g.flags, g.master_id, false,
                g.grant_epoch, g.epoch_basis, g.ranked);
    s.set_peer_hostname(g.id, g.hostname, false);
    s.set_peer_client_port(g.id, g.announced_client_port, false);
  }

  // A master that claims nothing says so too: it holds no slot.
  if ((hb.flags & MASTER) != 0 && s.enabled.load(std::memory_order_relaxed) && hb.sender_id != me)
    apply_slot_claims(state, hb.sender_id, hb.slot_claims, hb.standing, hb.says_handover_epochs);

  s.save_soon();
}

namespace {

message::GossipEntry entry(const ClusterNode& n) {
  message::GossipEntry g;
  g.id = n.id;
  g.ip = n.ip;
  g.client_port = n.client_port;
  g.cluster_port = n.cluster_port;
  g.config_epoch = n.config_epoch;
  g.grant_epoch = n.grant_epoch;
  g.epoch_basis = n.epoch_basis;
  g.ranked = n.ranked;
  g.flags = n.flags & (MASTER | REPLICA | PFAIL | FAIL);
  g.master_id = n.master_id;
  g.hostname = n.hostname;
  g.announced_client_port = n.announced_client_port;
  return g;
}

}  // namespace

void name_to_sender(const ClusterState& s, const NodeId& sender, std::span<const SlotClaim> claims,
                    std::vector<message::GossipEntry>& gossip) {
  const NodeId me = s.my_node_id();
  absl::flat_hash_set<NodeId> named;
  for (const message::GossipEntry& g : gossip) named.insert(g.id);
  const auto add = [&](const ClusterNode& n) {
    if (n.id == me || n.id == sender || n.has(HANDSHAKE) || !named.insert(n.id).second) return;
    gossip.push_back(entry(n));
  };
  Read n(s.nodes_lock);
  for (const auto& [id, node] : s.nodes)
    if (node.master_id == sender) add(node);
  Read sl(s.slots_lock);
  if (!s.slots) return;
  std::optional<NodeId> last;  // runs of one owner are looked up once
  for (const SlotClaim& c : claims)
    for (uint32_t slot = c.start; slot <= c.end && slot < SLOTS; ++slot) {
      const std::optional<NodeId>& owner = (*s.slots)[slot];
      if (!owner || *owner == sender || owner == last) continue;
      last = owner;
      if (const auto it = s.nodes.find(*owner); it != s.nodes.end()) add(it->second);
    }
}

std::vector<message::GossipEntry> sample_gossip(const NodeMap& nodes, const NodeId& own_id) {
  std::vector<message::GossipEntry> out;
  std::vector<const ClusterNode*> healthy;
  for (const auto& [id, n] : nodes) {
    if (id == own_id || n.has(HANDSHAKE)) continue;
    if (n.has(PFAIL | FAIL)) {
      out.push_back(entry(n));
    } else {
      healthy.push_back(&n);
    }
  }
  // A partial Fisher-Yates draw: the first k of the shuffled list.
  const std::size_t k = std::min<std::size_t>(3, healthy.size());
  for (std::size_t i = 0; i < k; ++i) {
    std::uniform_int_distribution<std::size_t> pick(i, healthy.size() - 1);
    std::swap(healthy[i], healthy[pick(rng())]);
    out.push_back(entry(*healthy[i]));
  }
  return out;
}

bool insert_handshake_placeholder(ClusterState& s, std::string_view ip, uint16_t client_port) {
  Write n(s.nodes_lock);
  for (const auto& [id, node] : s.nodes)
    if (node.ip == ip && node.client_port == client_port) return false;
  ClusterNode p;
  p.id = node::generate_node_id();
  p.ip = std::string(ip);
  p.client_port = client_port;
  p.cluster_port = bus_port_for(client_port);
  p.flags = HANDSHAKE;
  p.added_ms = now_ms();
  p.ping_sent = p.added_ms;
  s.nodes.emplace(p.id, std::move(p));
  return true;
}

}  // namespace velmor::cluster::bus
