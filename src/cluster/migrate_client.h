// cluster::migrate_client: a blocking client connection to another server's
// client port, for requests one node sends another (MIGRATE's transfer of
// keys; anything else that speaks to a peer as a plain client).
//
// The caller resolves the peer (`resolve`), opens one connection to one of
// the addresses (`Connection::open`), writes its requests as bytes and reads
// the peer's replies line by line. Every wait on the socket — the connect,
// each write and each read — is bounded by the time-out given to `open`; a
// peer that keeps trickling bytes can therefore hold the caller longer than
// that, one time-out per wait.
//
// Pipelined requests: `write_all` keeps reading what the peer sends while the
// peer does not take more bytes, so a long pipeline never stops both sides
// with full socket buffers (the peer blocked on its replies, we on our
// requests). What it reads stays buffered for `read_line`; it buffers at most
// MAX_READ_AHEAD bytes that way, and a single line may be at most MAX_LINE.
//
// Concurrency: a Connection belongs to one thread at a time; it blocks that
// thread, so it is for plain threads, never for a worker's event loop.
// Errors are values (texts); nothing throws.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmor::cluster::migrate_client {

// A line longer than this is refused (the peer does not speak the protocol).
inline constexpr std::size_t MAX_LINE = 1 << 20;
// Bytes read ahead while writing, before writing waits without reading.
inline constexpr std::size_t MAX_READ_AHEAD = 64u << 20;

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The socket addresses of host and port, in the resolver's order (possibly
// none), or the resolver's failure text.
std::variant<std::vector<Address>, std::string> resolve(const std::string& host, uint16_t port);

// One reply line, the peer's end of stream, or an I/O failure.
struct ReadLine {
  enum class Kind : uint8_t { line, closed, failed };
  Kind kind = Kind::failed;
  // The line with its line feed (kind line); the failure text (kind failed).
  std::string text;
};

class Connection {
 public:
  // Connects to `to` within `timeout`, with TCP no-delay; the same time-out
  // bounds every later wait. A time-out of zero or less means 1 s. The
  // failure text otherwise.
  static std::variant<Connection, std::string> open(const Address& to, std::chrono::milliseconds timeout);

  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Writes every byte (see the file comment); nothing, or the failure text.
  std::optional<std::string> write_all(std::string_view bytes);
  // The next line, up to and including its line feed.
  ReadLine read_line();
  // The bound of every later wait (a reply the peer takes longer to give
  // by design, such as WAIT's); zero or less means 1 s.
  void set_timeout(std::chrono::milliseconds timeout) noexcept;

 private:
  Connection(int fd, int timeout_ms) : fd_(fd), timeout_ms_(timeout_ms) {}
  // Reads once what is there into the buffer: bytes read, 0 at end of
  // stream, -1 on failure (errno kept).
  long fill_once();

  int fd_ = -1;
  int timeout_ms_ = 1000;
  std::string buffer_;
  std::size_t start_ = 0;  // first unread byte of buffer_
  bool ended_ = false;     // the peer closed its side
};

}  // namespace velmor::cluster::migrate_client
