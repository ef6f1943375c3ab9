/*
 * Feeds commands that no client issued into the replication stream, and tells whether a client
 * pause holds writes back. A command is encoded once for the hub, the taps and the log, and the
 * master offset grows by the size of each chunk handed out. The pause test also clears a deadline
 * that has passed, so it can change shared state although it reads like a query.
 */
#include "replication/propagate.h"

#include <ctime>

#include "client_pause/client_pause.h"
#include "persistence/aof/writer.h"
#include "replication/state.h"
#include "replication/write_stream.h"

namespace velmor::replication {

void replicate_from_background(ReplState& repl, HubSender* hub, std::span<const std::string_view> command) {
  constexpr auto R = std::memory_order_relaxed;
  if (command.empty() || repl.is_replica.load(R)) return;
  const bool to_hub = repl.registered_replicas.load(R) > 0 || repl.backlog_active.load(R);
  const bool to_taps = repl.tap_count.load(std::memory_order_acquire) != 0;
  const bool to_log = persistence::aof::AOF_ENABLED.load(R);
  if (!to_hub && !to_taps && !to_log) return;
  for (std::string& chunk : repl.encode_for_stream(0, command)) {
    repl.master_offset.fetch_add(chunk.size(), R);
    if (to_taps) repl.feed_taps(chunk);
    // The log takes the chunk last, so the hub gets a copy while the log is on and the chunk
    // itself otherwise.
    if (to_hub) propagate(repl, hub, to_log ? std::string(chunk) : std::move(chunk));
    if (to_log) {
      persistence::aof::AOF_WRITTEN.fetch_add(chunk.size(), R);
      (void)persistence::aof::send_to_global_writer(std::move(chunk));
    }
  }
  repl.stream_db.store(0, R);
}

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
  // A clock that cannot be read gives 0 and counts as still paused.
  if (now == 0 || now < static_cast<uint64_t>(until)) return true;
  // The pause is over: retire it once.
  if (client_pause::PAUSE_UNTIL_MS.compare_exchange_strong(until, 0, std::memory_order_acq_rel))
    client_pause::end_handoff_flag();
  return false;
}

}  // namespace velmor::replication
