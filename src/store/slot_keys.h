// store::slot_keys: the keys of one hash slot (cluster mode).
//
// With keep_keys_by_slot on (cluster mode, set at start-up) the store places
// every key in the shard numbered by its hash slot (slot & (shard count − 1),
// shard_of in store.h) rather than by a hash of its bytes, so that all keys
// of a slot share one shard, and that shard's map keeps them on the slot's
// chain with their count (shard_map.h). Counting a slot's keys is then one
// lookup and listing them costs what they are, whatever the size of the
// database. Without it (outside cluster mode) nothing is kept, and the
// functions here fall back to walking the whole database, shard by shard.
//
// Callers: the CLUSTER key lookups (COUNTKEYSINSLOT, GETKEYSINSLOT,
// SLOT-STATS, the slot-assignment key checks), the deletion of keys of slots
// this node no longer owns, and the source side of a slot migration.
//
// Concurrency: each function takes the read lock of one shard at a time and
// never holds two. `walk` takes it per slice of at most SLICE keys and lets it
// go between slices, so writers of the shard wait at most one slice; across
// slices it holds a SlotCursor registered with the shard's map (the write
// lock, briefly, at the start and the end), which writers move on past any
// key they take out, so no key present through the whole walk is missed or
// listed twice. A walk sees keys added after it started only if they were
// added behind its position; it never sees one instant of the slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "store/entry.h"
#include "store/store.h"

namespace velmor::store::slot_keys {

inline constexpr uint16_t SLOTS = 16384;
// Keys visited under one hold of the read lock in a walk.
inline constexpr std::size_t SLICE = 512;

// Turns keeping keys by hash slot on or off: the placement of keys in shards
// and the slot links in front of every entry change with it.
// REQUIRES: no entry exists (start-up, before the first store is filled;
// tests between cases).
void keep_keys_by_slot(bool on) noexcept;
// Whether keys are kept by hash slot.
inline bool by_slot() noexcept { return entry::SLOT_LINKS; }

// The shard of `db` that holds the keys of `slot` when keys are kept by slot,
// and its index.
ShardLock& shard_of_slot(const Db& db, uint16_t slot);
inline std::size_t shard_index_of_slot(const Db& db, uint16_t slot) noexcept { return slot & (db->size() - 1); }

// Keys of `slot` in `db`, including keys past their deadline that expiry has
// not removed yet.
uint64_t count(const Db& db, uint16_t slot);
// Keys of every slot in `db` (16384 counts), as `count` counts them.
std::vector<uint64_t> counts(const Db& db);

using Visit = void (*)(void* ctx, const entry::Entry& e);
// Calls visit(ctx, entry) for at most `limit` keys of `slot` in `db` (expired
// ones included), under the read lock of the key's shard: `visit` must take
// no lock of the store. Order: the slot's chain, which stays the same while
// no key of the slot comes or goes. The number visited.
uint64_t walk_raw(const Db& db, uint16_t slot, uint64_t limit, Visit visit, void* ctx);

template <typename F>
uint64_t walk(const Db& db, uint16_t slot, uint64_t limit, F&& f) {
  using Fn = std::remove_reference_t<F>;
  return walk_raw(
      db, slot, limit, [](void* c, const entry::Entry& e) { (*static_cast<Fn*>(c))(e); },
      const_cast<void*>(static_cast<const void*>(&f)));
}

// Keys visited under one hold of the read lock in walk_many.
inline constexpr std::size_t BULK_SLICE = 8192;

// Calls visit(ctx, entry) for every key of the given slots in `db` (expired
// ones included; each slot named once), as `walk` would slot by slot, but
// several chains at a time: shard by shard, the slots of a shard in holds of
// its read lock of at most about BULK_SLICE keys, their chains interleaved; a
// slot of more keys than that on its own, in slices. The number visited.
// For listings of many slots (deletions, a migration's capture).
uint64_t walk_many_raw(const Db& db, std::span<const uint16_t> slots, Visit visit, void* ctx);

template <typename F>
uint64_t walk_many(const Db& db, std::span<const uint16_t> slots, F&& f) {
  using Fn = std::remove_reference_t<F>;
  return walk_many_raw(
      db, slots, [](void* c, const entry::Entry& e) { (*static_cast<Fn*>(c))(e); },
      const_cast<void*>(static_cast<const void*>(&f)));
}

}  // namespace velmor::store::slot_keys
