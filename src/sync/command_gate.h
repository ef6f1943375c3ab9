// command_gate: lets ordinary commands of all connections run side by side and
// lets a command that needs the whole keyspace run alone.
//
// A striped reader/writer lock of 128 slots, each on its own 128-byte line.
// Every thread gets a slot at its first outermost take and keeps it; an
// ordinary command takes only its own slot, shared. An alone command takes
// every slot handed out so far exclusively (ascending), then the late-taker
// lock LATE, which catches threads given a slot while the gate was closing:
// such a thread counts as "late" and also takes LATE (re-entrantly shared)
// until one of its takes sees no alone taker (TAKERS == 0).
//
// Callers: the command pipeline (shared or alone per command, or bypassing the
// gate when `skips`), transactions (EXEC runs alone), the replica session, the
// shutdown task's final-save hold, CLUSTER SETSLOT (`enter_unless`) and the
// active-expiry thread.
//
// Which form to call:
//   - worker threads (anything on an event loop, above all the pipeline):
//       shared: `try_enter`; none means an alone command is closing or holds
//         the gate: release what you hold, park the request, run it again later
//         (a short timer is enough: alone commands are one command long);
//       alone: a `Closing` kept with the parked request and `poll`ed on the
//         same thread until it yields the guard. It never sleeps: slots it has
//         claimed keep new shared takers out (they park) while the commands in
//         flight on other threads finish.
//   - plain threads (replica session, shutdown, blocking pool, expiry thread):
//       `enter`, `enter_unless`, and `close` (unbounded, or with a give-up test).
//   A worker must never call the blocking forms: a `Closing` parked on that
//   same worker could then never advance.
//
// Re-entrance: DEPTH counts this thread's open holds; a thread that holds the
// gate (shared or alone) never takes it again, inner takes return empty
// guards. ALONE is true while this thread holds the gate alone; other modules
// read it to know that no other command can be running.
//
// Guards belong to the thread that took them (DEPTH and ALONE are
// thread-local): drop them on that thread. Move-only.
//
// Hot path: the shared take and its release run for nearly every command: one
// compare-and-swap and one atomic subtraction on the thread's own slot line; a
// thread's first take adds one increment and one read of TAKERS.
#pragma once

#include <absl/functional/function_ref.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/thread_annotations.h"
#include "sync/gate_lock.h"

namespace velmor::sync::command_gate {

inline constexpr std::size_t SLOTS = 128;

struct alignas(128) Slot {
  sync::gate_lock::RwLock lock;
};

extern Slot GATE[SLOTS];
extern Slot LATE;
// Slots handed out; pinned at 128 once the 129th thread arrives.
extern std::atomic<uint64_t> IN_USE;
// Alone takers closing the gate or holding it.
extern std::atomic<uint64_t> TAKERS;
// Hands out slots in turn to threads beyond the 128th.
extern std::atomic<uint64_t> OVERFLOW;

inline constexpr std::size_t NO_SLOT = ~std::size_t{0};
struct MySlot {
  std::size_t index = NO_SLOT;
  bool late = false;
};
extern thread_local constinit MySlot MY_SLOT;
extern thread_local constinit uint32_t DEPTH;
extern thread_local constinit bool ALONE;

// Timed tries of the shared take (`enter_unless`) and of the pipeline's close.
inline constexpr std::chrono::milliseconds SLOT_TRY{10};
// A closer waits this long at a time for the late-taker lock, then covers the
// slots handed out meanwhile.
inline constexpr std::chrono::milliseconds LATE_TRY{2};

using GiveUp = absl::FunctionRef<bool()>;

// A shared hold: this thread's slot and, for a late taker, the late-taker
// lock; or nothing for a nested take.
class Guard {
 public:
  Guard() = default;  // holds and counts nothing
  Guard(Guard&& o) noexcept;
  Guard& operator=(Guard&& o) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { reset(); }

  // Leaves now: DEPTH down by one, then the slot, then the late-taker lock.
  // Unchecked: releases locks taken by enter() that travelled in the guard.
  void reset() noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS;
  bool holds_slot() const noexcept { return slot_ != nullptr; }
  bool holds_late() const noexcept { return late_ != nullptr; }

 private:
  friend struct Access;
  sync::gate_lock::RwLock* slot_ = nullptr;
  sync::gate_lock::RwLock* late_ = nullptr;
  bool counted_ = false;
};

// The whole gate: slots 0..slots_held-1 and the late-taker lock, exclusively;
// or nothing for a nested alone take.
class AloneGuard {
 public:
  AloneGuard() = default;
  AloneGuard(AloneGuard&& o) noexcept;
  AloneGuard& operator=(AloneGuard&& o) noexcept;
  AloneGuard(const AloneGuard&) = delete;
  AloneGuard& operator=(const AloneGuard&) = delete;
  ~AloneGuard() { reset(); }

  // Ends the alone hold: ALONE cleared (if this guard set it), DEPTH down by
  // one, the slots released ascending, then the late-taker lock, then the
  // TAKERS count given back (if this guard carries it).
  // Unchecked: a loop over the slots that close() took.
  void reset() noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS;
  bool holds_gate() const noexcept { return late_held_; }
  std::size_t slots_held() const noexcept { return slots_held_; }

 private:
  friend struct Access;
  uint32_t slots_held_ = 0;
  bool late_held_ = false;
  bool taker_ = false;
  bool alone_ = false;
  bool counted_ = false;
};

// ---- shared takes ---------------------------------------------------------

// Takes this thread's slot shared, waiting without limit. Plain threads only.
// Unchecked (also enter_unless, try_enter): the slot and the late-taker lock
// are held on in the returned guard.
Guard enter() noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS;

// As `enter`, each lock waited for in timed tries of SLOT_TRY, asking
// `give_up` after each failed try; none (nothing held) when it gave up.
// Plain threads only.
std::optional<Guard> enter_unless(GiveUp give_up) noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS;

// As `enter`, never waiting: none (nothing held, DEPTH unchanged) while an
// alone taker closes or holds this thread's slot or the late-taker lock.
std::optional<Guard> try_enter() noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS;

// ---- alone takes ----------------------------------------------------------

// Takes the gate alone (plain threads). Follows the whole protocol: nested in
// a hold of this thread, only DEPTH goes up and an empty guard stands for the
// take; otherwise TAKERS goes up, every slot in use and then the late-taker
// lock are taken exclusively, DEPTH goes up and ALONE is set.
// This form waits without limit and always returns a guard.
std::optional<AloneGuard> close() noexcept;
// As `close()`, each slot waited for in timed tries of `try_length` (a length
// too long to add to the clock means no limit), asking `give_up` after every
// failed try; none when it gave up, with every lock released and TAKERS given
// back. Commands run on a plain thread (the replica session) use SLOT_TRY and
// a test that never gives up; the final-save hold at shutdown uses 5 ms and
// gives up after 50 ms.
std::optional<AloneGuard> close(std::chrono::nanoseconds try_length, GiveUp give_up) noexcept;

// The alone take for worker threads: never sleeps. Keep it with the parked
// request and `poll` it on the same thread until it yields the guard. Dropping
// it before then gives back every lock and claim it holds.
class Closing {
 public:
  Closing() = default;
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  ~Closing() { abandon(); }

  // Advances the take as far as it can without waiting. Returns the guard once
  // the whole gate is held (at once for a nested take); none means "would
  // wait": poll again later. After it returned a guard, the object is idle
  // again and may be reused.
  // REQUIRES: called on the same thread every time, outside any gate hold of
  // this thread other than the ones the poll itself accounts for.
  // Unchecked (also abandon): the slots are taken one poll at a time and kept
  // in this object between polls.
  std::optional<AloneGuard> poll() noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS;

  // Gives back everything taken so far (also done by the destructor).
  void abandon() noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS;
  bool in_progress() const noexcept { return started_; }

 private:
  bool started_ = false;
  uint32_t slots_held_ = 0;   // GATE[0..slots_held_) held exclusively
  bool slot_claimed_ = false;  // GATE[slots_held_] claimed, readers draining
};

// True when the command takes no part in the gate (runs even while another
// command holds it alone). `name` is upper-cased; subcommands are compared
// case-insensitively. argv[0] is the command name.
bool skips(std::string_view name, std::span<const std::string_view> argv) noexcept;

}  // namespace velmor::sync::command_gate
