#include "net/accept_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <optional>
#include <chrono>
#include <csignal>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "clients/registry.h"
#include "base/loglevel.h"
#include "runtime/workers.h"
#include "net/connection_task.h"

namespace velmor::net {

std::atomic<bool> SHUTDOWN_PENDING{false};
std::atomic<uint8_t> SHUTDOWN_MODE{0};

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto TICK = std::chrono::milliseconds(50);

// Wall-clock second of the last accept-error warning; 0 = never.
std::atomic<uint64_t> ACCEPT_ERROR_LAST{0};

uint64_t unix_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s <= 0 ? 1 : static_cast<uint64_t>(s);
}

std::string endpoint_text(const tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  std::string ip = a.to_string();
  if (a.is_v6()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(ep.port());
}

// The protocol of a listening descriptor, for handing it to an acceptor.
tcp protocol_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6) {
    return tcp::v6();
  }
  return tcp::v4();
}

// Errors that say the process ran out of something; accepting again at once
// would only spin until a descriptor is freed.
bool out_of_resources(const asio::error_code& ec) {
  const int v = ec.value();
  return ec.category() == asio::error::get_system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

struct LoopState {
  LoopState(asio::any_io_executor ex, AcceptLoopArgs a)
      : executor(ex),
        runtime(a.runtime),
        watch(std::move(a.watch)),
        state(std::move(a.state)),
        listener_changed(ex, Clock::time_point::max()),
        tick(ex),
        signals(ex) {}

  asio::any_io_executor executor;
  runtime::Runtime* runtime;
  std::unique_ptr<net::listeners::PortWatch> watch;
  std::shared_ptr<const ServerState> state;
  // Absent while the plaintext port is closed (port 0, CONFIG SET port 0).
  std::shared_ptr<tcp::acceptor> acceptor;
  // Cancelled whenever the listener changes, to wake an accept loop that had
  // no listener.
  asio::steady_timer listener_changed;
  asio::steady_timer tick;
  asio::signal_set signals;
  bool stopping = false;
  std::optional<StopReason> stop_reason;

  // Takes a listening descriptor as the listener; the old one is closed (its
  // pending accept ends aborted), connections already accepted stay open.
  void adopt(int fd) {
    auto next = std::make_shared<tcp::acceptor>(executor);
    asio::error_code ec;
    next->assign(protocol_of(fd), fd, ec);
    if (ec) {
      ::close(fd);
      if (base::loglevel::enabled(base::loglevel::WARN)) base::loglevel::write(base::loglevel::WARN, "CONFIG SET port: " + ec.message());
      return;
    }
    drop_listener();
    acceptor = std::move(next);
    listener_changed.cancel();
  }

  void drop_listener() {
    if (!acceptor) return;
    asio::error_code ignored;
    acceptor->close(ignored);
    acceptor.reset();
    listener_changed.cancel();
  }

  void on_port_change() {
    if (stopping || !watch) return;
    for (;;) {
      net::listeners::PortWatch::Change change = watch->poll();
      if (change.kind == net::listeners::PortWatch::Change::Kind::none) return;
      if (change.kind == net::listeners::PortWatch::Change::Kind::stop) {
        drop_listener();
      } else {
        adopt(change.fd);
      }
    }
  }

  void stop(StopReason reason) {
    if (stopping) return;
    stopping = true;
    stop_reason = reason;
    tick.cancel();
  }
};

// One admitted client: serve it, log an unexpected error, give the admission
// back when it ends (the Admission's destructor), whatever the reason.
asio::awaitable<void> connection_task(tcp::socket socket, std::string peer, std::shared_ptr<const ServerState> state,
                                      clients::Admission admission) {
  std::error_code ec = co_await handle_client(std::move(socket), std::move(peer), std::move(state));
  if (ec) {
    const std::string text = ec.message();
    if (text.find("unexpected end of file") == std::string::npos &&
        text.find("Connection reset") == std::string::npos && base::loglevel::enabled(base::loglevel::VERBOSE)) {
      base::loglevel::write(base::loglevel::VERBOSE, "Connection error: " + text);
    }
  }
  (void)admission;
}

asio::awaitable<void> accept_connections(std::shared_ptr<LoopState> st) {
  while (!st->stopping) {
    std::shared_ptr<tcp::acceptor> acceptor = st->acceptor;
    if (!acceptor) {
      co_await st->listener_changed.async_wait(use_tuple);
      continue;
    }
    // The new socket is bound to the next worker: its connection lives there.
    asio::any_io_executor worker = st->runtime->next_worker_executor();
    tcp::endpoint peer;
    auto [ec, socket] = co_await acceptor->async_accept(worker, peer, use_tuple);
    if (st->stopping) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) continue;  // the listener moved or closed
      if (base::loglevel::enabled(base::loglevel::WARN) && base::loglevel::throttle_at(ACCEPT_ERROR_LAST, unix_seconds(), 10)) {
        base::loglevel::write(base::loglevel::WARN, "Accept error: " + ec.message() +
                                            " — if this is \"Too many open files\", raise the open-file limit "
                                            "(ulimit -n, or LimitNOFILE= under systemd)");
      }
      if (out_of_resources(ec)) {
        asio::steady_timer breather(st->executor, std::chrono::milliseconds(10));
        co_await breather.async_wait(use_tuple);
      }
      continue;
    }

    std::optional<clients::Admission> admission = clients::admit(st->state->services->registry);
    if (!admission) {
      // Refused: answered and closed off the workers, so a flood of refusals
      // never holds up accepting.
      asio::error_code rec;
      int fd = socket.release(rec);
      if (!rec && fd >= 0) asio::post(st->runtime->blocking_pool(), [fd] { clients::turn_away(fd); });
      continue;
    }
    asio::co_spawn(worker, connection_task(std::move(socket), endpoint_text(peer), st->state, std::move(*admission)),
                   asio::detached);
  }
}

// After the loop stopped, further SIGINT/SIGTERM deliveries are swallowed:
// graceful shutdown is already under way. The handler keeps the state alive.
void ignore_signals(std::shared_ptr<LoopState> st) {
  st->signals.async_wait([st](const asio::error_code& ec, int) {
    if (!ec) ignore_signals(st);
  });
}

}  // namespace

asio::awaitable<AcceptLoopEnd> run_accept_loop(AcceptLoopArgs args) {
  assert(args.runtime && args.state);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const int listener_fd = args.listener_fd;
  const std::function<void()> on_ready = std::move(args.on_ready);
  auto st = std::make_shared<LoopState>(executor, std::move(args));

  AcceptLoopEnd end;
  asio::error_code ec;
  st->signals.add(SIGTERM, ec);
  if (ec) {
    if (listener_fd >= 0) ::close(listener_fd);
    end.error = ec;
    co_return end;
  }
  asio::error_code int_ec;
  st->signals.add(SIGINT, int_ec);
  if (int_ec) {
    // Without a SIGINT handler the SIGINT wait ends at once: stop as on SIGINT.
    st->stop(StopReason::sigint);
  }

  if (listener_fd >= 0) st->adopt(listener_fd);
  if (on_ready) on_ready();
  if (st->watch) {
    std::weak_ptr<LoopState> weak = st;
    st->watch->set_waker([executor, weak] {
      asio::post(executor, [weak] {
        if (auto s = weak.lock()) s->on_port_change();
      });
    });
  }

  st->signals.async_wait([st](const asio::error_code& sec, int signo) {
    if (sec) return;
    st->stop(signo == SIGINT ? StopReason::sigint : StopReason::sigterm);
  });

  asio::co_spawn(executor, accept_connections(st), asio::detached);

  // SHUTDOWN only raises a flag: look at it every 50 ms.
  while (!st->stopping) {
    st->tick.expires_after(TICK);
    co_await st->tick.async_wait(use_tuple);
    if (!st->stopping && SHUTDOWN_PENDING.load(std::memory_order_relaxed)) {
      st->stop(StopReason::shutdown_command);
    }
  }

  // Stop accepting: the listener and the watch are no longer polled.
  if (st->watch) st->watch->set_waker(nullptr);
  st->drop_listener();
  ignore_signals(st);

  end.reason = *st->stop_reason;
  if (end.reason == StopReason::sigint) {
    if (base::loglevel::enabled(base::loglevel::INFO)) base::loglevel::write(base::loglevel::INFO, "SIGINT received — shutting down gracefully");
  } else if (end.reason == StopReason::sigterm) {
    if (base::loglevel::enabled(base::loglevel::INFO)) base::loglevel::write(base::loglevel::INFO, "SIGTERM received — shutting down gracefully");
  }
  co_return end;
}

}  // namespace velmor::net
