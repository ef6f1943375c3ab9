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
  hold_writes_until_confirmed(HoldReason::marked_fail, now_ms());
  if (!fenced_before)
    log::log_at(log::WARN, "Cluster: " + reporter.str() +
                               " says this node has been marked FAIL: it serves none of its slots (CLUSTERDOWN) "
                               "until it has made sure it still owns them, or a replica has taken them over");
}

void ClusterState::hold_writes_until_confirmed(HoldReason reason, uint64_t check_at_ms) {
  Hold h(handoff_guard);
  // A hand-over away from this node in progress notices the failover.
  note_fence();
  const bool pauses = reason == HoldReason::manual_failover;
  switch (reason) {
    case HoldReason::marked_fail:
      fail_fence.store(true, std::memory_order_release);
      refresh_state();
      break;
    case HoldReason::manual_failover:
      client_pause::HANDOFF.fetch_or(1, std::memory_order_acq_rel);
      client_pause::set_pause(HOLD_PAUSE_MS, true);
      break;
    case HoldReason::started:
    case HoldReason::silent:
      writes_unconfirmed.store(true, std::memory_order_release);
      // After the fence: a reply that sees the count move finds the writes
      // refused until the silence is settled.
      if (reason == HoldReason::silent) silences.fetch_add(1, std::memory_order_acq_rel);
      break;
  }
  Hold g(write_hold_mu);
  if (write_hold.state == WriteHold::NONE) {
    write_hold.since_ms = now_ms();
    write_hold.check_at_ms = check_at_ms;
    write_hold.last_log_ms = 0;
    write_hold.reason = reason;
    write_hold.check_running = false;
    write_hold.state = pauses ? WriteHold::HELD_WITH_PAUSE : WriteHold::HELD;
  } else {
    write_hold.check_at_ms = std::max(write_hold.check_at_ms, check_at_ms);
    if (pauses) write_hold.state = WriteHold::HELD_WITH_PAUSE;
  }
}

// Asked at every bus tick: the slots from this thread's copy of them.
bool ClusterState::replaceable() const {
  if (!enabled.load(std::memory_order_relaxed)) return false;
  {
    Read n(nodes_lock);
    const auto it = nodes.find(my_node_id());
    if (it == nodes.end() || !it->second.has(MASTER)) return false;
  }
  return owns_slots_here() && !holders_of_my_data().empty();
}

void ClusterState::hold_writes_at_start() {
  // Whatever its files say, a replica of it may have been elected while it
  // was down: its claim reaches this node only with that replica's first
  // heartbeat, and a write taken before then would be dropped when this
  // node follows it. A node nobody could replace has nobody to ask.
  if (!replaceable()) return;
  hold_writes_until_confirmed(HoldReason::started, now_ms());
  log::log_at(log::WARN,
                "Cluster: This master started from its files, and a replica of it may have taken its slots over "
                "while it was down: it takes no writes (TRYAGAIN) until it has made sure it still owns them");
}

void ClusterState::judge_silence(int64_t ticked, int64_t now_us) {
  int64_t judged = silence_judged_us.load(std::memory_order_relaxed);
  if (judged == ticked || !silence_judged_us.compare_exchange_strong(judged, ticked, std::memory_order_acq_rel))
    return;
  // Peers heard nothing from this node meanwhile: they may have failed it
  // and elected a replica, whose claim has not reached it yet. Judged on what
  // it knew before the silence: the replica's first heartbeat since, read
  // before its claim, already makes it a master following nobody here.
  if (!replaceable_at_tick.load(std::memory_order_acquire)) return;
  hold_writes_until_confirmed(HoldReason::silent, now_ms());
  log::log_at(log::WARN, "Cluster: The bus of this master was silent for " + std::to_string((now_us - ticked) / 1000) +
                             " ms, longer than the node timeout, and a replica of it may have been elected "
                             "meanwhile: it takes no writes (TRYAGAIN) until it has made sure it still owns its "
                             "slots");
}

bool ClusterState::note_bus_tick(int64_t now_us) {
  const int64_t before = bus_ticked_us.load(std::memory_order_relaxed);
  const bool silent = before != 0 && now_us - before > static_cast<int64_t>(node_timeout_ms) * 1000;
  if (silent) judge_silence(before, now_us);
  replaceable_at_tick.store(replaceable(), std::memory_order_release);
  bus_ticked_us.store(std::max<int64_t>(now_us, 1), std::memory_order_release);
  return silent;
}

bool ClusterState::writes_held() const {
  Hold g(write_hold_mu);
  return write_hold.state != WriteHold::NONE;
}

bool ClusterState::keeps_waits_through_hold(uint16_t slot, int64_t now_us) {
  if (admits_writes(now_us) && !fail_fence.load(std::memory_order_acquire)) return false;
  return owns_slot(slot);
}

void ClusterState::release_held_writes(std::string_view why) {
  Hold h(handoff_guard);
  release_held_writes_locked(why);
}

void ClusterState::release_held_writes_locked(std::string_view why) {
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
    log::write(log::INFO, "Cluster: Writes held since " + std::string(hold_reason_text(ended.reason)) +
                              " resumed after " + std::to_string(held_ms) + " ms: " + std::string(why));
  }
  writes_unconfirmed.store(false, std::memory_order_release);
  if (fail_fence.exchange(false, std::memory_order_acq_rel)) refresh_state();
  // A pause a slot migration also relies on is left for the migration to end.
  if (ended.state == WriteHold::HELD_WITH_PAUSE && handoff.pauses == 0 &&
      (client_pause::HANDOFF.load(std::memory_order_acquire) & 1) != 0 && client_pause::handoff_pause_in_force())
    client_pause::clear_pause();
}

bool ClusterState::confirm_held_writes(uint64_t silences_asked) {
  // Under the guard a silence is raised under: none comes between the test
  // and the release.
  Hold h(handoff_guard);
  if (silences.load(std::memory_order_acquire) != silences_asked) return false;
  // Before the fence goes: a reply waiting on it finds its silence confirmed.
  silences_confirmed.store(silences_asked, std::memory_order_release);
  release_held_writes_locked("this node still owns its slots");
  return true;
}

void ClusterState::note_heir_followed(std::optional<uint64_t> acknowledged) {
  Hold g(heir_mu);
  heir_held.follow = heirs_followed.fetch_add(1, std::memory_order_acq_rel) + 1;
  heir_held.acknowledged = acknowledged;
}

bool ClusterState::heir_holds(uint64_t followed_before, uint64_t offset) const {
  Hold g(heir_mu);
  return heir_held.follow == followed_before + 1 && heir_held.acknowledged && *heir_held.acknowledged >= offset;
}

}  // namespace velmor::cluster
