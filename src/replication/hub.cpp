/*
 * Keeps the state given at start in one process-wide pointer and runs the shutdown's calls against
 * it; without a state, the waits and the report return at once. The stream has to be ended before
 * the wait, because the wait compares what each replica acknowledged with what it was sent, and
 * that second figure must stop growing. The waits poll with 5 ms sleeps against a deadline, so
 * they block the calling thread.
 */
#include "replication/hub.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/loglevel.h"
#include "persistence/aof/save.h"
#include "persistence/snapshot/files.h"
#include "replication/hub_task.h"
#include "replication/resync_files.h"
#include "replication/state.h"
#include "sync/write_gate.h"

namespace velmor::replication {

namespace {

// The state the shutdown calls act on, set once at start.
std::shared_ptr<ReplState>& started_state() {
  static std::shared_ptr<ReplState>* s = new std::shared_ptr<ReplState>();  // used at exit too
  return *s;
}

uint64_t mono_ms() { return static_cast<uint64_t>(base::clock::mono_us() / 1000); }

// Compares distances from the base offset, not absolute offsets. With base 1000 and 50 bytes sent,
// an acknowledgement of 1050 gives 50 >= 50, true, and 1049 gives false. The test on `acked >
// base` keeps the unsigned subtraction from wrapping when no acknowledgement has come yet.
bool has_whole_stream(const ReplicaProgress& p) {
  const uint64_t base = p.base_offset;
  const uint64_t acked = p.acked_offset.load(std::memory_order_acquire);
  return (acked > base ? acked - base : 0) >= p.sent_bytes.load(std::memory_order_acquire);
}

}  // namespace

void start_replication_hub(std::shared_ptr<ReplState> repl) {
  started_state() = repl;
  start_hub(std::move(repl));
}

void end_stream_for_shutdown(ReplState& repl) {
  // Must come before the cut: the hub's tick reads this flag inside the write gate, so a PING
  // either finishes before the cut is granted or sees the flag and is not sent.
  repl.stream_ended.store(true, std::memory_order_release);
  sync::write_gate::CutGuard cut = sync::write_gate::cut();
}

std::vector<std::pair<std::string, std::shared_ptr<ReplicaProgress>>> replicas_at_shutdown(const ReplState& repl) {
  std::vector<std::pair<std::string, std::shared_ptr<ReplicaProgress>>> out;
  // A replica may leave between the listing and the lookup; the lookup then gives null and the
  // replica is skipped.
  for (ReplicaListing& l : repl.replica_listing())
    if (std::shared_ptr<ReplicaProgress> p = repl.replica(l.id))
      out.emplace_back(l.ip + ":" + std::to_string(l.port), std::move(p));
  return out;
}

void wait_for_replicas_until(ReplState& repl, uint64_t deadline_mono_ms) {
  if (repl.is_replica.load(std::memory_order_acquire)) return;
  if (repl.replica_table().empty()) return;
  auto [tx, rx] = channel::one_shot<bool>();
  // The hub raises `sent_bytes` when it handles a chunk, not when the chunk is put on the channel.
  // Without the barrier, a replica could look complete while its last bytes still wait in that
  // channel.
  repl.send_to_hub(hub_msg::Barrier{std::move(tx)});
  while (!rx.ready() && mono_ms() < deadline_mono_ms) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (;;) {
    if (mono_ms() >= deadline_mono_ms) return;
    bool behind = false;
    // Replicas still in a full sync do not hold up the shutdown. The list is read again on each
    // round, so one that disconnects stops counting as behind.
    for (const auto& [name, p] : replicas_at_shutdown(repl))
      if (p->online() && !has_whole_stream(*p)) behind = true;
    if (!behind) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void end_replication_stream() {
  if (started_state()) end_stream_for_shutdown(*started_state());
}

void wait_for_replicas(uint64_t deadline_ms) {
  if (started_state()) wait_for_replicas_until(*started_state(), deadline_ms);
}

void take_replication_save_lock() {}

bool is_replica() { return started_state() && started_state()->is_replica.load(std::memory_order_acquire); }

void report_replicas(uint64_t elapsed_ms, uint64_t shutdown_timeout_s) {
  if (!started_state()) return;
  namespace log = base::loglevel;
  for (const auto& [name, p] : replicas_at_shutdown(*started_state())) {
    const uint8_t state = p->link_state.load(std::memory_order_acquire);
    const uint64_t target = p->base_offset + p->sent_bytes.load(std::memory_order_acquire);
    if (state < 2) {
      if (log::enabled(log::WARN))
        log::write(log::WARN, "Replication: Shutdown: replica " + name + " was still being sent the dataset (" +
                                  (state == 0 ? "wait_bgsave" : "send_bulk") +
                                  "); it will be sent it again after the restart");
    } else if (has_whole_stream(*p)) {
      if (log::enabled(log::INFO))
        log::write(log::INFO, "Replication: Shutdown: replica " + name + " has the whole stream, to offset " +
                                  std::to_string(target) + " (" + std::to_string(elapsed_ms) +
                                  " ms); it can be continued after the restart");
    } else if (log::enabled(log::WARN)) {
      log::write(log::WARN, "Replication: Shutdown: replica " + name +
                                " did not acknowledge the end of the stream within shutdown-timeout (" +
                                std::to_string(shutdown_timeout_s) + " s): it is at offset " +
                                std::to_string(p->acked_offset.load(std::memory_order_acquire)) + " of " +
                                std::to_string(target) + "; it will be sent the dataset after the restart");
    }
  }
}

bool in_full_sync() {
  return started_state() && started_state()->full_sync_in_progress.load(std::memory_order_acquire);
}

bool full_sync_on_disk() {
  return started_state() && started_state()->full_sync_on_disk.load(std::memory_order_acquire);
}

// The lock is handed to the shutdown, which gives it back through
// release_role_lock: beyond what the analysis follows within one function.
bool take_role_lock_for_save() VELMOR_NO_THREAD_SAFETY_ANALYSIS {
  // Without a state there is no lock to take, so this reports success, and release_role_lock does
  // nothing in the same case.
  if (!started_state()) return true;
  base::Mutex& m = started_state()->role_switch;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!m.try_lock()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void release_role_lock() VELMOR_NO_THREAD_SAFETY_ANALYSIS {
  // Call it only after take_role_lock_for_save returned true: a mutex may be unlocked only by the
  // thread that holds it.
  if (started_state()) started_state()->role_switch.unlock();
}

// The caller holds the checkpoint lock (the shutdown's exclusive section).
std::optional<std::string> save_dataset() {
  const store::Store s = persistence::snapshot::saved_store();
  // With no store registered there is nothing to save, which counts as success.
  if (!s) return std::nullopt;
  if (!started_state()) return persistence::aof::save_dataset_with(s);
  return replication::save_dataset(s, *started_state(), true);
}

}  // namespace velmor::replication
