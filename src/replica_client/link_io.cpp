// The replica's reads and writes on its master's connection: the buffered
// reader, RESP encoding, guarded waits and the socket's keep-alive options.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <random>

#include "base/text.h"
#include "replica_client/session.h"
#include "replication/state.h"

namespace velmor::replica_client {

namespace {


IoResult io_error(std::string text) {
  return IoResult{0, std::make_error_code(std::errc::io_error), std::move(text)};
}

class TcpStream final : public LinkStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  // The end of the stream comes back as a success with 0 bytes, not as an error. The readers above
  // rely on this: they test for failure first and then for bytes == 0.
  asio::awaitable<IoResult> read_some(std::span<char> into) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), use_tuple);
    if (ec == asio::error::eof) co_return IoResult{0, {}, {}};
    if (ec) co_return IoResult{0, ec, {}};
    co_return IoResult{n, {}, {}};
  }

  // The bytes are only viewed, so the caller must keep them alive until the write is back;
  // write_op does this by owning the string.
  asio::awaitable<IoResult> write_all(std::string_view bytes) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    if (ec) co_return IoResult{n, ec, {}};
    if (n == 0 && !bytes.empty()) co_return io_error("failed to write whole buffer");
    co_return IoResult{n, {}, {}};
  }

  // Ends the connection; the socket itself closes with the stream, once the
  // last operation holding it is back. A guarded operation the session gave
  // up on may still be in flight here, and Asio's io_uring service would hand
  // a closed socket's state to the next socket (the next session's link) while
  // that operation is still in the ring, then submit it again by the old
  // descriptor's number: the new link's bytes would be read into the dead one.
  void close() override {
    std::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.cancel(ec);
  }

 private:
  asio::ip::tcp::socket socket_;
};

// The shared state of one guarded operation: the operation fills `result` and
// wakes the guard's timer; the guard may leave before it finishes (the
// operation is never cancelled, it runs until the connection closes).
template <class T>
struct OpState {
  explicit OpState(const asio::any_io_executor& ex) : timer(ex) {}
  std::optional<T> result;
  asio::steady_timer timer;
};

// The frame of this coroutine owns both `op` and `keep`, so the raw pointers the operation uses
// stay valid after the guard has left. The result is stored before the timer is cancelled, because
// the guard looks for it on waking. A cancel that comes before the guard waits wakes nothing, but
// the loop finds the stored result at its next look.
template <class T>
asio::awaitable<void> run_op(std::shared_ptr<OpState<T>> state, std::shared_ptr<void> keep, asio::awaitable<T> op) {
  state->result = co_await std::move(op);
  state->timer.cancel();
  (void)keep;
}

bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

// Waits for `op` under the guard; nullopt value with `error` set on failure.
// `timeout_only`: no epoch checks (the ACK write).
template <class T>
asio::awaitable<std::variant<T, SessionError>> guard_op(const StepGuard& g, std::shared_ptr<void> keep,
                                                        asio::awaitable<T> op, bool timeout_only = false) {
  auto moved = [&] {
    return !timeout_only && g.repl != nullptr && g.repl->replicaof_epoch.load(std::memory_order_acquire) != g.epoch;
  };
  // An awaitable does not start until it is awaited, so a session already superseded drops `op`
  // here without any byte being read or written.
  if (moved()) co_return SessionError::superseded();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<OpState<T>>(ex);
  // Spawned apart instead of awaited, so that the guard can return while the operation is still
  // pending.
  asio::co_spawn(ex, run_op<T>(state, std::move(keep), std::move(op)), asio::detached);
  // One deadline covers the whole operation. Bytes that trickle in during a long read_exact do not
  // extend it.
  const auto deadline = std::chrono::steady_clock::now() + g.timeout;
  for (;;) {
    if (state->result) co_return std::move(*state->result);
    // The wait is cut into ticks so that a moved epoch is noticed long before a long timeout ends.
    // Both the epoch and the deadline are looked at only on waking, so either can be reported up
    // to about a tick late.
    state->timer.expires_after(EPOCH_TICK);
    auto [ec] = co_await state->timer.async_wait(use_tuple);
    // A cancelled wait means the operation woke the guard, and its result is taken at once. Losing
    // the coin does not lose the result: if the epoch has not moved and the deadline has not
    // passed, the top of the loop returns it.
    const bool ticked = !ec;
    // Both ready: the one looked at first wins, chosen at random.
    if (state->result && (!ticked || coin())) co_return std::move(*state->result);
    if (moved()) co_return SessionError::superseded();
    if (std::chrono::steady_clock::now() >= deadline) {
      if (timeout_only)
        co_return SessionError::link("could not write to master for " + std::to_string(g.seconds()) +
                                     "s \u2014 master is unreachable");
      co_return SessionError::link(std::string(g.label) + ": no response from master within " +
                                   std::to_string(g.seconds()) + "s");
    }
  }
}

SessionError step_error(const StepGuard& g, const IoResult& io) {
  return SessionError::link(std::string(g.label) + ": " + io.text());
}

// Data and outcome travel together because guard_op carries a single value. The data lives in the
// operation's own frame, so a read the guard gave up on does not write into its caller's memory.
struct Bytes {
  std::string data;
  IoResult io;
};

asio::awaitable<Bytes> exact_op(LinkReader* r, std::size_t n) {
  Bytes b;
  b.io = co_await r->read_exact(n, b.data);
  co_return b;
}

// The string is sized to `max` for the read and then cut to what arrived, or to nothing on
// failure. An empty string with a good outcome means the end of the stream.
asio::awaitable<Bytes> some_op(LinkReader* r, std::size_t max) {
  Bytes b;
  b.data.resize(max);
  b.io = co_await r->read_some(std::span<char>(b.data.data(), b.data.size()));
  b.data.resize(b.io.ok() ? b.io.bytes : 0);
  co_return b;
}

// What a read into a caller's buffer keeps alive until it ends.
struct ReadInto {
  std::shared_ptr<LinkReader> reader;
  std::shared_ptr<char[]> into;
};

// `at` must be below `size`: with no room left the read yields 0 bytes, which callers would take
// for the end of the stream.
asio::awaitable<IoResult> into_op(LinkReader* r, char* into, std::size_t size, std::size_t at) {
  co_return co_await r->read_some(std::span<char>(into + at, size - at));
}

// Takes the bytes by value so that they outlive a guard that stops waiting while the write is in
// flight.
asio::awaitable<IoResult> write_op(std::shared_ptr<LinkStream> w, std::string bytes) {
  co_return co_await w->write_all(bytes);
}

}  // namespace

std::shared_ptr<LinkStream> tcp_stream(asio::ip::tcp::socket socket) {
  return std::make_shared<TcpStream>(std::move(socket));
}

// ---- the reader ----------------------------------------------------------------------------

LinkReader::LinkReader(std::shared_ptr<LinkStream> stream) : stream_(std::move(stream)), buf_(BUFFER) {}

// The copy must come before the indexes are reset, since they mark where the buffered bytes are.
// Afterwards the reader is empty and its next read goes to the stream.
std::string LinkReader::take_buffered() {
  std::string out(buffered());
  begin_ = end_ = 0;
  return out;
}

// Adds one read's worth of bytes behind those still unread, which move to the front only when the
// tail has no room. A buffer full from its very start would leave an empty span, and the 0 bytes
// read would look like the end of the stream; read_line and read_exact therefore consume
// everything before they call this.
asio::awaitable<IoResult> LinkReader::fill() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  IoResult r = co_await stream_->read_some(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  // Moved only on success, so a failed read leaves the unread range as it was.
  if (r.ok()) end_ += r.bytes;
  co_return r;
}

// Moves whatever is buffered into `out.line` on each round, so a line may span several reads and
// be longer than the buffer. Bytes taken before an error are consumed and cannot be read again.
asio::awaitable<LineResult> LinkReader::read_line(std::size_t max_line) {
  LineResult out;
  for (;;) {
    const std::string_view have = buffered();
    const std::size_t nl = have.find('\n');
    if (nl != std::string_view::npos) {
      out.line.append(have.substr(0, nl + 1));
      consume(nl + 1);
      break;
    }
    out.line.append(have);
    consume(have.size());
    // Checked on every round, so a master that never sends a newline cannot make the line grow
    // without bound.
    if (out.line.size() > max_line) {
      out.io = io_error("line from master longer than " + std::to_string(max_line) + " bytes");
      co_return out;
    }
    IoResult r = co_await fill();
    if (!r.ok()) {
      out.io = r;
      co_return out;
    }
    if (r.bytes == 0) {
      if (out.line.empty()) {
        out.io = IoResult{0, std::make_error_code(std::errc::connection_reset), "master closed the connection"};
        co_return out;
      }
      break;  // a last line cut off by the end of the stream
    }
  }
  // The 2 leaves room for the line ending: with max_line 10, ten characters and "\r\n" make 12
  // bytes and pass, while 13 bytes are refused.
  if (out.line.size() > max_line + 2) {
    out.io = io_error("line from master longer than " + std::to_string(max_line) + " bytes");
    co_return out;
  }
  // Checked once the line is complete, because a multi-byte character may be split between two
  // reads.
  if (!base::is_valid_utf8(out.line)) {
    out.io = io_error("stream did not contain valid UTF-8");
    co_return out;
  }
  while (!out.line.empty() && (out.line.back() == '\r' || out.line.back() == '\n')) out.line.pop_back();
  // A bare newline ends up here as an empty line without an error, which keeps it apart from a
  // closed connection.
  co_return out;
}

// Appends to `out` and keeps what it already holds. Buffered bytes go first, to preserve the
// stream's order. With n = 0 it succeeds without touching the stream; on failure `out` keeps the
// bytes that did arrive.
asio::awaitable<IoResult> LinkReader::read_exact(std::size_t n, std::string& out) {
  std::size_t need = n;
  while (need > 0) {
    const std::string_view have = buffered();
    if (!have.empty()) {
      const std::size_t take = std::min(need, have.size());
      out.append(have.substr(0, take));
      consume(take);
      need -= take;
      continue;
    }
    IoResult r;
    // A large remainder is read straight into `out`, which saves a copy and cannot read past n.
    // With n = 2 × BUFFER + 100 and 100 bytes buffered, those 100 are copied and 2 × BUFFER are
    // read directly until less than BUFFER is missing. The rest goes through fill, which may read
    // beyond n and keeps the surplus for the next call.
    if (need >= BUFFER) {
      const std::size_t at = out.size();
      out.resize(at + need);
      r = co_await stream_->read_some(std::span<char>(out.data() + at, need));
      out.resize(at + (r.ok() ? r.bytes : 0));
      if (r.ok()) need -= r.bytes;
    } else {
      r = co_await fill();
    }
    if (!r.ok()) co_return r;
    if (r.bytes == 0) co_return IoResult{0, std::make_error_code(std::errc::connection_reset), "early eof"};
  }
  co_return IoResult{n, {}, {}};
}

// Buffered bytes are returned alone, without topping up from the stream, so a call may give fewer
// than asked but does not wait while something is buffered.
asio::awaitable<IoResult> LinkReader::read_some(std::span<char> into) {
  const std::string_view have = buffered();
  if (!have.empty()) {
    const std::size_t take = std::min(into.size(), have.size());
    std::memcpy(into.data(), have.data(), take);
    consume(take);
    co_return IoResult{take, {}, {}};
  }
  co_return co_await stream_->read_some(into);
}

// ---- encoding and writes ----------------------------------------------------------------------

std::string encode_command(std::span<const std::string_view> args) {
  // Lengths count bytes, so an argument may itself hold "\r\n" or binary data. The single argument
  // PING becomes "*1\r\n$4\r\nPING\r\n".
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (std::string_view a : args) {
    out += "$" + std::to_string(a.size()) + "\r\n";
    out.append(a);
    out += "\r\n";
  }
  return out;
}

// The offset goes out as decimal text with its own length: 1234 ends the command with
// "$4\r\n1234\r\n".
std::string encode_ack(uint64_t offset) {
  const std::string digits = std::to_string(offset);
  return "*3\r\n$8\r\nREPLCONF\r\n$3\r\nACK\r\n$" + std::to_string(digits.size()) + "\r\n" + digits + "\r\n";
}

// Keep-alive is switched on first, as the two timings have no effect without it: a probe after 15
// s of silence, then one every 5 s. The number of probes stays at the system's setting. A failure
// is not reported, and the link works on without the tuning.
void tune_replication_socket(int fd) {
  int one = 1, idle = 15, interval = 5;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) return;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) return;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// Has neither timeout nor epoch check, unlike send_ack, so it waits as long as the write does.
// `writer` must outlive the call.
asio::awaitable<std::optional<SessionError>> send_command(LinkStream& writer, std::span<const std::string_view> args) {
  const std::string bytes = encode_command(args);
  const IoResult r = co_await writer.write_all(bytes);
  if (!r.ok()) co_return SessionError::link(r.text());
  co_return std::nullopt;
}

// Bounded by the timeout alone: the guard gets no replication state to compare epochs with. After
// a timeout part of the command may already be on the wire, so nothing further can be framed
// correctly on this connection.
asio::awaitable<std::optional<SessionError>> send_ack(std::shared_ptr<LinkStream> writer, std::chrono::seconds timeout,
                                                      uint64_t offset) {
  const StepGuard g{"ACK", timeout, nullptr, 0};
  std::shared_ptr<void> keep = writer;
  auto r = co_await guard_op<IoResult>(g, std::move(keep), write_op(writer, encode_ack(offset)), true);
  if (auto* e = std::get_if<SessionError>(&r)) co_return std::move(*e);
  const IoResult& io = std::get<IoResult>(r);
  if (!io.ok()) co_return SessionError::link(io.text());
  co_return std::nullopt;
}

// ---- guarded reads ----------------------------------------------------------------------------

asio::awaitable<Guarded<LineResult>> guarded_line(const StepGuard& g, std::shared_ptr<LinkReader> reader,
                                                  std::size_t max_line) {
  // Taken before `reader` is moved: both are arguments of one call, whose evaluation order is not
  // fixed, and the moved-from pointer would be null.
  LinkReader* r = reader.get();
  auto res = co_await guard_op<LineResult>(g, std::move(reader), r->read_line(max_line));
  if (auto* e = std::get_if<SessionError>(&res)) co_return Guarded<LineResult>::failed(std::move(*e));
  LineResult& line = std::get<LineResult>(res);
  // Only stream errors get the step's label here; errors from the guard itself pass through
  // unchanged.
  if (!line.io.ok()) co_return Guarded<LineResult>::failed(step_error(g, line.io));
  co_return Guarded<LineResult>::of(std::move(line));
}

// Gives all n bytes or an error. Bytes that came before a failure are dropped, though the reader
// has already consumed them.
asio::awaitable<Guarded<std::string>> guarded_exact(const StepGuard& g, std::shared_ptr<LinkReader> reader,
                                                    std::size_t n) {
  LinkReader* r = reader.get();
  auto res = co_await guard_op<Bytes>(g, std::move(reader), exact_op(r, n));
  if (auto* e = std::get_if<SessionError>(&res)) co_return Guarded<std::string>::failed(std::move(*e));
  Bytes& b = std::get<Bytes>(res);
  if (!b.io.ok()) co_return Guarded<std::string>::failed(step_error(g, b.io));
  co_return Guarded<std::string>::of(std::move(b.data));
}

asio::awaitable<Guarded<std::string>> guarded_some(const StepGuard& g, std::shared_ptr<LinkReader> reader,
                                                   std::size_t max) {
  LinkReader* r = reader.get();
  auto res = co_await guard_op<Bytes>(g, std::move(reader), some_op(r, max));
  if (auto* e = std::get_if<SessionError>(&res)) co_return Guarded<std::string>::failed(std::move(*e));
  Bytes& b = std::get<Bytes>(res);
  if (!b.io.ok()) co_return Guarded<std::string>::failed(step_error(g, b.io));
  co_return Guarded<std::string>::of(std::move(b.data));
}

asio::awaitable<Guarded<std::size_t>> guarded_some_into(const StepGuard& g, std::shared_ptr<LinkReader> reader,
                                                        std::shared_ptr<char[]> into, std::size_t size, std::size_t at) {
  LinkReader* r = reader.get();
  char* buf = into.get();
  // Holds the buffer as well as the reader, since a read left behind by a timeout can still write
  // into that memory.
  auto keep = std::make_shared<ReadInto>(ReadInto{std::move(reader), std::move(into)});
  auto res = co_await guard_op<IoResult>(g, std::move(keep), into_op(r, buf, size, at));
  if (auto* e = std::get_if<SessionError>(&res)) co_return Guarded<std::size_t>::failed(std::move(*e));
  const IoResult& io = std::get<IoResult>(res);
  if (!io.ok()) co_return Guarded<std::size_t>::failed(step_error(g, io));
  co_return Guarded<std::size_t>::of(io.bytes);
}

asio::awaitable<std::optional<SessionError>> expect_ok(const StepGuard& g, std::shared_ptr<LinkReader> reader) {
  Guarded<LineResult> r = co_await guarded_line(g, std::move(reader));
  if (!r.ok()) co_return std::move(r.error);
  const std::string& line = r.value->line;
  // Only the prefix is compared, so text after "+OK" is accepted; any other reply, an error reply
  // included, is quoted in the session error.
  if (line.size() >= 3 && (line.compare(0, 3, "+OK") == 0 || line.compare(0, 3, "+ok") == 0)) co_return std::nullopt;
  co_return SessionError::link(std::string(g.label) + ": expected +OK, got: " + line);
}

}  // namespace velmor::replica_client
