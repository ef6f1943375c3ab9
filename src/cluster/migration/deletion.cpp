// Deleting the keys of slots this node no longer owns: in the background for
// slots other masters took (or imports that never completed before a
// restart), in place for an import that failed and for slots about to come
// back. A slot that is being imported again, or that this node owns again,
// is left alone from the moment that happens (its import generation moves).
#include <algorithm>
#include <thread>

#include "base/loglevel.h"
#include "base/thread_names.h"
#include "cluster/migration/flow.h"
#include "cluster/slot.h"
#include "cluster/state.h"
#include "mem/value_slab.h"
#include "persistence/failpoints/failpoints.h"
#include "replication/propagate.h"
#include "replication/state.h"
#include "store/entry.h"
#include "store/slot_keys.h"
#include "store/store.h"
#include "sync/command_gate.h"
#include "sync/write_gate.h"
#include "sync/write_order.h"
#include "tracking/tracking.h"
#include "txn/watch.h"

namespace velmor::cluster::migration {

namespace {

namespace log = base::loglevel;

constexpr std::size_t DELETE_BATCH = 128;
// Slots whose keys are listed before they are deleted: enough for the
// listing to walk many chains at once, never the whole run.
constexpr std::size_t SLOTS_LISTED_AT_ONCE = 1024;

// The handles start installed; read without a lock once set.
std::atomic<Env*> HANDLES{nullptr};

void log_stopped_and_kept(std::string_view label, const Deleted& d) {
  if (!log::enabled(log::INFO)) return;
  if (d.stopped)
    log::write(log::INFO, "Cluster: stopped deleting the keys of " + std::string(label) + " after " +
                              std::to_string(d.deleted) +
                              ": this node has become a replica since it began, or a master afresh, and the keys it "
                              "has now are not the ones it set out to delete");
  if (d.kept != 0)
    log::write(log::INFO, "Cluster: kept the keys of " + std::to_string(d.kept) + " slot(s) of " + std::string(label) +
                              ": they came back to this node while they were being deleted, and keys written to them "
                              "here since are not to be deleted");
}

bool replica_now(const Env& env) { return env.repl->is_replica.load() || env.cluster->my_master_id().has_value(); }

void lost_slots_thread(Env env, DeleteRun run, std::size_t slot_count, uint64_t generation) {
  base::thread_names::set_current("velmor-lost-slots");
  const Deleted d = delete_keys(run, generation, env, true);
  { DeleteRun ended = std::move(run); }
  log_stopped_and_kept("slots owned by another node", d);
  if (log::enabled(log::INFO))
    log::write(log::INFO, "Cluster: done with the keys of " + std::to_string(slot_count) +
                              " slot(s) owned by another node: " + std::to_string(d.deleted) + " deleted");
}

// A look for keys of slots other masters own at most this often while one
// is due: each costs a count per shard, and what keeps one due (a claim not
// heard yet, an owner failing, a slot in flux) passes in seconds.
constexpr int64_t ORPHAN_LOOK_EVERY_US = 1'000'000;
// A slot changed here by hand this recently is the operator's business: a
// claim heard meanwhile may predate the change.
constexpr int64_t RELEASED_LATELY_US = 5'000'000;

struct OrphanPick {
  std::vector<uint16_t> slots;     // to delete the keys of
  std::vector<uint16_t> moved_in;  // kept: they came by MIGRATE (ClusterState::note_moved_in)
  bool pending = false;            // keys left that may become deletable later
};

// The slots of `held` (slots with keys here) whose keys are no longer this
// node's to keep: each is owned by another master, reachable, that has
// claimed it in a heartbeat of its own since `since`; not migrating away or
// being imported here, nor changed here by hand lately. A slot nobody owns
// is nobody's to clear. Slots that may become deletable (owner failing,
// claim not heard since, in flux) mark the pick pending.
OrphanPick pick_orphans(ClusterState& state, std::span<const uint16_t> held, int64_t since) {
  OrphanPick out;
  const NodeId me = state.my_node_id();
  std::vector<uint16_t> candidates;
  {
    lock_order::Read n(state.nodes_lock);
    lock_order::Read sl(state.slots_lock);
    lock_order::Read m(state.migrations_lock);
    const ClusterState::ClaimHeard none;
    for (const uint16_t slot : held) {
      const std::optional<NodeId>& owner = (*state.slots)[slot];
      if (!owner || *owner == me) continue;
      const auto node = state.nodes.find(*owner);
      const ClusterState::ClaimHeard& heard = state.claims_heard ? (*state.claims_heard)[slot] : none;
      const bool in_flux = state.migrations.contains(slot);
      if (node == state.nodes.end() || !node->second.has(MASTER) || node->second.has(PFAIL | FAIL) || in_flux ||
          heard.by != claim_tag(*owner) || heard.at_us < since || heard.disowned_by == heard.by) {
        out.pending = true;
        continue;
      }
      candidates.push_back(slot);
    }
  }
  if (candidates.empty()) return out;
  {
    const int64_t now = mono_us();
    std::vector<uint16_t> kept;
    kept.reserve(candidates.size());
    lock_order::Hold r(state.released_mu);
    for (const uint16_t slot : candidates) {
      const auto it = state.released_slots.find(slot);
      if (it != state.released_slots.end() && now - it->second < RELEASED_LATELY_US) {
        out.pending = true;
      } else {
        kept.push_back(slot);
      }
    }
    candidates = std::move(kept);
  }
  // Keys MIGRATE brought that no claim of this shard covered: their source
  // deleted them as it sent them, and an owner that claims the slot holds
  // it by the title they left, not one above it.
  {
    std::vector<uint16_t> moved;
    std::erase_if(candidates, [&](uint16_t slot) {
      if (!state.moved_in(slot)) return false;
      moved.push_back(slot);
      return true;
    });
    out.moved_in = std::move(moved);
  }
  if (const std::vector<uint16_t> spared = state.registry.not_handed_over(candidates); !spared.empty()) {
    out.pending = true;
    std::vector<bool> kept(SLOTS, false);
    for (const uint16_t slot : spared) kept[slot] = true;
    std::erase_if(candidates, [&](uint16_t slot) { return kept[slot]; });
  }
  out.slots = std::move(candidates);
  return out;
}

void orphans_thread(Env env, int64_t since) {
  base::thread_names::set_current("velmor-lost-slots");
  ClusterState& state = *env.cluster;
  bool pending = false;
  if (!replica_now(env)) {
    const uint64_t generation = env.repl->replicaof_epoch.load();
    const std::vector<uint64_t> counts = store::slot_keys::counts(store::db_of(env.store, 0));
    std::vector<uint16_t> held;
    for (uint32_t slot = 0; slot < SLOTS; ++slot)
      if (counts[slot] != 0) held.push_back(static_cast<uint16_t>(slot));
    OrphanPick pick = pick_orphans(state, held, since);
    pending = pick.pending;
    if (!pick.moved_in.empty())
      log::log_at(log::WARN, "Cluster: Kept the keys of " + std::to_string(pick.moved_in.size()) + " slot(s) (" +
                                 ranges_text(slot_ranges(pick.moved_in)) +
                                 ") that other masters own: they came here by MIGRATE, which deleted them on its "
                                 "source, and no claim of this node's shard has covered them; they may be the only "
                                 "copy (MIGRATE them to the owner)");
    if (!pick.slots.empty()) {
      // The run passes over the slots of imports under way here.
      DeleteRun run = DeleteRun::begin(state, pick.slots, std::nullopt);
      std::erase_if(pick.slots, [&](uint16_t slot) { return !run.active(slot); });
      if (run.any()) {
        log::log_at(log::INFO, "Cluster: This node holds keys of " + std::to_string(pick.slots.size()) +
                                   " slot(s) (" + ranges_text(slot_ranges(pick.slots)) +
                                   ") that other masters own and serve; deleting them");
        const Deleted d = delete_keys(run, generation, env, true);
        pending = pending || d.stopped;
        log_stopped_and_kept("slots owned by another node", d);
        if (log::enabled(log::INFO))
          log::write(log::INFO, "Cluster: done with the keys of " + std::to_string(pick.slots.size()) +
                                    " slot(s) owned by another node: " + std::to_string(d.deleted) + " deleted");
      }
    }
  } else {
    // Not a master (yet: a promotion arms the look before the replication
    // side has switched); the look waits.
    pending = true;
  }
  // Due again from the same moment while keys wait for their owner's word; a
  // newer arming in the meantime stands.
  int64_t zero = 0;
  if (pending) (void)state.orphans_due_since.compare_exchange_strong(zero, since, std::memory_order_acq_rel);
  state.orphans_looked_at.store(mono_us(), std::memory_order_release);
  state.orphans_looking.store(false, std::memory_order_release);
}

}  // namespace

const Env* installed_handles() noexcept { return HANDLES.load(std::memory_order_acquire); }

void install_handles(Env env) {
  Env* fresh = new Env(std::move(env));
  Env* none = nullptr;
  if (!HANDLES.compare_exchange_strong(none, fresh)) delete fresh;
}

// ---- runs ------------------------------------------------------------------------------------

DeleteRun DeleteRun::begin(ClusterState& state, std::span<const uint16_t> slots,
                           std::optional<std::string_view> pass_over) {
  DeleteRun run(state.deletions);
  const node::NodeId me = state.my_node_id();
  std::vector<Range> importing;
  for (const Task& t : state.registry.all())
    if (t.operation == Operation::Import && t.in_progress() && !(pass_over && t.id == *pass_over))
      importing.insert(importing.end(), t.ranges.begin(), t.ranges.end());
  lock_order::Read sl(state.slots_lock);
  lock_order::Read m(state.migrations_lock);
  lock_order::Hold d(state.deletions->mutex());
  DeletionCounts& counts = state.deletions->counts_locked();
  for (const uint16_t slot : slots) {
    if (slot >= SLOTS || (*state.slots)[slot] == me) continue;
    if (const auto it = state.migrations.find(slot);
        it != state.migrations.end() && it->second.kind == MigrationState::Kind::Importing)
      continue;
    if (std::any_of(importing.begin(), importing.end(),
                    [&](const Range& r) { return slot >= r.first && slot <= r.second; }))
      continue;
    if (run.table_[slot].active) continue;
    run.table_[slot] = Entry{true, counts.claims[slot]};
    ++counts.deleting[slot];
    ++run.active_count_;
  }
  return run;
}

DeleteRun::~DeleteRun() {
  if (!deletions_ || active_count_ == 0) return;
  lock_order::Hold d(deletions_->mutex());
  DeletionCounts& counts = deletions_->counts_locked();
  for (std::size_t slot = 0; slot < table_.size(); ++slot)
    if (table_[slot].active && counts.deleting[slot] > 0) --counts.deleting[slot];
}

std::vector<bool> DeleteRun::still_to_delete(DeletionCounts& counts, std::span<const std::string> keys) {
  std::vector<bool> out;
  out.reserve(keys.size());
  for (const std::string& key : keys) {
    const uint16_t slot = key_hash_slot(key);
    Entry& e = table_[slot];
    if (!e.active) {
      out.push_back(false);
    } else if (counts.claims[slot] == e.generation) {
      out.push_back(true);
    } else {
      e.active = false;
      --active_count_;
      if (counts.deleting[slot] > 0) --counts.deleting[slot];
      ++kept_;
      out.push_back(false);
    }
  }
  return out;
}

// ---- deletion --------------------------------------------------------------------------------

Deleted delete_keys(DeleteRun& run, uint64_t master_generation, const Env& env, bool pause_points) {
  Deleted out;
  auto* unindex = env.unindex;
  if (unindex == nullptr)
    if (const Env* installed = HANDLES.load(std::memory_order_acquire)) unindex = installed->unindex;
  const store::Db& db = store::db_of(env.store, 0);
  bool first = true;
  std::vector<std::string> keys;
  std::vector<store::entry::Taken> freed;
  std::vector<std::size_t> removed;
  // Deletes the gathered keys in batches, in the order they were gathered;
  // false once the run must stop.
  const auto delete_gathered = [&]() -> bool {
    for (std::size_t at = 0; at < keys.size(); at += DELETE_BATCH) {
      const std::span<const std::string> batch(keys.data() + at, std::min(DELETE_BATCH, keys.size() - at));
      std::vector<std::string_view> del{"DEL"};
      {
        sync::write_gate::WriteGuard gate = sync::write_gate::enter();
        if (env.repl->is_replica.load() || env.repl->replicaof_epoch.load() != master_generation) {
          out.stopped = true;
          return false;
        }
        sync::write_order::OrderGuard stripes = sync::write_order::lock_keys(0, batch);
        {
          lock_order::Hold d(env.cluster->deletions->mutex());
          const std::vector<bool> flags = run.still_to_delete(env.cluster->deletions->counts_locked(), batch);
          if (pause_points && first) persistence::failpoints::failpoint("slot-keys-checked");
          // A slot's keys share a shard: one write lock for each run of keys
          // of one shard, and the entries freed once it is let go.
          removed.clear();
          {
            std::optional<store::ShardWrite> w;
            const store::ShardLock* held = nullptr;
            for (std::size_t i = 0; i < batch.size(); ++i) {
              if (!flags[i]) continue;
              store::ShardLock& shard = store::shard_for(env.store, 0, batch[i]);
              if (&shard != held) {
                w.reset();
                w.emplace(shard.write());
                held = &shard;
              }
              if (std::optional<store::entry::Taken> taken = w->map().remove(batch[i])) {
                freed.push_back(std::move(*taken));
                removed.push_back(i);
              }
            }
          }
          freed.clear();
          for (const std::size_t i : removed) {
            if (unindex != nullptr && env.search) unindex(*env.search, 0, batch[i]);
            del.push_back(batch[i]);
            ++out.deleted;
          }
          if (del.size() > 1) replication::replicate_from_background(*env.repl, env.hub.get(), del);
        }
      }
      // Clients that watch or cached the keys hear of them as of a client's DEL.
      const std::span<const std::string_view> deleted = std::span(del).subspan(1);
      txn::watch::removed_in(store::identity_of(env.store), 0, deleted);
      tracking::removed_in(store::identity_of(env.store), deleted);
      if (pause_points && first) persistence::failpoints::failpoint("slot-keys-deleting");
      first = false;
    }
    keys.clear();
    return true;
  };
  // A few hundred slots at a time, their keys listed from their own chains
  // (the listing costs what they hold, not the database), then deleted in
  // batches filled across them.
  std::vector<uint16_t> listing;
  const auto list_and_delete = [&]() -> bool {
    // The pages of slabs the deletion empties go back once per listing, in
    // runs, rather than one call (and one TLB flush on every CPU) per slab.
    const mem::value_slab::PurgeHold batched;
    store::slot_keys::walk_many(db, listing, [&](const store::entry::Entry& e) { keys.emplace_back(e.key()); });
    listing.clear();
    return delete_gathered();
  };
  for (uint32_t slot = 0; slot < SLOTS; ++slot) {
    if (!run.active(static_cast<uint16_t>(slot))) continue;
    listing.push_back(static_cast<uint16_t>(slot));
    if (listing.size() == SLOTS_LISTED_AT_ONCE && !list_and_delete()) break;
  }
  if (!out.stopped) (void)list_and_delete();
  out.kept = run.kept();
  return out;
}

void log_deletion(std::string_view label, const Deleted& d) { log_stopped_and_kept(label, d); }

void drop_lost_slots(ClusterState& state, std::vector<uint16_t> slots) {
  const Env* installed = HANDLES.load(std::memory_order_acquire);
  if (installed == nullptr || installed->cluster.get() != &state) return;
  const Env& env = *installed;
  if (replica_now(env)) return;
  // A claim of slots this node was still migrating away, before its hand-over
  // began, is not one it drove: the claimant has at most part of their keys.
  if (const std::vector<uint16_t> spared = state.registry.not_handed_over(slots); !spared.empty()) {
    log::log_at(log::WARN, "Cluster: Kept the keys of " + std::to_string(spared.size()) + " slot(s) (" +
                               ranges_text(slot_ranges(spared)) +
                               ") that another node claims now: this node was migrating them and had not handed "
                               "them over, so no other node holds them all");
    std::vector<bool> kept(SLOTS, false);
    for (const uint16_t slot : spared) kept[slot] = true;
    std::erase_if(slots, [&](uint16_t slot) { return slot < SLOTS && kept[slot]; });
    if (slots.empty()) return;
  }
  const uint64_t generation = env.repl->replicaof_epoch.load();
  DeleteRun run = DeleteRun::begin(state, slots, std::nullopt);
  if (!run.any()) return;
  try {
    std::thread(lost_slots_thread, env, std::move(run), slots.size(), generation).detach();
  } catch (const std::system_error& e) {
    log::log_at(log::ERROR, "Cluster: could not start the lost-slot cleanup thread: " + std::string(e.what()) +
                                " \u2014 keys in slots now owned by another node stay here until the next restart");
  }
}

void look_for_orphaned_keys(ClusterState& state) {
  const int64_t since = state.orphans_due_since.load(std::memory_order_acquire);
  if (since == 0 || state.orphans_looking.load(std::memory_order_acquire)) return;
  const Env* installed = HANDLES.load(std::memory_order_acquire);
  if (installed == nullptr || installed->cluster.get() != &state) return;
  // A replica holds what its master holds: nothing to look at while it is
  // one (a promotion arms the look just before the replication side turns
  // master).
  if (replica_now(*installed)) return;
  if (mono_us() - state.orphans_looked_at.load(std::memory_order_acquire) < ORPHAN_LOOK_EVERY_US) return;
  int64_t expected = since;
  if (!state.orphans_due_since.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
  state.orphans_looking.store(true, std::memory_order_release);
  try {
    std::thread(orphans_thread, *installed, since).detach();
  } catch (const std::system_error& e) {
    state.orphans_looking.store(false, std::memory_order_release);
    state.orphans_due_since.store(since, std::memory_order_release);
    log::log_at(log::ERROR, "Cluster: could not start the lost-slot cleanup thread: " + std::string(e.what()) +
                                " \u2014 keys in slots now owned by another node stay here until the next restart");
  }
}

void drop_slots_lost_while_promoting(ClusterState& state, std::span<const uint16_t> list) {
  const NodeId me = state.my_node_id();
  std::vector<uint16_t> lost;
  {
    lock_order::Read s(state.slots_lock);
    for (const uint16_t sl : list)
      if ((*state.slots)[sl] && (*state.slots)[sl] != me) lost.push_back(sl);
  }
  if (!lost.empty()) drop_lost_slots(state, std::move(lost));
}

void delete_unowned(const Env& env, const Task& task) {
  if (replica_now(env)) return;
  const uint64_t generation = env.repl->replicaof_epoch.load();
  DeleteRun run = DeleteRun::begin(*env.cluster, slots_of(task.ranges), std::string_view(task.id));
  if (!run.any()) return;
  const Deleted d = delete_keys(run, generation, env, false);
  log_deletion("an import that did not complete", d);
}

Outcome delete_before_coming(const Env& env, std::span<const uint16_t> slots, std::string_view reason,
                             std::optional<std::string_view> pass_over) {
  const std::vector<uint16_t> picked = env.cluster->deletions->still_deleting(slots);
  if (picked.empty()) return std::nullopt;
  if (replica_now(env)) return std::nullopt;
  DeleteRun run = DeleteRun::begin(*env.cluster, picked, pass_over);
  if (!run.any()) return std::nullopt;
  if (sync::command_gate::ALONE || sync::write_gate::DEPTH != 0)
    return "TRYAGAIN the keys this node had of slot " + std::to_string(picked.front()) +
           " are still being deleted; send " + std::string(reason) +
           " again outside a transaction, or once they are";
  const Deleted d = delete_keys(run, env.repl->replicaof_epoch.load(), env, false);
  if (log::enabled(log::INFO))
    log::write(log::INFO, "Cluster: " + std::string(reason) + ": deleted the " + std::to_string(d.deleted) +
                              " key(s) this node still had of " + std::to_string(picked.size()) +
                              " slot(s), which were being deleted, before it takes them");
  log_deletion(reason, d);
  return std::nullopt;
}

}  // namespace velmor::cluster::migration
