/*
 * Reads lines and counted bytes from a peer through one buffer, and opens and writes the TCP
 * connection beneath it. The reading loops use up what is buffered and then call refill, which
 * asks fill for more: from a socket for a connection, from a piece of memory otherwise. Failures
 * come back as text, and a fill of zero bytes means that the input has ended. Line and counted
 * reads share one buffer position, so each goes on where the last stopped.
 */
#include "cluster/peer_link.h"

#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "base/text.h"

namespace velmor::cluster::peer_link {

namespace {

constexpr std::size_t CHUNK = 8192;

std::string errno_text(int e) { return std::system_category().message(e); }

}  // namespace

std::optional<std::string> Reader::refill(bool& more) {
  // Consumed bytes are dropped only once the whole buffer is used up. Both readers call refill
  // just then, so the buffer never outgrows one chunk.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  const std::size_t had = buf_.size();
  buf_.resize(had + CHUNK);
  std::variant<std::size_t, std::string> got = fill(buf_.data() + had, CHUNK);
  if (std::string* failure = std::get_if<std::string>(&got)) {
    // The room added for this read must go again, or its filler bytes would later be taken for
    // input.
    buf_.resize(had);
    return std::move(*failure);
  }
  const std::size_t n = std::get<std::size_t>(got);
  buf_.resize(had + n);
  more = n != 0;
  return std::nullopt;
}

std::optional<std::string> Reader::read_line(std::string& line) {
  line.clear();
  for (;;) {
    const std::size_t lf = buf_.find('\n', pos_);
    const std::size_t end = lf == std::string::npos ? buf_.size() : lf + 1;
    // Checked before the append, with the line feed counted, so an endless line cannot grow `line`
    // past the limit.
    if (line.size() + (end - pos_) > MAX_LINE) return "reply line longer than 1048576 bytes";
    line.append(buf_, pos_, end - pos_);
    pos_ = end;
    if (lf != std::string::npos) break;
    bool more = false;
    if (std::optional<std::string> failure = refill(more)) return failure;
    if (!more) {
      // Input that ends after some bytes still yields them as a last line, without a line feed.
      if (line.empty()) return "connection closed";
      break;
    }
  }
  if (!base::is_valid_utf8(line)) return "reply line is not valid UTF-8";
  return std::nullopt;
}

std::optional<std::string> Reader::read_exact(uint64_t n, std::string* out) {
  while (n > 0) {
    if (pos_ == buf_.size()) {
      bool more = false;
      if (std::optional<std::string> failure = refill(more)) return failure;
      if (!more) return "connection closed";
    }
    const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(n, buf_.size() - pos_));
    // A null `out` skips the bytes. After a failure `out` keeps what arrived before it.
    if (out != nullptr) out->append(buf_, pos_, take);
    pos_ += take;
    n -= take;
  }
  return std::nullopt;
}

std::variant<std::size_t, std::string> MemoryReader::fill(char* buf, std::size_t cap) {
  const std::size_t n = std::min(cap, rest_.size());
  std::copy_n(rest_.data(), n, buf);
  rest_.remove_prefix(n);
  return n;
}

std::variant<Connection, std::string> Connection::open(const std::string& address, uint16_t port, uint32_t timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    if (found != nullptr) freeaddrinfo(found);
    return std::string("could not resolve");
  }
  // Only the first address is tried.
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    const int e = errno;
    freeaddrinfo(found);
    return errno_text(e);
  }
  // `conn` owns the descriptor from here, so each early return below closes it through the
  // destructor.
  Connection conn(fd);
  int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
  // Saved at once, since freeaddrinfo may change errno.
  const int connect_errno = errno;
  freeaddrinfo(found);
  if (rc != 0) {
    if (connect_errno != EINPROGRESS) return errno_text(connect_errno);
    pollfd p{fd, POLLOUT, 0};
    do {
      rc = ::poll(&p, 1, static_cast<int>(timeout_ms));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return errno_text(errno);
    if (rc == 0) return std::string("connection timed out");
    // poll tells only that the attempt has ended; SO_ERROR tells how, with 0 for connected.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno_text(errno);
    if (err != 0) return errno_text(err);
  }
  // From here on every call blocks, each bounded by the time limit.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno_text(errno);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (timeout_ms != 0) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout_ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  return std::variant<Connection, std::string>(std::in_place_type<Connection>, std::move(conn));
}

// The base constructor moves only the reader's part, so other.fd_ can still be read after it. The
// -1 keeps the source's destructor from closing the descriptor.
Connection::Connection(Connection&& other) noexcept : Reader(std::move(other)), fd_(other.fd_) { other.fd_ = -1; }

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> Connection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL makes
    // a closed peer an EPIPE error rather than a SIGPIPE, which by default ends the process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::string("write timed out");
      return errno_text(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::variant<std::size_t, std::string> Connection::fill(char* buf, std::size_t cap) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, cap, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // The socket blocks, so EAGAIN means that SO_RCVTIMEO ran out. That limit bounds each recv,
    // not a whole line.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::string("read timed out");
    return errno_text(errno);
  }
}

}  // namespace velmor::cluster::peer_link
