// The shard map's slot chains (cluster mode): each hash slot's keys on a
// doubly linked chain of table buckets, kept by every write under the write
// lock, and the cursors of walks that let the lock go between slices.
#include <array>

#include "base/hash_slot.h"
#include "store/shard_map.h"
#include "store/shard_map_table.h"

namespace velmor::store::shard_map {

using entry::NO_LINK;
using entry::SlotLinks;

namespace {

uint16_t slot_of(const Entry* e) noexcept { return base::hash_slot::key_hash_slot(e->key()); }

}  // namespace

// ---------------------------------------------------------------------------
// Writers

void ShardMap::link_slot(std::size_t i, Entry* e) {
  if (!chains_) chains_ = std::make_unique<SlotChains>();
  SlotChain& c = chains_->by_slot[slot_of(e)];
  const auto b = static_cast<uint32_t>(i);
  e->set_links(SlotLinks{NO_LINK, c.head});
  if (c.head != NO_LINK) entry_at(c.head)->set_prev(b);
  c.head = b;
  ++c.count;
}

void ShardMap::unlink_slot(Entry* e) noexcept {
  const SlotLinks l = e->links();
  const Entry* after = l.next == NO_LINK ? nullptr : entry_at(l.next);
  // A walk standing on the entry goes on from its successor.
  for (SlotCursor* c = cursors_; c != nullptr; c = c->later)
    if (c->next == e) c->next = after;
  if (l.next != NO_LINK) entry_at(l.next)->set_prev(l.prev);
  const uint16_t slot = slot_of(e);
  const auto it = chains_->by_slot.find(slot);
  // Every entry of a map with chains is on one: a miss is a broken invariant.
  if (it == chains_->by_slot.end()) [[unlikely]] {
    std::fprintf(stderr, "velmor: broken invariant: a key off its slot's chain\n");
    std::abort();
  }
  SlotChain& c = it->second;
  if (l.prev == NO_LINK) {
    c.head = l.next;
  } else {
    entry_at(l.prev)->set_next(l.next);
  }
  if (--c.count == 0) chains_->by_slot.erase(it);
}

void ShardMap::relink_replaced(const Entry* old, Entry* fresh) noexcept {
  // Neighbours name the bucket, which stays: only the new entry's own links
  // (a copy carries them already) and the walks standing on the old one move.
  if (fresh != old) fresh->set_links(old->links());
  for (SlotCursor* c = cursors_; c != nullptr; c = c->later)
    if (c->next == old) c->next = fresh;
}

void ShardMap::relink_moved(const std::vector<uint32_t>& moved_to) noexcept {
  const auto to = [&](uint32_t b) { return b == NO_LINK ? NO_LINK : moved_to[b]; };
  for (std::size_t j = 0; j < buckets_; ++j) {
    if (!is_full(ctrl_[j])) continue;
    Entry* e = slots()[j].entry();
    const SlotLinks l = e->links();
    e->set_links(SlotLinks{to(l.prev), to(l.next)});
  }
  for (auto& [slot, c] : chains_->by_slot) c.head = to(c.head);
}

void ShardMap::end_cursors() noexcept {
  for (SlotCursor* c = cursors_; c != nullptr;) {
    SlotCursor* later = c->later;
    c->next = nullptr;
    c->open = false;
    c->later = nullptr;
    c = later;
  }
  cursors_ = nullptr;
}

// ---------------------------------------------------------------------------
// Readers

uint64_t ShardMap::slot_count(uint16_t slot) const noexcept {
  if (!chains_) return 0;
  const auto it = chains_->by_slot.find(slot);
  return it == chains_->by_slot.end() ? 0 : it->second.count;
}

void ShardMap::add_slot_counts(std::span<uint64_t> counts) const noexcept {
  if (!chains_) return;
  for (const auto& [slot, c] : chains_->by_slot)
    if (slot < counts.size()) counts[slot] += c.count;
}

const Entry* ShardMap::slot_head(uint16_t slot) const noexcept {
  if (!chains_) return nullptr;
  const auto it = chains_->by_slot.find(slot);
  return it == chains_->by_slot.end() ? nullptr : entry_at(it->second.head);
}

const Entry* ShardMap::next_in_slot(const Entry* e) const noexcept {
  const uint32_t next = e->links().next;
  return next == NO_LINK ? nullptr : entry_at(next);
}

std::size_t ShardMap::walk_slots_raw(std::span<const uint16_t> wanted, void (*visit)(void*, const Entry&),
                                     void* ctx) const {
  if (!chains_) return 0;
  // Each lane follows one chain, alternating two steps: from an entry to
  // the bucket of the next one, and from that bucket to the entry. Every
  // step starts a load (prefetch) the lane's next step needs, and the other
  // lanes' steps run while it arrives.
  constexpr std::size_t LANES = 8;
  struct Lane {
    const Entry* entry = nullptr;  // to visit next, once loaded
    uint32_t bucket = NO_LINK;     // else the bucket whose slot leads to it
  };
  std::array<Lane, LANES> lanes;
  std::size_t next_slot = 0;
  std::size_t active = 0;
  std::size_t visited = 0;
  const Slot* table = slots();
  const auto start = [&](Lane& l) {
    while (next_slot < wanted.size()) {
      const auto it = chains_->by_slot.find(wanted[next_slot++]);
      if (it == chains_->by_slot.end()) continue;
      l.bucket = it->second.head;
      l.entry = nullptr;
      __builtin_prefetch(table + l.bucket);
      return true;
    }
    return false;
  };
  for (Lane& l : lanes)
    if (start(l)) ++active;
  while (active != 0) {
    for (Lane& l : lanes) {
      if (l.entry != nullptr) {
        const Entry* e = l.entry;
        visit(ctx, *e);
        ++visited;
        l.entry = nullptr;
        l.bucket = e->links().next;
        if (l.bucket != NO_LINK) {
          __builtin_prefetch(table + l.bucket);
        } else if (!start(l)) {
          --active;
        }
      } else if (l.bucket != NO_LINK) {
        l.entry = table[l.bucket].entry();
        l.bucket = NO_LINK;
        __builtin_prefetch(reinterpret_cast<const char*>(l.entry) - entry::SLOT_LINK_BYTES);
      }
    }
  }
  return visited;
}

// ---------------------------------------------------------------------------
// Cursors

void ShardMap::open_cursor(SlotCursor& c, uint16_t slot) {
  c.next = slot_head(slot);
  c.open = true;
  c.later = cursors_;
  cursors_ = &c;
}

void ShardMap::close_cursor(SlotCursor& c) noexcept {
  if (!c.open) return;
  for (SlotCursor** at = &cursors_; *at != nullptr; at = &(*at)->later) {
    if (*at != &c) continue;
    *at = c.later;
    break;
  }
  c.next = nullptr;
  c.open = false;
  c.later = nullptr;
}

}  // namespace velmor::store::shard_map
