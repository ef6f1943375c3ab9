// replica_client::Session: one attempt of this node, as a replica, to follow
// one master, and the pieces that the handshake, the full-sync load and the
// stream application share.
//
// A session runs on the replica thread's own io_context (one thread, one
// session at a time); only that thread touches the Session, its reader and its
// writer. Shared state is reached through replication::ReplState (atomics, its mutexes) and
// the starter's handles.
//
// Outcomes: every step returns a `StepResult`; an empty one means "go on",
// otherwise the session ends with the outcome, which the reconnect loop turns
// into a log line and a retry delay (the session never logs its own end).
//
// Reads never get cancelled: a guarded read that loses against its time-out or
// a newer epoch stays pending on the reader (which is reference-counted and
// outlives the session's stack) until the connection is closed, and the
// session ends in both cases, so no byte read from the master is ever lost to
// a later step.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "replica_client/starter.h"
#include "replication/state.h"

namespace velmor::replica_client {

// How often a waiting step or the stream loop looks at the epoch.
inline constexpr std::chrono::milliseconds EPOCH_TICK{200};
// Completion token of awaited operations that give their error as a value.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// ---- outcomes ----------------------------------------------------------------------

// The session ended without an error of its own.
enum class SessionEnd : uint8_t {
  MasterClosed = 0,  // the master closed an established stream
  Superseded = 1,    // a newer epoch was seen once the stream had begun
  LinkKilled = 2,    // CLIENT KILL ended the master link
};

// The session failed. Every kind but Superseded carries a message.
struct SessionError {
  enum class Kind : uint8_t {
    Link = 0,          // connection, protocol, time-out or transfer failure
    Refused = 1,       // the full-sync guard refused the master's dataset
    NotSyncing = 2,    // the replica keeps its data and does not sync
    NotFollowing = 3,  // the master's stream or payload cannot be followed
    Superseded = 4,    // the epoch moved during a guarded step or before the load
  };
  Kind kind = Kind::Link;
  std::string message;

  static SessionError link(std::string m) { return {Kind::Link, std::move(m)}; }
  static SessionError refused(std::string m) { return {Kind::Refused, std::move(m)}; }
  static SessionError not_syncing(std::string m) { return {Kind::NotSyncing, std::move(m)}; }
  static SessionError not_following(std::string m) { return {Kind::NotFollowing, std::move(m)}; }
  static SessionError superseded() { return {Kind::Superseded, {}}; }
  bool operator==(const SessionError&) const = default;
};

using SessionOutcome = std::variant<SessionEnd, SessionError>;
// Empty: the step succeeded and the session goes on.
using StepResult = std::optional<SessionOutcome>;

// A value or the error that ends the session.
template <class T>
struct Guarded {
  std::optional<T> value;
  SessionError error;
  bool ok() const { return value.has_value(); }
  static Guarded failed(SessionError e) { return Guarded{std::nullopt, std::move(e)}; }
  static Guarded of(T v) { return Guarded{std::move(v), {}}; }
};

// The result of one raw I/O operation: the byte count (0 = end of stream for a
// read) or an error code with its text.
struct IoResult {
  std::size_t bytes = 0;
  std::error_code error;
  std::string error_text;  // set with `error`; overrides the code's message
  bool ok() const { return !error; }
  std::string text() const { return error_text.empty() ? error.message() : error_text; }
};

// A line read from the master, or the I/O error that ended the read.
struct LineResult {
  std::string line;
  IoResult io;  // io.ok(): `line` holds the line
};

// ---- the connection ------------------------------------------------------------------

// The connection to the master as the session sees it: a boxed byte stream, so
// that tests can drive the session over any transport. One read and one write
// may be pending at a time.
class LinkStream {
 public:
  virtual ~LinkStream() = default;
  // Reads at least one byte into `into` (0 bytes: the peer closed).
  virtual asio::awaitable<IoResult> read_some(std::span<char> into) = 0;
  // Writes all of `bytes`.
  virtual asio::awaitable<IoResult> write_all(std::string_view bytes) = 0;
  // Ends both directions; pending operations complete with an error or end
  // of file. The connection closes once the stream and its operations are gone.
  virtual void close() = 0;
};

// The TCP connection of a real session.
std::shared_ptr<LinkStream> tcp_stream(asio::ip::tcp::socket socket);

// The buffered reading half over a LinkStream (an 8192-byte buffer).
class LinkReader {
 public:
  static constexpr std::size_t BUFFER = 8192;
  explicit LinkReader(std::shared_ptr<LinkStream> stream);

  // Bytes read from the connection and not yet consumed.
  std::string_view buffered() const { return {buf_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t n) { begin_ += n; }
  // Moves every buffered byte out (to the pending stream buffer).
  std::string take_buffered();

  // One line up to and including "\n" (no length limit beyond `max_line`),
  // without its trailing "\r"/"\n" characters. The connection ending before
  // any byte gives the error text "master closed the connection"; bytes that
  // are not UTF-8 give "stream did not contain valid UTF-8"; a line longer
  // than `max_line` gives "line from master longer than {max_line} bytes".
  asio::awaitable<LineResult> read_line(std::size_t max_line = MAX_LINE);
  // Exactly `n` bytes appended to `out` (end of stream: "early eof").
  asio::awaitable<IoResult> read_exact(std::size_t n, std::string& out);
  // Up to `into.size()` bytes: buffered bytes first, else one read from the
  // connection (0 = end of stream).
  asio::awaitable<IoResult> read_some(std::span<char> into);

  LinkStream& stream() { return *stream_; }

  // The longest line and INFO text taken from a master.
  static constexpr std::size_t MAX_LINE = 1 << 20;

 private:
  asio::awaitable<IoResult> fill();
  std::shared_ptr<LinkStream> stream_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

// ---- link I/O (link_io.cpp) ----------------------------------------------------------

// The RESP array of bulk strings for `args`.
std::string encode_command(std::span<const std::string_view> args);
// "*3\r\n$8\r\nREPLCONF\r\n$3\r\nACK\r\n${digits}\r\n{offset}\r\n".
std::string encode_ack(uint64_t offset);

// Sets SO_KEEPALIVE 1, TCP_KEEPIDLE 15 and TCP_KEEPINTVL 5, stopping at the
// first refusal; failures are ignored.
void tune_replication_socket(int fd);

// Writes `args` as one command; the write error's text on failure.
asio::awaitable<std::optional<SessionError>> send_command(LinkStream& writer, std::span<const std::string_view> args);
// REPLCONF ACK offset, bounded by `timeout`: "could not write to master for
// {T}s — master is unreachable" when it passes.
asio::awaitable<std::optional<SessionError>> send_ack(std::shared_ptr<LinkStream> writer, std::chrono::seconds timeout,
                                                      uint64_t offset);

// How a guarded wait is bounded: the step's label and time-out, and the epoch
// the session belongs to.
struct StepGuard {
  std::string_view label;
  std::chrono::seconds timeout;
  const replication::ReplState* repl = nullptr;
  uint64_t epoch = 0;
  // The time-out in whole seconds as messages show it.
  uint64_t seconds() const { return static_cast<uint64_t>(timeout.count()); }
};

// Runs `op` (started at once, never cancelled) under the guard: the epoch is
// checked first and on every 200 ms tick (Superseded when it moved), a tick at
// or past the deadline gives "{label}: no response from master within {T}s",
// and an I/O error of the operation gives "{label}: {error text}".
asio::awaitable<Guarded<LineResult>> guarded_line(const StepGuard& g, std::shared_ptr<LinkReader> reader,
                                                  std::size_t max_line = LinkReader::MAX_LINE);
asio::awaitable<Guarded<std::string>> guarded_exact(const StepGuard& g, std::shared_ptr<LinkReader> reader,
                                                    std::size_t n);
// One read of at most `max` bytes (buffered bytes first); 0 bytes = the
// master closed.
asio::awaitable<Guarded<std::string>> guarded_some(const StepGuard& g, std::shared_ptr<LinkReader> reader,
                                                   std::size_t max);
// The same, straight into the `size` bytes of `into` from byte `at` on (at
// most size minus `at`); the count read. A read left pending when the guard
// gives up keeps `into` alive until it ends.
asio::awaitable<Guarded<std::size_t>> guarded_some_into(const StepGuard& g, std::shared_ptr<LinkReader> reader,
                                                        std::shared_ptr<char[]> into, std::size_t size, std::size_t at);
// A guarded line that must begin "+OK" or "+ok": "{label}: expected +OK, got: {line}".
asio::awaitable<std::optional<SessionError>> expect_ok(const StepGuard& g, std::shared_ptr<LinkReader> reader);

// The largest full-sync payload this replica accepts now (available memory,
// or maxmemory when set); a larger header is refused as "bad payload length:
// {line}" before anything is allocated.
uint64_t payload_limit();

// ---- the session ---------------------------------------------------------------------

// Everything one session holds. Built by run_replication_session; the full-sync
// and stream steps receive it by reference.
struct Session {
  // Inputs.
  std::string host;
  uint16_t port = 0;
  uint64_t epoch = 0;
  const ReplicaStarter* starter = nullptr;
  bool announce = false;
  // The replica thread's blocking pool (digest, index rebuild, log rebase,
  // catch-up deletions); the session's own io_context is the awaiting one.
  asio::thread_pool* blocking = nullptr;

  // Fixed at the start.
  std::chrono::seconds step_timeout{60};  // T: repl-timeout, 0 taken as 1
  std::string master_label;               // "{host}:{port}"
  std::shared_ptr<LinkReader> reader;     // 8192-byte buffered reading half
  std::shared_ptr<LinkStream> writer;     // the writing half (same stream)
  std::string peer_addr;                  // "ip:port" of the master, or the label
  std::optional<std::string> local_addr;  // this end's "ip:port"

  // Learnt during the handshake.
  std::optional<uint64_t> master_uptime_s;  // uptime_in_seconds of INFO server
  std::optional<replication::ResyncPoint> first_point;   // the resync point as PSYNC found it
  std::optional<replication::ResyncPoint> working_point; // what PSYNC asked for (none: "?" -1)
  std::optional<std::string> expected_origin;  // for the full-sync guard

  // The master's stream: bytes received and not yet applied, the offset of
  // their end, and the stream's database at their start.
  std::string pending;
  uint64_t pending_end_offset = 0;
  uint64_t stream_db = 0;
  // The stream began: the session was in step with its master.
  bool streamed = false;
  // The proof of this replica's cluster node id failed (the key it was
  // refused with, empty when none): the link is made again to prove it and
  // be counted, at once when the master hands a new key, else once
  // `prove_again_at` comes (its master may not have known it yet).
  std::optional<std::string> proof_wanting_key;
  std::chrono::steady_clock::time_point prove_again_at{};

  replication::ReplState& repl() const;
  // A guard for a step of this session (time-out T).
  StepGuard guard(std::string_view label) const { return StepGuard{label, step_timeout, &repl(), epoch}; }
  bool superseded() const;
};

// The handshake to the reply to PSYNC, then the payload or the catch-up
// deletions, then the stream (session.cpp). Never returns while the link is
// healthy. `streamed`, when given, tells whether the stream began.
asio::awaitable<SessionOutcome> run_replication_session(std::string host, uint16_t port, uint64_t epoch,
                                                        const ReplicaStarter& starter, bool announce,
                                                        asio::thread_pool& blocking, bool* streamed = nullptr);

// ---- the blocking pool -----------------------------------------------------------------

// `f`'s result, or the text of the exception that ended it abnormally.
template <class R, class F>
std::variant<R, std::string> caught(F& f) {
  try {
    return std::variant<R, std::string>(std::in_place_index<0>, f());
  } catch (const std::exception& e) {
    return std::variant<R, std::string>(std::in_place_index<1>, e.what());
  } catch (...) {
    return std::variant<R, std::string>(std::in_place_index<1>, "unknown failure");
  }
}

// Runs `f` on the blocking pool (inline without one) and waits for it; the
// text of an abnormal end instead of its result.
//
// GCC 12 destroys the members of an aggregate temporary twice when the
// temporary sits in a full-expression that holds a co_await: a lambda's
// captures, or the members of a braced initializer. A reference-counted
// handle captured that way is released once more than it was taken, and
// what it held is freed under its other owners. So callers name the task
// before the statement that awaits it (`auto task = [...] {...};
// co_await on_pool<R>(pool, std::move(task));`), and this body does the same
// with its own wrapper; scripts/check_co_await.py keeps every co_await of
// src/ to that form.
template <class R, class F>
asio::awaitable<std::variant<R, std::string>> on_pool(asio::thread_pool* pool, F f) {
  if (pool == nullptr) co_return caught<R>(f);
  auto task = [f = std::move(f)]() mutable -> asio::awaitable<std::variant<R, std::string>> {
    co_return caught<R>(f);
  };
  co_return co_await asio::co_spawn(pool->get_executor(), std::move(task), asio::use_awaitable);
}

// ---- steps provided by the full-sync side (full_sync.cpp) ----------------------------

// +FULLRESYNC {id} {offset} was answered and the header announced
// `payload_len` bytes: receives the payload, guards and loads it, records the
// resync point (id, offset, 0), moves the bytes that followed the payload to
// `s.pending` (pending_end_offset = offset + their count, stream_db = 0).
// Empty: go on with the stream.
asio::awaitable<StepResult> receive_full_sync(Session& s, std::string repl_id, uint64_t offset, uint64_t payload_len);
// After +CONTINUE: deletes what expired before the master started (when this
// replica expired keys or fields itself). Empty: go on with the stream.
asio::awaitable<StepResult> run_catch_up_deletions(Session& s);

// This replica is in step with its master now: its full sync has loaded, the
// master accepted its partial sync, or it has read everything the master sent.
// The age a failed-over election judges it by counts from the latest such
// moment; a replica that synced and lost its master before its stream went
// any further may stand. Lowers the full-sync flag (set at +FULLRESYNC).
void note_in_step(replication::ReplState& repl);

// ---- the stream (stream.cpp) -----------------------------------------------------------

// Applies the master's stream from `s.pending` (its end at
// `s.pending_end_offset`, database `s.stream_db`) until the link ends; sends
// REPLCONF ACKs, marks the link connected and logs "Replication: Synced with
// {host}:{port}. Entering command stream.".
asio::awaitable<SessionOutcome> run_stream(Session& s);


// ---- the handshake's readings of INFO server (session.cpp) -----------------------------

// FT.DROPINDEX … DD deletes documents for masters from release 1.2 on.
bool dd_deleted_by(const std::optional<std::string>& version);
// The velmor_version / uptime_in_seconds fields of an INFO text.
std::optional<std::string> version_in(const std::optional<std::string>& info);
std::optional<uint64_t> uptime_in(const std::optional<std::string>& info);

}  // namespace velmor::replica_client
