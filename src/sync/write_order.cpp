#include "sync/write_order.h"

#include <cassert>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace velmor::sync::write_order {

Stripe STRIPE[STRIPES];
thread_local constinit uint8_t HELD = HELD_NONE;
thread_local constinit bool TRY_ONLY = false;
thread_local constinit bool REFUSED = false;

static_assert(sizeof(Stripe) == 8, "stripes are packed 8 bytes apart");

uint16_t stripe_of(uint64_t db, std::string_view key) noexcept {
  return static_cast<uint16_t>(XXH3_64bits_withSeed(key.data(), key.size(), db) & (STRIPES - 1));
}

void OrderGuard::reset() noexcept {
  if (owns_mark_) {
    HELD = HELD_NONE;
    owns_mark_ = false;
  }
  if (single_excl_ >= 0) {
    STRIPE[single_excl_].lock.unlock();
    single_excl_ = -1;
  }
  if (single_shared_ >= 0) {
    STRIPE[single_shared_].lock.unlock_shared();
    single_shared_ = -1;
  }
  for (uint16_t s : list_) {
    if (list_shared_)
      STRIPE[s].lock.unlock_shared();
    else
      STRIPE[s].lock.unlock();
  }
  list_.clear();
}

void OrderGuard::make_exclusive() noexcept {
  assert(single_shared_ >= 0 && single_excl_ < 0 && list_.empty());
  const int32_t s = single_shared_;
  STRIPE[s].lock.unlock_shared();
  single_shared_ = -1;
  if (owns_mark_) HELD = HELD_NONE;
  // Taking the exclusive side while still holding the shared one would wait
  // for ourselves; the gap is harmless, the writer re-reads the key anyway.
  STRIPE[s].lock.lock();
  single_excl_ = s;
  HELD = HELD_STRIPES;
  owns_mark_ = true;
}

StripeList OrderGuard::held() const {
  StripeList out = list_;
  if (single_excl_ >= 0) out.push_back(static_cast<uint16_t>(single_excl_));
  if (single_shared_ >= 0) out.push_back(static_cast<uint16_t>(single_shared_));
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

namespace {

// Takes one stripe; under TRY_ONLY only when that needs no wait.
bool take(uint16_t s, bool shared) noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS {
  sync::gate_lock::RwLock& l = STRIPE[s].lock;
  if (TRY_ONLY) return shared ? l.try_lock_shared() : l.try_lock();
  if (shared)
    l.lock_shared();
  else
    l.lock();
  return true;
}

}  // namespace

OrderGuard lock_stripe(uint16_t stripe, Access access) noexcept {
  assert(stripe < STRIPES);
  OrderGuard g;
  if (HELD != HELD_NONE) return g;
  const bool shared = access == Access::Shared;
  if (!take(stripe, shared)) {
    REFUSED = true;
    return g;
  }
  HELD = HELD_STRIPES;
  g.owns_mark_ = true;
  (shared ? g.single_shared_ : g.single_excl_) = stripe;
  return g;
}

OrderGuard lock_stripes(StripeList& stripes, Access access) noexcept {
  if (HELD != HELD_NONE) return OrderGuard();
  if (stripes.empty()) return mark_only();
  // Commands name few keys: insertion sort beats the general sort below ~20.
  if (stripes.size() <= 20) {
    for (std::size_t i = 1; i < stripes.size(); ++i) {
      const uint16_t v = stripes[i];
      std::size_t j = i;
      for (; j > 0 && stripes[j - 1] > v; --j) stripes[j] = stripes[j - 1];
      stripes[j] = v;
    }
  } else {
    std::sort(stripes.begin(), stripes.end());
  }
  stripes.erase(std::unique(stripes.begin(), stripes.end()), stripes.end());
  const bool shared = access == Access::Shared;
  for (std::size_t i = 0; i < stripes.size(); ++i) {
    assert(stripes[i] < STRIPES);
    if (take(stripes[i], shared)) continue;
    // Refused: give back the ones taken, in the same order.
    for (std::size_t j = 0; j < i; ++j) {
      if (shared)
        STRIPE[stripes[j]].lock.unlock_shared();
      else
        STRIPE[stripes[j]].lock.unlock();
    }
    REFUSED = true;
    return OrderGuard();
  }
  HELD = HELD_STRIPES;
  return OrderGuard(std::move(stripes), shared);
}

}  // namespace velmor::sync::write_order
