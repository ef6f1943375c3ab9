#include "net/connection_task.h"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <functional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "clients/registry.h"
#include "cluster/lost_data.h"
#include "commands/transaction/transaction.h"
#include "events/monitor.h"
#include "tracking/tracking.h"
#include "commands/hash_import/hash_import.h"
#include "commands/login/login.h"
#include "replication/link.h"
#include "replication/state.h"
#include "replication/wait.h"
#include "replication/wait_args.h"
#include "acl/check.h"
#include "acl/revocation.h"
#include "pipeline/handler.h"
#include "net/connection_level.h"
#include "base/clock.h"
#include "base/loglevel.h"
#include "base/names.h"
#include "base/text.h"
#include "blocking/role_change.h"
#include "blocking/slot.h"
#include "persistence/aof/reply_wait.h"
#include "persistence/aof/writer.h"
#include "replication/write_stream.h"
#include "mem/memory_use.h"
#include "keyspace/eviction.h"
#include "pubsub/subscriptions.h"
#include "net/protected_mode.h"
#include "net/read_hint.h"
#include "net/reply_batch.h"
#include "resp/input.h"
#include "resp/parse.h"
#include "resp/write.h"
#include "stats/cmdstats/cmdstats.h"
#include "stats/stats.h"

namespace velmor::net {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The clock's instant at `us` microseconds, or its last instant when `us` lies
// beyond what its nanoseconds can hold (a wait of about 292 years or more),
// which would otherwise wrap to the past and end the wait at once.
Clock::time_point instant_at_us(int64_t us) {
  constexpr int64_t LAST_US = std::chrono::duration_cast<std::chrono::microseconds>(Clock::duration::max()).count();
  return us >= LAST_US ? Clock::time_point::max() : Clock::time_point(std::chrono::microseconds(us));
}
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

int64_t now_us() { return base::clock::mono_us(); }

std::string endpoint_text(const tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  std::string ip = a.to_string();
  if (a.is_v6()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(ep.port());
}

// What the connection's task shares with its push writer and with wake-ups
// posted from other threads. Lives on the connection's executor: every field
// is touched only from there, so nothing here is locked.
struct Conn {
  explicit Conn(tcp::socket s)
      : socket(std::move(s)),
        maintenance(socket.get_executor()),
        push_wake(socket.get_executor(), Clock::time_point::max()) {}

  // Ends whatever the task waits on now (a read, a timer), leaving the bytes
  // of a read that already completed where they landed.
  void interrupt() {
    if (waiting) wait_cancel.emit(asio::cancellation_type::all);
  }

  void on_kill() {
    killed = true;
    asio::error_code ignored;
    // Also a write stuck on a client that stopped reading.
    socket.cancel(ignored);
    interrupt();
  }

  tcp::socket socket;
  // Query-buffer maintenance (resp::input); its expiry only raises a flag and
  // ends a pending read.
  asio::steady_timer maintenance;
  int64_t maintenance_at = -1;
  bool maintenance_due = false;
  // The task's current wait, which kill and the maintenance timer may end.
  asio::cancellation_signal wait_cancel;
  bool waiting = false;
  bool reading = false;
  bool killed = false;
  bool ended = false;

  // The write side: one writer at a time, first come first served. Frames of
  // the batch writer and the push writer never interleave.
  bool write_busy = false;
  std::deque<asio::steady_timer*> write_waiters;

  // Frames other tasks address to this client; drained by the push writer.
  clients::PushReceiver push_rx;
  asio::steady_timer push_wake;
  // The connection's record in the pub/sub hub while it is subscribed: the
  // push writer settles hub frames with it and holds them while `hold` is set.
  std::shared_ptr<pubsub::Subscriber> subscriber;
};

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

// Writes the whole batch in one write, then empties it (giving back a buffer
// that one huge reply blew up). After an error the batch is left as it was.
//
// While no other frame is being written, the batch goes out in one send made
// here; only what the socket would not take at once waits for it.
// `pending` shows the bytes still to go while the write waits for the client.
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

// Bytes of queued frames the push writer gathers into one write.
constexpr std::size_t PUSH_WRITE_BOUND = 262144;

// Reads in a row that find bytes before the read loop gives the worker's
// other tasks a turn (16 reads: 64 KiB of requests).
constexpr unsigned READS_BEFORE_TURN = 16;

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

// ---- Blocking commands: park and wake-up ------------------------------------

// How a blocking command's wait ended, besides the outcome left in the slot.
struct ParkEnd {
  bool gone = false;           // the client went away (or was killed)
  bool unblock_error = false;  // CLIENT UNBLOCK ... ERROR
  bool forced = false;         // this node started following a master
};

// The role changed under a parked command: replication started since it
// parked, or it writes when served and this node is a replica.
bool role_changed(const commands::Services& svc, const blocking::BlockingWait& wait) {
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

// Waits, holding nothing, for the first of: a wake-up on one of the awaited
// keys, the end of every key's wait (deadline, or the table dropped them),
// CLIENT UNBLOCK, a kill, or the client going away; the worker serves its
// other connections meanwhile. Leaves the outcome in the slot for the re-run.
// `ready` (WAIT): also ends the wait once it holds, looked at again on every
// replica change.
asio::awaitable<ParkEnd> park_blocking(std::shared_ptr<Conn> c, blocking::BlockingWait wait,
                                       blocking::BlockingSlot& slot, const commands::Services& svc,
                                       uint64_t client_id, std::string& carried, clients::Activity& activity,
                                       std::function<bool()> ready = nullptr) {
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
  svc.registry->set_blocked(client_id, std::move(unblock_tx), wait.deadline_us != blocking::NO_DEADLINE);
  stats::BLOCKED_CLIENTS.fetch_add(1, std::memory_order_relaxed);

  std::optional<std::string> woken_key;
  bool unblock_open = true;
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
  }
  slot.outcome = std::move(outcome);
  co_return end;
}

// WAITAOF: the argument checks, and the answer when no wait is due;
// otherwise nothing, the log offset to see synced and the deadline
// (NO_DEADLINE: none) of the wait. How many local syncs and replicas are asked
// for does not change what is awaited: the log synced past its offset at the
// call, or the deadline.
struct WaitPlan {
  std::optional<std::string> reply;
  int64_t deadline_us = blocking::NO_DEADLINE;
  uint64_t fsync_target = 0;
};

WaitPlan plan_waitaof(std::span<const std::string_view> args, bool log_at_start) {
  WaitPlan p;
  if (args.size() < 4) {
    p.reply = "-ERR wrong number of arguments for 'waitaof' command\r\n";
    return p;
  }
  if (!persistence::aof::AOF_ENABLED.load(std::memory_order_relaxed) && !log_at_start) {
    const std::optional<int64_t> local = base::read_signed(args[1]);
    p.reply = local && *local != 0
                  ? std::string("-ERR WAITAOF cannot be used when numlocal is set but appendonly is disabled.\r\n")
                  : std::string("*2\r\n:0\r\n:0\r\n");
    return p;
  }
  const std::optional<int64_t> local = base::read_signed(args[1]);
  const std::optional<int64_t> replicas = base::read_signed(args[2]);
  if (!local || !replicas) {
    p.reply = "-ERR value is not an integer or out of range\r\n";
    return p;
  }
  // An unreadable timeout is an error, never a wait without end.
  const std::optional<int64_t> t = base::read_signed(args[3]);
  if (!t) {
    p.reply = "-ERR timeout is not an integer or out of range\r\n";
    return p;
  }
  if (*t < 0) {
    p.reply = "-ERR timeout is negative\r\n";
    return p;
  }
  if (*t > 0) p.deadline_us = blocking::deadline_after(now_us(), static_cast<uint64_t>(*t) * 1000);
  // The records of this connection's earlier commands are counted already.
  p.fsync_target = persistence::aof::AOF_WRITTEN.load(std::memory_order_acquire);
  return p;
}

// Stores the connection's numbers of channels, patterns and shard channels in
// its registry record (CLIENT LIST).
void record_subscription_counts(const clients::ClientRegistry& registry, uint64_t id,
                                std::array<std::size_t, 3> sizes) {
  registry->update(id, [&](clients::ClientInfo& c) {
    c.sub = sizes[0];
    c.psub = sizes[1];
    c.ssub = sizes[2];
  });
}

// Whether subscribing is refused for memory: a limit in force, exceeded, and
// the noeviction policy.
bool subscribe_over_memory() {
  if (RUNTIME_MAXMEMORY.load(std::memory_order_relaxed) == 0) return false;
  return keyspace::eviction::POLICY.load(std::memory_order_relaxed) == 0 &&
         mem::memory_use::over_limit();
}

// How long a held request waits before it runs again, when nothing better to
// wait on exists yet.
asio::awaitable<void> pause_for(Conn& c, std::chrono::microseconds d) {
  asio::steady_timer t(c.socket.get_executor(), d);
  c.waiting = true;
  co_await t.async_wait(asio::bind_cancellation_slot(c.wait_cancel.slot(), use_tuple));
  c.waiting = false;
}

// The peer has closed its side (or reset the connection), as far as can be
// told without reading: bytes still unread hide a close behind them.
bool peer_closed(Conn& c) {
  char b;
  const ssize_t n = ::recv(c.socket.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Waits out a held outcome of the pipeline without holding anything, so the
// same request can run again. `tries` counts the runs held so far.
asio::awaitable<void> wait_for_hold(Conn& c, pipeline::Wait wait, unsigned tries) {
  using pipeline::Wait;
  switch (wait) {
    case Wait::client_pause:
      // Hook for the pause gate (pause::gate): until it exists, look again
      // every millisecond, so that the end of a pause by its deadline is seen
      // within about 1 ms.
      co_await pause_for(c, std::chrono::milliseconds(1));
      break;
    case Wait::gate:
    case Wait::gate_closing:
    case Wait::write_cut:
    case Wait::tag_lock:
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

// Keeps the maintenance timer in step with the input state: armed while the
// input asks for it, at the deadline it asks for.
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

// The connection-level path: login, transactions, subscriptions, MONITOR,
// WAIT/WAITAOF and the replica hand-off are answered here. Returns the reply
// when the request was answered, nothing when it goes on to the pipeline.
//
// Hook: only the login gate exists yet. Every other connection-level command
// is passed on to the pipeline, which answers it as it answers any command.
std::optional<std::string> run_connection_command(std::span<const std::string_view> args, bool authenticated) {
  if (!authenticated && !allowed_before_login(args[0])) {
    stats::record_error_reply_stats("NOAUTH Authentication required.");
    return std::string(NOAUTH_REPLY);
  }
  return std::nullopt;
}

// Whether the default user is missing or needs a password (protected mode
// lets strangers in only then).
bool default_user_has_password(const commands::Services& services) {
  return services.users->read_user("default", [](const acl::AclUser* u) { return u == nullptr || !u->nopass; });
}

// AUTH or HELLO in any letter case: answered here, against the connection's
// login state.
bool is_login_command(std::string_view name) {
  return ascii_eq_ignore_case(name, "AUTH") || ascii_eq_ignore_case(name, "HELLO");
}

// Closes after the last reply: the send side first, so the peer sees the
// replies and then EOF, and whatever it already sent is read away, because
// closing with unread input makes the kernel answer with a reset that may
// destroy the replies before the peer reads them.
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

// The slow log's entry for the command just run: the run time the pipeline
// left in LAST_US and the connection's name as the registry holds it.
void record_slow(const commands::Services& services, std::span<const std::string_view> args, uint64_t client_id,
                 std::string_view peer) {
  std::string name = services.registry->update(client_id, [](clients::ClientInfo& c) { return c.name; })
                         .value_or(std::string());
  services.slow_log->record(args, stats::cmdstats::LAST_US, peer, std::move(name));
}

std::string protocol_error_reply(std::string_view message) {
  return resp::write::resp_error("ERR Protocol error: " + std::string(message));
}


// SYNC and PSYNC pass the access check like any command; a refusal is left to
// the pipeline, which answers and logs it.
bool replica_request_allowed(const commands::Services& services, const commands::login::LoginState& login,
                             std::span<const std::string_view> args) {
  if (!login.user) return false;
  std::string name(args[0]);
  for (char& ch : name) ch = base::ascii_upper(ch);
  return services.users->read_user(*login.user, [&](const acl::AclUser* u) {
    return u != nullptr && !acl::check_permission(*u, name, args);
  });
}

// The connection becomes a replica link: its push writer stops (the link owns
// the socket's write side from now on), the record shows the flag "S", and
// the link runs until the replica goes away.
asio::awaitable<std::error_code> serve_replica(std::shared_ptr<Conn> conn, replication::ReplicaHandOver h,
                                               const commands::Services& services, uint64_t client_id,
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

}  // namespace

asio::awaitable<std::error_code> handle_client(tcp::socket socket, std::string peer,
                                               std::shared_ptr<const ServerState> state) {
  const commands::Services& services = *state->services;
  const clients::ClientRegistry& registry = services.registry;

  // 1. No Nagle delay: every batch is one write and must leave at once.
  asio::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return ec;

  // 2. Protected mode: strangers are told why and never registered.
  if (net::protected_mode::in_force() && !net::protected_mode::is_loopback_peer(peer) &&
      !default_user_has_password(services)) {
    co_await asio::async_write(socket, asio::buffer(net::protected_mode::DENIED_REPLY), use_tuple);
    close_gently(socket);
    co_return std::error_code();
  }

  // 3-5. The client's record.
  const uint64_t client_id = clients::NEXT_CLIENT_ID.fetch_add(1, std::memory_order_relaxed);
  auto [info, kill_rx] = clients::ClientInfo::create(client_id, peer);
  {
    asio::error_code lec;
    tcp::endpoint local = socket.local_endpoint(lec);
    info.laddr = lec ? services.options->bind + ":" + std::to_string(services.options->port) : endpoint_text(local);
  }
  std::shared_ptr<clients::Activity> activity = info.activity;
  std::shared_ptr<std::atomic<uint64_t>> qbuf_figures = info.qbuf_figures;

  // 6. The socket now belongs to the shared connection state; the push queue's
  // sender goes into the record for other tasks to find.
  auto conn = std::make_shared<Conn>(std::move(socket));
  auto [push_tx, push_rx] = clients::push_channel();
  // The pub/sub hub queues deliveries through a sender of its own.
  clients::PushSender hub_push = push_tx;
  info.push = std::move(push_tx);
  conn->push_rx = std::move(push_rx);
  registry->register_client(std::move(info));

  const auto executor = conn->socket.get_executor();
  std::weak_ptr<Conn> weak = conn;
  // Wakers run on the sending thread under the channel's lock: they only post.
  // One wake-up in flight is enough (the writer drains all it finds), so a
  // burst of frames (a pub/sub fan-out) posts once, not once per frame.
  auto wake_posted = std::make_shared<std::atomic<bool>>(false);
  conn->push_rx.set_waker([executor, weak, wake_posted] {
    if (wake_posted->exchange(true, std::memory_order_acq_rel)) return;
    asio::post(executor, [weak, wake_posted] {
      wake_posted->store(false, std::memory_order_release);
      if (auto c = weak.lock()) c->push_wake.cancel();
    });
  });
  kill_rx.set_waker([executor, weak] {
    asio::post(executor, [weak] {
      if (auto c = weak.lock()) c->on_kill();
    });
  });

  // 7. The push writer shares the executor, hence the connection's state.
  asio::co_spawn(executor, push_writer(conn), asio::detached);

  // 8-9. Per-connection state.
  resp::input::InputState input(services.options->query_buffer_idle_resize_after_ms, now_us());
  input.attach_figures(qbuf_figures.get());
  std::string batch;
  batch.reserve(reply_batch::INITIAL_CAPACITY);
  resp::parse::Request request;
  uint64_t selected_db = 0;
  uint8_t protocol = 2;
  clients::ReplyGate gate;
  blocking::BlockingSlot blocking_slot;
  commands::Parking parking;
  commands::transaction::TxState tx;
  tx.registry = txn::watch::registry_for(services.store);
  // A connection starts logged in as "default" when that user is open.
  commands::login::LoginState login;
  login.start(*services.users);
  // AUTH and HELLO queued in a transaction run at EXEC as they would outside.
  tx.login = [&](std::span<const std::string_view> a) {
    commands::login::Login l{*services.users, *services.acl_log, *registry, peer, client_id, login};
    if (a[0].size() == 4) return l.auth(a);
    return l.hello(a, protocol, *services.repl);
  };
  // Bytes the client sent while a blocking command waited; read before the
  // socket is read again.
  std::string carried;
  std::optional<pubsub::Subscriptions> subscriptions;

  std::error_code result;
  const int fd = conn->socket.native_handle();
  bool* const hint = read_hint::of(conn->socket);
  // Where the event loop keeps no mark: whether the last read filled its
  // buffer, so more bytes may be waiting.
  bool filled_buffer = false;
  // Reads in a row that found bytes without waiting (see the loop's top).
  unsigned reads_without_wait = 0;
  bool start_monitor = false;
  // SYNC or PSYNC asked for the stream: the connection ends as a replica link.
  std::optional<replication::ReplicaHandOver> hand_over;

  // 10. The read loop.
  for (;;) {
    if (conn->killed) break;
    if (conn->maintenance_due) {
      conn->maintenance_due = false;
      input.on_timer(now_us());
    }
    arm_maintenance(conn, input);

    // One read per readiness: read at once while the event loop says the
    // socket may hold bytes, otherwise wait for it to report them (it reads
    // them itself then).
    std::size_t n = 0;
    std::error_code rec;
    std::string arrived;
    // A client that keeps its socket full would keep the worker to itself
    // (every read finds bytes, so the loop never waits): after a run of such
    // reads the connection lets the worker's other tasks (other clients, a
    // replica link's writer) take their turn first.
    if (reads_without_wait >= READS_BEFORE_TURN) {
      reads_without_wait = 0;
      co_await asio::post(conn->socket.get_executor(), asio::use_awaitable);
      if (conn->killed) break;
    }
    if (!carried.empty()) {
      arrived.swap(carried);
      n = arrived.size();
    } else if (hint != nullptr ? *hint : !read_hint::LOOP_SUBMITS_IO || filled_buffer) {
      const ssize_t got = ::recv(fd, input.scratch(), resp::input::READ_SCRATCH, MSG_DONTWAIT);
      if (got > 0) {
        n = static_cast<std::size_t>(got);
      } else if (got == 0) {
        break;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        result = std::error_code(errno, std::system_category());
        break;
      } else if (errno != EINTR && hint != nullptr) {
        *hint = false;  // drained
      }
    }
    reads_without_wait = n != 0 ? reads_without_wait + 1 : 0;
    if (n == 0) {
      conn->waiting = conn->reading = true;
      auto [wec, got] = co_await conn->socket.async_read_some(
          asio::buffer(input.scratch(), resp::input::READ_SCRATCH),
          asio::bind_cancellation_slot(conn->wait_cancel.slot(), use_tuple));
      conn->waiting = conn->reading = false;
      n = got;
      rec = wec;
    }

    if (n == 0) {
      if (conn->killed || rec == asio::error::eof) break;
      if (rec == asio::error::operation_aborted) continue;  // maintenance (or a stale wake)
      result = rec;
      break;
    }
    // A short read drained the socket; nothing ran in between that could have
    // seen newer bytes reported.
    if (hint != nullptr && n < resp::input::READ_SCRATCH && arrived.empty()) *hint = false;
    filled_buffer = n == resp::input::READ_SCRATCH && arrived.empty();

    // A read that brought bytes.
    // The reading every command of this batch starts from: each command's
    // end reading is the next one's start.
    const int64_t read_at = now_us();
    int64_t clock_us = read_at;
    activity->last_active.store(clients::seconds_since_epoch(static_cast<uint64_t>(read_at)),
                                std::memory_order_relaxed);
    stats::TOTAL_NET_INPUT_BYTES.fetch_add(n, std::memory_order_relaxed);
    ++stats::TL_READS;
    clients::Activity::bump(activity->net_in, n);
    clients::Activity::bump(activity->read_events, 1);
    input.after_read(arrived.empty() ? std::string_view(input.scratch(), n) : std::string_view(arrived), read_at);

    const uint64_t cmds_at_read = activity->cmds.load(std::memory_order_relaxed);
    bool write_in_batch = false;
    bool close_after_write = false;
    bool write_failed = false;
    std::optional<std::string> protocol_error;
    // A request that waits: the replies so far go out (once the log holds
    // this batch's writes), then the connection parks until the wait ends.
    auto send_then_park = [&](blocking::BlockingWait wait, blocking::BlockingSlot& slot,
                              std::function<bool()> ready) -> asio::awaitable<ParkEnd> {
      clients::Activity::bump(activity->net_out, batch.size());
      if (write_in_batch && state->aof) co_await persistence::aof::written(*state->aof);
      if (co_await write_tcp_batch(*conn, batch, activity->out_pending)) co_return ParkEnd{.gone = true};
      co_return co_await park_blocking(conn, std::move(wait), slot, services, client_id, carried, *activity,
                                       std::move(ready));
    };

    // Requests already in the buffer run back to back; their replies go out
    // together in one write.
    for (;;) {
      resp::parse::Outcome parsed = input.next(request, login.logged_in());
      if (parsed.is_need_more()) break;
      if (parsed.is_error()) {
        protocol_error = std::move(parsed.error);
        break;
      }
      const std::span<const std::string_view> args(request.args);
      if (args.empty()) continue;

      if (is_quit(args[0])) {
        batch.append("+OK\r\n");
        close_after_write = true;
        break;
      }

      // The users changed: follow the user as it is now; a user that is gone
      // ends the connection before it runs anything more.
      if (!login.refresh(*services.users)) {
        close_after_write = true;
        break;
      }

      // Activity, shown by CLIENT LIST.
      clients::Activity::bump(activity->cmds, 1);
      activity->cmd_running.store(1, std::memory_order_relaxed);
      activity->db.store(selected_db, std::memory_order_relaxed);
      activity->record_command(args[0], args.size() > 1 && args[1].size() <= 16 ? args[1] : std::string_view(""));

      // Whether the batch must wait for the log before it is written.
      if (!write_in_batch && reply_batch::log_wait_applies() && reply_batch::may_log(args)) {
        write_in_batch = true;
      }

      // CLIENT REPLY gate (tracking notices come with client-side caching).
      if (gate.open) gate.settle_open(batch);
      if (gate.mode != clients::ReplyGate::kOn || (args.size() == 3 && args[0].size() == 6)) {
        gate.begin_gated(args, batch);
      }

      // Access control for the commands served here rather than by the
      // pipeline, which checks every other (a transaction's commands are
      // checked as they are queued).
      // The request's context as the connection stands when it is asked for.
      auto context_now = [&] {
        return commands::CommandContext{
            .argv = args,
            .db = selected_db,
            .client_id = client_id,
            .user = login.user ? std::string_view(*login.user) : std::string_view(),
            .peer_addr = peer,
            .protocol = protocol,
            .blocking = &blocking_slot,
            .services = services,
            .watch = tx.registry.get(),
            .aof = state->aof.get(),
            .parking = &parking,
            .aof_on = persistence::aof::AOF_ENABLED.load(std::memory_order_relaxed),
            .clock_us = clock_us,
        };
      };
      if (login.logged_in() && !tx.in_multi && is_connection_level_name(args[0])) {
        char buf[32];
        std::string heap;
        commands::CommandContext check = context_now();
        if (std::optional<std::string> refused =
                pipeline::access_refusal(check, pipeline::upper_name(args[0], buf, heap), false)) {
          batch.append(*refused);
          continue;
        }
      }

      // Subscriptions: the six subscription commands are answered here, and
      // a RESP2 subscriber may run only them, PING, QUIT and RESET.
      if (login.logged_in() && (subscriptions || is_connection_level_name(args[0]))) {
        std::string upper(args[0]);
        for (char& ch : upper) ch = base::ascii_upper(ch);
        if (pubsub::is_subscription_command(upper)) {
          if (!subscriptions) {
            auto sub = std::make_shared<pubsub::Subscriber>(
                client_id,
                [tx = hub_push](std::string frame) mutable {
                  return tx.try_send(std::move(frame)) == clients::PushResult::kSent;
                },
                [reg = services.registry, client_id] { reg->kill(client_id); });
            subscriptions.emplace(services.events->hub, sub);
            conn->subscriber = std::move(sub);
          }
          conn->subscriber->protocol.store(protocol, std::memory_order_relaxed);
          const bool subscribing = upper == "SUBSCRIBE" || upper == "PSUBSCRIBE" || upper == "SSUBSCRIBE";
          batch.append(subscriptions->handle(args, protocol, subscribing && subscribe_over_memory()));
          // The users changed since this was checked: the change's own look
          // at subscribers may have come before these names.
          if (subscribing && login.epoch != acl::ACL_EPOCH.load(std::memory_order_acquire))
            acl::close_if_revoked(*services.users, subscriptions->subscriber(), *registry);
          record_subscription_counts(registry, client_id, subscriptions->sizes());
          if (subscriptions->empty()) subscriptions.reset();
          continue;
        }
        if (subscriptions && upper == "RESET") {
          // RESET leaves subscriber mode; the rest of it runs as usual.
          subscriptions.reset();
          record_subscription_counts(registry, client_id, {0, 0, 0});
        } else if (subscriptions && protocol < 3) {
          if (upper == "PING") {
            batch.append(pubsub::subscribed_pong(args));
          } else {
            stats::record_error_reply_stats("ERR Can't execute");
            batch.append(pubsub::refused_in_context(base::to_utf8_lossy(args[0])));
          }
          continue;
        }
      }

      // MONITOR: the feed starts at the end of this batch, before its "+OK" is written.
      if (login.logged_in() && !tx.in_multi && ascii_eq_ignore_case(args[0], "monitor")) {
        batch.append(args.size() == 1 ? std::string("+OK\r\n")
                                      : resp::write::resp_error("ERR wrong number of arguments for 'monitor' command"));
        start_monitor = start_monitor || args.size() == 1;
        continue;
      }

      // WAIT: the replicas that acknowledged this connection's writes. Holds
      // the connection (not the worker) until it answers.
      if (login.logged_in() && !tx.in_multi && ascii_eq_ignore_case(args[0], "WAIT")) {
        replication::ReplState& repl = *services.repl;
        auto parsed = replication::wait_args(args, repl.is_replica.load(std::memory_order_acquire));
        if (std::string* refusal = std::get_if<std::string>(&parsed)) {
          batch.append(*refusal);
          continue;
        }
        const replication::WaitRequest want = std::get<replication::WaitRequest>(parsed);
        co_await replication::barrier(repl);
        replication::WaitTargets targets;
        uint64_t n = targets.count(repl);
        if (want.numreplicas <= 0 || n >= static_cast<uint64_t>(want.numreplicas)) {
          batch.append(replication::wait_reply(n));
          continue;
        }
        blocking::BlockingSlot unused;
        blocking::BlockingWait wait;
        if (want.timeout_ms > 0)
          wait.deadline_us = blocking::deadline_after(now_us(), static_cast<uint64_t>(want.timeout_ms) * 1000);
        wait.role_generation = services.repl->replica_starts.load(std::memory_order_acquire);
        const ParkEnd end = co_await send_then_park(std::move(wait), unused, [&] {
          n = targets.count(repl);
          return n >= static_cast<uint64_t>(want.numreplicas);
        });
        if (end.gone || conn->killed) {
          write_failed = true;
          break;
        }
        if (end.forced || repl.is_replica.load(std::memory_order_acquire)) {
          batch.append(blocking::FORCED_UNBLOCK_ERROR);
          close_after_write = true;
          break;
        }
        batch.append(end.unblock_error ? std::string(blocking::UNBLOCKED_ERROR)
                                       : replication::wait_reply(targets.count(repl)));
        continue;
      }

      // SYNC and PSYNC: a replica attaches. Past the login and the access
      // check, the connection becomes a replica link once this batch is out;
      // bytes behind the command are never read.
      if (login.logged_in() && !tx.in_multi &&
          (ascii_eq_ignore_case(args[0], "SYNC") || ascii_eq_ignore_case(args[0], "PSYNC")) &&
          replica_request_allowed(services, login, args)) {
        std::variant<std::string, replication::ReplicaHandOver> r =
            replication::replica_request(args, *services.repl, *registry, client_id, [&] {
              return services.cluster ? cluster::lost_data_answer(*services.cluster, *registry, client_id, peer)
                                      : std::nullopt;
            });
        if (std::string* answer = std::get_if<std::string>(&r)) {
          batch.append(*answer);
          continue;
        }
        hand_over = std::move(std::get<replication::ReplicaHandOver>(r));
        break;
      }

      // WAITAOF holds the connection (not the worker) until it answers.
      if (login.logged_in() && !tx.in_multi && ascii_eq_ignore_case(args[0], "WAITAOF")) {
        const WaitPlan plan = plan_waitaof(args, state->log_at_start);
        if (plan.reply) {
          batch.append(*plan.reply);
          continue;
        }
        // Ask the writer to sync now, then look at once and every millisecond:
        // a start of replication from a master ends the wait first, then the
        // log synced past the target, then the deadline.
        const uint64_t starts = services.repl->replica_starts.load(std::memory_order_acquire);
        persistence::aof::request_flush();
        asio::steady_timer tick(conn->socket.get_executor());
        std::string_view answer;
        for (;;) {
          if (services.repl->replica_starts.load(std::memory_order_acquire) != starts) {
            answer = blocking::FORCED_UNBLOCK_ERROR;
            close_after_write = true;
            break;
          }
          if (persistence::aof::AOF_FSYNCED.load(std::memory_order_acquire) >= plan.fsync_target) {
            answer = "*2\r\n:1\r\n:0\r\n";
            break;
          }
          if (plan.deadline_us != blocking::NO_DEADLINE && now_us() >= plan.deadline_us) {
            answer = "*2\r\n:0\r\n:0\r\n";
            break;
          }
          if (conn->killed) break;
          tick.expires_after(std::chrono::milliseconds(1));
          (void)co_await tick.async_wait(use_tuple);
        }
        if (conn->killed) break;
        batch.append(answer);
        if (close_after_write) break;
        continue;
      }

      // Connection-level commands (hook), then the pipeline.
      if (!login.logged_in() || is_connection_level_name(args[0])) {
        if (std::optional<std::string> reply = run_connection_command(args, login.logged_in())) {
          batch.append(*reply);
          continue;
        }
        if (is_login_command(args[0]) && !tx.in_multi) {
          commands::login::Login l{*services.users, *services.acl_log, *registry, peer, client_id, login};
          const Clock::time_point began = Clock::now();
          const bool auth = args[0].size() == 4;
          const std::string r = auth ? l.auth(args) : l.hello(args, protocol, *services.repl);
          const Clock::duration took = Clock::now() - began;
          stats::cmdstats::record(auth ? "AUTH" : "HELLO", args, r, took);
          // The slow log keeps the password out (it records AUTH and HELLO
          // with their secrets redacted).
          stats::cmdstats::LAST_US =
              static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
          if (services.slow_log->is_slow(stats::cmdstats::LAST_US)) record_slow(services, args, client_id, peer);
          batch.append(r);
          continue;
        }
      }

      commands::CommandContext ctx = context_now();

      // Transactions: MULTI, EXEC, DISCARD, WATCH, UNWATCH, RESET, and every
      // request while in MULTI (queued or refused there).
      if (commands::transaction::takes(tx, args[0])) {
        pipeline::Outcome out = commands::transaction::run(tx, ctx);
        for (unsigned tries = 1; out.held(); ++tries) {
          co_await wait_for_hold(*conn, out.wait, tries);
          if (conn->killed) break;
          out = commands::transaction::run(tx, ctx);
        }
        if (conn->killed) break;
        if (ascii_eq_ignore_case(args[0], "reset") && out.reply == "+RESET\r\n") {
          // The rest of RESET: protocol, name, login, MONITOR, client-side
          // caching and HIMPORT field sets (hook for subscriptions).
          protocol = 2;
          registry->update(client_id, [](clients::ClientInfo& c) {
            c.name.clear();
            c.no_evict = false;
            c.user = "default";
            c.resp = 2;
            c.flags = "N";
          });
          login.reset(*services.users);
          services.monitors->stop(client_id);
          tracking::switch_off(*services.tracking_table, *registry, client_id);
          commands::hash_import::forget_client(client_id);
        }
        // MULTI and EXEC reach MONITOR here, by the name as written, once
        // they have answered (after the transaction's own commands).
        if (ascii_eq_ignore_case(args[0], "multi") || ascii_eq_ignore_case(args[0], "exec")) {
          const std::string_view name[1] = {args[0]};
          events::monitor::feed(services.monitors.get(), name, selected_db, peer);
        }
        batch.append(out.reply);
        continue;
      }

      blocking_slot.prime();
      pipeline::Outcome out = pipeline::execute_command(ctx);
      ParkEnd parked_end;
      for (;;) {
        for (unsigned tries = 1; out.held(); ++tries) {
          // Nothing is held while waiting; the argument views stay valid since
          // the input buffer is not touched until the batch ends.
          co_await wait_for_hold(*conn, out.wait, tries);
          if (conn->killed) break;
          // A client that left while a pause held its request does not have
          // it run.
          if (out.wait == pipeline::Wait::client_pause && peer_closed(*conn)) {
            parked_end.gone = true;
            break;
          }
          out = pipeline::execute_command(ctx);
        }
        if (conn->killed || parked_end.gone || !blocking_slot.wait) break;
        // A blocking command parked: the replies so far go out, the client
        // waits (the worker serves others), and the same request runs again.
        blocking::BlockingWait wait = std::move(*blocking_slot.wait);
        blocking_slot.wait.reset();
        parked_end = co_await send_then_park(std::move(wait), blocking_slot, nullptr);
        if (parked_end.gone) break;
        blocking_slot.prime();
        ctx.clock_us = 0;
        out = pipeline::execute_command(ctx);
      }
      if (blocking_slot.resumed) blocking_slot.resume_over();
      if (parked_end.gone) {
        write_failed = true;
        break;
      }
      if (conn->killed) break;
      if (parked_end.unblock_error) {
        out.reply = std::string(blocking::UNBLOCKED_ERROR);
      } else if (parked_end.forced) {
        out.reply = std::string(blocking::FORCED_UNBLOCK_ERROR);
        out.close_after_write = true;
      }
      clock_us = ctx.clock_us;
      if (services.slow_log->is_slow(stats::cmdstats::LAST_US)) record_slow(services, args, client_id, peer);
      batch.append(out.reply);
      // Invalidations this command caused for this connection follow its reply
      // and are delivered whatever CLIENT REPLY says of the reply itself.
      if (tracking::TRACKING_CLIENT_COUNT.load(std::memory_order_relaxed) != 0) {
        if (gate.open) gate.settle_open(batch);
        tracking::tell_after_command(*services.tracking_table, *registry, client_id, *activity, batch);
      }
      if (out.close_after_write) {
        close_after_write = true;
        break;
      }
      // Back-pressure: a batch past the bound goes out before the next
      // request runs, so a client that does not read holds at most one bound
      // of replies (plus the reply in hand) and a closed socket stops the
      // batch.
      if (batch.size() > reply_batch::PENDING_BOUND) {
        if (gate.open) gate.settle_open(batch);
        clients::Activity::bump(activity->net_out, batch.size());
        if (write_in_batch && state->aof) co_await persistence::aof::written(*state->aof);
        if (std::error_code wec = co_await write_tcp_batch(*conn, batch, activity->out_pending)) {
          if (!conn->killed) result = wec;
          write_failed = true;
          break;
        }
      }
    }
    if (conn->killed || write_failed) break;

    // End of the batch.
    if (gate.open) gate.settle_open(batch);
    if (protocol_error) {
      if (base::loglevel::enabled(base::loglevel::VERBOSE)) {
        base::loglevel::write(base::loglevel::VERBOSE,
                        "Client id=" + std::to_string(client_id) + ": protocol error: " + *protocol_error +
                            " — closing the connection. The client sent something that is not RESP: often a "
                            "wrong port, TLS on a plaintext port, or HTTP");
      }
      batch.append(protocol_error_reply(*protocol_error));
      close_after_write = true;
    }
    input.end_of_batch(clock_us);
    // A request still arriving may not grow past the query-buffer limit.
    if (!close_after_write && input.unconsumed() > reply_batch::ALWAYS_TOLERATED &&
        reply_batch::request_too_big(input.unconsumed())) {
      close_after_write = true;
    }

    clients::Activity::bump(activity->net_out, batch.size());
    activity->cmd_running.store(0, std::memory_order_relaxed);
    const uint64_t ran = activity->cmds.load(std::memory_order_relaxed) - cmds_at_read;
    if (ran > 0) {
      clients::Activity::bump(activity->pipeline_sum, ran);
      clients::Activity::bump(activity->pipeline_cnt, 1);
    }

    // A batch holding a write is answered once the log has its records.
    if (write_in_batch && state->aof) {
      replication::assert_no_open_group();
      co_await persistence::aof::written(*state->aof);
    }

    // MONITOR: the feed starts before the "+OK" is written, so every command
    // run after the client has read it is shown. Its lines cannot overtake
    // the batch: the push writer is only woken through this executor, and the
    // write below takes the socket (or queues for it) before this task gives
    // the executor up.
    if (start_monitor && !close_after_write && !hand_over) {
      start_monitor = false;
      if (std::optional<clients::ClientInfo> me = registry->get(client_id);
          me && services.monitors->start(client_id, me->push))
        registry->update(client_id, [](clients::ClientInfo& c) { c.flags = "O"; });
    }

    if (std::error_code wec = co_await write_tcp_batch(*conn, batch, activity->out_pending)) {
      if (!conn->killed) result = wec;
      break;
    }
    if (close_after_write) break;
    if (hand_over) {
      result = co_await serve_replica(conn, std::move(*hand_over), services, client_id, peer);
      break;
    }
    // Pub/sub deliveries held behind this batch's replies may go now, in the
    // protocol the connection speaks after it (HELLO may have changed it).
    if (conn->subscriber) {
      conn->subscriber->protocol.store(protocol, std::memory_order_relaxed);
      if (conn->subscriber->hold.exchange(false, std::memory_order_relaxed)) conn->push_wake.cancel();
    }
  }

  // The hub forgets this connection's subscriptions.
  if (subscriptions) {
    subscriptions.reset();
    record_subscription_counts(registry, client_id, {0, 0, 0});
  }

  // The restriction counters forget this connection.
  login.release();
  commands::transaction::unwatch(tx);
  services.monitors->stop(client_id);
  // Hook for the connection-level state that comes with its commands:
  // subscriptions and client-side caching (tracking unregister_client) are
  // released here.

  // End of the connection. Frames still queued are dropped, and senders kept
  // by others find the queue closed from now on.
  conn->ended = true;
  { clients::PushReceiver gone = std::move(conn->push_rx); }
  conn->push_wake.cancel();
  conn->maintenance.cancel();
  close_gently(conn->socket);
  registry->unregister(client_id);
  co_return result;
}

}  // namespace velmor::net
