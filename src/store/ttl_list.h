// store::ttl_list: a shard's deadline lists.
//
// Every entry with a deadline sits in one of two unordered vectors: `near`
// (listed when its deadline was below `horizon`) or `far` (at or beyond it).
// Active expiry walks only the near list, and the far list only once the clock
// has passed `far_floor`; about every twenty seconds it moves the horizon and
// migrates far entries to the near list in bounded steps (the rescan). Each
// entry keeps its own place in `ttl_pos` (bit 31: far, bits 0-30: index), so
// removal is a swap with the last element. The lists also keep the sum of all
// deadlines, for the average time to live in INFO.
//
// Invariants kept by every operation:
//   - an entry is listed exactly when it has a deadline, and its ttl_pos names
//     its cell;
//   - deadline_sum is the sum of the listed deadlines;
//   - every far deadline is at or above far_floor;
//   - while rescanning, every far entry below far_cursor is at or above horizon.
//
// Concurrency: lives inside a ShardMap; changed only under the shard's write
// lock, read (lengths, sum) under the read lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/entry.h"

namespace velmor::store::ttl_list {

inline constexpr uint32_t FAR_BIT = 0x80000000u;
// Entries handled per shard per rescan step.
inline constexpr std::size_t RESCAN_STEP = 2048;
// A new horizon lies this far ahead; a far floor outside [now + 2 s, now + 22 s]
// calls for a rescan.
inline constexpr uint64_t HORIZON_AHEAD_MS = 20000;

class TtlList {
 public:
  using Entry = entry::Entry;

  // Lists `e` near or far by its deadline.
  // REQUIRES: e->has_deadline(); e is not listed. Fewer than 2^31 entries per
  // list (else the process aborts: "keys with a time to live").
  void push(Entry* e);
  // Unlinks `e` and subtracts its deadline from the sum.
  // REQUIRES: e is listed.
  void take(Entry* e) noexcept;
  // The list cell named by a stored ttl_pos, to point it at a replacement.
  // REQUIRES: the position names an existing cell (else the process aborts).
  Entry*& at_mut(uint32_t pos);
  // Moves a far entry whose deadline is now below the horizon to the near
  // list; does nothing otherwise. The sum is not touched.
  void relist(Entry* e);
  // Moves the sum from one deadline to another (a listed entry whose deadline
  // changed, or a replacement that took over a cell).
  void adjust_sum(uint64_t old_deadline, uint64_t new_deadline) noexcept {
    deadline_sum_ = deadline_sum_ - old_deadline + new_deadline;
  }
  // Has a replacement take over `old`'s cell: copies ttl_pos, points the cell
  // at `repl`, adjusts the sum and relists.
  // REQUIRES: both have deadlines; old is listed, repl is not.
  void take_over(Entry* old, Entry* repl);
  // Empties both lists and the cursors, keeping the horizon, far floor and
  // rescanning flag (and the vectors' storage).
  void clear() noexcept;

  // Rescan protocol, run by active expiry under the write lock.
  // Whether a rescan should start now.
  bool needs_rescan(uint64_t now) const noexcept;
  // Starts a rescan toward horizon now + 20 s.
  void start_rescan(uint64_t now) noexcept;
  // Handles at most `budget` entries; returns true when the rescan finished.
  // REQUIRES: rescanning().
  bool rescan_step(std::size_t budget = RESCAN_STEP);

  // Whether a list holds at least 256 cells of storage with at most 4/9 in use
  // and more than length + length/8 allocated.
  bool sparse() const noexcept;
  // Reallocates each sparse list to length + length/8 (frees it at 0). Cell
  // positions are kept, so entries' list positions stay valid.
  void shrink();

  unsigned __int128 deadline_sum() const noexcept { return deadline_sum_; }
  const std::vector<Entry*>& near() const noexcept { return near_; }
  const std::vector<Entry*>& far() const noexcept { return far_; }
  std::size_t len() const noexcept { return near_.size() + far_.size(); }
  std::size_t allocated() const noexcept { return near_.capacity() + far_.capacity(); }
  uint64_t far_floor() const noexcept { return far_floor_; }
  uint64_t horizon() const noexcept { return horizon_; }
  uint64_t far_cursor() const noexcept { return far_cursor_; }
  uint64_t near_cursor() const noexcept { return near_cursor_; }
  bool rescanning() const noexcept { return rescanning_ != 0; }

 private:
  void append_near(Entry* e);
  void append_far(Entry* e);
  // Unlinks the far cell i by the far-list rule (refilling from the end and
  // moving already-due tails to the near list during a rescan).
  void unlink_far(std::size_t i);
  void unlink_near(std::size_t i) noexcept;

  unsigned __int128 deadline_sum_ = 0;
  std::vector<Entry*> near_;
  std::vector<Entry*> far_;
  uint64_t far_floor_ = 0;
  uint64_t horizon_ = 0;
  uint64_t far_cursor_ = 0;
  uint64_t near_cursor_ = 0;
  uint8_t rescanning_ = 0;
};

}  // namespace velmor::store::ttl_list
