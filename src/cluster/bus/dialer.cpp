/*
 * Opens bus connections, proves both ends when a bus secret is set, and trades one message for one
 * reply. `connect` resolves the address, tries each endpoint under one deadline and hands over to
 * `prove`; `round_trip` then seals, writes and reads on the connection it returned, and `exchange`
 * chains the two and closes. Nearly every wait goes through `until`, which races an operation
 * against a timer. Refusals are counted in the cluster state, while the clocks that space out
 * their log lines are process-wide.
 */
#include "cluster/bus/dialer.h"

#include <array>
#include <atomic>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/loglevel.h"
#include "cluster/bus/auth.h"

namespace velmor::cluster::bus {

namespace {

namespace log = base::loglevel;

// Sizes of one read, not limits on a message: longer input is gathered over several reads in a
// growing buffer.
constexpr std::size_t TRIP_READ = 4096;
constexpr std::size_t HANDSHAKE_READ = 1024;
constexpr uint64_t REFUSAL_EVERY_MS = 60'000;

// When a refusal of each kind was last logged, by side (0: none yet).
std::array<std::atomic<uint64_t>, BUS_REFUSAL_KINDS> last_connection_refusal_ms{};
// Indexed by refusal kind, as is the array above; keeping the two sides apart means a refused
// caller cannot silence the WARN about a refused peer.
std::array<std::atomic<uint64_t>, BUS_REFUSAL_KINDS> last_peer_refusal_ms{};

// Whether a refusal may be logged now: the first one, then one per
// REFUSAL_EVERY_MS, so that a peer knocking every second cannot fill the log.
bool refusal_due(std::atomic<uint64_t>& last_ms) {
  const uint64_t now = now_ms();
  uint64_t last = last_ms.load(std::memory_order_acquire);
  // Guards the unsigned subtraction: a `now` that is not past `last` gives 0 rather than a huge
  // gap. With last at 100000, a refusal at 159999 is held back (59999 ms) and one at 160000 may be
  // logged.
  const uint64_t since = now > last ? now - last : 0;
  if (since < REFUSAL_EVERY_MS && last != 0) return false;
  // When several threads find the same refusal due, one exchange succeeds and the others return
  // false, so a single line is written.
  return last_ms.compare_exchange_strong(last, now, std::memory_order_acq_rel);
}

// Runs `op` until `deadline`; none when the deadline came first (the
// operation is cancelled then).
template <typename T>
asio::awaitable<std::optional<T>> until(asio::awaitable<T> op, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  // Made on the calling coroutine's own executor, so the timer and the operation finish where the
  // caller runs.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The loser of the race is cancelled and waited for before this returns, so no operation still
  // uses the caller's buffer or socket afterwards.
  std::variant<T, std::tuple<std::error_code>> r = co_await (std::move(op) || timer.async_wait(use_tuple));
  // Index 0 means the operation finished first, not that it succeeded: its error code, if it has
  // one, is inside the value and the caller must look at it.
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

// An IPv4 peer of a socket bound to :: shows IPv4-mapped: its IPv4 form is
// the one every node writes and reads.
std::string ip_text(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_string();
  if (a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_v6().to_string();
}

// The host and port of "host:port" (the port after the last colon; a
// bracketed IPv6 host loses its brackets).
bool split_address(std::string_view addr, std::string& host, std::string& port) {
  // Searching from the end keeps the colons of an IPv6 host: "[::1]:7000" gives host "::1" and
  // port "7000". Only a missing colon fails here; the port's text is checked later.
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

// The connecting side of the handshake: the session, or why there is none.
// A peer whose proof fails is logged here: the callers see only an error.
asio::awaitable<std::variant<auth::Session, std::string>> prove(ClusterState& state, Socket& conn,
                                                                const std::string& secret,
                                                                const NodeId& me, const std::optional<NodeId>& target,
                                                                Millis timeout, const std::string& addr) {
  // Shared by both reads, so bytes that arrive together with the first frame are kept for the
  // second.
  std::string buffer;
  FrameRead challenge = co_await read_frame(conn, buffer, "BUSNONCE", 1, timeout);
  if (!challenge.values)
    co_return addr + " did not let us in: " + challenge.error + " (is cluster-bus-secret set on that node?)";
  // A reference into `challenge`, which lives until this coroutine ends. Index 0 exists because
  // the frame was read with a count of 1.
  const std::string& acceptor_nonce = (*challenge.values)[0];
  const std::string dialer_nonce = auth::fresh_nonce();
  const std::string frame = auth::dial_frame(secret, me, target, acceptor_nonce, dialer_nonce);
  if (std::optional<std::string> e = co_await write_all(conn, frame)) co_return addr + " did not let us in: " + *e;
  FrameRead answer = co_await read_frame(conn, buffer, "BUSACCEPT", 2, timeout);
  if (!answer.values)
    co_return addr + " did not let us in: " + answer.error +
        " (does that node share cluster-bus-secret, and run a version whose nodes prove it both ways?)";
  // Checks the answer against the two nonces of this very connection and yields the peer's node
  // id, or the reason for refusing it.
  std::variant<NodeId, std::string> acceptor =
      auth::check_accept(secret, me, target, acceptor_nonce, dialer_nonce, *answer.values);
  if (const auto* refusal = std::get_if<std::string>(&acceptor)) {
    note_refused_peer(state, Refusal::Proof, addr, *refusal);
    co_return addr + " refused: " + *refusal;
  }
  // It speaks only when spoken to: bytes behind its proof are not its answer to anything.
  if (!buffer.empty()) co_return addr + " refused: it wrote more than its proof";
  // The session gets the id the peer proved, not `target`, which is empty for a dial by address
  // alone.
  co_return auth::Session(secret, auth::Side::Dialer, acceptor_nonce, dialer_nonce, me, std::get<NodeId>(acceptor));
}

}  // namespace

// The counter rises on each refusal, before the log's time limit is consulted, so it stays exact
// while lines are held back. Relaxed order is enough for a count that guards no other data.
void note_refused(ClusterState& state, Refusal kind, std::string_view peer, std::string_view reason) {
  state.bus_refused[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
  if (refusal_due(last_connection_refusal_ms[static_cast<std::size_t>(kind)]) && log::enabled(log::WARN))
    log::write(log::WARN, "Cluster: Refused a bus connection from " + std::string(peer) + ": " + std::string(reason));
}

void note_refused_peer(ClusterState& state, Refusal kind, std::string_view addr, std::string_view reason) {
  state.bus_refused[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
  if (refusal_due(last_peer_refusal_ms[static_cast<std::size_t>(kind)]) && log::enabled(log::WARN))
    log::write(log::WARN, "Cluster: Refused the bus peer at " + std::string(addr) + ": " + std::string(reason));
}

// The cancel ends only what is pending now; the shutdown also makes a read started later come back
// at once. Both are needed, as the owning task may be between two operations. Errors are dropped
// because the connection may already be down.
void end_for_its_task(Socket& conn) {
  std::error_code ignored;
  conn.shutdown(Socket::shutdown_both, ignored);
  conn.cancel(ignored);
}

// Whole seconds are shortened, the rest stays in milliseconds: 5000 gives "5s", 1500 gives
// "1500ms" and 0 gives "0s".
std::string compact_duration(Millis d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

std::string local_ip(const Socket& conn) {
  std::error_code ec;
  const auto ep = conn.local_endpoint(ec);
  return ec ? std::string() : ip_text(ep.address());
}

// The error-code form keeps a peer that has already disconnected from raising an exception; the
// caller gets an empty string.
std::string remote_ip(const Socket& conn) {
  std::error_code ec;
  const auto ep = conn.remote_endpoint(ec);
  return ec ? std::string() : ip_text(ep.address());
}

// async_write repeats partial writes until all is sent or an error comes. `bytes` is only a view:
// its owner must outlive the await.
asio::awaitable<std::optional<std::string>> write_all(Socket& conn, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(conn, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

// After "timed out" part of `bytes` may already be on the wire, so the stream may stand in the
// middle of a frame and must not carry another one.
asio::awaitable<std::optional<std::string>> write_all_until(Socket& conn, std::string_view bytes,
                                                            Clock::time_point deadline) {
  auto done = co_await until(asio::async_write(conn, asio::buffer(bytes.data(), bytes.size()), use_tuple), deadline);
  if (!done) co_return std::string("timed out");
  if (auto [ec, n] = *done; ec) co_return ec.message();
  co_return std::nullopt;
}

asio::awaitable<FrameRead> read_frame(Socket& conn, std::string& buffer, std::string_view expected, std::size_t count,
                                      Millis timeout) {
  // Fixed once for the whole frame: a peer that sends a byte at a time gains no extra time.
  const Clock::time_point deadline = Clock::now() + timeout;
  const std::string name(expected);
  char chunk[HANDSHAKE_READ];
  for (;;) {
    // Parsed before the first read, since the buffer may already hold the frame from an earlier
    // call; waiting for more bytes then could stall until the deadline.
    auth::Handshake h = auth::parse_handshake(buffer, name, count);
    if (h.status == auth::Handshake::Status::Done) {
      buffer.erase(0, h.used);
      co_return FrameRead{std::move(h.values), {}};
    }
    // A malformed frame leaves `cut` false, while the failures below set it, which lets a caller
    // tell bad bytes from a connection that broke off.
    if (h.status == auth::Handshake::Status::Error) co_return FrameRead{std::nullopt, std::move(h.error)};
    auto got = co_await until(conn.async_read_some(asio::buffer(chunk, sizeof chunk), use_tuple), deadline);
    if (!got) co_return FrameRead{std::nullopt, "no " + name + " within " + compact_duration(timeout), true};
    auto [ec, n] = *got;
    if (ec == asio::error::eof || (!ec && n == 0)) co_return FrameRead{std::nullopt, "closed before " + name, true};
    if (ec) co_return FrameRead{std::nullopt, ec.message(), true};
    buffer.append(chunk, n);
  }
}

asio::awaitable<std::variant<BusConn, std::string>> connect(Millis timeout, std::shared_ptr<ClusterState> state,
                                                            std::string addr, std::optional<NodeId> target) {
  const auto ex = co_await asio::this_coro::executor;
  // Covers name resolution and all connection attempts together; the handshake is given `timeout`
  // afresh.
  const Clock::time_point deadline = Clock::now() + timeout;
  std::string host;
  std::string port;
  if (!split_address(addr, host, port)) co_return "connect " + addr + ": could not resolve to any address";

  std::vector<asio::ip::tcp::endpoint> targets;
  std::error_code ec;
  // An address literal skips the resolver. An error here just means that the host is a name.
  const asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    const std::optional<uint16_t> p = message::parse_u16(port);
    if (!p) co_return "connect " + addr + ": invalid port";
    targets.emplace_back(literal, *p);
  } else {
    // Asio resolves names on a thread of its own, so the bus never blocks.
    asio::ip::tcp::resolver resolver(ex);
    auto resolved = co_await until(resolver.async_resolve(host, port, use_tuple), deadline);
    if (!resolved) co_return "connection to " + addr + " timed out";
    auto [rec, results] = *resolved;
    if (rec) co_return "connect " + addr + ": " + rec.message();
    for (const auto& r : results) targets.push_back(r.endpoint());
  }
  std::string last = "could not resolve to any address";
  std::optional<Socket> conn;
  for (const auto& target : targets) {
    // A new socket for each endpoint: connecting opens it for that endpoint's protocol, so one
    // left from an IPv4 attempt would not serve an IPv6 one.
    Socket s(ex);
    auto done = co_await until(s.async_connect(target, use_tuple), deadline);
    // The deadline is common to all endpoints, so once it has passed there is no time left for the
    // next and the whole dial ends.
    if (!done) co_return "connection to " + addr + " timed out";
    if (auto [cec] = *done; cec) {
      // Only the last failure's text is kept, and it is reported if no endpoint accepts.
      last = cec.message();
      continue;
    }
    conn.emplace(std::move(s));
    break;
  }
  if (!conn) co_return "connect " + addr + ": " + last;
  std::error_code ignored;
  // Sends small frames at once instead of holding them back to be merged. The connection works
  // without the option, so a failure is ignored.
  conn->set_option(asio::ip::tcp::no_delay(true), ignored);
  // Counts the TCP connection itself, whether or not the proof that follows succeeds.
  state->links_opened.fetch_add(1, std::memory_order_relaxed);
  // Must be read before the next line moves the socket away.
  const std::string mine = local_ip(*conn);
  BusConn out{std::move(*conn), std::nullopt};
  if (const std::string* secret = state->bus_secret.get()) {
    std::variant<auth::Session, std::string> proved =
        co_await prove(*state, out.socket, *secret, state->my_node_id(), target, timeout, addr);
    if (auto* e = std::get_if<std::string>(&proved)) co_return std::move(*e);
    out.session.emplace(std::move(std::get<auth::Session>(proved)));
  }
  // Reached only after the proof, if one is required, so a peer that fails it does not influence
  // which address this node takes as its own.
  if (!mine.empty()) state->learn_self_ip(mine);
  co_return std::move(out);
}

asio::awaitable<Trip> round_trip(Millis timeout, ClusterState& state, BusConn& conn, std::string_view addr,
                                 const message::BusMessage& msg) {
  const Clock::time_point deadline = Clock::now() + timeout;
  // Kept in a local because the write refers to its bytes until it completes.
  const std::string frame = conn.session ? conn.session->seal(message::encode(msg)) : message::encode(msg);
  auto wrote = co_await until(asio::async_write(conn.socket, asio::buffer(frame), use_tuple), deadline);
  if (!wrote) co_return Trip{Trip::Kind::TimedOut, std::nullopt, {}};
  if (auto [ec, n] = *wrote; ec) co_return Trip{Trip::Kind::Failed, std::nullopt, {}};
  state.messages_sent.fetch_add(1, std::memory_order_relaxed);

  std::string buffer;
  buffer.reserve(2048);
  char chunk[TRIP_READ];
  for (;;) {
    // With bytes already waiting, a read may win against an expired timer; this check stops a peer
    // that keeps sending from stretching the trip.
    if (Clock::now() >= deadline) co_return Trip{Trip::Kind::TimedOut, std::nullopt, {}};
    auto got = co_await until(conn.socket.async_read_some(asio::buffer(chunk, sizeof chunk), use_tuple), deadline);
    if (!got) co_return Trip{Trip::Kind::TimedOut, std::nullopt, {}};
    auto [ec, n] = *got;
    if (ec || n == 0) co_return Trip{Trip::Kind::Failed, std::nullopt, {}};
    buffer.append(chunk, n);
    // The null pointer stands for a connection without a session. An incomplete message falls
    // through the checks below to another read.
    auth::Next next = auth::next_message(buffer, conn.session ? &*conn.session : nullptr);
    message::Decoded& d = next.decoded;
    if (next.refused) {
      note_refused_peer(state, Refusal::Frame, addr, d.error);
      co_return Trip{Trip::Kind::BadReply, std::nullopt, std::string(addr) + " refused: " + d.error};
    }
    if (d.status == message::Status::Done) {
      state.messages_received.fetch_add(1, std::memory_order_relaxed);
      // Bytes left over mean a second message: with 120 used out of 150 received, the trip is
      // refused even though the first reply decoded well.
      if (d.used != buffer.size())
        co_return Trip{Trip::Kind::BadReply, std::nullopt, std::string(addr) + " sent more than one reply"};
      if (std::optional<std::string> why = message::unfit_field(d.message)) {
        note_refused_peer(state, Refusal::Field, addr, *why);
        co_return Trip{Trip::Kind::BadReply, std::nullopt, std::string(addr) + " refused: " + *why};
      }
      co_return Trip{Trip::Kind::Reply, std::move(d.message), {}};
    }
    if (d.status == message::Status::Error) {
      // Only a field the decoder refused is counted and logged as a refusal; other decoding errors
      // go to the caller alone.
      if (d.refused_field) note_refused_peer(state, Refusal::Field, addr, message::refused_field_reason(d));
      co_return Trip{Trip::Kind::BadReply, std::nullopt, "decode reply from " + std::string(addr) + ": " + d.error};
    }
    // Reached only while the message is still incomplete; it keeps the buffer from growing until
    // the deadline.
    if (message::exceeds_size_limit(buffer))
      co_return Trip{Trip::Kind::BadReply, std::nullopt, "oversized reply from " + std::string(addr)};
  }
}

asio::awaitable<Exchanged> exchange(Millis timeout, std::shared_ptr<ClusterState> state, std::string addr,
                                    std::optional<NodeId> target, message::BusMessage msg) {
  // `state`, `addr` and `msg` are held by value in this coroutine, so the references given to
  // `round_trip` stay valid across its waits.
  std::variant<BusConn, std::string> c = co_await connect(timeout, state, addr, std::move(target));
  if (auto* e = std::get_if<std::string>(&c)) co_return Exchanged{std::nullopt, std::move(*e)};
  BusConn& conn = std::get<BusConn>(c);
  Trip t = co_await round_trip(timeout, *state, conn, addr, msg);
  std::error_code ignored;
  conn.socket.close(ignored);
  switch (t.kind) {
    case Trip::Kind::Reply:
      co_return Exchanged{std::move(t.reply), std::nullopt};
    case Trip::Kind::BadReply:
      co_return Exchanged{std::nullopt, std::move(t.error)};
    // Failed and TimedOut look the same to the caller: neither a reply nor an error text.
    default:
      co_return Exchanged{};
  }
}

}  // namespace velmor::cluster::bus
