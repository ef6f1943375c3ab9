#include "replication/propagate.h"

#include <ctime>

#include "client_pause/client_pause.h"
#include "replication/state.h"

namespace velmor::replication {

uint64_t unix_ms() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

bool held_back(const ReplState& repl, bool exempt) noexcept {
  if (exempt || repl.is_replica.load(std::memory_order_relaxed)) return false;
  int64_t until = client_pause::PAUSE_UNTIL_MS.load(std::memory_order_acquire);
  if (until <= 0) return false;
  const uint64_t now = unix_ms();
  if (now == 0 || now < static_cast<uint64_t>(until)) return true;
  // The pause is over: retire it once.
  if (client_pause::PAUSE_UNTIL_MS.compare_exchange_strong(until, 0, std::memory_order_acq_rel))
    client_pause::end_handoff_flag();
  return false;
}

}  // namespace velmor::replication
