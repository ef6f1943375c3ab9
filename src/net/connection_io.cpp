#include "net/connection_io_internal.h"

#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/clock.h"
#include "base/hash_slot.h"
#include "blocking/role_change.h"
#include "blocking/routing_change.h"
#include "client_pause/client_pause.h"
#include "cluster/state.h"
#include "net/read_hint.h"
#include "net/reply_batch.h"
#include "replication/link.h"
#include "replication/state.h"
#include "replication/wait.h"
#include "stats/stats.h"

namespace velmor::net::connection_io {

namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

int64_t now_us() { return base::clock::mono_us(); }

// Bytes of queued frames the push writer gathers into one write.
constexpr std::size_t PUSH_WRITE_BOUND = 262144;

// The role changed under a parked command: replication started since it
// parked, or it writes when served and this node is a replica.
bool role_changed(const command_context::Services& svc, const blocking::BlockingWait& wait) {
  const replication::ReplState& repl = *svc.repl;
  if (repl.replica_starts.load(std::memory_order_acquire) != wait.role_generation) return true;
  return wait.state && wait.state->writes() && repl.is_replica.load(std::memory_order_acquire);
}

// Reads what the client sent while it waits into `carried` (run once the
// command has answered). False when the client is gone or sent too much.
bool take_arrived(Conn& c, std::string& carried, clients::Activity& activity) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(c.socket.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    stats::TOTAL_NET_INPUT_BYTES.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    ++stats::TL_READS;
    carried.append(buf, static_cast<std::size_t>(n));
    activity.last_active.store(clients::seconds_since_epoch(static_cast<uint64_t>(now_us())),
                               std::memory_order_relaxed);
    if (reply_batch::carried_too_much(carried.size())) return false;
  }
}

// One wait for a change of the pause, at most 1 ms. Listening starts when it
// is made, before the caller looks at the pause again, so that a change in
// between ends the wait at once (the wake is posted to this executor, hence
// runs only once the wait has begun).
class PauseChange {
 public:
  explicit PauseChange(Conn& c)
      : timer_(std::make_shared<asio::steady_timer>(c.socket.get_executor(), std::chrono::milliseconds(1))) {
    std::weak_ptr<asio::steady_timer> weak = timer_;
    token_ = client_pause::listen_changed([ex = c.socket.get_executor(), weak] {
      asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
  }
  ~PauseChange() { client_pause::unlisten_changed(token_); }
  PauseChange(const PauseChange&) = delete;
  PauseChange& operator=(const PauseChange&) = delete;

  asio::awaitable<void> wait(Conn& c) {
    c.waiting = true;
    co_await timer_->async_wait(asio::bind_cancellation_slot(c.wait_cancel.slot(), use_tuple));
    c.waiting = false;
  }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  uint64_t token_ = 0;
};

}  // namespace

Conn::Conn(tcp::socket s)
    : socket(std::move(s)),
      maintenance(socket.get_executor()),
      push_wake(socket.get_executor(), Clock::time_point::max()) {}

void Conn::on_kill() {
  killed = true;
  asio::error_code ignored;
  // Also a write stuck on a client that stopped reading.
  socket.cancel(ignored);
  interrupt();
}

Clock::time_point instant_at_us(int64_t us) {
  constexpr int64_t LAST_US = std::chrono::duration_cast<std::chrono::microseconds>(Clock::duration::max()).count();
  return us >= LAST_US ? Clock::time_point::max() : Clock::time_point(std::chrono::microseconds(us));
}

asio::awaitable<void> lock_write(Conn& c) {
  if (!c.write_busy) {
    c.write_busy = true;
    co_return;
  }
  asio::steady_timer turn(c.socket.get_executor(), Clock::time_point::max());
  c.write_waiters.push_back(&turn);
  // `unlock_write` hands the lock over by cancelling this timer.
  co_await turn.async_wait(use_tuple);
}

void unlock_write(Conn& c) {
  if (c.write_waiters.empty()) {
    c.write_busy = false;
    return;
  }
  asio::steady_timer* next = c.write_waiters.front();
  c.write_waiters.pop_front();
  next->cancel();
}

// While no other frame is being written, the batch goes out in one send made
// here; only what the socket would not take at once waits for it.
asio::awaitable<std::error_code> write_tcp_batch(Conn& c, std::string& batch, std::atomic<uint64_t>& pending) {
  if (batch.empty()) co_return std::error_code();
  stats::TOTAL_NET_OUTPUT_BYTES.fetch_add(batch.size(), std::memory_order_relaxed);
  ++stats::TL_WRITES;
  std::size_t sent = 0;
  if (!read_hint::LOOP_SUBMITS_IO && !c.write_busy && !c.killed) {
    const ssize_t n = ::send(c.socket.native_handle(), batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(batch.size())) {
      reply_batch::after_write(batch);
      co_return std::error_code();
    }
    if (n > 0) {
      sent = static_cast<std::size_t>(n);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      co_return std::error_code(errno, std::system_category());
    }
  }
  pending.store(batch.size() - sent, std::memory_order_relaxed);
  co_await lock_write(c);
  if (c.killed) {
    unlock_write(c);
    pending.store(0, std::memory_order_relaxed);
    co_return std::error_code(asio::error::operation_aborted);
  }
  auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(batch.data() + sent, batch.size() - sent), use_tuple);
  unlock_write(c);
  pending.store(0, std::memory_order_relaxed);
  if (!ec) reply_batch::after_write(batch);
  co_return ec;
}

// Drains the push queue onto the socket, frames already queued gathered into
// one write, until every sender is gone or the connection ends. Pub/sub
// deliveries go through the subscriber first (dropped when their name was
// unsubscribed since) and wait while it holds them back. Write errors end it
// quietly.
asio::awaitable<void> push_writer(std::shared_ptr<Conn> c) {
  std::string out;
  bool closed = false;
  while (!c->ended && !closed) {
    out.clear();
    bool delivery = false;
    while (out.size() < PUSH_WRITE_BOUND) {
      clients::Received<std::string> got = c->push_rx.try_recv();
      if (got.state == clients::Poll::kClosed) {
        closed = true;
        break;
      }
      if (got.state == clients::Poll::kPending) break;
      std::string& frame = *got.value;
      if (!frame.empty() && frame[0] == pubsub::FRAME_TAG) {
        if (!c->subscriber || !c->subscriber->accept(frame)) continue;
        delivery = true;
      }
      out.append(frame);
    }
    if (out.empty()) {
      if (closed) break;
      // A frame queued after the poll above posts a wake-up that runs only
      // once this wait has begun (same executor), so none is missed.
      co_await c->push_wake.async_wait(use_tuple);
      continue;
    }
    // A reply that must come first is still in the connection's batch; the
    // connection task wakes this writer once it has gone out.
    while (delivery && c->subscriber && c->subscriber->hold.load(std::memory_order_relaxed) && !c->ended)
      co_await c->push_wake.async_wait(use_tuple);
    co_await lock_write(*c);
    if (c->ended) {
      unlock_write(*c);
      break;
    }
    stats::TOTAL_NET_OUTPUT_BYTES.fetch_add(out.size(), std::memory_order_relaxed);
    ++stats::TL_WRITES;
    auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(out), use_tuple);
    unlock_write(*c);
    if (ec) break;
  }
}

asio::awaitable<ParkEnd> park_blocking(std::shared_ptr<Conn> c, blocking::BlockingWait wait,
                                       blocking::BlockingSlot& slot, const command_context::Services& svc,
                                       uint64_t client_id, std::string& carried, clients::Activity& activity,
                                       std::function<bool()> ready) {
  using namespace asio::experimental::awaitable_operators;
  ParkEnd end;
  const auto ex = c->socket.get_executor();
  // Every notice posts here and ends the current wait; `notified` keeps a
  // notice that arrives while nothing waits.
  auto timer = std::make_shared<asio::steady_timer>(ex, Clock::time_point::max());
  auto notified = std::make_shared<bool>(false);
  std::weak_ptr<asio::steady_timer> weak_timer = timer;
  auto waker = [ex, weak_timer, notified] {
    asio::post(ex, [weak_timer, notified] {
      *notified = true;
      if (auto t = weak_timer.lock()) t->cancel();
    });
  };
  for (auto& entry : wait.receivers) entry.second.set_waker(waker);
  auto [unblock_tx, unblock_rx] = clients::one_shot<blocking::Unblock>();
  unblock_rx.set_waker(waker);
  // A change of role ends the wait too (the role rule decides how).
  blocking::role_change::Listening role_listener(waker);
  std::optional<replication::replica_change::Listening> replica_listener;
  if (ready) replica_listener.emplace(waker);
  // In cluster mode the wait lasts while its slot's routing does: a change
  // of it ends the wait, and the command, run again, is routed afresh. A
  // change between the command's routing and this listening moved the
  // generation that routing saw.
  std::optional<blocking::routing_change::Listening> routing_listener;
  std::shared_ptr<bool> rerouted;
  uint16_t key_slot = 0;
  if (!wait.receivers.empty() && svc.cluster != nullptr && svc.cluster->enabled.load(std::memory_order_relaxed)) {
    rerouted = std::make_shared<bool>(false);
    key_slot = base::hash_slot::key_hash_slot(wait.receivers.front().first);
    routing_listener.emplace(key_slot, [ex, weak_timer, notified, rerouted] {
      asio::post(ex, [weak_timer, notified, rerouted] {
        *rerouted = true;
        *notified = true;
        if (auto t = weak_timer.lock()) t->cancel();
      });
    });
    if ((client_pause::HANDOFF.load(std::memory_order_acquire) & ~client_pause::FLAG_BITS) != wait.routed_at)
      *rerouted = true;
  }
  svc.registry->set_blocked(client_id, std::move(unblock_tx), wait.deadline_us != blocking::NO_DEADLINE);
  stats::BLOCKED_CLIENTS.fetch_add(1, std::memory_order_relaxed);

  std::optional<std::string> woken_key;
  bool unblock_open = true;
  bool look_again = false;
  if (role_changed(svc, wait)) end.forced = true;
  while (!end.forced) {
    if (c->killed) {
      end.gone = true;
      break;
    }
    bool all_closed = true;
    for (auto& [key, rx] : wait.receivers) {
      const blocking::wait_table::WakeState st = rx.poll();
      if (st == blocking::wait_table::WakeState::kFired) {
        woken_key = key;
        break;
      }
      if (st == blocking::wait_table::WakeState::kPending) all_closed = false;
    }
    if (woken_key || (all_closed && !wait.receivers.empty())) break;
    if (rerouted && *rerouted) {
      // A master that does not know yet whether it still owns the slot (it
      // was marked failed, or its bus stood still) keeps the wait: the claim
      // that takes the slot moves its routing again, and the hold's end
      // leaves it here. Run again now, the wait would be sent away with
      // CLUSTERDOWN for a question the next moments answer.
      if (!svc.cluster->keeps_waits_through_hold(key_slot, now_us())) {
        look_again = true;
        break;
      }
      *rerouted = false;
    }
    if (ready && ready()) break;
    if (unblock_open) {
      clients::Received<blocking::Unblock> u = unblock_rx.try_take();
      if (u.state == clients::Poll::kReady) {
        end.unblock_error = *u.value == blocking::Unblock::kError;
        end.forced = *u.value == blocking::Unblock::kRoleChange;
        break;
      }
      if (u.state == clients::Poll::kClosed) unblock_open = false;
    }
    if (wait.deadline_us != blocking::NO_DEADLINE && now_us() >= wait.deadline_us) break;
    if (role_changed(svc, wait)) {
      end.forced = true;
      break;
    }
    if (*notified) {
      *notified = false;
      continue;
    }
    timer->expires_at(instant_at_us(wait.deadline_us));
    auto first = co_await (timer->async_wait(use_tuple) ||
                           c->socket.async_wait(tcp::socket::wait_read, use_tuple));
    if (first.index() == 0) {
      if (!std::get<0>(std::get<0>(first))) break;  // the deadline
    } else if (!std::get<0>(std::get<1>(first)) && !take_arrived(*c, carried, activity)) {
      end.gone = true;
      break;
    }
  }

  svc.registry->set_blocked(client_id, std::nullopt, false);
  stats::BLOCKED_CLIENTS.fetch_sub(1, std::memory_order_relaxed);
  if (!end.gone && role_changed(svc, wait)) {
    end.unblock_error = false;
    end.forced = true;
  }
  blocking::Outcome outcome;
  outcome.state = std::move(wait.state);
  if (end.gone || end.forced || end.unblock_error) {
    outcome.cancelled = true;
  } else if (woken_key) {
    outcome.woken = blocking::Woken::kByKey;
    outcome.key = std::move(*woken_key);
  } else if (look_again) {
    outcome.woken = blocking::Woken::kLookAgain;
  }
  slot.outcome = std::move(outcome);
  co_return end;
}

asio::awaitable<void> pause_for(Conn& c, std::chrono::microseconds d) {
  asio::steady_timer t(c.socket.get_executor(), d);
  c.waiting = true;
  co_await t.async_wait(asio::bind_cancellation_slot(c.wait_cancel.slot(), use_tuple));
  c.waiting = false;
}

bool peer_closed(Conn& c) {
  char b;
  const ssize_t n = ::recv(c.socket.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

asio::awaitable<client_pause::Passage> pause_gate(Conn& c, std::span<const std::string_view> argv,
                                                  std::span<const std::vector<std::string_view>> queued,
                                                  uint64_t client_id) {
  using client_pause::Passage;
  // Held clients of a cleared pause run first; no newcomer waits long for them.
  const int64_t settle_limit = now_us() + client_pause::SETTLE_LIMIT_US;
  while (client_pause::settling(settle_limit)) {
    PauseChange change(c);
    if (!client_pause::settling(settle_limit)) break;
    co_await change.wait(c);
    if (c.killed) co_return Passage::gone;
  }
  if (!client_pause::held_in_gate(argv, queued)) co_return Passage::through;
  client_pause::Held held;
  for (;;) {
    PauseChange change(c);
    if (!client_pause::held_in_gate(argv, queued)) break;
    co_await change.wait(c);
    if (c.killed || peer_closed(c)) co_return Passage::gone;
  }
  co_return held.release(client_id);
}

asio::awaitable<void> wait_for_hold(Conn& c, pipeline::Wait wait, unsigned tries) {
  using pipeline::Wait;
  switch (wait) {
    case Wait::client_pause:
      // The connection waits at pause_gate instead; a plain look again every
      // millisecond for any other caller.
      co_await pause_for(c, std::chrono::milliseconds(1));
      break;
    case Wait::gate:
    case Wait::gate_closing:
    case Wait::write_cut:
    case Wait::tag_lock:
    case Wait::stripes:
      // Short holds: let the worker's other connections run first, and back
      // off to a timer if the hold lasts.
      if (tries < 16) {
        co_await asio::post(c.socket.get_executor(), asio::use_awaitable);
      } else {
        co_await pause_for(c, std::chrono::microseconds(500));
      }
      break;
    case Wait::handoff:
    case Wait::moving_keys:
    case Wait::family:
    case Wait::none:
      co_await pause_for(c, std::chrono::milliseconds(1));
      break;
  }
}

void arm_maintenance(const std::shared_ptr<Conn>& c, const resp::input::InputState& input) {
  if (!input.timer_armed()) {
    if (c->maintenance_at >= 0) {
      c->maintenance.cancel();
      c->maintenance_at = -1;
    }
    return;
  }
  const int64_t at = input.maintenance_deadline();
  if (at == c->maintenance_at) return;
  c->maintenance_at = at;
  c->maintenance.expires_at(instant_at_us(at));
  std::weak_ptr<Conn> weak = c;
  c->maintenance.async_wait([weak, at](const asio::error_code& ec) {
    if (ec) return;
    auto conn = weak.lock();
    if (!conn || conn->maintenance_at != at) return;
    conn->maintenance_at = -1;
    conn->maintenance_due = true;
    if (conn->reading) conn->interrupt();
  });
}

void close_gently(tcp::socket& socket) {
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  char sink[4096];
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = ::recv(socket.native_handle(), sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
  }
  socket.close(ignored);
}

asio::awaitable<void> close_when_idle(Conn& c) {
  // The push writer may still have a write in flight (a client that stopped
  // reading). Asio's io_uring service hands a closed socket's state to the
  // next socket while that write is still in the ring, then submits it again
  // by the old descriptor's number, which a newly accepted client may hold by
  // then: this client's frames would reach that one. So the write is ended
  // here and the socket closed once it is back.
  if (c.write_busy) {
    asio::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_send, ignored);
    c.socket.cancel(ignored);
    co_await lock_write(c);
    unlock_write(c);
  }
  close_gently(c.socket);
}

asio::awaitable<std::error_code> serve_replica(std::shared_ptr<Conn> conn, replication::ReplicaHandOver h,
                                               const command_context::Services& services, uint64_t client_id,
                                               const std::string& peer) {
  conn->ended = true;
  conn->push_wake.cancel();
  co_await lock_write(*conn);
  services.registry->update(client_id, [](clients::ClientInfo& c) {
    c.flags = "S";
    c.push = clients::PushSender();
  });
  replication::LinkArgs link;
  link.peer = peer;
  link.request = std::move(h.request);
  link.sync_command = h.sync_command;
  link.announced_port = h.announced_port;
  link.node_id = std::move(h.node_id);
  link.socket = &conn->socket;
  link.keep_alive = conn;
  std::weak_ptr<Conn> weak = conn;
  link.killed = [weak] {
    auto c = weak.lock();
    return !c || c->killed;
  };
  link.store = services.store;
  link.repl = services.repl;
  std::error_code ec = co_await replication::handle_replica_connection(std::move(link));
  unlock_write(*conn);
  co_return ec;
}


}  // namespace velmor::net::connection_io
