/*
 * Turns address text into socket addresses, opens listening sockets, and lets the port being
 * served change while the process runs. A process-wide registry maps the startup ports to a shared
 * ServerPort, which holds the current port, a pool of opened sockets and a generation number.
 * move_to fills the pool and sets the port, then raises the generation, which calls the registered
 * wakers. PortWatch::poll compares that generation with the last one it saw and either takes a
 * socket from the pool or reports a stop. The registry, the pool and the generation with its
 * wakers each have their own mutex.
 */
#include "net/listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <tuple>

#include "base/loglevel.h"

namespace velmor::net::listeners {

// ---- addresses ----

uint16_t Address::port() const {
  // The family picks the layout to read: whatever is not AF_INET6 is taken as IPv4. Ports are
  // stored in network byte order, hence the ntohs here and the htons in with_port.
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
}

Address Address::with_port(uint16_t port) const {
  Address a = *this;
  if (a.storage.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(a.storage).sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in&>(a.storage).sin_port = htons(port);
  }
  return a;
}

std::string Address::ip_text() const {
  // INET6_ADDRSTRLEN has room for the longest text of either family and its terminator. The buffer
  // starts zeroed, so a failed inet_ntop gives an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(storage).sin_addr, buf, sizeof buf);
  }
  return buf;
}

std::string Address::text() const {
  std::string ip = ip_text();
  // With the brackets parse_address can read the text back, as in "[::1]:7000".
  if (is_v6()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(port());
}

namespace {

std::optional<uint16_t> parse_port(std::string_view s) {
  // Five digits reach 99999 at most, so the 32-bit sum cannot overflow before the range check.
  // Signs and spaces are refused; leading zeros pass ("00080" is 80), and so does port 0.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

std::optional<Address> parse_address(std::string_view text) {
  Address a;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    // The closing bracket must be followed directly by a colon. In "[::1]:7000" the bracket is at
    // index 4, so the address is the 3 characters from index 1 and the port starts at index 6.
    // With nothing after the colon, parse_port refuses the empty text.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string ip(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, ip.c_str(), &sa.sin6_addr) != 1) return std::nullopt;
    sa.sin6_port = htons(*port);
    std::memcpy(&a.storage, &sa, sizeof sa);
    a.length = sizeof sa;
    return a;
  }
  // Unbracketed text is read as IPv4 only. "::1:7000" splits at its last colon into "::1" and
  // "7000", and inet_pton then refuses "::1" as IPv4. Host names fail there too, as no lookup is
  // made.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string ip(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  sa.sin_port = htons(*port);
  std::memcpy(&a.storage, &sa, sizeof sa);
  a.length = sizeof sa;
  return a;
}

MainAddress main_address(std::string_view bind, uint16_t port) {
  std::string host(bind);
  // A bare IPv6 address ("::1") would swallow the port separator; bracket it.
  if (host.find(':') != std::string::npos && (host.empty() || host.front() != '[')) {
    host = "[" + host + "]";
  }
  // An empty bind gives text such as ":7000", which fails to parse and comes back as the error.
  std::string text = host + ":" + std::to_string(port);
  MainAddress out;
  out.address = parse_address(text);
  if (!out.address) out.error = "invalid socket address syntax: " + text;
  return out;
}

// ---- binding ----

std::string_view bind_hint(const std::error_code& error) {
  switch (error.value()) {
    case EACCES:
    case EPERM:
      return "Ports below 1024 need privileges; use a higher --port, or grant CAP_NET_BIND_SERVICE";
    case EADDRINUSE:
      return "Another process — often another Velmor or Redis — is using the port. Stop it, or start "
             "this server with another --port";
    case EADDRNOTAVAIL:
      return "The bind address is not an address of this machine; check --bind";
    default:
      return "Check --bind and --port";
  }
}

namespace {

// socket, SO_REUSEADDR, bind, listen, non-blocking; -1 with the error.
int open_listener(const Address& address, int backlog, std::error_code& error) {
  int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::error_code(errno, std::system_category());
    return -1;
  }
  int one = 1;
  auto fail = [&] {
    // errno is read before the close, which could overwrite it.
    error = std::error_code(errno, std::system_category());
    ::close(fd);
    return -1;
  };
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) return fail();
  if (::listen(fd, backlog) != 0) return fail();
  // The existing flags are read first so that setting O_NONBLOCK keeps them.
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail();
  return fd;
}

}  // namespace

Bound bind_listener(const Address& address) {
  Bound out;
  out.fd = open_listener(address, STARTUP_BACKLOG, out.error);
  if (out.fd < 0) {
    out.message = "Can't listen on " + address.text() + ": " + out.error.message() + ". " +
                  std::string(bind_hint(out.error));
  }
  return out;
}

BoundAll bind_all(const Address& address, std::size_t count) {
  BoundAll out;
  for (std::size_t i = 0; i < count; ++i) {
    int fd = open_listener(address, MOVE_BACKLOG, out.error);
    if (fd < 0) {
      // All or nothing: a failure closes the sockets this call had already opened, and the caller
      // gets an empty list with the error.
      for (int f : out.fds) ::close(f);
      out.fds.clear();
      return out;
    }
    out.fds.push_back(fd);
  }
  return out;
}

// ---- ServerPort ----

ServerPort::ServerPort(uint16_t port, Address ip) : port_(port), ip_(std::move(ip)) {}

ServerPort::~ServerPort() {
  for (int fd : pool_) ::close(fd);
  // Watchers hold a reference, so none is left to wake here.
}

uint64_t ServerPort::generation() const {
  base::MutexLock g(changes_mu_);
  return generation_;
}

void ServerPort::replace_pool(std::vector<int> fds) {
  // The pool owns its descriptors. Those of an earlier change that no watcher took are swapped out
  // under the lock and closed after it is released.
  std::vector<int> old;
  {
    base::MutexLock g(pool_mu_);
    old.swap(pool_);
    pool_ = std::move(fds);
  }
  for (int fd : old) ::close(fd);
}

void ServerPort::bump() {
  base::MutexLock g(changes_mu_);
  ++generation_;
  // Wakers run with changes_mu_ held, so once set_waker(nullptr) has returned, the removed waker
  // is neither running nor called again. A waker must not call poll or set_waker itself, since
  // both take this mutex.
  for (auto& [id, waker] : wakers_) {
    if (waker) waker();
  }
}

// ---- the registry ----

namespace {

using Key = std::tuple<uint16_t, uint16_t, uint8_t>;

struct Servers {
  base::Mutex mu;
  std::map<Key, std::shared_ptr<ServerPort>> records VELMOR_GUARDED_BY(mu);

};

Servers& servers() {
  // Never destroyed: connections and the accept loop may outlive static
  // destruction at exit.
  static Servers* s = new Servers();
  return *s;
}

}  // namespace

std::shared_ptr<ServerPort> register_listener(uint16_t port, uint16_t tls_port, const Address& ip, bool bound) {
  std::shared_ptr<ServerPort> record;
  {
    Servers& s = servers();
    base::MutexLock g(s.mu);
    // The key stays the startup ports even after a move: a record made for 6379 and moved to 7000
    // is still found under 6379. The first call for a key fixes the record's port and ip; later
    // ones only add a listener to it.
    auto& slot = s.records[Key{port, tls_port, static_cast<uint8_t>(Kind::plaintext)}];
    if (!slot) slot = std::make_shared<ServerPort>(bound ? port : 0, ip);
    record = slot;
  }
  record->add_listener();
  return record;
}

std::shared_ptr<ServerPort> server_port(uint16_t port, uint16_t tls_port, Kind kind) {
  Servers& s = servers();
  base::MutexLock g(s.mu);
  auto it = s.records.find(Key{port, tls_port, static_cast<uint8_t>(kind)});
  if (it == s.records.end()) return nullptr;
  return it->second;
}

uint16_t current_port(uint16_t port, uint16_t tls_port, Kind kind) {
  // A record that has stopped listening answers 0; the configured port is the fallback only when
  // there is no record.
  if (auto record = server_port(port, tls_port, kind)) return record->port();
  return kind == Kind::tls ? tls_port : port;
}

// Returns nothing on success, which includes a move to the port already in use, and the error text
// otherwise.
std::optional<std::string> move_to(uint16_t port, uint16_t tls_port, uint16_t new_port) {
  std::shared_ptr<ServerPort> record = server_port(port, tls_port, Kind::plaintext);
  if (!record) return std::string("the server is not listening");
  const uint16_t old_port = record->port();
  if (new_port == old_port) return std::nullopt;
  if (new_port == 0) {
    record->replace_pool({});
    record->set_port(0);
    record->bump();
    if (base::loglevel::enabled(base::loglevel::INFO)) {
      base::loglevel::write(base::loglevel::INFO, "No longer accepting connections on " +
                                          record->ip().with_port(old_port).text() +
                                          "; the ones open stay open");
    }
    return std::nullopt;
  }
  const Address address = record->ip().with_port(new_port);
  // The new sockets are opened before the record is touched, so a failed bind leaves the old port
  // in service.
  BoundAll bound = bind_all(address, std::max<std::size_t>(1, record->listeners()));
  if (bound.error) return bound.error.message();
  record->replace_pool(std::move(bound.fds));
  record->set_port(new_port);
  // The bump comes last. A watcher woken earlier would mark the new generation as seen while the
  // pool or port was still old, and would not look again until the next change.
  record->bump();
  if (base::loglevel::enabled(base::loglevel::INFO)) {
    base::loglevel::write(base::loglevel::INFO, "Ready to accept connections on " + address.text());
  }
  return std::nullopt;
}

// ---- PortWatch ----

PortWatch::PortWatch(std::shared_ptr<ServerPort> record)
    : record_(std::move(record)), seen_(record_->generation()) {}

// Removes the waker so that a later bump cannot call into a destroyed watcher.
PortWatch::~PortWatch() { set_waker(nullptr); }

PortWatch::Change PortWatch::poll() {
  Change out;
  const uint64_t now = record_->generation();
  if (now == seen_) return out;
  // Marked as seen whatever the outcome, so several changes between two polls are reported as one,
  // judged by the current port.
  seen_ = now;
  if (record_->port() == 0) {
    out.kind = Change::Kind::stop;
    return out;
  }
  base::MutexLock g(record_->pool_mu_);
  if (record_->pool_.empty()) return out;  // another listener handle took it
  out.kind = Change::Kind::listen_on;
  // Taken and removed under one lock, so two watchers never get the same descriptor. The caller
  // owns it from here.
  out.fd = record_->pool_.back();
  record_->pool_.pop_back();
  return out;
}

void PortWatch::set_waker(std::function<void()> waker) {
  base::MutexLock g(record_->changes_mu_);
  auto& wakers = record_->wakers_;
  for (auto it = wakers.begin(); it != wakers.end(); ++it) {
    if (it->first == waker_id_ && waker_id_ != 0) {
      wakers.erase(it);
      break;
    }
  }
  waker_id_ = 0;
  if (!waker) return;
  waker_id_ = ++record_->next_waker_id_;
  // A change made after the last poll but before this registration has already called its wakers,
  // so this one is called at once. It has to happen before the move below empties it.
  if (record_->generation_ != seen_) waker();
  wakers.emplace_back(waker_id_, std::move(waker));
}

}  // namespace velmor::net::listeners
