/*
 * Builds blocking calls with a time-out on a non-blocking socket: each operation is tried first,
 * and poll waits only when the kernel would block. Writing and reading share one buffer, filled by
 * fill_once, so replies taken in during write_all are found by the next read_line. Failures come
 * back as text.
 */
#include "cluster/migrate_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace velmor::cluster::migrate_client {

namespace {

constexpr std::string_view TIMED_OUT = "timed out";

// The would-block codes and the kernel's own ETIMEDOUT get the same text as a poll that ran out,
// so a caller sees one wording for a time-out.
std::string os_error(int e) {
  if (e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT) return std::string(TIMED_OUT);
  return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
}

// Waits until the socket is ready for `events`: the events seen, 0 on a
// time-out, -1 on failure (errno kept).
int wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n;
    // poll reports POLLERR and POLLHUP unasked, so a non-zero result does not promise the
    // requested event; the caller's next socket call brings out the error.
    return p.revents;
  }
}

}  // namespace

std::variant<std::vector<Address>, std::string> resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // EAI_SYSTEM means the real cause is in errno; the other codes have their own texts.
  if (rc != 0) return std::string(rc == EAI_SYSTEM ? os_error(errno) : ::gai_strerror(rc));
  std::vector<Address> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // A longer address would overrun storage in the copy below.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address addr;
    std::memcpy(&addr.storage, a->ai_addr, a->ai_addrlen);
    addr.length = a->ai_addrlen;
    out.push_back(addr);
  }
  ::freeaddrinfo(found);
  return out;
}

namespace {

// poll takes an int and waits forever on a negative value, so zero or less becomes 1000 and
// anything above the int range is capped.
int bound_ms(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return 1000;
  return static_cast<int>(std::min<int64_t>(timeout.count(), std::numeric_limits<int>::max()));
}

}  // namespace

void Connection::set_timeout(std::chrono::milliseconds timeout) noexcept { timeout_ms_ = bound_ms(timeout); }

std::variant<Connection, std::string> Connection::open(const Address& to, std::chrono::milliseconds timeout) {
  const int timeout_ms = bound_ms(timeout);
  const int fd = ::socket(to.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return os_error(errno);
  // From here the descriptor has an owner, and every early return below closes it through the
  // destructor.
  Connection c(fd, timeout_ms);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0) {
    if (errno != EINPROGRESS) return os_error(errno);
    const int ready = wait_for(fd, POLLOUT, timeout_ms);
    if (ready < 0) return os_error(errno);
    if (ready == 0) return std::string(TIMED_OUT);
    // Writable only means that the connect has finished; whether it succeeded is in SO_ERROR.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return os_error(errno);
    if (err != 0) return os_error(err);
  }
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return c;
}

// The source is left with descriptor -1, so its destructor closes nothing, and with start_ at 0 to
// match its moved-from buffer.
Connection::Connection(Connection&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      timeout_ms_(o.timeout_ms_),
      buffer_(std::move(o.buffer_)),
      start_(std::exchange(o.start_, 0)),
      ended_(o.ended_) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    timeout_ms_ = o.timeout_ms_;
    buffer_ = std::move(o.buffer_);
    start_ = std::exchange(o.start_, 0);
    ended_ = o.ended_;
  }
  return *this;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

long Connection::fill_once() {
  // Read bytes already handed out are dropped before the buffer grows.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > (64u << 10) && start_ * 2 > buffer_.size()) {
    // Erasing copies the unread tail down, so it waits until more than 64 KiB and over half the
    // buffer are used up. With start_ at 70000, a buffer of 100000 bytes is compacted and one of
    // 200000 is not.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
    if (n == 0) ended_ = true;
    return static_cast<long>(n);
  }
}

std::optional<std::string> Connection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return os_error(errno);
    // The peer takes no more for now: take its replies meanwhile, unless it
    // has sent far more than any reply to our requests would be.
    const bool drain = !ended_ && buffer_.size() - start_ < MAX_READ_AHEAD;
    // End of stream keeps a socket readable, so once ended_ is set POLLIN is left out; otherwise
    // poll would return at once on every round.
    const int ready = wait_for(fd_, static_cast<short>(POLLOUT | (drain ? POLLIN : 0)), timeout_ms_);
    if (ready < 0) return os_error(errno);
    if (ready == 0) return std::string(TIMED_OUT);
    // When both directions are ready the send goes first; reading is only for a peer that takes
    // nothing.
    if (drain && (ready & POLLIN) != 0 && (ready & POLLOUT) == 0) {
      if (fill_once() < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return os_error(errno);
    }
  }
  return std::nullopt;
}

ReadLine Connection::read_line() {
  std::size_t scanned = start_;
  for (;;) {
    const std::size_t lf = buffer_.find('\n', scanned);
    if (lf != std::string::npos) {
      ReadLine out{ReadLine::Kind::line, buffer_.substr(start_, lf + 1 - start_)};
      start_ = lf + 1;
      return out;
    }
    if (buffer_.size() - start_ > MAX_LINE) return {ReadLine::Kind::failed, "reply line longer than 1048576 bytes"};
    // Tested after the search, so whole lines buffered before the peer closed are still handed
    // out. Trailing bytes without a line feed count as closed.
    if (ended_) return {ReadLine::Kind::closed, {}};
    // Counted from start_ so that it survives compaction: with start_ at 70000 of 100000 bytes it
    // is 30000, and after the erase the search resumes at 30000, past what was already searched.
    const std::size_t offset = buffer_.size() - start_;
    const long n = fill_once();
    scanned = start_ + offset;  // fill_once may have moved the unread bytes
    // End of stream goes round once more, and ended_ then gives the answer.
    if (n > 0 || n == 0) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {ReadLine::Kind::failed, os_error(errno)};
    const int ready = wait_for(fd_, POLLIN, timeout_ms_);
    if (ready < 0) return {ReadLine::Kind::failed, os_error(errno)};
    if (ready == 0) return {ReadLine::Kind::failed, std::string(TIMED_OUT)};
  }
}

}  // namespace velmor::cluster::migrate_client
