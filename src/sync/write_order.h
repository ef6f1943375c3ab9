// write_order: makes writes to the same key happen one after the other, in the
// order in which they are applied, propagated and logged.
//
// 4096 stripes, each a reader/writer lock; a key's stripe is `stripe_of(db,
// key)`. A writer locks the stripes of all its keys before it touches any shard
// and keeps them while its write is applied and propagated.
//
// Callers: the command pipeline (every write), key expiry and eviction, slot
// migration and cluster slot commands, the search-index backfill, the replica
// side of replication, the vector index's first-index barrier.
//
// Deadlock freedom: a guard takes all its stripes at once, deduplicated, in
// ascending stripe order, and never adds one later (nested requests on the
// same thread take nothing, see HELD). So two writers never wait for each
// other in a cycle. Lock order: write-gate slot, hash-tag mutexes, these
// stripes, shard locks, the value's own lock.
//
// HELD (per thread): 0 no stripe scope; 1 inside a stripe scope that named no
// key (or a command that runs alone under the closed command gate); 2 stripes
// held. Only the outermost request locks; inner ones return empty guards, and
// only the guard that set HELD clears it.
//
// Stripe waits are as long as the writes that hold them: one command, no
// suspension, but a long one (BITOP over a 128 MB string, SORT ... STORE of
// millions of elements, SETRANGE on a big string) holds its keys' stripes for
// its whole run, and any key that shares one of those stripes waits with it.
// A worker must not wait there, or every connection of the worker waits too:
// the pipeline takes stripes under TRY_ONLY on workers and parks the request
// when REFUSED (see gate_entry.cpp). Plain threads take them with the blocking
// calls below. The slot-migration batch, another long holder, is kept away
// from workers by the key-move check the pipeline makes first (key_moves).
//
// Guards belong to the thread that took them (HELD is thread-local). Move-only.
//
// Hot path: `lock_keys` with one key and `lock_key_shared` take one lock and
// allocate nothing; several keys allocate nothing up to 8 distinct stripes.
#pragma once

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "base/thread_annotations.h"
#include "sync/gate_lock.h"

namespace velmor::sync::write_order {

inline constexpr std::size_t STRIPES = 4096;

struct alignas(8) Stripe {
  sync::gate_lock::RwLock lock;
};

extern Stripe STRIPE[STRIPES];

inline constexpr uint8_t HELD_NONE = 0;
inline constexpr uint8_t HELD_NO_KEY = 1;
inline constexpr uint8_t HELD_STRIPES = 2;
extern thread_local constinit uint8_t HELD;
// While set on a thread, lock_stripe and lock_stripes (and the key forms over
// them) take nothing they would have to wait for: a stripe that is not free at
// once makes them give back what they took, set REFUSED and return an empty
// guard (HELD unchanged). Set it with a TryOnly scope.
extern thread_local constinit bool TRY_ONLY;
extern thread_local constinit bool REFUSED;

// Sets TRY_ONLY (when `on`) and clears REFUSED for its lifetime; `refused`
// tells whether a stripe take was refused meanwhile.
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

// The key's stripe: XXH3-64 of the key bytes seeded with the database index,
// low 12 bits. Pure.
uint16_t stripe_of(uint64_t db, std::string_view key) noexcept;

// Stripe numbers of one guard, ascending and distinct once locked.
using StripeList = absl::InlinedVector<uint16_t, 8>;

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

  // Releases now: clears HELD if this guard set it, then the single exclusive
  // stripe, the single shared stripe and the list (ascending).
  // Unchecked: the stripes were taken by lock_stripe(s) and travelled here.
  void reset() noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS;

  // Exchanges the single shared stripe for the same stripe held exclusively
  // (a hash write that learns mid-way that a search index now exists). The
  // shared hold is given up before the exclusive one is taken, so another
  // writer of the key may run in between.
  // REQUIRES: the guard holds exactly one single shared stripe.
  // Unchecked: trades a stripe the guard holds, chosen at run time.
  void make_exclusive() noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS;

  bool owns_mark() const noexcept { return owns_mark_; }
  bool is_empty() const noexcept {
    return single_excl_ < 0 && single_shared_ < 0 && list_.empty();
  }
  // The stripes held, ascending (tests and diagnostics).
  StripeList held() const;

 private:
  friend OrderGuard lock_stripes(StripeList& stripes, Access access) noexcept;
  friend OrderGuard lock_stripe(uint16_t stripe, Access access) noexcept;
  friend OrderGuard mark_only() noexcept;
  // A guard over a sorted, distinct list, owning the mark.
  OrderGuard(StripeList&& list, bool shared) noexcept
      : list_(std::move(list)), list_shared_(shared), owns_mark_(true) {}
  void take_from(OrderGuard& o) noexcept {
    list_ = std::move(o.list_);
    o.list_.clear();
    list_shared_ = o.list_shared_;
    single_excl_ = std::exchange(o.single_excl_, -1);
    single_shared_ = std::exchange(o.single_shared_, -1);
    owns_mark_ = std::exchange(o.owns_mark_, false);
  }

  StripeList list_;
  bool list_shared_ = false;
  int32_t single_excl_ = -1;
  int32_t single_shared_ = -1;
  bool owns_mark_ = false;
};

// ---- building blocks (non-template) --------------------------------------

// Sets HELD to 1 and returns a guard that clears it, holding no stripe; empty
// when HELD is already set. A command that runs alone under the closed command
// gate uses it so that nested requests take nothing.
OrderGuard mark_only() noexcept;

// One stripe, HELD set to 2; empty when HELD is already set.
// Unchecked (also lock_stripes): the stripes are held on in the returned guard.
OrderGuard lock_stripe(uint16_t stripe, Access access) noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS;

// Sorts and deduplicates `stripes` in place, then locks each in ascending
// order; HELD set to 2 (1 when the list is empty). Empty when HELD is already
// set. The guard takes the list over (`stripes` is left empty).
OrderGuard lock_stripes(StripeList& stripes, Access access) noexcept
    VELMOR_NO_THREAD_SAFETY_ANALYSIS;

// ---- by keys --------------------------------------------------------------

// Locks exclusively the stripes of all keys of database `db`. One key takes
// its stripe directly; no key only sets the mark. `keys` is any range whose
// elements convert to std::string_view.
template <class Keys>
OrderGuard lock_keys(uint64_t db, const Keys& keys) noexcept {
  if (HELD != HELD_NONE) return OrderGuard();
  StripeList stripes;
  for (const auto& k : keys) stripes.push_back(stripe_of(db, std::string_view(k)));
  if (stripes.empty()) return mark_only();
  if (stripes.size() == 1) return lock_stripe(stripes[0], Access::Exclusive);
  return lock_stripes(stripes, Access::Exclusive);
}

// As `lock_keys` over (database, key) pairs: each pair's stripe is
// stripe_of(pair.first, pair.second); always through the sorted list.
template <class Pairs>
OrderGuard lock_keys_in(const Pairs& pairs) noexcept {
  if (HELD != HELD_NONE) return OrderGuard();
  StripeList stripes;
  for (const auto& [db, k] : pairs) stripes.push_back(stripe_of(db, std::string_view(k)));
  return lock_stripes(stripes, Access::Exclusive);
}

// Holds one key's stripe shared: the holder waits for any writer of the key
// and runs beside other shared holders.
inline OrderGuard lock_key_shared(uint64_t db, std::string_view key) noexcept {
  if (HELD != HELD_NONE) return OrderGuard();
  return lock_stripe(stripe_of(db, key), Access::Shared);
}

// The stripes of several keys held shared, ascending and distinct (MSET-style
// commands when no one observes the write order).
template <class Keys>
OrderGuard lock_keys_shared(uint64_t db, const Keys& keys) noexcept {
  if (HELD != HELD_NONE) return OrderGuard();
  StripeList stripes;
  for (const auto& k : keys) stripes.push_back(stripe_of(db, std::string_view(k)));
  return lock_stripes(stripes, Access::Shared);
}

}  // namespace velmor::sync::write_order
