#include "sync/write_order.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cassert>
#include <memory>
#include <vector>

#include "sync/gate_lock.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace velmor::sync::write_order {

thread_local constinit uint8_t HELD = HELD_NONE;
thread_local constinit bool TRY_ONLY = false;
thread_local constinit bool REFUSED = false;

namespace {

// A key's state in its stripe's table. Free (no entry) when nobody holds or
// claims the key.
struct State {
  uint32_t shared = 0;
  bool claimed = false;
  bool waiting = false;  // someone sleeps on the stripe's turn for this key
  bool is_free() const noexcept { return shared == 0 && !claimed; }
};

struct Slot {
  uint64_t id = 0;
  State st;
};

constexpr std::size_t INLINE_SLOTS = 3;

struct alignas(64) Stripe {
  gate_lock::RwLock mu;
  gate_lock::Turn turn;
  // Keys beyond the inline slots; allocated when the slots are full and freed
  // once empty again.
  absl::flat_hash_map<uint64_t, State>* more VELMOR_GUARDED_BY(mu) = nullptr;
  Slot slot[INLINE_SLOTS] VELMOR_GUARDED_BY(mu);
};

static_assert(sizeof(Stripe) == 64, "one stripe per cache line");

Stripe STRIPE[STRIPES];

Stripe& stripe_for(uint64_t id) noexcept { return STRIPE[id & (STRIPES - 1)]; }

// The key's entry; null when the key is free.
State* find(Stripe& s, uint64_t id) noexcept VELMOR_REQUIRES(s.mu) {
  for (Slot& x : s.slot)
    if (x.id == id && !x.st.is_free()) return &x.st;
  if (s.more != nullptr) {
    auto it = s.more->find(id);
    if (it != s.more->end()) return &it->second;
  }
  return nullptr;
}

// The key's entry, a free one made for it when it has none. The pointer is
// good until the stripe lock is let go.
State* find_or_add(Stripe& s, uint64_t id) noexcept VELMOR_REQUIRES(s.mu) {
  Slot* free = nullptr;
  for (Slot& x : s.slot) {
    if (x.st.is_free()) {
      if (free == nullptr) free = &x;
    } else if (x.id == id) {
      return &x.st;
    }
  }
  if (s.more != nullptr) {
    auto it = s.more->find(id);
    if (it != s.more->end()) return &it->second;
  }
  if (free != nullptr) {
    free->id = id;
    free->st = State{};
    return &free->st;
  }
  if (s.more == nullptr) s.more = new absl::flat_hash_map<uint64_t, State>();
  return &(*s.more)[id];
}

// Drops the entry of a key that has become free (an inline slot is free by its
// state alone).
void forget_if_free(Stripe& s, uint64_t id, const State& st) noexcept VELMOR_REQUIRES(s.mu) {
  if (!st.is_free() || s.more == nullptr) return;
  for (const Slot& x : s.slot)
    if (&x.st == &st) return;
  s.more->erase(id);
  if (s.more->empty()) {
    delete s.more;
    s.more = nullptr;
  }
}

// Takes one key. Without `may_wait`, only when that needs no wait (false
// otherwise, nothing held). A waiting writer claims the key first, then waits
// for its shared holders to drain.
bool take(uint64_t id, bool shared, bool may_wait) noexcept {
  Stripe& s = stripe_for(id);
  bool claimed = false;  // ours, waiting for the shared holders to leave
  for (;;) {
    s.mu.lock();
    State* st = find_or_add(s, id);
    if (shared) {
      if (!st->claimed) {
        ++st->shared;
        s.mu.unlock();
        return true;
      }
    } else if (claimed) {
      if (st->shared == 0) {
        s.mu.unlock();
        return true;
      }
    } else if (!st->claimed) {
      if (st->shared == 0 || may_wait) {
        st->claimed = true;
        if (st->shared == 0) {
          s.mu.unlock();
          return true;
        }
        claimed = true;
      }
    }
    // A key found busy had an entry already: nothing was added for us.
    if (!may_wait) {
      s.mu.unlock();
      return false;
    }
    st->waiting = true;
    const uint32_t seen = s.turn.read();
    s.mu.unlock();
    s.turn.wait(seen);
  }
}

void give_back(uint64_t id, bool shared) noexcept {
  Stripe& s = stripe_for(id);
  bool wake = false;
  s.mu.lock();
  State* st = find(s, id);
  assert(st != nullptr);
  if (shared) {
    assert(st->shared > 0);
    --st->shared;
  } else {
    assert(st->claimed);
    st->claimed = false;
  }
  // Waiters are shared takers held back by a claim, or a claimer waiting for
  // the shared holders: only a release that could let one of them in wakes.
  if (st->waiting && (!shared || st->shared == 0)) {
    st->waiting = false;
    wake = s.turn.advance();
  }
  forget_if_free(s, id, *st);
  s.mu.unlock();
  if (wake) s.turn.wake();
}

// Insertion sort below ~20 (commands name few keys), then drops repeats.
void sort_distinct(KeyList& ids) noexcept {
  if (ids.size() <= 20) {
    for (std::size_t i = 1; i < ids.size(); ++i) {
      const uint64_t v = ids[i];
      std::size_t j = i;
      for (; j > 0 && ids[j - 1] > v; --j) ids[j] = ids[j - 1];
      ids[j] = v;
    }
  } else {
    std::sort(ids.begin(), ids.end());
  }
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Sorts `ids` and takes them all, ascending; on a refusal gives back the ones
// taken, in the same order, and holds nothing.
bool take_all(KeyList& ids, bool shared, bool may_wait) noexcept {
  sort_distinct(ids);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (take(ids[i], shared, may_wait)) continue;
    for (std::size_t j = 0; j < i; ++j) give_back(ids[j], shared);
    return false;
  }
  return true;
}

}  // namespace

uint64_t key_id(uint64_t db, std::string_view key) noexcept { return XXH3_64bits_withSeed(key.data(), key.size(), db); }

void OrderGuard::reset() noexcept {
  if (owns_mark_) {
    HELD = HELD_NONE;
    owns_mark_ = false;
  }
  if (single_ != Single::none) {
    give_back(single_id_, single_ == Single::shared);
    single_ = Single::none;
  }
  for (uint64_t id : list_) give_back(id, list_shared_);
  list_.clear();
}

void OrderGuard::make_exclusive() noexcept {
  assert(single_ == Single::shared && list_.empty());
  give_back(single_id_, true);
  single_ = Single::none;
  if (owns_mark_) HELD = HELD_NONE;
  // Taking the exclusive side while still holding the shared one would wait
  // for ourselves; the gap is harmless, the writer re-reads the key anyway.
  take(single_id_, false, true);
  single_ = Single::exclusive;
  HELD = HELD_STRIPES;
  owns_mark_ = true;
}

KeyList OrderGuard::held() const {
  KeyList out = list_;
  if (single_ != Single::none) out.push_back(single_id_);
  std::sort(out.begin(), out.end());
  return out;
}

OrderGuard mark_only() noexcept {
  OrderGuard g;
  if (HELD != HELD_NONE) return g;
  HELD = HELD_NO_KEY;
  g.owns_mark_ = true;
  return g;
}

OrderGuard lock_key_id(uint64_t id, Access access) noexcept {
  OrderGuard g;
  if (HELD != HELD_NONE) return g;
  const bool shared = access == Access::Shared;
  if (!take(id, shared, !TRY_ONLY)) {
    REFUSED = true;
    return g;
  }
  HELD = HELD_STRIPES;
  g.owns_mark_ = true;
  g.single_id_ = id;
  g.single_ = shared ? OrderGuard::Single::shared : OrderGuard::Single::exclusive;
  return g;
}

OrderGuard lock_key_ids(KeyList& ids, Access access) noexcept {
  if (HELD != HELD_NONE) return OrderGuard();
  if (ids.empty()) return mark_only();
  const bool shared = access == Access::Shared;
  if (!take_all(ids, shared, !TRY_ONLY)) {
    REFUSED = true;
    return OrderGuard();
  }
  HELD = HELD_STRIPES;
  return OrderGuard(std::move(ids), shared);
}

OrderGuard lock_key_for_walk(uint64_t db, std::string_view key) noexcept {
  OrderGuard g;
  if (HELD == HELD_STRIPES) return g;
  const uint64_t id = key_id(db, key);
  take(id, false, true);
  g.single_id_ = id;
  g.single_ = OrderGuard::Single::exclusive;
  if (HELD == HELD_NONE) {
    HELD = HELD_STRIPES;
    g.owns_mark_ = true;
  }
  return g;
}

std::optional<OrderGuard> lock_key_ids_for_walk(KeyList& ids, bool may_wait) noexcept {
  // The guards are made in place: a moved guard's empty inline list reads,
  // to the compiler, as uninitialised.
  if (HELD == HELD_STRIPES) return std::optional<OrderGuard>(std::in_place);
  if (!take_all(ids, false, may_wait)) return std::nullopt;
  std::optional<OrderGuard> g(std::in_place);
  g->list_ = std::move(ids);
  ids.clear();
  if (HELD == HELD_NONE && !g->list_.empty()) {
    HELD = HELD_STRIPES;
    g->owns_mark_ = true;
  }
  return g;
}

OrderGuard try_lock_key_now(uint64_t db, std::string_view key) noexcept {
  OrderGuard g;
  const uint64_t id = key_id(db, key);
  if (!take(id, false, false)) return g;
  g.single_id_ = id;
  g.single_ = OrderGuard::Single::exclusive;
  if (HELD == HELD_NONE) {
    HELD = HELD_STRIPES;
    g.owns_mark_ = true;
  }
  return g;
}

namespace {

// One way of a thread's companion hints: 64 bytes.
struct HintSlot {
  uint64_t id = 0;
  uint8_t n = 0;
  bool used = false;
  uint64_t ids[COMPANIONS_HINTED] = {};
};
static_assert(sizeof(HintSlot) == 64);

// Two ways a set, the set by the key id's high bits (the low ones pick the
// stripe); allocated on the first use, so that a thread that never hints
// pays nothing. A set's first way holds the key used last.
constexpr std::size_t HINT_SETS = 1024;
thread_local std::unique_ptr<HintSlot[]> HINTS;

HintSlot* hint_set(uint64_t id) noexcept {
  if (!HINTS) HINTS = std::make_unique<HintSlot[]>(2 * HINT_SETS);
  return &HINTS[2 * ((id >> 52) & (HINT_SETS - 1))];
}

// The way that holds key `id`, moved to the front; null when none does.
HintSlot* find_hint(uint64_t id) noexcept {
  HintSlot* set = hint_set(id);
  if (set[0].used && set[0].id == id) return &set[0];
  if (!set[1].used || set[1].id != id) return nullptr;
  std::swap(set[0], set[1]);
  return &set[0];
}

}  // namespace

CompanionsHint companions_of(uint64_t id) noexcept {
  const HintSlot* h = find_hint(id);
  if (h == nullptr) return {};
  return CompanionsHint{true, std::span<const uint64_t>(h->ids, h->n)};
}

void set_companions(uint64_t id, std::span<const uint64_t> ids) noexcept {
  HintSlot* h = find_hint(id);
  if (ids.size() > COMPANIONS_HINTED) {
    if (h != nullptr) h->used = false;
    return;
  }
  if (h == nullptr) {
    // A new key goes in front; the set's older key makes room.
    HintSlot* set = hint_set(id);
    set[1] = set[0];
    h = &set[0];
  }
  h->id = id;
  h->used = true;
  h->n = static_cast<uint8_t>(ids.size());
  std::copy(ids.begin(), ids.end(), h->ids);
}

bool companions_cover(uint64_t id, std::span<const uint64_t> ids) noexcept {
  const CompanionsHint h = companions_of(id);
  const bool covered = h.known && std::all_of(ids.begin(), ids.end(), [&](uint64_t x) {
                         return std::find(h.ids.begin(), h.ids.end(), x) != h.ids.end();
                       });
  set_companions(id, ids);
  return covered;
}

void wait_out_holders() noexcept {
  assert(HELD != HELD_STRIPES);
  std::vector<uint64_t> ids;
  for (Stripe& s : STRIPE) {
    ids.clear();
    s.mu.lock();
    for (const Slot& x : s.slot)
      if (!x.st.is_free()) ids.push_back(x.id);
    if (s.more != nullptr)
      for (const auto& [id, st] : *s.more) ids.push_back(id);
    s.mu.unlock();
    for (uint64_t id : ids) {
      take(id, false, true);
      give_back(id, false);
    }
  }
}

KeyHold hold_of(uint64_t db, std::string_view key) noexcept {
  const uint64_t id = key_id(db, key);
  Stripe& s = stripe_for(id);
  KeyHold out;
  s.mu.lock();
  if (const State* st = find(s, id)) out = KeyHold{st->shared, st->claimed};
  s.mu.unlock();
  return out;
}

std::size_t keys_held() noexcept {
  std::size_t n = 0;
  for (Stripe& s : STRIPE) {
    s.mu.lock();
    for (const Slot& x : s.slot) n += !x.st.is_free();
    if (s.more != nullptr) n += s.more->size();
    s.mu.unlock();
  }
  return n;
}

}  // namespace velmor::sync::write_order
