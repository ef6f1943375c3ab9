// cluster::peer_link: a blocking client connection to another node's client
// port, and the buffered reader that RESP replies are read through.
//
// Callers: the schema-command forwarding (cluster/ddl.h) and the search
// fan-out (cluster/search_fanout.h), each on threads of their own: every call
// here may block for up to the connection's time limit, so none of it runs on
// a worker's event loop.
//
// A connection resolves its address (a host name is looked up), connects to
// the first address found within the time limit, turns TCP no-delay on, and
// bounds every later single read and single write by the same limit; it is
// closed when the object goes. Failures are texts, never exceptions.
//
// `Reader` is the one buffered reading procedure over two sources: a
// connection (8192 bytes at a time) and bytes held in memory, so that a reply
// already encoded here is read by the same code as one from the wire.
//
// Concurrency: an object belongs to one thread at a time; nothing is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmor::cluster::peer_link {

// The longest reply line a reader accepts. Replies carry their payloads in
// bulk strings; a status, error or header line is short, and a peer that
// never ends its line must not make the reader buffer without end.
inline constexpr std::size_t MAX_LINE = 1048576;

// A source of bytes read in chunks.
class Reader {
 public:
  virtual ~Reader() = default;

  // One line up to and including its LF, into `line` (replaced); a stream
  // that ends inside a line gives the bytes it had. The failure text:
  // "connection closed" at an end of stream before any byte, the source's
  // error, "reply line is not valid UTF-8", or "reply line longer than
  // 1048576 bytes".
  std::optional<std::string> read_line(std::string& line);
  // Exactly `n` bytes, appended to `out` (or dropped when `out` is null);
  // "connection closed" when the stream ends first.
  std::optional<std::string> read_exact(uint64_t n, std::string* out);

 protected:
  Reader() = default;
  Reader(Reader&&) = default;
  Reader& operator=(Reader&&) = default;

  // Up to `cap` bytes into `buf`: the count (0 at the end of the stream) or
  // the failure text.
  virtual std::variant<std::size_t, std::string> fill(char* buf, std::size_t cap) = 0;

 private:
  // Makes buffered bytes available; false at the end of the stream.
  std::optional<std::string> refill(bool& more);

  std::string buf_;
  std::size_t pos_ = 0;
};

// The bytes of `bytes`, which must outlive the reader.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string_view bytes) : rest_(bytes) {}

 private:
  std::variant<std::size_t, std::string> fill(char* buf, std::size_t cap) override;
  std::string_view rest_;
};

class Connection final : public Reader {
 public:
  // Resolves `address`, connects within `timeout_ms` and sets the same limit
  // on every single read and write. The failure text: "could not resolve"
  // when the address resolves to nothing, else the system's error text.
  static std::variant<Connection, std::string> open(const std::string& address, uint16_t port, uint32_t timeout_ms);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection() override;

  // Writes every byte; the failure text.
  std::optional<std::string> write_all(std::string_view bytes);

 private:
  explicit Connection(int fd) : fd_(fd) {}
  std::variant<std::size_t, std::string> fill(char* buf, std::size_t cap) override;
  int fd_ = -1;
};

}  // namespace velmor::cluster::peer_link
