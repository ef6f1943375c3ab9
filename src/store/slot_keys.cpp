/*
 * Counts and visits the keys of one hash slot or of many, in one of two ways picked by by_slot().
 * With slot chains, the slot number leads straight to one shard, whose map supplies the count and
 * the chain; without them, the keys of the database are hashed one by one to find those wanted. A
 * long chain is walked in slices under a cursor registered with the shard's map, so the read lock
 * can be dropped between slices. Visitors run while a shard's read lock is held.
 */
#include "store/slot_keys.h"

#include "base/hash_slot.h"

namespace velmor::store::slot_keys {

namespace {

// Without slot chains: every shard of the database, one read lock at a time,
// in shard order and each shard's table order.
uint64_t walk_all(const Db& db, uint16_t slot, uint64_t limit, Visit visit, void* ctx) {
  uint64_t seen = 0;
  for (const auto& shard : *db) {
    if (seen >= limit) break;
    ShardRead r = shard->read();
    const shard_map::ShardMap& m = r.map();
    for (std::size_t i = 0; i < m.bucket_count() && seen < limit; ++i) {
      const std::optional<entry::Slot> s = m.slot_at(i);
      if (!s || base::hash_slot::key_hash_slot(s->entry()->key()) != slot) continue;
      visit(ctx, *s->entry());
      ++seen;
    }
  }
  return seen;
}

// Closes the cursor when the walk ends, however it ends. The walk holds no
// lock of the shard by then.
class OpenCursor {
 public:
  // Registering changes the map's cursor list, which writers run through when they unlink or
  // replace an entry, hence the write lock. It must not be taken while this thread still holds a
  // read lock of the shard.
  OpenCursor(ShardLock& shard, uint16_t slot) : shard_(shard) {
    ShardWrite w = shard_.write();
    w.map().open_cursor(cursor_, slot);
  }
  ~OpenCursor() {
    ShardWrite w = shard_.write();
    w.map().close_cursor(cursor_);
  }
  // The map's list points at cursor_ itself, so the object has to stay at one address until it is
  // closed.
  OpenCursor(const OpenCursor&) = delete;
  OpenCursor& operator=(const OpenCursor&) = delete;
  shard_map::SlotCursor& cursor() noexcept { return cursor_; }

 private:
  ShardLock& shard_;
  shard_map::SlotCursor cursor_;
};

}  // namespace

void keep_keys_by_slot(bool on) noexcept { entry::SLOT_LINKS = on; }

ShardLock& shard_of_slot(const Db& db, uint16_t slot) { return *(*db)[shard_index_of_slot(db, slot)]; }

uint64_t count(const Db& db, uint16_t slot) {
  if (!by_slot()) {
    return walk_all(db, slot, UINT64_MAX, [](void*, const entry::Entry&) {}, nullptr);
  }
  ShardRead r = shard_of_slot(db, slot).read();
  return r.map().slot_count(slot);
}

std::vector<uint64_t> counts(const Db& db) {
  std::vector<uint64_t> out(SLOTS, 0);
  for (const auto& shard : *db) {
    ShardRead r = shard->read();
    if (by_slot()) {
      r.map().add_slot_counts(out);
    } else {
      r.map().for_each_entry([&](const entry::Entry& e) { ++out[base::hash_slot::key_hash_slot(e.key())]; });
    }
  }
  return out;
}

uint64_t walk_raw(const Db& db, uint16_t slot, uint64_t limit, Visit visit, void* ctx) {
  if (limit == 0) return 0;
  if (!by_slot()) return walk_all(db, slot, limit, visit, ctx);
  ShardLock& shard = shard_of_slot(db, slot);
  uint64_t seen = 0;
  {
    // What fits in one slice needs no cursor: the lock is held throughout.
    ShardRead r = shard.read();
    const shard_map::ShardMap& m = r.map();
    // Either number being small is enough: a limit of 10 on a slot of a million keys ends here
    // too.
    if (std::min<uint64_t>(limit, m.slot_count(slot)) <= SLICE) {
      for (const entry::Entry* e = m.slot_head(slot); e != nullptr && seen < limit; e = m.next_in_slot(e)) {
        visit(ctx, *e);
        ++seen;
      }
      return seen;
    }
  }
  OpenCursor open(shard, slot);
  shard_map::SlotCursor& c = open.cursor();
  while (seen < limit) {
    ShardRead r = shard.read();
    // The last slice is cut to the limit: 1000 keys are taken as 512 and then 488.
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(SLICE, limit - seen));
    const std::size_t n = r.map().walk_slot(c, want, [&](const entry::Entry& e) { visit(ctx, e); });
    seen += n;
    // A short slice means the chain ran out. The null test spares one more lock when the chain
    // ends exactly on a slice, as with 1024 keys. It reads c.next under the read lock because
    // writers may move the cursor once that is released.
    if (n < want || c.next == nullptr) break;
  }
  return seen;
}

uint64_t walk_many_raw(const Db& db, std::span<const uint16_t> slots, Visit visit, void* ctx) {
  uint64_t seen = 0;
  if (!by_slot()) {
    // One pass over the database for all of them.
    std::vector<bool> wanted(SLOTS, false);
    for (const uint16_t s : slots) wanted[s & (SLOTS - 1)] = true;
    for (const auto& shard : *db) {
      ShardRead r = shard->read();
      r.map().for_each_entry([&](const entry::Entry& e) {
        if (!wanted[base::hash_slot::key_hash_slot(e.key())]) return;
        visit(ctx, e);
        ++seen;
      });
    }
    return seen;
  }
  const std::size_t shards = db->size();
  std::vector<std::vector<uint16_t>> of_shard(std::min<std::size_t>(shards, SLOTS));
  for (const uint16_t s : slots) of_shard[shard_index_of_slot(db, s)].push_back(s);
  std::vector<uint16_t> group;
  std::vector<uint16_t> big;
  for (std::size_t i = 0; i < of_shard.size(); ++i) {
    const std::vector<uint16_t>& mine = of_shard[i];
    if (mine.empty()) continue;
    ShardLock& shard = *(*db)[i];
    big.clear();
    for (std::size_t at = 0; at < mine.size();) {
      ShardRead r = shard.read();
      const shard_map::ShardMap& m = r.map();
      group.clear();
      uint64_t keys = 0;
      for (; at < mine.size(); ++at) {
        const uint64_t n = m.slot_count(mine[at]);
        if (n > BULK_SLICE) {
          big.push_back(mine[at]);
          continue;
        }
        // The slot that would overflow the hold is left for the next one and counted again there:
        // with 5000, 3000 and 4000 keys, the first two share a hold and the third starts another.
        if (keys + n > BULK_SLICE && !group.empty()) break;
        keys += n;
        if (n != 0) group.push_back(mine[at]);
      }
      seen += m.walk_slots(group, [&](const entry::Entry& e) { visit(ctx, e); });
    }
    // Left until the read lock is released, since walk_raw locks the shard itself, for writing
    // when it opens a cursor.
    for (const uint16_t s : big) seen += walk_raw(db, s, UINT64_MAX, visit, ctx);
  }
  return seen;
}

}  // namespace velmor::store::slot_keys
