// write_gate: lets any number of writers work at once and lets one caller stop
// them all at a point between writes.
//
// A writer enters the gate for the whole of its write (`enter`): it holds its
// thread's slot of GATE shared. A cut (`cut`) takes all 128 slots exclusively,
// in ascending order: it waits until every writer in flight has left and keeps
// new ones out until it is dropped. Snapshot saves, full synchronisation of a
// replica, role changes, log checkpoints, backups and slot changes cut the gate
// to see or change the keyspace at one consistent point.
//
// Lock order (outermost first): this gate's slot; hash-tag mutexes (tag_locks);
// write-order stripes (write_order); shard locks; the value's own lock.
//
// Re-entrance: holds are counted per thread in DEPTH; only the outermost enter
// takes the slot, inner enters return empty guards. A cut asked for by a thread
// inside the gate, or by a thread that already holds a cut, is empty (taking
// its own slot exclusively would wait for itself). A thread that holds a cut
// and enters the gate gets an empty guard: the cut already excludes every
// other writer, so its own writes are safe, and waiting would never end.
//
// Which form to call:
//   - worker threads (the command pipeline, anything on an event loop) use
//     `try_enter`: "would wait" means a cut is pending or held; the caller
//     releases what it holds, parks the request and runs it again later;
//   - plain threads (background tasks, the replica session, the blocking pool)
//     use `enter` and `cut`, which wait as long as they must;
//   - CLIENT PAUSE waits out writes in flight with `drain` (bounded tries and a
//     give-up test).
//
// Guards belong to the thread that took them (DEPTH and the cut mark are
// thread-local): drop them on that thread. They are move-only.
//
// Hot path: `enter`/`try_enter` and the guard's drop run for every write
// command: one compare-and-swap and one atomic subtraction on the thread's own
// cache line (slots sit 128 bytes apart).
#pragma once

#include <absl/functional/function_ref.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/thread_annotations.h"
#include "sync/gate_lock.h"

namespace velmor::sync::write_gate {

inline constexpr std::size_t SLOTS = 128;

struct alignas(128) Slot {
  sync::gate_lock::RwLock lock;
};

extern Slot GATE[SLOTS];
// Hands out slots in turn; a thread's slot is NEXT_SLOT % 128 at its first enter.
extern std::atomic<uint64_t> NEXT_SLOT;

inline constexpr int16_t NO_SLOT = -1;
// This thread's slot (0..127), fixed once chosen; NO_SLOT before its first enter.
extern thread_local constinit int16_t MY_SLOT;
// Open enters of this thread, outermost included.
extern thread_local constinit uint32_t DEPTH;
// This thread holds a (non-empty) cut.
extern thread_local constinit bool CUTTING;

// The shared hold of this thread's slot, or nothing for an inner enter.
class WriteGuard {
 public:
  WriteGuard() = default;  // holds nothing and counts nothing
  WriteGuard(WriteGuard&& o) noexcept : slot_(o.slot_), counted_(o.counted_) {
    o.slot_ = nullptr;
    o.counted_ = false;
  }
  WriteGuard& operator=(WriteGuard&& o) noexcept;
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() { reset(); }

  // Leaves the gate now (DEPTH down by one, the slot released if held).
  // Unchecked: the slot was taken by enter() and travelled in the guard.
  void reset() noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS;
  bool holds_slot() const noexcept { return slot_ != nullptr; }

 private:
  friend WriteGuard enter() noexcept;
  friend std::optional<WriteGuard> try_enter() noexcept;
  WriteGuard(sync::gate_lock::RwLock* slot, bool counted) : slot_(slot), counted_(counted) {}

  sync::gate_lock::RwLock* slot_ = nullptr;
  bool counted_ = false;
};

// The exclusive holds of all slots, or nothing (a cut asked for inside the
// gate or under the thread's own cut).
class CutGuard {
 public:
  CutGuard() = default;
  CutGuard(CutGuard&& o) noexcept : held_(o.held_) { o.held_ = false; }
  CutGuard& operator=(CutGuard&& o) noexcept;
  CutGuard(const CutGuard&) = delete;
  CutGuard& operator=(const CutGuard&) = delete;
  ~CutGuard() { reset(); }

  // Ends the cut now: releases the slots in ascending order.
  // Unchecked: a loop over the slots that cut() took.
  void reset() noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS;
  bool holds_gate() const noexcept { return held_; }

 private:
  friend CutGuard cut() noexcept;
  friend std::optional<CutGuard> try_cut() noexcept;
  explicit CutGuard(bool held) : held_(held) {}

  bool held_ = false;
};

// This thread's slot, chosen at the first call and fixed afterwards.
std::size_t my_slot() noexcept;

// Enters the gate for a write, waiting while a cut is pending or held.
// For plain threads; see the file comment.
// Unchecked (also try_enter): the slot is held on in the returned guard.
WriteGuard enter() noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS;

// As `enter`, never waiting: none when the slot is cut (pending or held).
// Nothing changes then (DEPTH stays). For worker threads.
std::optional<WriteGuard> try_enter() noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS;

// Stops all writers until the guard is dropped; waits for those in flight.
// REQUIRES: not called by a thread that must not block (see the file comment).
// Unchecked (also try_cut): locks every slot in a loop and keeps them in the
// returned guard.
CutGuard cut() noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS;

// As `cut`, never waiting: takes all slots only if every one is free at once;
// none otherwise (nothing is held then).
std::optional<CutGuard> try_cut() noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS;

// Waits out the writes in flight without keeping writers out afterwards: takes
// each slot exclusively once and releases it at once, in ascending order, in
// timed tries of `try_length`, asking `give_up` after every try that failed.
// True when every slot was passed; false when `give_up` said so.
// REQUIRES: the calling thread is not inside the gate (DEPTH == 0).
bool drain(std::chrono::nanoseconds try_length, absl::FunctionRef<bool()> give_up) noexcept;

}  // namespace velmor::sync::write_gate
