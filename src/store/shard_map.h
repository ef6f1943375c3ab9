// store::shard_map::ShardMap: the keys of one shard.
//
// An open-addressing table of 64-bit `entry::Slot`s (one per key) with
// one-byte control tags probed sixteen at a time, a maximum load of 7/8 and
// growth by in-place rehash or doubling; the shard's deadline lists; four
// random hash keys of its own (drawn from a given seed in tests); the queue
// of keys that writes found past their deadline; and a clock cache for the
// current write-lock hold.
//
// Callers: the shard lock (store::ShardLock) owns one map and is the only code
// that touches `now_cache` and drains `expired_on_write`; commands reach the
// map through the lock's guards.
//
// Concurrency contract: the caller holds the shard's lock for every call.
//   - Read lock: peek, get, get_expiring, access, use_key, due, peek_expiring,
//     entry_footprint (the const operations). They write only entries' stamps
//     (relaxed 32-bit stores) and per-thread state, never `now_cache`.
//   - Write lock: everything else. The lock sets `now_cache` to -1 on
//     acquisition (read the clock once, keep it) and 0 on release.
//   - Views (ValueRef) point into entries and are valid only while the lock is
//     held.
//
// Liveness: a key whose deadline lies strictly below now reads as absent,
// unless the thread's keyspace::expiry::HELD counter is non-zero; so does a
// hash whose every field lies past its deadline, unless FIELDS_HELD is
// non-zero (nothing of it is left for clients; keyspace/field_expiry.h
// deletes it). Writes over such a key queue it in `expired_on_write`
// (counted in stats::EXPIRED_KEYS); the lock announces the queue after it has
// been released.
//
// Access stamping (store::access::STAMP): 0 none, positive an LRU stamp
// stored as is, negative LFU counting through store::access::counted.
//
// The map counts its entries that hold a hash with field deadlines (value
// kind types::Kind::ExpiringHash, entry::FIELD_HASH), so that the lazy expiry
// of keys passes a shard without those and without deadlines by without a
// lock (store::ShardLock::field_hash_count).
//
// Keys by hash slot (cluster mode, entry::SLOT_LINKS): the map keeps the keys
// of each hash slot on a doubly linked chain threaded through the links in
// front of their entries (entry::SlotLinks, table buckets), with the chain's
// head bucket and key count per slot. Every write that adds, removes or
// replaces an entry keeps the chains under the same write lock as the table;
// a rehash moves the links with the slots. Counts include keys past their
// deadline that nothing removed yet, as the table does. A walk reads the
// chains under the read lock; a walk that lets the lock go between slices
// holds a SlotCursor, which writers move on past an entry they take out, so
// the walk resumes where it stood (see open_cursor). Outside cluster mode the
// writes test one flag and nothing else is spent.
//
// Hot path: every operation probes once, comparing the slot's 12-bit hash tag
// before touching an entry, and allocates only the entry it stores.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "types/key_bytes.h"
#include "store/entry.h"
#include "store/ttl_list.h"
#include "store/value_ref.h"
#include "types/value.h"

namespace velmor::store::shard_map {

using entry::Entry;
using entry::Slot;
using entry::Taken;

// Outcome of set_str / set_str_expiring.
struct Written {
  enum class Kind : uint8_t { Created, InPlace, Replaced };
  Kind kind;
  std::optional<Taken> old;  // the replaced entry, for Replaced only
};

// Outcome of append_in_place / set_range_in_place.
struct InPlace {
  bool done;
  uint64_t len;  // the value's new length when done
};

// Outcome of put_back.
struct PutBack {
  // true: the entry is in the map; `entry` is the expired entry it replaced,
  // if any. false: a live key of that name exists; `entry` is the caller's
  // entry handed back unchanged.
  bool placed;
  std::optional<Taken> entry;
};

// Outcome of remove_if.
struct RemovedIf {
  enum class Outcome : uint8_t { Removed, Kept, Absent };
  Outcome outcome;
  std::optional<Taken> entry;  // Removed only
};

// Where a walk over one slot's chain stands between slices, while it holds
// no lock: the next entry to visit. Writers that take that entry out, replace
// it or move it (compaction) point the cursor at its successor or its
// replacement; a flush or a map moved out of its shard ends the walk. Owned by
// the walker; registered with a map from open_cursor to close_cursor.
struct SlotCursor {
  const Entry* next = nullptr;    // null: nothing more to visit
  bool open = false;              // registered with a map
  SlotCursor* later = nullptr;    // the map's next open cursor
};

// The heads and counts of a map's slot chains (shard_map_table.h).
struct SlotChains;

// A fixed start for a map's hash keys in place of fresh random ones.
struct HashSeed {
  uint64_t value;
};

class ShardMap {
 public:
  // An empty map without table storage and with fresh random hash keys.
  ShardMap();
  // An empty map with storage for `capacity` keys (4 buckets below 4, 8 below
  // 8, 16 below 15, else the multiple of 16 at or above capacity × 8 / 7).
  explicit ShardMap(std::size_t capacity);
  // The same with hash keys drawn from `seed`: one seed gives one table
  // layout (the bucket of every key, the keys a rehash moves) on every run,
  // for tests whose case lies in a layout. The server's maps never take one:
  // keys that clients cannot predict keep them from crowding one probe path.
  ShardMap(std::size_t capacity, HashSeed seed);
  ShardMap(ShardMap&& o) noexcept;
  ShardMap& operator=(ShardMap&& o) noexcept;
  ShardMap(const ShardMap&) = delete;
  ShardMap& operator=(const ShardMap&) = delete;
  // Releases every entry as clear() does and frees the table.
  ~ShardMap();

  // --- Lookups (read lock) ---------------------------------------------
  // Live lookup without stamping.
  std::optional<ValueRef> peek(std::string_view key) const {
    const Entry* e = live_entry(key, false);
    if (!e) return std::nullopt;
    return e->view_of_key_len(key.size());
  }
  // Live lookup; stamps the access.
  std::optional<ValueRef> get(std::string_view key) const {
    const Entry* e = live_entry(key, true);
    if (!e) return std::nullopt;
    return e->view_of_key_len(key.size());
  }
  // The live entry of the key (stamped when `stamp_access`), or null. peek and
  // get build their views inline around it, so the probe returns one register.
  const Entry* live_entry(std::string_view key, bool stamp_access) const;
  // Live lookup with the deadline; stamps the access.
  std::optional<std::pair<ValueRef, std::optional<uint64_t>>> get_expiring(std::string_view key) const;
  // The access stamp; no deadline test, no stamping.
  std::optional<uint32_t> access(std::string_view key) const;
  // Live lookup that only stamps the access (the pipeline, after a command).
  void use_key(std::string_view key) const;
  // The value and deadline without any expiry test or stamping.
  std::optional<std::pair<ValueRef, std::optional<uint64_t>>> peek_expiring(std::string_view key) const;
  // The key's entry, expired or not, without stamping (snapshot capture,
  // diagnostics). Valid while the lock is held.
  const Entry* entry_of(std::string_view key) const;
  // Bytes a live key occupies in the shard: its table share, its deadline-list
  // share and its entry (not the value's own memory). Nothing when absent or
  // expired.
  std::optional<uint64_t> entry_footprint(std::string_view key) const;
  // Keys whose deadline is below `now`, near list first, and the number of
  // list entries examined (the far list only when now > far floor).
  std::pair<std::vector<types::key_bytes::KeyBytes>, std::size_t> due(uint64_t now) const;

  // --- General writes (write lock) ---------------------------------------
  // Stores `value`, replacing the key's entry. A live key keeps its deadline
  // and stamp; an expired one is queued and replaced by a key without deadline.
  std::optional<Taken> insert(std::string_view key, types::VelmorValue value);
  // Stores `value` with the given deadline (never the old one). Never in place.
  std::optional<Taken> insert_expiring(std::string_view key, types::VelmorValue value,
                                       std::optional<uint64_t> deadline);
  // Removes the key, expired or not.
  std::optional<Taken> remove(std::string_view key);
  // Removes the key only when it has a deadline strictly below `time`. Does
  // not look at keyspace::expiry::HELD and queues nothing.
  std::optional<Taken> remove_if_due(const types::key_bytes::KeyBytes& key, uint64_t time);
  // Removes the key when `pred(ValueRef)` holds; a refused key is stamped and
  // kept. No deadline test. `pred` must not touch the shard.
  template <typename Pred>
  RemovedIf remove_if(std::string_view key, Pred&& pred) {
    using P = std::remove_reference_t<Pred>;
    return remove_if_impl(
        key, [](void* p, const ValueRef& v) -> bool { return (*static_cast<P*>(p))(v); },
        const_cast<void*>(static_cast<const void*>(&pred)));
  }
  // Puts an entry taken from another map back in. Fails (handing it back)
  // when a live key of the same name is present. The entry keeps its stamp
  // and deadline.
  PutBack put_back(Taken e);
  // Puts `fresh`, a remade entry of a present key (expired or not), where
  // the key's entry stands: the same bucket and the same place on its slot's
  // chain, so that a walk of the slot in slices still lists the key, once.
  // The deadline lists follow; the old entry is handed back. An absent key
  // is put in as by put_back.
  std::optional<Taken> replace(Taken fresh);
  // Releases every entry (marking held ones left held) and empties the table
  // and lists, keeping the table storage and the horizon, far floor and
  // rescanning flag.
  void clear();

  // --- String writes (write lock) ----------------------------------------
  // Always rebuild; a live key keeps its deadline.
  std::optional<Taken> insert_str(std::string_view key, std::string_view value);
  // The same, taking an owned key buffer that is freed before returning.
  std::optional<Taken> insert_str_owned(std::string&& key, std::string_view value);
  // Always rebuild, with the given deadline (none removes the old one).
  std::optional<Taken> insert_str_expiring(std::string_view key, std::string_view value,
                                           std::optional<uint64_t> deadline);
  // In place when the entry is inline, held only by the map and stays in its
  // size class; else rebuilt. A live key keeps its deadline.
  Written set_str(std::string_view key, std::string_view value);
  // As set_str with the given deadline; in place only when the deadline's
  // presence matches the entry's.
  Written set_str_expiring(std::string_view key, std::string_view value,
                           std::optional<uint64_t> deadline);
  // Appends in place, or reports not done and changes nothing.
  InPlace append_in_place(std::string_view key, std::string_view bytes);
  // Writes at `offset` in place (zero-filling a gap), or reports not done.
  // REQUIRES: offset + bytes.size() is within the caller's string size limit.
  InPlace set_range_in_place(std::string_view key, uint64_t offset, std::string_view bytes);
  // Write access to the live key's boxed string when nobody but the map can
  // see its bytes: the entry's count and the string's count are both 1 (no
  // snapshot, migration, feed, borrowed copy or other key holds either). Valid
  // while this write lock is held; no stamping (the caller's lookup did it).
  // Nothing for an absent or expired key, another kind, an inline string or a
  // held one (types/shared_bytes.h).
  std::optional<types::shared_bytes::SharedBytes::Sole> sole_string(std::string_view key);

  // --- Keys by hash slot (entry::SLOT_LINKS; read lock unless said) -------
  // Keys of the slot in this map, expired or not.
  uint64_t slot_count(uint16_t slot) const noexcept;
  // Adds each slot's count to counts[slot]. REQUIRES: counts.size() == 16384.
  void add_slot_counts(std::span<uint64_t> counts) const noexcept;
  // The first entry of the slot's chain, or null. Chain order is stable
  // while no key of the slot is added or removed.
  const Entry* slot_head(uint16_t slot) const noexcept;
  // The entry after `e` on its slot's chain, or null. REQUIRES: e is in this
  // map.
  const Entry* next_in_slot(const Entry* e) const noexcept;
  // Registers `c` at the head of the slot's chain, for a walk in slices.
  // REQUIRES: the write lock; c is not open.
  void open_cursor(SlotCursor& c, uint16_t slot);
  // Unregisters `c` if this map still holds it (a flush or a move ended it
  // otherwise). REQUIRES: the write lock.
  void close_cursor(SlotCursor& c) noexcept;
  // Visits every entry of the given slots, f(const Entry&), several chains
  // at a time so that their memory loads overlap: a chain is a walk from
  // entry to table bucket to entry, each a load that waits for the one
  // before. Order: the chains interleave. The number visited.
  // REQUIRES: the read lock; f changes nothing of the map.
  template <typename F>
  std::size_t walk_slots(std::span<const uint16_t> wanted, F&& f) const {
    return walk_slots_raw(
        wanted, [](void* c, const Entry& e) { (*static_cast<std::remove_reference_t<F>*>(c))(e); },
        const_cast<void*>(static_cast<const void*>(&f)));
  }
  std::size_t walk_slots_raw(std::span<const uint16_t> wanted, void (*visit)(void*, const Entry&), void* ctx) const;
  // Visits up to `max` entries from the cursor on, f(const Entry&), moving
  // it; the number visited. REQUIRES: the read lock; c opened on this map
  // (an ended cursor visits nothing).
  template <typename F>
  std::size_t walk_slot(SlotCursor& c, std::size_t max, F&& f) const {
    std::size_t n = 0;
    if (!c.open) return 0;
    for (; c.next != nullptr && n < max; ++n) {
      const Entry* e = c.next;
      c.next = next_in_slot(e);
      f(*e);
    }
    return n;
  }

  // --- Shape ----------------------------------------------------------------
  std::size_t len() const noexcept { return items_; }
  bool empty() const noexcept { return items_ == 0; }
  // Entries holding a hash with field deadlines, due or not.
  std::size_t field_hash_count() const noexcept { return field_hashes_; }
  // Items plus remaining free capacity (the table's usable capacity).
  std::size_t capacity() const noexcept { return items_ + growth_left_; }
  // Buckets of the table (0 without storage).
  std::size_t bucket_count() const noexcept { return buckets_; }
  // Bytes of the table allocation (0 without storage).
  std::size_t table_bytes() const noexcept;
  // The slot in bucket `i`, when that bucket holds one. REQUIRES: i < bucket_count().
  std::optional<Slot> slot_at(std::size_t i) const noexcept;
  // Points the slot in bucket `i` at a copy of its entry (compaction), and the
  // entry's deadline-list cell too. REQUIRES: bucket i is full; `moved` holds
  // a byte copy of its entry (ttl_pos included). The caller frees the old one.
  void repoint(std::size_t i, Entry* moved) noexcept;
  // Calls f(const Entry&) for every entry, in bucket order.
  template <typename F>
  void for_each_entry(F&& f) const {
    for (std::size_t i = 0; i < bucket_count(); ++i)
      if (is_full(ctrl_[i])) f(*slots()[i].entry());
  }
  const std::array<uint64_t, 4>& hash_keys() const noexcept { return hash_keys_; }
  // The shard's keyed 64-bit hash of `key`.
  uint64_t hash(std::string_view key) const noexcept;

  // --- Fields the shard lock works with ------------------------------------
  // The deadline lists (read their lengths and sum under the read lock).
  ttl_list::TtlList ttl;

  // Whether the table or a deadline list has become sparse enough to give
  // memory back: at least 256 of capacity and at most 4/9 of it used.
  bool sparse() const noexcept;
  // Shrinks what is sparse: the table to the smallest size holding items +
  // items/8, each deadline list to its length + length/8. Keeps every key.
  // REQUIRES: the shard's write lock.
  void shrink();
  // Keys writes found past their deadline; the shard lock drains and
  // announces them after the write lock is released.
  std::vector<types::key_bytes::KeyBytes> expired_on_write;
  // Clock cache: -1 read once and keep, 0 read at every use, else the cached
  // Unix ms. Only the write-lock holder sets it; a lookup under the write lock
  // fills it, which is why it is mutable.
  mutable int64_t now_cache = 0;

 private:
  friend uint64_t now_at(const ShardMap& m);

  static bool is_full(uint8_t c) noexcept { return (c & 0x80) == 0; }

  struct Found {
    std::size_t index;  // bucket of the key, or the free bucket for it
    bool present;
  };
  // Builds the entry of a rebuilding write from the live old entry (null when
  // the key was absent or expired).
  using MakeEntry = Entry* (*)(void* ctx, const Entry* live_old);

  Slot* slots() const noexcept { return reinterpret_cast<Slot*>(ctrl_) - buckets_; }
  // The first bucket of the probe path of `h`.
  std::size_t home(uint64_t h) const noexcept;
  // A bucket index past the last (at most 15 past it) brought back into the table.
  std::size_t wrap(std::size_t i) const noexcept;
  // Bucket of the key, or NPOS.
  std::size_t find(std::string_view key, uint64_t h) const noexcept;
  // The key's entry, expired or not, or null (lookups that need no bucket).
  const Entry* find_entry(std::string_view key, uint64_t h) const noexcept;
  // Bucket of the key, or the free bucket to put it in. REQUIRES: growth_left_ > 0.
  Found find_or_free(std::string_view key, uint64_t h) const noexcept;
  // The first free bucket on the probe path of `h`. REQUIRES: one exists.
  std::size_t free_slot_for(uint64_t h) const noexcept;
  std::size_t fix_small(std::size_t i) const noexcept;
  // Grows (or rehashes in place) when no free capacity is left.
  void reserve_one();
  void resize(std::size_t capacity);
  void rehash_in_place();
  void set_ctrl(std::size_t i, uint8_t c) noexcept;
  // Fills a free bucket with a new slot.
  void occupy(std::size_t i, Entry* e, uint64_t h) noexcept;
  // Frees a full bucket.
  void erase_at(std::size_t i) noexcept;
  // Takes the entry in bucket i out of the table and the lists.
  Taken take_at(std::size_t i) noexcept;
  // The keyed hash, inlined into every operation (hash() is its public form).
  uint64_t key_hash(std::string_view key) const noexcept;
  // Whether a found entry is past its deadline (and expiry is not held), or
  // holds a hash with nothing left (fields_gone).
  bool expired(const Entry* e) const noexcept;
  bool past_deadline(const Entry* e) const noexcept;
  // Whether the entry's hash has every field past its deadline (and field
  // expiry is not held). REQUIRES: e->holds_field_hash().
  bool fields_gone(const Entry* e) const noexcept;
  // Live bucket of the key, or NPOS.
  std::size_t find_live(std::string_view key, uint64_t h) const noexcept;
  void stamp(Entry* e, uint64_t h) const noexcept;
  void stamp_slow(Entry* e, uint64_t h) const noexcept;
  // Puts `fresh` in bucket i (which holds the old entry), fixing the deadline
  // lists, and returns the old entry.
  Taken replace_at(std::size_t i, Entry* fresh, uint64_t h) noexcept;
  // The common path of every rebuilding write: a live key's stamp is kept, an
  // expired one is queued, the lists are brought up to date.
  std::optional<Taken> store_with(std::string_view key, MakeEntry make, void* ctx);
  InPlace in_place(std::string_view key, uint64_t offset, std::string_view bytes, bool append);
  // `deadline`: nullopt keeps the old deadline; a value sets the given one.
  Written set_str_impl(std::string_view key, std::string_view value,
                       std::optional<std::optional<uint64_t>> deadline);
  RemovedIf remove_if_impl(std::string_view key, bool (*pred)(void*, const ValueRef&), void* ctx);
  // Slot chains (shard_map_slots.cpp), each under the write lock.
  // Puts the entry just placed in bucket i at the head of its slot's chain.
  void link_slot(std::size_t i, Entry* e);
  // Takes `e` (still in its bucket) off its slot's chain, moving cursors on.
  void unlink_slot(Entry* e) noexcept;
  // `fresh` takes `old`'s place on its chain (same bucket).
  void relink_replaced(const Entry* old, Entry* fresh) noexcept;
  // After a rehash moved every slot: moved_to[old bucket] is its new bucket.
  void relink_moved(const std::vector<uint32_t>& moved_to) noexcept;
  // The entry in bucket b. REQUIRES: b holds one.
  Entry* entry_at(uint32_t b) const noexcept { return slots()[b].entry(); }
  // Ends every open cursor (the keys are gone or move to another map).
  void end_cursors() noexcept;
  void release_all() noexcept;
  void free_table() noexcept;
  void init_table(std::size_t buckets);

  // The table: slots lie before ctrl_ (bucket_count × 8 bytes, padded to 16),
  // ctrl_ holds bucket_count + 16 control bytes (the last 16 mirror the first).
  // Buckets: 0 (no storage), 4, 8, or any multiple of 16.
  uint8_t* ctrl_;
  std::size_t buckets_ = 0;
  std::size_t items_ = 0;
  std::size_t field_hashes_ = 0;
  std::size_t growth_left_ = 0;
  std::array<uint64_t, 4> hash_keys_;
  // Keys by hash slot: made on the first key when entries carry slot links.
  std::unique_ptr<SlotChains> chains_;
  SlotCursor* cursors_ = nullptr;
};

// Queues `key` as found expired by a write (and counts it).
void written_over_expired(std::vector<types::key_bytes::KeyBytes>& queue, std::string_view key);
// The current Unix time in ms through the map's clock cache.
uint64_t now_at(const ShardMap& m);
// The wall clock in Unix ms (0 before 1970, saturating).
uint64_t wall_ms() noexcept;

}  // namespace velmor::store::shard_map
