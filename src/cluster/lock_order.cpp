/*
 * Keeps a bitmask of held ranks for each thread and ends the process when a lock is taken out of
 * ascending order. The mask is thread-local, so the check needs no lock of its own.
 */
#include "cluster/lock_order.h"

#include <cstdio>
#include <cstdlib>

namespace velmor::cluster::lock_order {

namespace {

thread_local Tracker HELD;

uint64_t bit(Rank r) noexcept { return uint64_t{1} << static_cast<uint8_t>(r); }

}  // namespace

const char* rank_name(Rank r) noexcept {
  switch (r) {
    case Rank::forgotten: return "forgotten";
    case Rank::failure_reports: return "failure reports / election / votes / records";
    case Rank::save: return "save lock";
    case Rank::handoff: return "hand-over guard";
    case Rank::nodes: return "node table";
    case Rank::slots: return "slot owner table";
    case Rank::my_id: return "own id";
    case Rank::migrations: return "migration table";
    case Rank::leaf: return "leaf lock";
  }
  return "?";
}

// With nodes (5) held the mask is 0x20: slots (6) shifts it to 0 and passes, while save (3) or
// nodes again leaves a bit and fails.
bool Tracker::take(Rank r) noexcept {
  // Strictly ascending: a held rank at or above r means r comes too late.
  if ((held_ >> static_cast<uint8_t>(r)) != 0) return false;
  held_ |= bit(r);
  return true;
}

void Tracker::give(Rank r) noexcept { held_ &= ~bit(r); }

uint8_t Tracker::highest() const noexcept {
  // __builtin_clzll is undefined for 0, hence the separate case. Mask 0x60 has 57 leading zeros
  // and gives 6.
  return held_ == 0 ? 0 : static_cast<uint8_t>(63 - __builtin_clzll(held_));
}

void acquire(Rank r) noexcept {
  const uint8_t top = HELD.highest();
  if (!HELD.take(r)) {
    std::fprintf(stderr, "cluster lock order broken: taking the %s while holding the %s\n", rank_name(r),
                 rank_name(static_cast<Rank>(top)));
    std::abort();
  }
}

void release(Rank r) noexcept { HELD.give(r); }

}  // namespace velmor::cluster::lock_order
