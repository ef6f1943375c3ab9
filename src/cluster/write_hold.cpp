// The write hold of a master that may no longer own its slots.
#include "base/loglevel.h"
#include "client_pause/client_pause.h"
#include "cluster/state.h"

namespace velmor::cluster {

namespace {

using lock_order::Hold;
using lock_order::Read;
namespace log = base::loglevel;

// A pause with no practical end (100 years): the hold, not the clock, ends it.
constexpr uint64_t HOLD_PAUSE_MS = 3153600000000ull;

}  // namespace

void ClusterState::note_marked_failed(const NodeId& reporter) {
  if (!enabled.load(std::memory_order_relaxed)) return;
  {
    Read n(nodes_lock);
    const auto it = nodes.find(my_node_id());
    if (it == nodes.end() || !it->second.has(MASTER)) return;
  }
  if (my_slot_count() == 0) return;
  if (live_replicas_of_me() == 0) {
    // Nobody can replace this master: it keeps serving.
    log::log_at(log::WARN, "Cluster: " + reporter.str() +
                               " says this node has been marked FAIL; no replica of it can take its slots over, so "
                               "it serves on");
    return;
  }
  const bool fenced_before = fail_fence.load(std::memory_order_acquire);
  hold_writes_until_confirmed(true, now_ms());
  if (!fenced_before)
    log::log_at(log::WARN, "Cluster: " + reporter.str() +
                               " says this node has been marked FAIL: it serves none of its slots (CLUSTERDOWN) "
                               "until it has made sure it still owns them, or a replica has taken them over");
}

void ClusterState::hold_writes_until_confirmed(bool marked_fail, uint64_t check_at_ms) {
  Hold h(handoff_guard);
  // A hand-over away from this node in progress notices the failover.
  note_fence();
  if (marked_fail) {
    fail_fence.store(true, std::memory_order_release);
    refresh_state();
  } else {
    client_pause::HANDOFF.fetch_or(1, std::memory_order_acq_rel);
    client_pause::set_pause(HOLD_PAUSE_MS, true);
  }
  Hold g(write_hold_mu);
  if (write_hold.state == WriteHold::NONE) {
    write_hold.since_ms = now_ms();
    write_hold.check_at_ms = check_at_ms;
    write_hold.last_log_ms = 0;
    write_hold.marked_fail = marked_fail;
    write_hold.check_running = false;
    write_hold.state = marked_fail ? WriteHold::HELD : WriteHold::HELD_WITH_PAUSE;
  } else {
    write_hold.check_at_ms = std::max(write_hold.check_at_ms, check_at_ms);
    if (!marked_fail) write_hold.state = WriteHold::HELD_WITH_PAUSE;
  }
}

bool ClusterState::writes_held() const {
  Hold g(write_hold_mu);
  return write_hold.state != WriteHold::NONE;
}

void ClusterState::release_held_writes(std::string_view why) {
  Hold h(handoff_guard);
  WriteHold ended;
  {
    Hold g(write_hold_mu);
    ended = write_hold;
    write_hold.state = WriteHold::NONE;
  }
  if (ended.state == WriteHold::NONE) return;
  if (log::enabled(log::INFO)) {
    const uint64_t now = now_ms();
    const uint64_t held_ms = now > ended.since_ms ? now - ended.since_ms : 0;
    log::write(log::INFO, "Cluster: Writes held since " + std::string(hold_reason_text(ended.marked_fail)) +
                              " resumed after " + std::to_string(held_ms) + " ms: " + std::string(why));
  }
  if (fail_fence.exchange(false, std::memory_order_acq_rel)) refresh_state();
  // A pause a slot migration also relies on is left for the migration to end.
  if (ended.state == WriteHold::HELD_WITH_PAUSE && handoff.pauses == 0 &&
      (client_pause::HANDOFF.load(std::memory_order_acquire) & 1) != 0 && client_pause::handoff_pause_in_force())
    client_pause::clear_pause();
}

}  // namespace velmor::cluster
