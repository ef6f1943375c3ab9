/*
 * Carries a blocking command's state from one run to the next. prime arms the slot and moves the
 * outcome of the last wait into the fields of the coming run, take_state gives the command its
 * saved state back, and park_with_state deposits a new wait. resume_over clears what was handed
 * back once the command has finished.
 */
#include "blocking/slot.h"

namespace velmor::blocking {

void BlockingSlot::prime() {
  armed = true;
  parked = false;
  wait.reset();
  if (outcome) {
    woken = outcome->woken;
    woken_key = std::move(outcome->key);
    state = std::move(outcome->state);
    cancelled = outcome->cancelled;
    resumed = true;
    // An outcome serves one run: without this the next prime would resume the same wait again.
    outcome.reset();
  } else {
    woken = Woken::kNotResumed;
    woken_key.clear();
    state.reset();
    cancelled = false;
    resumed = false;
  }
  wait_registered = resumed;
}

void BlockingSlot::resume_over() {
  woken = Woken::kNotResumed;
  woken_key.clear();
  state.reset();
  cancelled = false;
  resumed = false;
  wait_registered = false;
  parked = false;
}

std::optional<BlockState> BlockingSlot::take_state(Kind kind) {
  if (!resumed || !state) return std::nullopt;
  std::optional<BlockState> out = std::move(state);
  // Moving from an optional leaves it engaged, so the reset is what makes a second call return
  // nothing.
  state.reset();
  if (out->kind != kind) return std::nullopt;
  return out;
}

std::string hold_for_pause(BlockingSlot* slot) {
  if (slot != nullptr) {
    slot->wait.reset();
    slot->parked = false;
  }
  // The length is explicit because the text begins with a NUL, where a plain C string would end.
  return std::string("\0held by CLIENT PAUSE\0", 22);
}

bool park_with_state(BlockingSlot* slot, std::vector<std::pair<std::string, wait_table::WakeReceiver>> receivers,
                     std::optional<BlockState> state, int64_t deadline_us, uint64_t role_generation) {
  if (slot == nullptr || !slot->armed) return false;
  slot->wait = BlockingWait{std::move(receivers), std::move(state), deadline_us, role_generation, slot->routed_at};
  slot->parked = true;
  return true;
}

}  // namespace velmor::blocking
