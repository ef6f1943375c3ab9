#include "sync/write_gate.h"

#include <cassert>

namespace velmor::sync::write_gate {

Slot GATE[SLOTS];
std::atomic<uint64_t> NEXT_SLOT{0};

thread_local constinit int16_t MY_SLOT = NO_SLOT;
thread_local constinit uint32_t DEPTH = 0;
thread_local constinit bool CUTTING = false;

std::size_t my_slot() noexcept {
  if (MY_SLOT == NO_SLOT) {
    // Threads beyond the 128th share slots; writers hold slots shared, so
    // sharing costs nothing but the odd cache-line contention.
    MY_SLOT = static_cast<int16_t>(NEXT_SLOT.fetch_add(1, std::memory_order_relaxed) % SLOTS);
  }
  return static_cast<std::size_t>(MY_SLOT);
}

WriteGuard& WriteGuard::operator=(WriteGuard&& o) noexcept {
  if (this != &o) {
    reset();
    slot_ = o.slot_;
    counted_ = o.counted_;
    o.slot_ = nullptr;
    o.counted_ = false;
  }
  return *this;
}

void WriteGuard::reset() noexcept {
  if (counted_) {
    if (DEPTH > 0) --DEPTH;
    counted_ = false;
  }
  if (slot_ != nullptr) {
    slot_->unlock_shared();
    slot_ = nullptr;
  }
}

WriteGuard enter() noexcept {
  // Inside the gate already, or under this thread's own cut: nothing to take.
  if (DEPTH != 0 || CUTTING) {
    ++DEPTH;
    return WriteGuard(nullptr, true);
  }
  sync::gate_lock::RwLock& slot = GATE[my_slot()].lock;
  slot.lock_shared();
  ++DEPTH;
  return WriteGuard(&slot, true);
}

std::optional<WriteGuard> try_enter() noexcept {
  if (DEPTH != 0 || CUTTING) {
    ++DEPTH;
    return WriteGuard(nullptr, true);
  }
  sync::gate_lock::RwLock& slot = GATE[my_slot()].lock;
  if (!slot.try_lock_shared()) return std::nullopt;
  ++DEPTH;
  return WriteGuard(&slot, true);
}

CutGuard& CutGuard::operator=(CutGuard&& o) noexcept {
  if (this != &o) {
    reset();
    held_ = o.held_;
    o.held_ = false;
  }
  return *this;
}

void CutGuard::reset() noexcept {
  if (!held_) return;
  held_ = false;
  CUTTING = false;
  for (Slot& s : GATE) s.lock.unlock();
}

CutGuard cut() noexcept {
  if (DEPTH != 0 || CUTTING) return CutGuard(false);
  // Ascending order: two cuts meet at slot 0 and never deadlock. A slot being
  // claimed keeps its new writers out, so the cut is not starved.
  for (Slot& s : GATE) s.lock.lock();
  CUTTING = true;
  return CutGuard(true);
}

std::optional<CutGuard> try_cut() noexcept {
  if (DEPTH != 0 || CUTTING) return CutGuard(false);
  for (std::size_t i = 0; i < SLOTS; ++i) {
    if (!GATE[i].lock.try_lock()) {
      for (std::size_t j = 0; j < i; ++j) GATE[j].lock.unlock();
      return std::nullopt;
    }
  }
  CUTTING = true;
  return CutGuard(true);
}

bool drain(std::chrono::nanoseconds try_length, absl::FunctionRef<bool()> give_up) noexcept {
  assert(DEPTH == 0 && "drain from inside the write gate would wait for itself");
  if (CUTTING) return true;  // our own cut: no writer is in flight
  for (Slot& s : GATE) {
    while (!s.lock.lock_until(sync::gate_lock::deadline_after(try_length))) {
      if (give_up()) return false;
    }
    s.lock.unlock();
  }
  return true;
}

}  // namespace velmor::sync::write_gate
