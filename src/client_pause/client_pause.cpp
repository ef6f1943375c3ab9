// CLIENT PAUSE state: a deadline on the monotonic clock, and the pause bit of
// HANDOFF that sends writes to the pipeline's hold check.
#include "client_pause/client_pause.h"

#include <chrono>

namespace velmor::client_pause {

std::atomic<uint64_t> HANDOFF{0};

namespace {

constexpr uint64_t PAUSE_BIT = 4;
std::atomic<uint64_t> DEADLINE_US{0};  // monotonic µs; 0 = no pause

uint64_t now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

std::optional<std::string> pause_clients(uint64_t timeout_ms, bool /*write_only*/) {
  // Only writes consult the hold today, so WRITE and ALL hold the same commands.
  const uint64_t now = now_us();
  const uint64_t span = timeout_ms > (UINT64_MAX - now) / 1000 ? UINT64_MAX - now : timeout_ms * 1000;
  const uint64_t deadline = now + span;
  uint64_t cur = DEADLINE_US.load(std::memory_order_relaxed);
  // A later pause extends an earlier one, never shortens it.
  while (cur < deadline && !DEADLINE_US.compare_exchange_weak(cur, deadline, std::memory_order_acq_rel)) {
  }
  HANDOFF.fetch_or(PAUSE_BIT, std::memory_order_acq_rel);
  return std::nullopt;
}

void clear_pause() {
  DEADLINE_US.store(0, std::memory_order_release);
  HANDOFF.fetch_and(~PAUSE_BIT, std::memory_order_acq_rel);
}

bool pause_holds_writes() noexcept {
  const uint64_t deadline = DEADLINE_US.load(std::memory_order_acquire);
  if (deadline != 0 && now_us() < deadline) return true;
  uint64_t expected = deadline;
  if (deadline != 0) DEADLINE_US.compare_exchange_strong(expected, 0);
  HANDOFF.fetch_and(~PAUSE_BIT, std::memory_order_acq_rel);
  // A pause that started meanwhile keeps its bit.
  const uint64_t again = DEADLINE_US.load(std::memory_order_acquire);
  if (again != 0 && now_us() < again) {
    HANDOFF.fetch_or(PAUSE_BIT, std::memory_order_acq_rel);
    return true;
  }
  return false;
}

void pause_all_clients() {}

bool handoff_pause_in_force() noexcept { return false; }

void wait_out_handoff() noexcept {}

bool held_in_gate(std::span<const std::string_view>, std::span<const std::vector<std::string_view>>) noexcept {
  return pause_holds_writes();
}

void went_on(uint64_t) {}

}  // namespace velmor::client_pause
