#include "sync/command_gate.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "base/text.h"

namespace velmor::sync::command_gate {

Slot GATE[SLOTS];
Slot LATE;
std::atomic<uint64_t> IN_USE{0};
std::atomic<uint64_t> TAKERS{0};
std::atomic<uint64_t> OVERFLOW{0};

thread_local constinit MySlot MY_SLOT{};
thread_local constinit uint32_t DEPTH = 0;
thread_local constinit bool ALONE = false;

// Builds and inspects guards for the functions of this file.
struct Access {
  static Guard nested() {
    Guard g;
    g.counted_ = true;
    return g;
  }
  static Guard shared(sync::gate_lock::RwLock* slot, sync::gate_lock::RwLock* late) {
    Guard g;
    g.slot_ = slot;
    g.late_ = late;
    g.counted_ = true;
    return g;
  }
  static AloneGuard nested_alone() {
    AloneGuard g;
    g.counted_ = true;
    return g;
  }
  static AloneGuard alone(uint32_t slots_held) {
    AloneGuard g;
    g.slots_held_ = slots_held;
    g.late_held_ = true;
    g.taker_ = true;
    g.alone_ = true;
    g.counted_ = true;
    return g;
  }
};

namespace {

struct Choice {
  sync::gate_lock::RwLock* slot;
  bool late;
};

// The slot of this thread, and whether this take counts as late.
Choice choose_slot() noexcept {
  if (MY_SLOT.index == NO_SLOT) {
    const uint64_t v = IN_USE.fetch_add(1);
    std::size_t index;
    if (v >= SLOTS) {
      IN_USE.store(SLOTS);
      index = static_cast<std::size_t>(OVERFLOW.fetch_add(1) & (SLOTS - 1));
    } else {
      index = static_cast<std::size_t>(v);
    }
    // Read after taking the number: a closer raises TAKERS before it reads
    // IN_USE, so either it covers this slot or this thread sees it and takes
    // the late-taker lock as well.
    MY_SLOT.index = index;
    MY_SLOT.late = TAKERS.load() != 0;
  } else if (MY_SLOT.late && TAKERS.load() == 0) {
    MY_SLOT.late = false;  // for good: every closer from now on covers this slot
  }
  return {&GATE[MY_SLOT.index].lock, MY_SLOT.late};
}

std::size_t slots_in_use() noexcept {
  return static_cast<std::size_t>(std::min<uint64_t>(IN_USE.load(), SLOTS));
}

}  // namespace

// ---- guards ---------------------------------------------------------------

Guard::Guard(Guard&& o) noexcept
    : slot_(std::exchange(o.slot_, nullptr)),
      late_(std::exchange(o.late_, nullptr)),
      counted_(std::exchange(o.counted_, false)) {}

Guard& Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    reset();
    slot_ = std::exchange(o.slot_, nullptr);
    late_ = std::exchange(o.late_, nullptr);
    counted_ = std::exchange(o.counted_, false);
  }
  return *this;
}

void Guard::reset() noexcept {
  if (counted_) {
    if (DEPTH > 0) --DEPTH;
    counted_ = false;
  }
  if (slot_ != nullptr) std::exchange(slot_, nullptr)->unlock_shared();
  if (late_ != nullptr) std::exchange(late_, nullptr)->unlock_shared();
}

AloneGuard::AloneGuard(AloneGuard&& o) noexcept
    : slots_held_(std::exchange(o.slots_held_, 0)),
      late_held_(std::exchange(o.late_held_, false)),
      taker_(std::exchange(o.taker_, false)),
      alone_(std::exchange(o.alone_, false)),
      counted_(std::exchange(o.counted_, false)) {}

AloneGuard& AloneGuard::operator=(AloneGuard&& o) noexcept {
  if (this != &o) {
    reset();
    slots_held_ = std::exchange(o.slots_held_, 0);
    late_held_ = std::exchange(o.late_held_, false);
    taker_ = std::exchange(o.taker_, false);
    alone_ = std::exchange(o.alone_, false);
    counted_ = std::exchange(o.counted_, false);
  }
  return *this;
}

void AloneGuard::reset() noexcept {
  if (alone_) {
    ALONE = false;
    alone_ = false;
  }
  if (counted_) {
    if (DEPTH > 0) --DEPTH;
    counted_ = false;
  }
  for (uint32_t i = 0; i < slots_held_; ++i) GATE[i].lock.unlock();
  slots_held_ = 0;
  if (late_held_) {
    LATE.lock.unlock();
    late_held_ = false;
  }
  if (taker_) {
    TAKERS.fetch_sub(1);
    taker_ = false;
  }
}

// ---- shared takes ---------------------------------------------------------

Guard enter() noexcept {
  if (DEPTH != 0) {
    ++DEPTH;
    return Access::nested();
  }
  const Choice c = choose_slot();
  c.slot->lock_shared();
  sync::gate_lock::RwLock* late = nullptr;
  if (c.late) {
    late = &LATE.lock;
    late->lock_shared_reentrant();
  }
  ++DEPTH;
  return Access::shared(c.slot, late);
}

std::optional<Guard> enter_unless(GiveUp give_up) noexcept {
  if (DEPTH != 0) {
    ++DEPTH;
    return Access::nested();
  }
  const Choice c = choose_slot();
  if (!c.slot->try_lock_shared()) {
    while (!c.slot->lock_shared_until(sync::gate_lock::deadline_after(SLOT_TRY))) {
      if (give_up()) return std::nullopt;
    }
  }
  sync::gate_lock::RwLock* late = nullptr;
  if (c.late) {
    late = &LATE.lock;
    if (!late->try_lock_shared_reentrant()) {
      while (!late->lock_shared_reentrant_until(sync::gate_lock::deadline_after(SLOT_TRY))) {
        if (give_up()) {
          c.slot->unlock_shared();
          return std::nullopt;
        }
      }
    }
  }
  ++DEPTH;
  return Access::shared(c.slot, late);
}

std::optional<Guard> try_enter() noexcept {
  if (DEPTH != 0) {
    ++DEPTH;
    return Access::nested();
  }
  const Choice c = choose_slot();
  if (!c.slot->try_lock_shared()) return std::nullopt;
  sync::gate_lock::RwLock* late = nullptr;
  if (c.late) {
    late = &LATE.lock;
    if (!late->try_lock_shared_reentrant()) {
      c.slot->unlock_shared();
      return std::nullopt;
    }
  }
  ++DEPTH;
  return Access::shared(c.slot, late);
}

// ---- alone takes ----------------------------------------------------------

namespace {

struct Policy {
  std::chrono::nanoseconds try_length;
  GiveUp give_up;
};

// Unchecked: locks the slots in a loop and keeps them in the returned guard.
std::optional<AloneGuard> close_with(const Policy* policy) noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS;

}  // namespace

std::optional<AloneGuard> close() noexcept { return close_with(nullptr); }

std::optional<AloneGuard> close(std::chrono::nanoseconds try_length, GiveUp give_up) noexcept {
  const Policy policy{try_length, give_up};
  return close_with(&policy);
}

namespace {

std::optional<AloneGuard> close_with(const Policy* policy) noexcept {
  if (DEPTH != 0) {
    ++DEPTH;
    return Access::nested_alone();
  }
  // Announce the take before reading IN_USE (see choose_slot).
  TAKERS.fetch_add(1);
  uint32_t taken = 0;
  // Unchecked: releases the slots the loop below took.
  auto give_back = [&]() VELMOR_NO_THREAD_SAFETY_ANALYSIS noexcept {
    for (uint32_t i = 0; i < taken; ++i) GATE[i].lock.unlock();
    TAKERS.fetch_sub(1);
  };
  for (;;) {
    const std::size_t n = slots_in_use();
    for (; taken < n; ++taken) {
      sync::gate_lock::RwLock& lock = GATE[taken].lock;
      if (lock.try_lock()) continue;
      if (policy == nullptr) {
        lock.lock();
        continue;
      }
      while (!lock.lock_until(sync::gate_lock::deadline_after(policy->try_length))) {
        if (policy->give_up()) {
          give_back();
          return std::nullopt;
        }
      }
    }
    if (LATE.lock.try_lock() || LATE.lock.lock_until(sync::gate_lock::deadline_after(LATE_TRY))) break;
    // Late takers are inside: cover the slots handed out meanwhile, whose
    // holders are exactly those late takers, then try the late lock again.
    if (policy != nullptr && policy->give_up()) {
      give_back();
      return std::nullopt;
    }
  }
  ++DEPTH;
  ALONE = true;
  return Access::alone(taken);
}

}  // namespace

std::optional<AloneGuard> Closing::poll() noexcept {
  if (!started_) {
    if (DEPTH != 0) {
      ++DEPTH;
      return Access::nested_alone();
    }
    TAKERS.fetch_add(1);
    started_ = true;
  }
  assert(DEPTH == 0 && "a pending close is polled between commands only");
  const std::size_t n = slots_in_use();
  while (slots_held_ < n) {
    // The claim stays across polls: it keeps the slot's new shared takers out
    // (they park) while its commands in flight finish.
    if (!GATE[slots_held_].lock.step_lock(slot_claimed_)) return std::nullopt;
    slot_claimed_ = false;
    ++slots_held_;
  }
  bool late_claimed = false;
  if (!LATE.lock.step_lock(late_claimed)) {
    // Late takers are inside; the next poll covers the slots handed out
    // meanwhile. Do not sit on the late lock in between.
    if (late_claimed) LATE.lock.abandon_claim();
    return std::nullopt;
  }
  const uint32_t held = slots_held_;
  started_ = false;
  slots_held_ = 0;
  ++DEPTH;
  ALONE = true;
  return Access::alone(held);
}

void Closing::abandon() noexcept {
  if (!started_) return;
  if (slot_claimed_) GATE[slots_held_].lock.abandon_claim();
  for (uint32_t i = 0; i < slots_held_; ++i) GATE[i].lock.unlock();
  slot_claimed_ = false;
  slots_held_ = 0;
  started_ = false;
  TAKERS.fetch_sub(1);
}

// ---- bypass ---------------------------------------------------------------

namespace {

bool equals_ascii_ci(std::string_view a, std::string_view b) noexcept { return base::ascii_iequal(a, b); }

}  // namespace

bool skips(std::string_view name, std::span<const std::string_view> argv) noexcept {
  if (name == "WAIT" || name == "WAITAOF" || name == "MIGRATE" || name == "SHUTDOWN") return true;
  if (argv.size() < 2) return name == "DEBUG";
  const std::string_view sub = argv[1];
  // DEBUG POPULATE is a write over every shard and takes the gate as one.
  if (name == "DEBUG") return !equals_ascii_ci(sub, "POPULATE");
  if (name == "SCRIPT") return equals_ascii_ci(sub, "KILL");
  if (name == "FUNCTION") return equals_ascii_ci(sub, "KILL") || equals_ascii_ci(sub, "STATS");
  if (name == "CLUSTER") {
    if (equals_ascii_ci(sub, "ADDSLOTS") || equals_ascii_ci(sub, "ADDSLOTSRANGE")) return true;
    return equals_ascii_ci(sub, "SETSLOT") && argv.size() >= 4 &&
           (equals_ascii_ci(argv[3], "IMPORTING") || equals_ascii_ci(argv[3], "NODE"));
  }
  return false;
}

}  // namespace velmor::sync::command_gate
