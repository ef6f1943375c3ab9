#include "cluster/bus/links.h"

#include <deque>
#include <optional>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "absl/container/flat_hash_map.h"
#include "base/thread_annotations.h"
#include "cluster/bus/codec.h"
#include "cluster/bus/dialer.h"
#include "cluster/bus/loops.h"
#include "cluster/slot.h"

namespace velmor::cluster::bus {

namespace {

using lock_order::Read;

constexpr Millis LINK_CONNECT{3000};
constexpr Millis LINK_WRITE{3000};
constexpr Millis LINK_IDLE{60000};

// One peer's queue. The queue is shared between senders (any thread) and the
// link task (bus thread); the timer belongs to the bus thread alone.
struct Link {
  base::Mutex mu;
  std::deque<std::string> frames VELMOR_GUARDED_BY(mu);
  bool closed VELMOR_GUARDED_BY(mu) = false;
  std::optional<asio::steady_timer> idle;  // bus thread only
};

// The link table: peer (address and id) → its link. Its mutex is a leaf lock,
// taken before a link's own mutex and never with a lock of the cluster state.
// Never freed: the bus thread may still use it while the process exits.
struct LinkTable {
  base::Mutex mu;
  absl::flat_hash_map<std::string, std::shared_ptr<Link>> links VELMOR_GUARDED_BY(mu);
};
LinkTable& table() {
  static auto* t = new LinkTable();
  return *t;
}

std::optional<std::string> next_frame(Link& link) VELMOR_EXCLUDES(link.mu) {
  base::MutexLock l(link.mu);
  if (link.frames.empty()) return std::nullopt;
  std::string f = std::move(link.frames.front());
  link.frames.pop_front();
  return f;
}

asio::awaitable<void> run_link(std::shared_ptr<ClusterState> state, Peer peer, std::shared_ptr<Link> link) {
  link->idle.emplace(bus_io());
  const std::string addr = peer.addr();
  std::optional<BusConn> conn;
  for (;;) {
    std::optional<std::string> frame = next_frame(*link);
    if (!frame) {
      // Senders post a wake-up that cancels this wait; one that came before
      // the wait began was seen by next_frame above (both run on this thread).
      link->idle->expires_after(LINK_IDLE);
      auto [ec] = co_await link->idle->async_wait(use_tuple);
      if (!ec) {
        base::MutexLock l(link->mu);
        if (link->frames.empty()) {
          link->closed = true;
          break;
        }
      }
      continue;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!conn) {
        std::variant<BusConn, std::string> c = co_await connect(LINK_CONNECT, state, addr, peer.id);
        if (std::holds_alternative<std::string>(c)) break;  // the frame is dropped
        conn.emplace(std::move(std::get<BusConn>(c)));
      }
      // A second attempt seals the frame afresh, for its new connection.
      const std::string bytes = conn->session ? conn->session->seal(*frame) : *frame;
      if (!co_await write_all_until(conn->socket, bytes, Clock::now() + LINK_WRITE)) {
        state->messages_sent.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      conn.reset();
    }
  }
  link->idle.reset();
}

}  // namespace

void send_frame(const std::shared_ptr<ClusterState>& state, const Peer& peer, std::string frame) {
  if (!bus_running() || !state->bus_runtime.has()) return;
  LinkTable& t = table();
  base::MutexLock g(t.mu);
  auto& links = t.links;
  const std::string key = peer.key();
  if (const auto it = links.find(key); it != links.end()) {
    const std::shared_ptr<Link>& link = it->second;
    base::MutexLock l(link->mu);
    if (!link->closed) {
      if (link->frames.size() >= LINK_QUEUE_FRAMES) return;
      link->frames.push_back(std::move(frame));
      asio::post(bus_io(), [link] {
        if (link->idle) link->idle->cancel();
      });
      return;
    }
  }
  auto link = std::make_shared<Link>();
  {
    base::MutexLock l(link->mu);
    link->frames.push_back(std::move(frame));
  }
  links[key] = link;
  spawn(run_link(state, peer, link));
}

std::vector<Peer> broadcast_targets(const ClusterState& s, const NodeId* shard_master) {
  std::vector<Peer> out;
  Read n(s.nodes_lock);
  const NodeId me = s.my_node_id();
  for (const auto& [id, node] : s.nodes) {
    if (id == me || node.has(HANDSHAKE) || node.ip.empty() || node.cluster_port == 0) continue;
    if (shard_master != nullptr && id != *shard_master && node.master_id != *shard_master) continue;
    out.push_back(Peer{node.ip, id, node.cluster_port});
  }
  return out;
}

void forward_publish(const std::shared_ptr<ClusterState>& state, std::string_view channel, std::string_view msg,
                     bool sharded) {
  if (!state->enabled.load(std::memory_order_relaxed) || TEST_BUS_MUTED.load(std::memory_order_relaxed)) return;
  if (!bus_running()) return;
  std::vector<Peer> targets;
  if (sharded) {
    const std::optional<NodeId> owner = state->owner_of(key_hash_slot(channel));
    if (!owner) return;
    targets = broadcast_targets(*state, &*owner);
  } else {
    Read n(state->nodes_lock);
    const NodeId me = state->my_node_id();
    for (const auto& [id, node] : state->nodes) {
      if (id == me || node.has(FAIL | HANDSHAKE) || node.ip.empty() || node.cluster_port == 0) continue;
      targets.push_back(Peer{node.ip, id, node.cluster_port});
    }
  }
  if (targets.empty()) return;
  message::Publish p;
  p.sender_id = state->my_node_id();
  p.channel = std::string(channel);
  p.payload = std::string(msg);
  p.sharded = sharded;
  const std::string frame = message::encode(message::BusMessage(std::move(p)));
  for (const Peer& t : targets) send_frame(state, t, frame);
}

}  // namespace velmor::cluster::bus
