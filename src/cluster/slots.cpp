// Slot ownership and migration states.
#include <algorithm>
#include <bitset>
#include <utility>

#include "cluster/slot.h"
#include "cluster/state.h"

namespace velmor::cluster {

namespace {

using lock_order::Hold;
using lock_order::Read;
using lock_order::Write;

constexpr std::string_view DISABLED = "This instance has cluster support disabled";

// Five seconds, the time gossip leaves a slot changed by hand alone.
constexpr int64_t RELEASED_FOR_US = 5'000'000;

}  // namespace

// Expects the slots in ascending order, because a slot is compared with the end of the last range
// alone: 1, 2, 3, 7 gives (1,3) and (7,7).
std::vector<std::pair<uint16_t, uint16_t>> slot_ranges(std::span<const uint16_t> slots) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  for (const uint16_t slot : slots) {
    if (!out.empty() && out.back().second + 1 == slot) {
      out.back().second = slot;
    } else {
      out.emplace_back(slot, slot);
    }
  }
  return out;
}

// Both ends of a range are inclusive. If id owns 5, 6 and 7, the inner loop stops at 7, (5,7) is
// added and the scan goes on at 8.
std::vector<std::pair<uint16_t, uint16_t>> slot_ranges(const SlotOwners& owners, const NodeId& id) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  uint32_t i = 0;
  while (i < SLOTS) {
    if (owners[i] != id) {
      ++i;
      continue;
    }
    const uint32_t start = i;
    while (i + 1 < SLOTS && owners[i + 1] == id) ++i;
    out.emplace_back(static_cast<uint16_t>(start), static_cast<uint16_t>(i));
    ++i;
  }
  return out;
}

// The caller must hold slots_lock. The range test comes first because the other two index by the
// slot. Slots arrive as 64-bit numbers so that 65536 is refused here; narrowed to 16 bits first,
// it would pass as slot 0.
std::optional<std::string> ClusterState::unclaimable(const SlotOwners& owners, std::span<const uint64_t> slots) {
  std::bitset<SLOTS> seen;
  for (const uint64_t s : slots) {
    if (s >= SLOTS) return "Invalid slot " + std::to_string(s);
    if (owners[s]) return "Slot " + std::to_string(s) + " is already busy";
    if (seen.test(s)) return "Slot " + std::to_string(s) + " specified multiple times";
    seen.set(s);
  }
  return std::nullopt;
}

// The answer holds just while the lock is held, so a later claim may still be refused; claim_slots
// repeats the test under its write lock.
std::optional<std::string> ClusterState::check_slots_claimable(std::span<const uint64_t> list) const {
  if (!enabled.load(std::memory_order_relaxed)) return std::string(DISABLED);
  Read s(slots_lock);
  return unclaimable(*slots, list);
}

// All or nothing: the list is tested and applied under one hold of slots_lock, so an error leaves
// the table unchanged and no other claim can slip in between.
std::variant<uint64_t, std::string> ClusterState::claim_slots(std::span<const uint64_t> list) {
  if (!enabled.load(std::memory_order_relaxed)) return std::string(DISABLED);
  const NodeId me = my_node_id();
  std::vector<uint16_t> given;
  given.reserve(list.size());
  {
    Write s(slots_lock);
    if (std::optional<std::string> e = unclaimable(*slots, list)) return std::move(*e);
    {
      Write m(migrations_lock);
      for (const uint64_t slot : list) {
        const auto sl = static_cast<uint16_t>(slot);
        (*slots)[sl] = me;
        given.push_back(sl);
        // An import ends with the claim; a migration away stays until
        // SETSLOT NODE or STABLE ends it.
        if (const auto it = migrations.find(sl); it != migrations.end() && it->second.kind == MigrationState::Kind::Importing)
          migrations.erase(it);
      }
      // The flag mirrors whether the map is empty and is written under migrations_lock.
      // migration_state reads it without the lock, so a change to the map that skipped this store
      // could hide a migration.
      any_migration.store(!migrations.empty(), std::memory_order_release);
    }
    // Done while slots_lock is still held, so a thread that reads the new owner from the table
    // finds the claims already raised.
    deletions->raise_claims(given);
  }
  return static_cast<uint64_t>(list.size());
}

// Drops entries of five seconds or older, then stamps the given slots. A slot released again gets
// a new time, which restarts its period.
void ClusterState::remember_released(std::span<const uint16_t> list) {
  const int64_t now = mono_us();
  Hold g(released_mu);
  for (auto it = released_slots.begin(); it != released_slots.end();) {
    if (now - it->second >= RELEASED_FOR_US) {
      released_slots.erase(it++);
    } else {
      ++it;
    }
  }
  for (const uint16_t s : list) released_slots[s] = now;
}

// Tests the whole list before the first reset, so an error leaves the table as it was. The slot
// has to have an owner, but not necessarily this node: a slot held by another node can be released
// too.
std::variant<uint64_t, std::string> ClusterState::release_slots(std::span<const uint64_t> list) {
  if (!enabled.load(std::memory_order_relaxed)) return std::string(DISABLED);
  // Keeps the table lookups below within bounds; it needs no lock because it looks at the numbers
  // alone.
  for (const uint64_t s : list)
    if (s >= SLOTS) return "Invalid slot " + std::to_string(s);
  std::vector<uint16_t> released;
  released.reserve(list.size());
  {
    Write s(slots_lock);
    for (const uint64_t slot : list)
      if (!(*slots)[slot]) return "Slot " + std::to_string(slot) + " is already unassigned";
    {
      Write m(migrations_lock);
      for (const uint64_t slot : list) {
        const auto sl = static_cast<uint16_t>(slot);
        (*slots)[sl].reset();
        released.push_back(sl);
        if (const auto it = migrations.find(sl); it != migrations.end() && it->second.kind == MigrationState::Kind::Importing)
          migrations.erase(it);
      }
      any_migration.store(!migrations.empty(), std::memory_order_release);
    }
    // Advanced before slots_lock is released, so that commands routed from an older copy of the
    // owned slots (see owned_copy) are routed again.
    advance_handoff_generation(released);
    // Takes released_mu while slots_lock is held, so code holding released_mu must not wait for
    // slots_lock.
    remember_released(released);
  }
  return static_cast<uint64_t>(list.size());
}

// Returns the refusal text, or nothing on success. The slot must be below SLOTS, since it indexes
// the owner table without a test here. The checks take and release their locks one after another,
// not as one step.
std::optional<std::string> ClusterState::set_importing(uint16_t slot, const NodeId& source) {
  if (!enabled.load(std::memory_order_relaxed)) return std::string(DISABLED);
  if (owns_slot(slot)) return "I'm already the owner of slot " + std::to_string(slot);
  if (source == my_node_id()) return std::string("Can't import from myself");
  {
    Read n(nodes_lock);
    if (!nodes.contains(source)) return std::string("Unknown source node");
  }
  {
    Write m(migrations_lock);
    // Replaces an earlier entry for the slot, so repeating the call with another source changes
    // the source.
    migrations[slot] = MigrationState{MigrationState::Kind::Importing, source};
    any_migration.store(true, std::memory_order_release);
  }
  const uint16_t one[1] = {slot};
  deletions->raise_claims(one);
  return std::nullopt;
}

// Records the target; the owner table is not touched, so this node goes on owning the slot until
// finalize_slot or another change of owner. Unlike the source in set_importing, the target must be
// a master.
std::optional<std::string> ClusterState::set_migrating(uint16_t slot, const NodeId& target) {
  if (!enabled.load(std::memory_order_relaxed)) return std::string(DISABLED);
  if (!owns_slot(slot)) return "I'm not the owner of slot " + std::to_string(slot);
  if (target == my_node_id()) return std::string("Can't migrate to myself");
  {
    Read n(nodes_lock);
    const auto it = nodes.find(target);
    if (it == nodes.end()) return std::string("Unknown destination node");
    if (!it->second.has(MASTER)) return std::string("Target is not a master");
  }
  Write m(migrations_lock);
  migrations[slot] = MigrationState{MigrationState::Kind::Migrating, target};
  any_migration.store(true, std::memory_order_release);
  return std::nullopt;
}

// Gives the slot to a node and ends its migration. When that node is this one, a new epoch is
// taken first, then written to this node's entry, and then stored as the slot's hand-over epoch
// together with the new owner. For another node just the owner, the migration entry and the
// release time change.
std::optional<std::string> ClusterState::finalize_slot(uint64_t slot, const NodeId& node) {
  if (!enabled.load(std::memory_order_relaxed)) return std::string(DISABLED);
  if (slot >= SLOTS) return "Invalid slot " + std::to_string(slot);
  {
    Read n(nodes_lock);
    const auto it = nodes.find(node);
    if (it == nodes.end()) return std::string("Unknown node");
    // A replica serves no slot of its own: given one, it and its master
    // would send the slot's clients to each other.
    if (!it->second.has(MASTER)) return std::string("Target node is not a master");
  }
  const NodeId me = my_node_id();
  const bool mine = node == me;
  uint64_t epoch = 0;
  if (mine) {
    // Taken before the tables are changed, so running out of epochs leaves the slot and the node
    // entry as they were.
    const std::optional<uint64_t> bumped = bump_epoch();
    if (!bumped) return std::string(EPOCHS_EXHAUSTED);
    epoch = *bumped;
    // Held across the lookup of the old owner, with slots_lock taken inside it. Code that already
    // holds slots_lock must therefore not wait for nodes_lock.
    Write n(nodes_lock);
    // The operator's hand-over of the slot: its owner's grant comes with it,
    // as with an import's take-over.
    uint64_t grant = 0;
    {
      Read s(slots_lock);
      // The old owner has to be read here, before the table is overwritten below. The grant stays
      // 0 when the slot has no owner, is already this node's, or belongs to a node missing from
      // the table.
      if (const std::optional<NodeId>& owner = (*slots)[slot]; owner && *owner != me)
        if (const auto it = nodes.find(*owner); it != nodes.end()) grant = it->second.grant_epoch;
    }
    // Epochs never go down here. With an own grant of 4 and an owner's grant of 7 the result is 7;
    // an own grant of 9 stays 9. If the entry already has this epoch or a higher one, its grant
    // and basis are left alone too.
    if (const auto it = nodes.find(me); it != nodes.end() && it->second.config_epoch < epoch) {
      it->second.config_epoch = epoch;
      it->second.grant_epoch = std::max(it->second.grant_epoch, grant);
      it->second.epoch_basis = EpochBasis::handed_over;
    }
  }
  const auto sl = static_cast<uint16_t>(slot);
  {
    // Owner and hand-over epoch change under one hold, so my_slot_claims, which reads both under
    // this lock, cannot pair the new owner with the old epoch.
    Write s(slots_lock);
    (*slots)[sl] = node;
    if (mine) {
      // Its keys came here by MIGRATE: a hand-over, which a view from before
      // it must not undo.
      (*handover_epochs)[sl] = epoch;
      handover_epochs->unannounced.reset(sl);
      const uint16_t one[1] = {sl};
      deletions->raise_claims(one);
    }
  }
  // Cleared after the owner is written: while the slot still counts as foreign, note_if_moved_in
  // would mark it again for the next key stored.
  if (mine) clear_moved_in(std::span<const uint16_t>(&sl, 1));
  // Removes an entry of either kind, whereas claim_slots and release_slots remove imports alone.
  clear_migration(sl);
  const uint16_t one[1] = {sl};
  remember_released(one);
  return std::nullopt;
}

void ClusterState::clear_migration(uint16_t slot) {
  Write m(migrations_lock);
  migrations.erase(slot);
  any_migration.store(!migrations.empty(), std::memory_order_release);
}

// With no migration open, this costs one atomic load and no lock. The entry is returned as a copy,
// so it may be out of date as soon as the lock is released.
std::optional<MigrationState> ClusterState::migration_state(uint16_t slot) const {
  if (!any_migration.load(std::memory_order_acquire)) return std::nullopt;
  Read m(migrations_lock);
  const auto it = migrations.find(slot);
  if (it == migrations.end()) return std::nullopt;
  return it->second;
}

// Builds claims with inclusive ends. If slots 10 to 19 are owned and 10 to 14 have hand-over epoch
// 3 while the rest have 8, the result is two claims, 10 to 14 and 15 to 19.
std::vector<SlotClaim> ClusterState::my_slot_claims() const {
  std::vector<SlotClaim> out;
  if (!enabled.load(std::memory_order_relaxed)) return out;
  // Read before slots_lock is taken; 0 stands in when no epoch is known for this node.
  const uint64_t epoch = my_config_epoch().value_or(0);
  const NodeId me = my_node_id();
  Read s(slots_lock);
  const HandoverEpochs& handed = *handover_epochs;
  std::size_t i = 0;
  while (i < SLOTS) {
    if ((*slots)[i] != me) {
      ++i;
      continue;
    }
    // A run ends where the hand-over epoch changes too: each claim says the
    // one hand-over its slots last had.
    std::size_t j = i;
    while (j + 1 < SLOTS && (*slots)[j + 1] == me && handed[j + 1] == handed[i]) ++j;
    out.push_back(SlotClaim{static_cast<uint16_t>(i), static_cast<uint16_t>(j), epoch, handed[i]});
    i = j + 1;
  }
  return out;
}

// Cuts the withheld ranges out of this node's claims for a recipient that is not its replica.
// Having no recipient counts as not a replica, so withheld slots are left out then as well.
std::vector<SlotClaim> ClusterState::slot_claims_for(const std::optional<NodeId>& recipient) const {
  std::vector<SlotClaim> claims = my_slot_claims();
  if (!claims_withheld.load(std::memory_order_acquire)) return claims;
  std::vector<migration::Range> ranges;
  {
    Hold g(withheld_mu);
    const int64_t now = mono_us();
    for (const Withheld& w : withheld)
      if (now < w.until_us) ranges.insert(ranges.end(), w.ranges.begin(), w.ranges.end());
  }
  // The flag can be set while every entry has run out, because expired ones stay listed until the
  // next withhold or announce. The claims then go out whole.
  if (ranges.empty()) return claims;
  // A replica of this node hears the withheld claims, each marked as such:
  // their hand-over weighs nothing yet with it (HandoverEpochs).
  bool replica = false;
  if (recipient) {
    const NodeId me = my_node_id();
    Read n(nodes_lock);
    if (const auto it = nodes.find(*recipient); it != nodes.end() && it->second.master_id == me) replica = true;
  }
  const auto held_back = [&](uint32_t slot) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const migration::Range& r) { return slot >= r.first && slot <= r.second; });
  };
  std::vector<SlotClaim> out;
  // Splits a claim wherever its slots change between withheld and free. A claim of 0 to 10 with 3
  // to 5 withheld becomes 0 to 2, 3 to 5 and 6 to 10; a replica gets all three, the middle one
  // marked as not announced, and others get the first and last.
  for (const SlotClaim& c : claims) {
    uint32_t slot = c.start;
    while (slot <= c.end) {
      const bool held = held_back(slot);
      uint32_t last = slot;
      while (last + 1 <= c.end && held_back(last + 1) == held) ++last;
      if (!held || replica)
        out.push_back(SlotClaim{static_cast<uint16_t>(slot), static_cast<uint16_t>(last), c.epoch, c.handover_epoch,
                                !held && c.handover_announced});
      slot = last + 1;
    }
  }
  return out;
}

namespace {

// Drops the withholding of import `id` and those past their time.
void forget_withheld(std::vector<ClusterState::Withheld>& withheld, std::string_view id) {
  // Must run under withheld_mu, which both callers hold, since it edits the shared list.
  const int64_t now = mono_us();
  std::erase_if(withheld, [&](const ClusterState::Withheld& w) { return w.id == id || w.until_us <= now; });
}

}  // namespace

// A second call with the same id replaces the earlier ranges and deadline instead of adding to
// them. The flag is set last, after the entry is in the list.
void ClusterState::withhold_claims(std::string_view id, std::vector<migration::Range> ranges, int64_t until_us) {
  Hold g(withheld_mu);
  forget_withheld(withheld, id);
  withheld.push_back(Withheld{std::string(id), std::move(ranges), until_us});
  claims_withheld.store(true, std::memory_order_release);
}

// Ends the withholding for one id. The flag stays set while entries of other imports remain, so
// their ranges are still held back.
void ClusterState::announce_withheld(std::string_view id) {
  Hold g(withheld_mu);
  forget_withheld(withheld, id);
  claims_withheld.store(!withheld.empty(), std::memory_order_release);
}

void ClusterState::note_moved_in(uint16_t slot) {
  Hold g(moved_in_mu);
  moved_in_slots.set(slot);
  any_moved_in.store(true, std::memory_order_release);
}

// Marks the slot of a key stored here although this node does not own the slot. A replica returns
// early; its set is replaced as a whole through mirror_moved_in.
void ClusterState::note_if_moved_in(std::string_view key) {
  if (!enabled.load(std::memory_order_relaxed) || my_master()) return;
  const uint16_t slot = key_hash_slot(key);
  if (!owns_slot(slot)) note_moved_in(slot);
}

// Answers with ranges just for a replica of this node; an unknown node, another master or another
// master's replica gets an empty list. nodes_lock is released before moved_in_mu is taken.
std::vector<std::pair<uint16_t, uint16_t>> ClusterState::moved_in_for(const std::optional<NodeId>& recipient) const {
  if (!any_moved_in.load(std::memory_order_acquire) || !recipient) return {};
  {
    const NodeId me = my_node_id();
    Read n(nodes_lock);
    if (const auto it = nodes.find(*recipient); it == nodes.end() || it->second.master_id != me) return {};
  }
  std::vector<uint16_t> listed;
  {
    Hold g(moved_in_mu);
    // Walking upwards gives the ascending order that slot_ranges needs to merge neighbours.
    for (std::size_t slot = 0; slot < SLOTS; ++slot)
      if (moved_in_slots.test(slot)) listed.push_back(static_cast<uint16_t>(slot));
  }
  return slot_ranges(listed);
}

// Replaces the set with the one given, so slots missing from the ranges are dropped, and returns
// whether anything changed. An empty list when nothing is marked returns without the mutex.
bool ClusterState::mirror_moved_in(std::span<const std::pair<uint16_t, uint16_t>> ranges) {
  if (ranges.empty() && !any_moved_in.load(std::memory_order_acquire)) return false;
  std::bitset<SLOTS> said;
  // Slots from 16384 up are ignored; setting such a bit would make the bitset throw.
  for (const auto& [first, last] : ranges)
    for (uint32_t slot = first; slot <= last && slot < SLOTS; ++slot) said.set(slot);
  Hold g(moved_in_mu);
  if (said == moved_in_slots) return false;
  moved_in_slots = said;
  any_moved_in.store(moved_in_slots.any(), std::memory_order_release);
  return true;
}

// The same test of the recipient as in moved_in_for: open take-overs are told to this node's
// replicas alone.
std::vector<migration::OpenTakeover> ClusterState::asked_for(const std::optional<NodeId>& recipient) const {
  if (!recipient || !takeovers.any_open()) return {};
  {
    const NodeId me = my_node_id();
    Read n(nodes_lock);
    if (const auto it = nodes.find(*recipient); it == nodes.end() || it->second.master_id != me) return {};
  }
  return takeovers.all();
}

// Returns whether there is a change worth acting on. Going from one master to another with both
// lists empty records the new master but returns false.
bool ClusterState::mirror_asked(const NodeId& master, std::vector<migration::OpenTakeover> asked) {
  Hold g(asked_mu);
  if (asked_master == master && masters_asked == asked) return false;
  const bool was_empty = masters_asked.empty();
  asked_master = master;
  masters_asked = std::move(asked);
  return !(was_empty && masters_asked.empty());
}

// Hands the list over once: a second call for the same master finds asked_master unset and gets
// nothing. A list that came from a different master is left in place.
std::vector<migration::OpenTakeover> ClusterState::take_asked_by(const NodeId& master) {
  Hold g(asked_mu);
  if (asked_master != master) return {};
  asked_master.reset();
  return std::exchange(masters_asked, {});
}

// The flag is worked out again from the whole set, because other slots may still be marked.
void ClusterState::clear_moved_in(std::span<const uint16_t> list) {
  if (!any_moved_in.load(std::memory_order_acquire)) return;
  Hold g(moved_in_mu);
  for (const uint16_t slot : list) moved_in_slots.reset(slot);
  any_moved_in.store(moved_in_slots.any(), std::memory_order_release);
}

bool ClusterState::moved_in(uint16_t slot) const {
  if (!any_moved_in.load(std::memory_order_acquire)) return false;
  Hold g(moved_in_mu);
  return moved_in_slots.test(slot);
}

// With cluster mode off there is no division into slots, so the answer is true. Otherwise this
// takes locks on each call; owned_here answers from the thread's copy.
bool ClusterState::owns_slot(uint16_t slot) const {
  if (!enabled.load(std::memory_order_relaxed)) return true;
  const NodeId me = my_node_id();
  Read s(slots_lock);
  return (*slots)[slot] == me;
}

bool ClusterState::owns_any_slot(const NodeId& node) const {
  Read s(slots_lock);
  for (const std::optional<NodeId>& owner : *slots)
    if (owner == node) return true;
  return false;
}

uint64_t ClusterState::my_slot_count() const {
  const NodeId me = my_node_id();
  Read s(slots_lock);
  uint64_t n = 0;
  for (const std::optional<NodeId>& owner : *slots)
    if (owner == me) ++n;
  return n;
}

std::optional<NodeId> ClusterState::owner_of(uint16_t slot) const {
  Read s(slots_lock);
  return (*slots)[slot];
}

namespace {

// One thread's copy of the slots its state's node owns.
struct OwnedCopy {
  uint64_t serial = 0;  // of the state copied; 0: none
  uint64_t writes = 1;  // owner_writes when copied (never odd)
  std::bitset<SLOTS> mine;
};
// A thread has one copy, so using two states in turn on the same thread rebuilds it at each
// switch.
thread_local OwnedCopy OWNED;

}  // namespace

// Returns this thread's copy, rebuilt when the state or its write count differs. The usual call
// compares two numbers; a rebuild scans the table under two locks. The reference points to
// thread-local data that a later call may rewrite, so don't hand it to another thread or keep it
// across calls.
const std::bitset<SLOTS>& ClusterState::owned_copy() const {
  OwnedCopy& copy = OWNED;
  // The count is read before the tables: a write that began after this read
  // also advanced the hand-over generation after it, so the commands routed
  // from the old copy are routed again (the same as a reader that took the
  // locks just before that write).
  if (copy.serial == serial && copy.writes == owner_writes.load(std::memory_order_acquire)) return copy.mine;
  // Both locks are needed because the set depends on the owner table and on this node's id. They
  // are taken in this order, slots_lock first.
  Read s(slots_lock);
  Read i(my_id_lock);
  // Under both reader locks no writer runs, so the count is even and stays.
  copy.writes = owner_writes.load(std::memory_order_acquire);
  copy.serial = serial;
  copy.mine.reset();
  for (std::size_t n = 0; n < SLOTS; ++n)
    if ((*slots)[n] == my_id) copy.mine.set(n);
  return copy.mine;
}

// Unlike owns_slot this does not look at the enabled flag: with cluster mode off it still answers
// from the owner table.
bool ClusterState::owned_here(uint16_t slot) const { return owned_copy().test(slot); }

bool ClusterState::owns_slots_here() const { return owned_copy().any(); }

}  // namespace velmor::cluster
