// listeners: the server's listening sockets for client connections.
//
// (The namespace is `listeners`, not `listen`: POSIX declares ::listen, and a
// namespace cannot share its name.)
//
// Binds the start-up listener (with a message that tells the operator what to
// do when binding fails), keeps the process-wide registry of listening ports
// (`SERVERS`), and lets CONFIG SET port move the plaintext port while the
// server runs without dropping the connections already open. The accept loop
// owns the listener it accepts on; a `PortWatch` tells it when to swap that
// listener for a freshly bound socket or to stop listening.
//
// Callers: asynchronous start-up (`main_address`, `bind_listener`,
// `register_listener`), the accept loop (`PortWatch`), CONFIG SET port
// (`move_to`, `current_port`), CONFIG GET / INFO / the replica's announced port
// (`current_port`).
//
// Sockets are plain descriptors here (no runtime types): the accept loop wraps
// them into its reactor. Every descriptor is close-on-exec and non-blocking.
//
// Concurrency: `SERVERS` is one mutex held only for a lookup or an insert; a
// record's `pool` has its own mutex, held while descriptors are swapped or one
// is taken; `port` and `listeners` are atomics. `move_to` runs on the thread of
// the CONFIG SET command, `PortWatch` in the accept loop. The pool is filled
// and `port` set before the generation is bumped, so a watcher that sees the
// new generation also sees the new socket. Wakers run under the notifier's
// lock and must only post (never block, never call back into the record).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/thread_annotations.h"

namespace velmor::net::listeners {

enum class Kind : uint8_t { plaintext = 0, tls = 1 };

// The backlog CONFIG GET tcp-backlog reports (the kernel bounds it by
// net.core.somaxconn). A shorter queue made bursts of connects wait for SYN
// retries, seconds each.
inline constexpr int STARTUP_BACKLOG = 511;
inline constexpr int MOVE_BACKLOG = 1024;

// A socket address: an IPv4 or IPv6 address and a port.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;

  bool is_v6() const { return storage.ss_family == AF_INET6; }
  uint16_t port() const;
  // The same address with another port.
  Address with_port(uint16_t port) const;
  // "1.2.3.4:6380" or "[::1]:6380".
  std::string text() const;
  // The address alone: "1.2.3.4" or "::1".
  std::string ip_text() const;
};

// "1.2.3.4:6380" or "[::1]:6380"; nothing for anything else (host names too).
std::optional<Address> parse_address(std::string_view text);

// The text "{bind}:{port}" parsed as the server's main address. An IPv6 bind
// address given without brackets is bracketed first, so that `bind ::1` works.
// The error is the text reported at FATAL when it does not parse.
struct MainAddress {
  std::optional<Address> address;
  std::string error;
};
MainAddress main_address(std::string_view bind, uint16_t port);

// A bound, listening, non-blocking descriptor, or the failure.
struct Bound {
  int fd = -1;
  std::error_code error;
  // "Can't listen on {address}: {system text}. {hint}" when binding failed.
  std::string message;
  bool ok() const { return fd >= 0; }
};

// The start-up listener: SO_REUSEADDR, bound, backlog STARTUP_BACKLOG.
Bound bind_listener(const Address& address);

// The hint appended to a failed start-up bind, chosen by the error.
std::string_view bind_hint(const std::error_code& error);

// `count` sockets on one address for a port move (SO_REUSEADDR, backlog
// MOVE_BACKLOG), bound one after the other; stops at the first failure, closing
// the sockets bound so far, and returns its system error.
struct BoundAll {
  std::vector<int> fds;
  std::error_code error;
};
BoundAll bind_all(const Address& address, std::size_t count);

// One listening port, shared by the registry, every listener handle that
// accepts on it and every PortWatch. Dropping the last reference closes the
// descriptors still in the pool and wakes every watcher.
class ServerPort {
 public:
  ServerPort(uint16_t port, Address ip);
  ~ServerPort();
  ServerPort(const ServerPort&) = delete;
  ServerPort& operator=(const ServerPort&) = delete;

  // The port listened on now; 0 while the plaintext port is closed.
  uint16_t port() const { return port_.load(std::memory_order_acquire); }
  const Address& ip() const { return ip_; }
  std::size_t listeners() const { return listeners_.load(std::memory_order_relaxed); }
  uint64_t generation() const;

  // For move_to and registration.
  // Closes the pooled descriptors and puts `fds` in their place.
  void replace_pool(std::vector<int> fds);
  void set_port(uint16_t port) { port_.store(port, std::memory_order_release); }
  void add_listener() { listeners_.fetch_add(1, std::memory_order_relaxed); }
  // Generation + 1, then every watcher's waker.
  void bump();

 private:
  friend class PortWatch;

  base::Mutex pool_mu_;
  std::vector<int> pool_ VELMOR_GUARDED_BY(pool_mu_);
  std::atomic<std::size_t> listeners_{0};
  std::atomic<uint16_t> port_;
  const Address ip_;

  mutable base::Mutex changes_mu_;
  uint64_t generation_ VELMOR_GUARDED_BY(changes_mu_) = 0;
  uint64_t next_waker_id_ VELMOR_GUARDED_BY(changes_mu_) = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> wakers_ VELMOR_GUARDED_BY(changes_mu_);

};

// Registration at start-up, after the listener was bound (`bound`) or skipped
// (port 0): finds or creates the record for ((port, tls_port), plaintext) with
// `port` = the configured port when bound, else 0, and `ip` = the bind address;
// counts one more listener handle on it.
std::shared_ptr<ServerPort> register_listener(uint16_t port, uint16_t tls_port, const Address& ip,
                                              bool bound);

// The record of a configured pair, or nothing.
std::shared_ptr<ServerPort> server_port(uint16_t port, uint16_t tls_port, Kind kind);

// The port listened on now: the record's port when there is one, else the
// configured port of that kind.
uint16_t current_port(uint16_t port, uint16_t tls_port, Kind kind);

// CONFIG SET port: listen on `new_port` from now on (0 closes the plaintext
// port). Nothing on success, else the error text ("the server is not
// listening", or the system error of the bind, with nothing changed).
std::optional<std::string> move_to(uint16_t port, uint16_t tls_port, uint16_t new_port);

// A listener handle's view of its record. Owned by the accept loop.
class PortWatch {
 public:
  explicit PortWatch(std::shared_ptr<ServerPort> record);
  ~PortWatch();
  PortWatch(const PortWatch&) = delete;
  PortWatch& operator=(const PortWatch&) = delete;

  // What a change brought.
  struct Change {
    enum class Kind : uint8_t { none, listen_on, stop } kind = Kind::none;
    int fd = -1;  // for listen_on; the caller owns it from now on
  };
  // Without waiting: none while the generation is the one last seen (or a
  // change left no descriptor for this handle: another handle took it);
  // otherwise a descriptor to accept on, or stop.
  Change poll();
  // Installs the waker called after every bump (under the notifier's lock),
  // at once when a change is already unseen. Replaces an earlier waker.
  void set_waker(std::function<void()> waker);

  const std::shared_ptr<ServerPort>& record() const { return record_; }

 private:
  std::shared_ptr<ServerPort> record_;
  uint64_t seen_;
  uint64_t waker_id_ = 0;
};

}  // namespace velmor::net::listeners
