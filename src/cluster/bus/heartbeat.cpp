// The heartbeat round: every second this node's PING to every peer it has an
// address for, each reply applied as if it had arrived as a message.
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/loglevel.h"
#include "cluster/bus/dialer.h"
#include "cluster/bus/dispatch.h"
#include "cluster/bus/loops.h"

namespace velmor::cluster::bus {

std::atomic<bool> TEST_BUS_MUTED{false};

namespace {

namespace log = base::loglevel;
using lock_order::Read;
using lock_order::Write;

constexpr Millis PING_TIMEOUT{3000};

struct Target {
  std::string ip;
  NodeId id;
  uint16_t bus_port = 0;
};

asio::awaitable<void> ping_one(std::shared_ptr<ClusterState> state, Target t) {
  const std::string addr = t.ip + ":" + std::to_string(t.bus_port);
  message::BusMessage ping = our_ping(*state);
  {
    Write n(state->nodes_lock);
    const uint64_t now = now_ms();
    for (auto& [id, node] : state->nodes)
      if (node.ip == t.ip && node.cluster_port == t.bus_port && node.pong_received >= node.ping_sent)
        node.ping_sent = now;
  }
  Exchanged x = co_await exchange(PING_TIMEOUT, state, addr, std::move(ping));
  if (x.reply) {
    (void)process_message(state, std::move(*x.reply), peer_socket_addr(t.ip));
    co_return;
  }
  const std::string e = x.error ? *x.error : std::string("ping reply timed out");
  if (log::enabled(log::VERBOSE) && e.find("refused") == std::string::npos && e.find("timed out") == std::string::npos)
    log::write(log::VERBOSE, "Cluster: Heartbeat to " + t.id.str() + " (" + t.ip + ":" + std::to_string(t.bus_port) +
                                 ") failed: " + e);
}

void send_one_round(const std::shared_ptr<ClusterState>& state) {
  if (TEST_BUS_MUTED.load(std::memory_order_relaxed)) return;
  std::vector<Target> targets;
  {
    Read n(state->nodes_lock);
    const NodeId me = state->my_node_id();
    for (const auto& [id, node] : state->nodes) {
      if (id == me || node.has(HANDSHAKE) || node.ip.empty() || node.cluster_port == 0) continue;
      targets.push_back(Target{node.ip, id, node.cluster_port});
    }
  }
  for (Target& t : targets) spawn(ping_one(state, std::move(t)));
}

}  // namespace

asio::awaitable<void> run_heartbeat_loop(std::shared_ptr<ClusterState> state) {
  if (log::enabled(log::INFO)) log::write(log::INFO, "Cluster: Heartbeat loop started (interval 1s)");
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    send_one_round(state);
    tick.expires_after(std::chrono::seconds(1));
    (void)co_await tick.async_wait(use_tuple);
  }
}

}  // namespace velmor::cluster::bus
