/*
 * Splits entries that have a deadline between a near and a far list around a moving horizon. Each
 * entry stores its own index, with FAR_BIT set for the far list, so removal needs no search: the
 * last entry fills the hole. A rescan sets a new horizon in start_rescan and then re-sorts both
 * lists through repeated, budgeted rescan_step calls, between which entries may come and go.
 */
#include "store/ttl_list.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace velmor::store::ttl_list {

namespace {

[[noreturn]] void too_many() {
  std::fprintf(stderr, "keys with a time to live\n");
  std::abort();
}

uint64_t add_sat(uint64_t a, uint64_t b) noexcept {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

void TtlList::append_near(Entry* e) {
  if (near_.size() >= FAR_BIT) [[unlikely]] too_many();
  e->set_ttl_pos(static_cast<uint32_t>(near_.size()));
  near_.push_back(e);
}

void TtlList::append_far(Entry* e) {
  if (far_.size() >= FAR_BIT) [[unlikely]] too_many();
  e->set_ttl_pos(static_cast<uint32_t>(far_.size()) | FAR_BIT);
  far_.push_back(e);
}

// The deadline must be set before this call; take later subtracts whatever the entry then holds
// from the sum.
void TtlList::push(Entry* e) {
  uint64_t d = e->deadline();
  deadline_sum_ += d;
  if (d < horizon_) {
    append_near(e);
  } else {
    append_far(e);
  }
}

void TtlList::unlink_near(std::size_t i) noexcept {
  Entry* last = near_.back();
  near_.pop_back();
  if (i < near_.size()) {
    near_[i] = last;
    last->set_ttl_pos(static_cast<uint32_t>(i));
  }
}

// Outside a rescan the cursor is 0, so the first refill ends the loop. With cells A, B, C, cursor
// 2 and i = 0, a C now under the horizon goes near and B fills cell 0.
void TtlList::unlink_far(std::size_t i) {
  for (;;) {
    Entry* last = far_.back();
    far_.pop_back();
    if (i >= far_.size()) return;
    far_[i] = last;
    if (i >= far_cursor_ || last->deadline() >= horizon_) {
      last->set_ttl_pos(static_cast<uint32_t>(i) | FAR_BIT);
      return;
    }
    // A running rescan has passed cell i and would never look at the moved
    // entry again, yet it is already under the horizon: list it near now and
    // refill the cell from the new end.
    append_near(last);
  }
}

void TtlList::take(Entry* e) noexcept {
  deadline_sum_ -= e->deadline();
  uint32_t pos = e->ttl_pos();
  if (pos & FAR_BIT) {
    unlink_far(pos & ~FAR_BIT);
  } else {
    unlink_near(pos);
  }
}

TtlList::Entry*& TtlList::at_mut(uint32_t pos) {
  std::vector<Entry*>& list = (pos & FAR_BIT) ? far_ : near_;
  std::size_t i = pos & ~FAR_BIT;
  if (i >= list.size()) [[unlikely]] {
    std::fprintf(stderr, "a deadline-list position past the end: %u\n", pos);
    std::abort();
  }
  return list[i];
}

// Moves only from far to near; a near entry whose deadline grew past the horizon stays until a
// rescan's near phase reaches it.
void TtlList::relist(Entry* e) {
  uint32_t pos = e->ttl_pos();
  if (!(pos & FAR_BIT) || e->deadline() >= horizon_) return;
  unlink_far(pos & ~FAR_BIT);
  append_near(e);
}

void TtlList::take_over(Entry* old, Entry* repl) {
  uint32_t pos = old->ttl_pos();
  repl->set_ttl_pos(pos);
  at_mut(pos) = repl;
  adjust_sum(old->deadline(), repl->deadline());
  relist(repl);
}

void TtlList::clear() noexcept {
  deadline_sum_ = 0;
  near_.clear();
  far_.clear();
  far_cursor_ = 0;
  near_cursor_ = 0;
}

// At now = 10000 a rescan is due with a floor up to 12000, or above 32000, as when the clock has
// stepped back.
bool TtlList::needs_rescan(uint64_t now) const noexcept {
  return !rescanning_ && (far_floor_ <= add_sat(now, 2000) || far_floor_ > add_sat(now, 22000));
}

void TtlList::start_rescan(uint64_t now) noexcept {
  horizon_ = add_sat(now, HORIZON_AHEAD_MS);
  // Unchecked far entries may still lie below the new horizon, so the floor can drop here but
  // rises only once the rescan completes.
  far_floor_ = std::min(far_floor_, horizon_);
  far_cursor_ = 0;
  near_cursor_ = 0;
  rescanning_ = 1;
}

// Both phases share the budget, which counts entries examined, moved or not; true means the rescan
// is complete.
bool TtlList::rescan_step(std::size_t budget) {
  assert(rescanning_);
  std::size_t handled = 0;
  while (near_cursor_ < near_.size() && handled < budget) {
    ++handled;
    Entry* e = near_[near_cursor_];
    if (e->deadline() >= horizon_) {
      // The cell is refilled from the end; look at it again.
      unlink_near(near_cursor_);
      append_far(e);
    } else {
      ++near_cursor_;
    }
  }
  if (near_cursor_ >= near_.size()) {
    while (far_cursor_ < far_.size() && handled < budget) {
      ++handled;
      Entry* e = far_[far_cursor_];
      if (e->deadline() >= horizon_) {
        ++far_cursor_;
      } else {
        unlink_far(far_cursor_);
        append_near(e);
      }
    }
    // Everything the far phase appended to the near list is under the
    // horizon, which is all the near phase would check.
    near_cursor_ = near_.size();
  }
  if (near_cursor_ < near_.size() || far_cursor_ < far_.size()) return false;
  far_floor_ = horizon_;
  far_cursor_ = 0;
  near_cursor_ = 0;
  rescanning_ = 0;
  return true;
}

namespace {
bool list_sparse(const std::vector<entry::Entry*>& v) noexcept {
  // Capacity 900 with 400 entries just qualifies (3600 <= 3600) and shrinks to 450, which is too
  // full to qualify again.
  const std::size_t len = v.size(), cap = v.capacity();
  return cap >= 256 && len * 9 <= cap * 4 && cap > len + len / 8;
}
// Copying in order keeps every stored position and both cursors valid.
void shrink_list(std::vector<entry::Entry*>& v) {
  if (!list_sparse(v)) return;
  std::vector<entry::Entry*> fresh;
  fresh.reserve(v.size() + v.size() / 8);
  fresh.assign(v.begin(), v.end());
  v.swap(fresh);
}
}  // namespace

bool TtlList::sparse() const noexcept { return list_sparse(near_) || list_sparse(far_); }

void TtlList::shrink() {
  shrink_list(near_);
  shrink_list(far_);
}

}  // namespace velmor::store::ttl_list
