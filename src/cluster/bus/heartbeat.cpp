// The heartbeat round.
#include "cluster/bus/heartbeat.h"

#include <chrono>
#include <optional>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/loglevel.h"
#include "cluster/bus/dialer.h"
#include "cluster/bus/dispatch.h"
#include "cluster/bus/loops.h"
#include "cluster/bus/runtime_internal.h"

namespace velmor::cluster::bus {

std::atomic<bool> TEST_BUS_MUTED{false};

namespace {

namespace log = base::loglevel;
using lock_order::Read;
using lock_order::Write;

constexpr Millis PING_TIMEOUT{3000};

// One peer address's retained connection. `busy` while a ping to it is in
// flight (the bus thread's stand-in for a mutex that is only ever tried).
struct Slot {
  bool busy = false;
  std::optional<BusConn> conn;
};

// Peer key (address and id) → slot. Bus thread only; the shared_ptr keeps a
// slot alive for a ping in flight after the table dropped it.
absl::flat_hash_map<std::string, std::shared_ptr<Slot>>& ping_links() {
  static auto* table = new absl::flat_hash_map<std::string, std::shared_ptr<Slot>>();
  return *table;
}

// The ping's outcome: the reply, or the text to log.
struct Pinged {
  std::optional<message::BusMessage> reply;
  std::string error;
};

asio::awaitable<Pinged> ping_over(std::shared_ptr<ClusterState> state, Slot& slot, const Peer& peer,
                                  const message::BusMessage& ping) {
  const std::string addr = peer.addr();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = slot.conn.has_value();
    if (!slot.conn) {
      auto c = co_await connect(PING_TIMEOUT, state, addr, peer.id);
      if (auto* e = std::get_if<std::string>(&c)) co_return Pinged{std::nullopt, std::move(*e)};
      slot.conn.emplace(std::move(std::get<BusConn>(c)));
    }
    Trip t = co_await round_trip(PING_TIMEOUT, *state, *slot.conn, addr, ping);
    switch (t.kind) {
      case Trip::Kind::Reply:
        co_return Pinged{std::move(t.reply), {}};
      case Trip::Kind::Failed:
        slot.conn.reset();
        // A peer that restarted since the last round closed the kept
        // connection: one more try on a fresh one.
        if (reused && attempt == 0) continue;
        co_return Pinged{std::nullopt, "ping reply timed out"};
      case Trip::Kind::TimedOut:
        slot.conn.reset();
        co_return Pinged{std::nullopt, "ping reply timed out"};
      case Trip::Kind::BadReply:
        slot.conn.reset();
        co_return Pinged{std::nullopt, std::move(t.error)};
    }
  }
  co_return Pinged{std::nullopt, "ping reply timed out"};
}

// This node's PING to `peer`. Without a bus secret it hands `peer` the key
// it proves itself with on this node's client port (cluster/peer_proof.h):
// only here, on the connection this node dialled to the address it holds
// for `peer`, never in an answer to whoever dialled this node.
message::BusMessage ping_for(const ClusterState& state, const Peer& peer) {
  message::Ping ping = our_ping(state, peer.id);
  if (state.bus_secret.get() == nullptr) ping.door = state.doors->handed_to(ping.sender_id, peer.id);
  return ping;
}

asio::awaitable<void> ping_one(std::shared_ptr<ClusterState> state, Peer peer) {
  const message::BusMessage ping = ping_for(*state, peer);
  {
    Write n(state->nodes_lock);
    const uint64_t now = now_ms();
    // Entries sharing this address are stamped together: they share the
    // connection too. An older unanswered ping keeps its stamp, so silence is
    // measured from the first ping that went unanswered.
    for (auto& [id, node] : state->nodes)
      if (node.ip == peer.ip && node.cluster_port == peer.bus_port && node.pong_received >= node.ping_sent)
        node.ping_sent = now;
  }
  auto& table = ping_links();
  std::shared_ptr<Slot>& cell = table[peer.key()];
  if (!cell) cell = std::make_shared<Slot>();
  std::shared_ptr<Slot> slot = cell;
  Pinged out;
  if (slot->busy) {
    out.error = "the previous ping is still unanswered";
  } else {
    slot->busy = true;
    out = co_await ping_over(state, *slot, peer, ping);
    slot->busy = false;
  }
  if (out.reply) {
    (void)process_message(state, std::move(*out.reply), peer_socket_addr(peer.ip));
    co_return;
  }
  // Unreachable and dead peers are the failure detector's business: their
  // refusals and time-outs would otherwise fill the log every second.
  if (log::enabled(log::VERBOSE) && out.error.find("refused") == std::string::npos &&
      out.error.find("timed out") == std::string::npos)
    log::write(log::VERBOSE, "Cluster: Heartbeat to " + peer.id.str() + " (" + peer.ip + ":" +
                                 std::to_string(peer.bus_port) + ") failed: " + out.error);
}

// Between two PINGs to a replica that did not answer.
constexpr Millis ASKED_AGAIN_AFTER{100};

asio::awaitable<void> ping_and_count(std::shared_ptr<ClusterState> state, Peer peer, std::shared_ptr<HeardRound> heard,
                                     std::size_t index, int64_t until_us) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    Exchanged x = co_await exchange(PING_TIMEOUT, state, peer.addr(), peer.id, ping_for(*state, peer));
    if (x.reply) {
      (void)process_message(state, std::move(*x.reply), peer_socket_addr(peer.ip));
      heard->heard_by[index].store(true, std::memory_order_release);
      heard->answered.fetch_add(1, std::memory_order_acq_rel);
      co_return;
    }
    // Its silence says nothing of what it heard: a stopped replica that
    // runs again may drop the connection it finds waiting.
    if (mono_us() >= until_us) co_return;
    pause.expires_after(ASKED_AGAIN_AFTER);
    (void)co_await pause.async_wait(use_tuple);
  }
}

asio::awaitable<void> round_and_replicas(std::shared_ptr<ClusterState> state, std::vector<Peer> replicas,
                                         std::shared_ptr<HeardRound> heard, int64_t until_us) {
  send_one_round(state);
  for (std::size_t i = 0; i < replicas.size(); ++i) spawn(ping_and_count(state, std::move(replicas[i]), heard, i, until_us));
  co_return;
}

}  // namespace

std::shared_ptr<const HeardRound> spawn_round_heard_by_replicas(const std::shared_ptr<ClusterState>& state,
                                                                int64_t until_us) {
  auto heard = std::make_shared<HeardRound>();
  std::vector<Peer> replicas;
  if (!TEST_BUS_MUTED.load(std::memory_order_relaxed)) {
    Read n(state->nodes_lock);
    const NodeId me = state->my_node_id();
    for (const auto& [id, node] : state->nodes)
      if (id != me && node.master_id == me && !node.has(FAIL | HANDSHAKE) && !node.ip.empty() && node.cluster_port != 0)
        replicas.push_back(Peer{node.ip, id, node.cluster_port});
  }
  heard->heard_by = std::make_unique<std::atomic<bool>[]>(replicas.size());
  for (const Peer& p : replicas) heard->ids.push_back(p.id);
  spawn(round_and_replicas(state, std::move(replicas), heard, until_us));
  return heard;
}

std::vector<Peer> ping_targets(const ClusterState& state) {
  std::vector<Peer> out;
  Read n(state.nodes_lock);
  const NodeId me = state.my_node_id();
  for (const auto& [id, node] : state.nodes) {
    if (id == me || node.has(HANDSHAKE) || node.ip.empty() || node.cluster_port == 0) continue;
    out.push_back(Peer{node.ip, id, node.cluster_port});
  }
  return out;
}

void send_one_round(const std::shared_ptr<ClusterState>& state) {
  if (TEST_BUS_MUTED.load(std::memory_order_relaxed)) return;
  std::vector<Peer> targets = ping_targets(*state);
  auto& table = ping_links();
  if (!table.empty()) {
    absl::flat_hash_set<std::string> wanted;
    for (const Peer& p : targets) wanted.insert(p.key());
    absl::erase_if(table, [&](const auto& kv) { return !wanted.contains(kv.first); });
  }
  for (Peer& p : targets) spawn(ping_one(state, std::move(p)));
}

asio::awaitable<void> run_heartbeat_loop(std::shared_ptr<ClusterState> state) {
  if (log::enabled(log::INFO)) log::write(log::INFO, "Cluster: Heartbeat loop started (interval 1s)");
  asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::steady_clock::now());
  for (;;) {
    (void)co_await tick.async_wait(use_tuple);
    send_one_round(state);
    // Fixed rate: a late tick is followed at once by the ones it missed.
    tick.expires_at(tick.expiry() + std::chrono::seconds(1));
  }
}

}  // namespace velmor::cluster::bus
