// write_order: makes writes to the same key happen one after the other, in the
// order in which they are applied, propagated and logged.
//
// One reader/writer lock per key, exact: a key is named by its id, the XXH3-64
// of its bytes seeded with the database index (`key_id`), and only takers of
// the same id wait for each other. Two keys whose ids collide (1 in 2^64)
// share a lock: that costs a wait, never a lost order. A writer locks all its
// keys before it touches any shard and keeps them while its write is applied
// and propagated.
//
// Callers: the command pipeline (every write), key expiry, eviction
// (`try_lock_key_now`, the victim beside what its thread holds), slot
// migration and cluster slot commands, FT.DROPINDEX's deletions
// (`lock_keys_for_walk`), the search-index backfill (`lock_key_for_walk`),
// the replica side of replication, the vector index's first-index barrier
// (`wait_out_holders`).
// None relies on two different keys excluding each other: what a writer
// orders is its own keys, and the one pass over every holder (the barrier)
// waits out exactly the keys held when it looks.
//
// Storage: 4096 stripes, one 64-byte line each; a key lives in stripe
// `key_id & 4095` (`stripe_of`). A stripe is a table of the keys held now,
// three slots in the line and a hash map beside it for more, guarded by the
// stripe's short lock (a gate_lock::RwLock taken exclusively, held only to
// find, add or change a key's entry, never while waiting for a key). An entry
// holds the key's state: shared holders, and a claim (an exclusive holder, or
// one waiting for the shared holders to drain: from the claim on no new shared
// taker gets in, so a writer is never starved by readers). An entry exists
// while someone holds or claims the key.
//
// Waiting: a taker that must wait notes it in the key's entry, reads the
// stripe's Turn under the stripe lock and sleeps on it; a release that changes
// a noted entry moves the turn on and wakes the stripe's sleepers, who look at
// their own entry again. A sleeper woken by another key of its stripe goes
// back to sleep: it waits on its key only.
//
// Deadlock freedom: a guard takes all its keys at once, deduplicated by id,
// in ascending id order, and never adds one later (nested requests on the
// same thread take nothing, see HELD). A waiting taker holds only ids below
// the one it waits for (and its claim on that one), so two takers never wait
// for each other in a cycle. A take that never waits (`try_lock_key_now`)
// joins no cycle either, in whatever order it comes, as long as its holder
// waits for no other key before letting it go. Lock order: write-gate
// slot, hash-tag mutexes, these key locks, shard locks, the value's own lock.
//
// HELD (per thread): 0 no key scope; 1 inside a key scope that named no key
// (or a command that runs alone under the closed command gate); 2 keys held.
// Only the outermost request locks; inner ones return empty guards, and only
// the guard that set HELD clears it.
//
// Waits are as long as the writes of the same key: one command, no
// suspension, but a long one (BITOP over a 128 MB string, SORT ... STORE of
// millions of elements, SETRANGE on a big string) holds its keys for its
// whole run. A worker must not wait there, or every connection of the worker
// waits too: the pipeline takes keys under TRY_ONLY on workers and parks the
// request when REFUSED (see gate_entry.cpp). Plain threads take them with the
// blocking calls below. The slot-migration batch, another long holder, is
// kept away from workers by the key-move check the pipeline makes first
// (key_moves).
//
// Guards belong to the thread that took them (HELD is thread-local). Move-only.
//
// Hot path: `lock_keys` with one key and `lock_key_shared` take the stripe
// lock twice (take and release) and allocate nothing while fewer than four
// keys of the stripe are held at once; several keys allocate nothing up to 8
// distinct keys.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/thread_annotations.h"

namespace velmor::sync::write_order {

inline constexpr std::size_t STRIPES = 4096;

inline constexpr uint8_t HELD_NONE = 0;
inline constexpr uint8_t HELD_NO_KEY = 1;
inline constexpr uint8_t HELD_STRIPES = 2;
extern thread_local constinit uint8_t HELD;
// While set on a thread, lock_key_id and lock_key_ids (and the key forms over
// them) take nothing they would have to wait for: a key that is not free at
// once makes them give back what they took, set REFUSED and return an empty
// guard (HELD unchanged). Set it with a TryOnly scope.
extern thread_local constinit bool TRY_ONLY;
extern thread_local constinit bool REFUSED;

// Sets TRY_ONLY (when `on`) and clears REFUSED for its lifetime; `refused`
// tells whether a key take was refused meanwhile.
class TryOnly {
 public:
  explicit TryOnly(bool on) noexcept : was_(TRY_ONLY) {
    TRY_ONLY = on || was_;
    REFUSED = false;
  }
  ~TryOnly() { TRY_ONLY = was_; }
  TryOnly(const TryOnly&) = delete;
  TryOnly& operator=(const TryOnly&) = delete;
  bool refused() const noexcept { return REFUSED; }

 private:
  bool was_;
};

// The key's id: XXH3-64 of the key bytes seeded with the database index. Pure.
uint64_t key_id(uint64_t db, std::string_view key) noexcept;
// The stripe whose table holds the key: the id's low 12 bits. Pure.
inline uint16_t stripe_of(uint64_t db, std::string_view key) noexcept {
  return static_cast<uint16_t>(key_id(db, key) & (STRIPES - 1));
}

// Key ids of one guard, ascending and distinct once locked.
using KeyList = absl::InlinedVector<uint64_t, 8>;

enum class Access : uint8_t { Exclusive, Shared };

class OrderGuard {
 public:
  OrderGuard() = default;  // holds nothing, owns no mark
  OrderGuard(OrderGuard&& o) noexcept { take_from(o); }
  OrderGuard& operator=(OrderGuard&& o) noexcept {
    if (this != &o) {
      reset();
      take_from(o);
    }
    return *this;
  }
  OrderGuard(const OrderGuard&) = delete;
  OrderGuard& operator=(const OrderGuard&) = delete;
  ~OrderGuard() { reset(); }

  // Releases now: clears HELD if this guard set it, then the single key and
  // the list (ascending).
  void reset() noexcept;

  // Exchanges the single shared key for the same key held exclusively (a hash
  // write that learns mid-way that a search index now exists). The shared
  // hold is given up before the exclusive one is taken, so another writer of
  // the key may run in between. Waits for the key even under TRY_ONLY.
  // REQUIRES: the guard holds exactly one single shared key.
  void make_exclusive() noexcept;

  bool owns_mark() const noexcept { return owns_mark_; }
  bool is_empty() const noexcept { return single_ == Single::none && list_.empty(); }
  // The key ids held, ascending (tests and diagnostics).
  KeyList held() const;

 private:
  enum class Single : uint8_t { none, exclusive, shared };
  friend OrderGuard lock_key_ids(KeyList& ids, Access access) noexcept;
  friend OrderGuard lock_key_id(uint64_t id, Access access) noexcept;
  friend OrderGuard mark_only() noexcept;
  friend OrderGuard lock_key_for_walk(uint64_t db, std::string_view key) noexcept;
  friend std::optional<OrderGuard> lock_key_ids_for_walk(KeyList& ids, bool may_wait) noexcept;
  friend OrderGuard try_lock_key_now(uint64_t db, std::string_view key) noexcept;
  // A guard over a sorted, distinct list, owning the mark.
  OrderGuard(KeyList&& list, bool shared) noexcept
      : list_(std::move(list)), list_shared_(shared), owns_mark_(true) {}
  void take_from(OrderGuard& o) noexcept {
    list_ = std::move(o.list_);
    o.list_.clear();
    list_shared_ = o.list_shared_;
    single_id_ = o.single_id_;
    single_ = std::exchange(o.single_, Single::none);
    owns_mark_ = std::exchange(o.owns_mark_, false);
  }

  KeyList list_;
  uint64_t single_id_ = 0;
  Single single_ = Single::none;
  bool list_shared_ = false;
  bool owns_mark_ = false;
};

// ---- building blocks (non-template) --------------------------------------

// Sets HELD to 1 and returns a guard that clears it, holding no key; empty
// when HELD is already set. A command that runs alone under the closed command
// gate uses it so that nested requests take nothing.
OrderGuard mark_only() noexcept;

// One key by id, HELD set to 2; empty when HELD is already set.
OrderGuard lock_key_id(uint64_t id, Access access) noexcept;

// Sorts and deduplicates `ids` in place, then locks each in ascending order;
// HELD set to 2 (1 when the list is empty). Empty when HELD is already set.
// The guard takes the list over (`ids` is left empty).
OrderGuard lock_key_ids(KeyList& ids, Access access) noexcept;

// ---- by keys --------------------------------------------------------------

// Locks exclusively all keys of database `db`. One key is taken directly; no
// key only sets the mark. `keys` is any range whose elements convert to
// std::string_view.
template <class Keys>
OrderGuard lock_keys(uint64_t db, const Keys& keys) noexcept {
  if (HELD != HELD_NONE) return OrderGuard();
  KeyList ids;
  for (const auto& k : keys) ids.push_back(key_id(db, std::string_view(k)));
  if (ids.empty()) return mark_only();
  if (ids.size() == 1) return lock_key_id(ids[0], Access::Exclusive);
  return lock_key_ids(ids, Access::Exclusive);
}

// As `lock_keys` over (database, key) pairs; always through the sorted list.
template <class Pairs>
OrderGuard lock_keys_in(const Pairs& pairs) noexcept {
  if (HELD != HELD_NONE) return OrderGuard();
  KeyList ids;
  for (const auto& [db, k] : pairs) ids.push_back(key_id(db, std::string_view(k)));
  return lock_key_ids(ids, Access::Exclusive);
}

// Holds one key shared: the holder waits for any writer of the key and runs
// beside other shared holders.
inline OrderGuard lock_key_shared(uint64_t db, std::string_view key) noexcept {
  if (HELD != HELD_NONE) return OrderGuard();
  return lock_key_id(key_id(db, key), Access::Shared);
}

// Several keys held shared, ascending and distinct (MSET-style commands when
// no one observes the write order).
template <class Keys>
OrderGuard lock_keys_shared(uint64_t db, const Keys& keys) noexcept {
  if (HELD != HELD_NONE) return OrderGuard();
  KeyList ids;
  for (const auto& k : keys) ids.push_back(key_id(db, std::string_view(k)));
  return lock_key_ids(ids, Access::Shared);
}

// One key exclusively, and only when nobody holds or claims it at this
// instant (this thread included): never waits, whatever TRY_ONLY says, and
// leaves REFUSED alone. Empty when the key is busy. A take that never waits
// closes no cycle, so it may come out of the ascending order: a thread that
// already holds keys may take a lower one this way (eviction inside a command
// that holds its keys). Sets the mark as lock_keys does when the thread held
// nothing; inside a scope the mark stays that scope's.
// REQUIRES: the thread waits for no other key while it holds this one.
OrderGuard try_lock_key_now(uint64_t db, std::string_view key) noexcept;

// ---- companions ------------------------------------------------------------
//
// Keys a write of one key also takes in its one ascending take (the series a
// time series' compaction rules write). Finding them means reading the key,
// which costs a shard lock before the take and another under it to check; a
// thread keeps instead what it last learned them to be, by the key's id, and
// the write checks that hint where it is exact (under the key's own value
// lock, the key's stripe held, so nothing changes them meanwhile), putting
// it right and running again when it fell short. A hint is only a guess: one
// that names too many keys costs a take too many, never an order.
//
// Per thread, never shared: no lock. At most COMPANIONS_HINTED ids a key; a
// key with more has no hint (`known` false), nor does a key whose place two
// later keys took. A caller that finds more must not rely on a hint.
inline constexpr std::size_t COMPANIONS_HINTED = 6;
struct CompanionsHint {
  bool known = false;
  std::span<const uint64_t> ids;  // good until the thread's next companions_of or set_companions
};
CompanionsHint companions_of(uint64_t id) noexcept;
// Remembers `ids` as the companions of key `id` on this thread (forgets them
// when there are more than COMPANIONS_HINTED).
void set_companions(uint64_t id, std::span<const uint64_t> ids) noexcept;
// Whether the hint of key `id` names every one of `ids`, which the caller
// found it is not exactly; the hint becomes `ids` (so one that names too many
// shrinks).
bool companions_cover(uint64_t id, std::span<const uint64_t> ids) noexcept;

// ---- walks and barriers ---------------------------------------------------

// One key held exclusively for a walk that reads keys one at a time (the
// search backfill), waiting for it even under TRY_ONLY. Empty when the thread
// already holds keys; inside a scope that named no key it takes the key but
// leaves the mark to that scope; otherwise it sets the mark as lock_keys does.
OrderGuard lock_key_for_walk(uint64_t db, std::string_view key) noexcept;

// A batch of keys held exclusively for a walk that deletes them and records
// the deletions a batch at a time (FT.DROPINDEX ... DD), taken as
// lock_key_ids takes them (sorted, distinct, ascending) and, with
// `may_wait`, waiting for them even under TRY_ONLY. Without `may_wait`,
// nothing (and nothing held) when one of them is not free at once; REFUSED
// is left alone. Scopes and the mark as lock_key_for_walk: empty when the
// thread already holds keys; inside a scope that named no key the keys are
// taken and the mark stays that scope's. The guard takes the list over.
std::optional<OrderGuard> lock_key_ids_for_walk(KeyList& ids, bool may_wait) noexcept;
template <class Keys>
std::optional<OrderGuard> lock_keys_for_walk(uint64_t db, const Keys& keys, bool may_wait) noexcept {
  KeyList ids;
  for (const auto& k : keys) ids.push_back(key_id(db, std::string_view(k)));
  return lock_key_ids_for_walk(ids, may_wait);
}

// Returns once every key held when it looked has been let go by its holders
// (exclusive and shared alike): each held key is taken exclusively in turn and
// given back, so a key's new shared takers wait behind it and cannot keep it
// held forever; keys taken after it looked at their stripe are not waited for
// (their holders took the stripe lock after it, so they see what the caller
// published before calling). Allocates.
// REQUIRES: the thread holds no key (HELD is not 2).
void wait_out_holders() noexcept;

// ---- diagnostics ----------------------------------------------------------

// How a key is held right now, by anyone; racy by nature (tests).
struct KeyHold {
  uint32_t shared = 0;     // shared holders
  bool claimed = false;    // held exclusively, or claimed by a waiting writer
  bool operator==(const KeyHold&) const = default;
};
KeyHold hold_of(uint64_t db, std::string_view key) noexcept;
// The count of keys held or claimed over all stripes (tests: zero when idle).
std::size_t keys_held() noexcept;

}  // namespace velmor::sync::write_order
