/*
 * Both entry points return without waiting for the network: true means only that a detached
 * coroutine was handed to the bus. A meeting passes from start_meeting, which fills the node
 * table, to the coroutine, which applies the PONG or undoes that insertion. The two share the
 * cluster state and the `added` flag, which says whether the placeholder is this meeting's to
 * remove.
 */
#include "cluster/bus/meet.h"

#include <utility>

#include "base/loglevel.h"
#include "cluster/bus/apply.h"
#include "cluster/bus/dialer.h"
#include "cluster/bus/dispatch.h"
#include "cluster/bus/loops.h"

namespace velmor::cluster::bus {

namespace {

namespace log = base::loglevel;
using lock_order::Write;

constexpr Millis MEET_WAIT{5000};

asio::awaitable<void> meeting(std::shared_ptr<ClusterState> state, std::string ip, uint16_t port, uint16_t bus_port,
                              bool added) {
  const std::string target = ip + ":" + std::to_string(bus_port);
  // An address, not a node: whoever proves the secret there is met.
  Exchanged x = co_await exchange(MEET_WAIT, state, target, std::nullopt, message::BusMessage(our_meet(*state)));
  std::string reason;
  if (x.reply) {
    if (auto* pong = std::get_if<message::Pong>(&*x.reply)) {
      {
        // The id leaves `forgotten` before the heartbeat is applied, and the inner scope releases
        // the lock before that call.
        Write f(state->forgotten_lock);
        state->forgotten.erase(pong->sender_id);
      }
      apply_heartbeat(state, fields_of(std::move(*pong), peer_socket_addr(ip)));
      state->save_soon();
      co_return;
    }
    reason = "unexpected reply to MEET";
  } else if (x.error) {
    reason = *x.error;
  } else {
    reason = "MEET reply timed out";
  }
  if (log::enabled(log::WARN))
    log::write(log::WARN, "Cluster: MEET " + ip + ":" + std::to_string(port) + " failed: " + reason);
  if (!added) co_return;
  {
    Write n(state->nodes_lock);
    for (auto it = state->nodes.begin(); it != state->nodes.end();) {
      // The HANDSHAKE test spares a node at this address that no longer carries the flag. The
      // post-increment steps off the entry before erase invalidates its iterator.
      if (it->second.has(HANDSHAKE) && it->second.ip == ip && it->second.client_port == port) {
        state->nodes.erase(it++);
      } else {
        ++it;
      }
    }
  }
  state->refresh_state();
}

}  // namespace

bool start_meeting(const std::shared_ptr<ClusterState>& state, std::string ip, uint16_t port, uint16_t bus_port) {
  if (!bus_running() || !state->bus_runtime.has()) return false;
  const bool added = insert_handshake_placeholder(*state, ip, port);
  spawn(meeting(state, std::move(ip), port, bus_port, added));
  return true;
}

bool start_take_over(const std::shared_ptr<ClusterState>& state, const NodeId& master) {
  if (!bus_running()) return false;
  spawn(start_forced_election(state, master, std::nullopt));
  return true;
}

}  // namespace velmor::cluster::bus
