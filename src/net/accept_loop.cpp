#include "net/accept_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <optional>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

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
#include "base/thread_annotations.h"
#include "base/thread_names.h"
#include "runtime/workers.h"
#include "net/connection_task.h"

namespace velmor::net {

std::atomic<bool> SHUTDOWN_PENDING{false};
std::atomic<uint8_t> SHUTDOWN_MODE{0};

namespace {

using asio::ip::tcp;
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

// Errors that say the process ran out of something; accepting again at once
// would only spin until a descriptor is freed.
bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Accepting runs on a thread of its own, in blocking poll() and accept4(),
// never on a worker's event loop. An io_uring loop's pending accept holds the
// listening socket, and the kernel tears the ring down some milliseconds after
// the process has exited (and been reaped): a killed server's port would go on
// completing handshakes, and then resetting them, while a server restarted on
// the same port is starting. A socket held only by the descriptor table
// closes with the process.
//
// The thread owns the listener it accepts on; `listen_on` hands it another
// (or none), and the destructor stops and joins it, closing the listener.
// Each accepted descriptor (non-blocking, close-on-exec) goes to `on_accept`,
// called on the thread.
class AcceptThread {
 public:
  using OnAccept = std::function<void(int fd, const sockaddr_storage& peer, socklen_t length)>;

  explicit AcceptThread(OnAccept on_accept) : on_accept_(std::move(on_accept)) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
    thread_ = std::thread([this] { run(); });
  }

  ~AcceptThread() {
    {
      base::MutexLock g(mu_);
      stop_ = true;
    }
    wake();
    thread_.join();
    ::close(wake_fd_);
    if (next_fd_ >= 0) ::close(next_fd_);
  }

  AcceptThread(const AcceptThread&) = delete;
  AcceptThread& operator=(const AcceptThread&) = delete;

  // From now on accept on `fd` (-1: on nothing); the thread closes the old one.
  void listen_on(int fd) {
    {
      base::MutexLock g(mu_);
      if (next_fd_ >= 0) ::close(next_fd_);
      next_fd_ = fd;
      changed_ = true;
    }
    wake();
  }

 private:
  void wake() {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  void run() {
    base::thread_names::set_current("velmor-accept");
    int listener = -1;
    for (;;) {
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {listener, POLLIN, 0}};
      if (::poll(fds, listener >= 0 ? 2 : 1, -1) < 0) continue;  // EINTR: a signal for the loop's handlers
      if (fds[0].revents != 0) {
        uint64_t count;
        (void)!::read(wake_fd_, &count, sizeof count);
        base::MutexLock g(mu_);
        if (stop_) break;
        if (changed_) {
          if (listener >= 0) ::close(listener);
          listener = next_fd_;
          next_fd_ = -1;
          changed_ = false;
        }
        continue;
      }
      if (listener >= 0 && fds[1].revents != 0) accept_ready(listener);
    }
    if (listener >= 0) ::close(listener);
  }

  // Accepts what is queued, a bounded number at a time so that a change of
  // listener or a stop is seen between bursts.
  void accept_ready(int listener) {
    for (int i = 0; i < 256; ++i) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        on_accept_(fd, peer, length);
        continue;
      }
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
      if (base::loglevel::enabled(base::loglevel::WARN) && base::loglevel::throttle_at(ACCEPT_ERROR_LAST, unix_seconds(), 10)) {
        base::loglevel::write(base::loglevel::WARN, "Accept error: " + std::string(std::strerror(error)) +
                                            " — if this is \"Too many open files\", raise the open-file limit "
                                            "(ulimit -n, or LimitNOFILE= under systemd)");
      }
      // Accepting again at once would spin until a descriptor is freed.
      if (out_of_resources(error)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
  }

  OnAccept on_accept_;
  int wake_fd_ = -1;
  base::Mutex mu_;
  int next_fd_ VELMOR_GUARDED_BY(mu_) = -1;
  bool changed_ VELMOR_GUARDED_BY(mu_) = false;
  bool stop_ VELMOR_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

struct LoopState {
  LoopState(asio::any_io_executor ex, AcceptLoopArgs a)
      : executor(ex),
        runtime(a.runtime),
        watch(std::move(a.watch)),
        state(std::move(a.state)),
        tick(ex),
        signals(ex) {}

  asio::any_io_executor executor;
  runtime::Runtime* runtime;
  std::unique_ptr<net::listeners::PortWatch> watch;
  std::shared_ptr<const ServerState> state;
  // Accepts on the listener; without one while the plaintext port is closed
  // (port 0, CONFIG SET port 0). Reset when the loop stops.
  std::unique_ptr<AcceptThread> accepter;
  asio::steady_timer tick;
  asio::signal_set signals;
  bool stopping = false;
  std::optional<StopReason> stop_reason;

  // Takes a listening descriptor as the listener; the old one is closed,
  // connections already accepted stay open.
  void adopt(int fd) {
    if (accepter) accepter->listen_on(fd);
    else ::close(fd);
  }

  void drop_listener() {
    if (accepter) accepter->listen_on(-1);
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

// Runs on the accept thread for each accepted descriptor: admits it and
// starts its connection task on a worker, or turns it away.
void start_connection(runtime::Runtime& runtime, const std::shared_ptr<const ServerState>& state, int fd,
                      const sockaddr_storage& peer_address, socklen_t length) {
  std::optional<clients::Admission> admission = clients::admit(state->services->registry);
  if (!admission) {
    // Refused: answered and closed on the blocking pool, so a flood of
    // refusals never holds up accepting.
    asio::post(runtime.blocking_pool(), [fd] { clients::turn_away(fd); });
    return;
  }
  tcp::endpoint peer;
  const std::size_t size = std::min<std::size_t>(length, peer.capacity());
  std::memcpy(peer.data(), &peer_address, size);
  peer.resize(size);
  // The new socket is bound to a worker that is not inside a long command:
  // its connection lives there.
  asio::any_io_executor worker = runtime.connection_executor();
  asio::post(worker, [worker, fd, v6 = peer_address.ss_family == AF_INET6, peer = endpoint_text(peer), state,
                      admission = std::move(*admission)]() mutable {
    tcp::socket socket(worker);
    asio::error_code ec;
    socket.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    asio::co_spawn(worker, connection_task(std::move(socket), std::move(peer), state, std::move(admission)),
                   asio::detached);
  });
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

  st->accepter = std::make_unique<AcceptThread>(
      [runtime = st->runtime, state = st->state](int fd, const sockaddr_storage& peer, socklen_t length) {
        start_connection(*runtime, state, fd, peer, length);
      });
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
  st->accepter.reset();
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
