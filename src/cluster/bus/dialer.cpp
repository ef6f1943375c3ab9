#include "cluster/bus/dialer.h"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "cluster/bus/auth.h"

namespace velmor::cluster::bus {

namespace {

constexpr std::size_t TRIP_READ = 4096;
constexpr std::size_t HANDSHAKE_READ = 1024;

// Runs `op` until `deadline`; none when the deadline came first (the
// operation is cancelled then).
template <typename T>
asio::awaitable<std::optional<T>> until(asio::awaitable<T> op, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  std::variant<T, std::tuple<std::error_code>> r = co_await (std::move(op) || timer.async_wait(use_tuple));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

std::string ip_text(const asio::ip::address& a) { return a.is_v4() ? a.to_v4().to_string() : a.to_v6().to_string(); }

// The host and port of "host:port" (the port after the last colon; a
// bracketed IPv6 host loses its brackets).
bool split_address(std::string_view addr, std::string& host, std::string& port) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

// The connecting side of the handshake.
asio::awaitable<std::optional<std::string>> answer(Socket& conn, const std::string& secret, Millis timeout) {
  std::string buffer;
  FrameRead nonce = co_await read_frame(conn, buffer, "BUSNONCE", timeout);
  if (!nonce.value) co_return nonce.error + " (is cluster-bus-secret set on that node?)";
  co_return co_await write_all(conn, auth::handshake_frame("BUSAUTH", auth::proof(secret, *nonce.value)));
}

}  // namespace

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

std::string remote_ip(const Socket& conn) {
  std::error_code ec;
  const auto ep = conn.remote_endpoint(ec);
  return ec ? std::string() : ip_text(ep.address());
}

asio::awaitable<std::optional<std::string>> write_all(Socket& conn, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(conn, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> write_all_until(Socket& conn, std::string_view bytes,
                                                            Clock::time_point deadline) {
  auto done = co_await until(asio::async_write(conn, asio::buffer(bytes.data(), bytes.size()), use_tuple), deadline);
  if (!done) co_return std::string("timed out");
  if (auto [ec, n] = *done; ec) co_return ec.message();
  co_return std::nullopt;
}

asio::awaitable<FrameRead> read_frame(Socket& conn, std::string& buffer, std::string_view expected, Millis timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  const std::string name(expected);
  char chunk[HANDSHAKE_READ];
  for (;;) {
    auth::Handshake h = auth::parse_handshake(buffer, name);
    if (h.status == auth::Handshake::Status::Done) {
      buffer.erase(0, h.used);
      co_return FrameRead{std::move(h.value), {}};
    }
    if (h.status == auth::Handshake::Status::Error) co_return FrameRead{std::nullopt, std::move(h.error)};
    auto got = co_await until(conn.async_read_some(asio::buffer(chunk, sizeof chunk), use_tuple), deadline);
    if (!got) co_return FrameRead{std::nullopt, "no " + name + " within " + compact_duration(timeout)};
    auto [ec, n] = *got;
    if (ec == asio::error::eof || (!ec && n == 0)) co_return FrameRead{std::nullopt, "closed before " + name};
    if (ec) co_return FrameRead{std::nullopt, ec.message()};
    buffer.append(chunk, n);
  }
}

asio::awaitable<std::variant<Socket, std::string>> connect(Millis timeout, std::shared_ptr<ClusterState> state,
                                                           std::string addr) {
  const auto ex = co_await asio::this_coro::executor;
  const Clock::time_point deadline = Clock::now() + timeout;
  std::string host;
  std::string port;
  if (!split_address(addr, host, port)) co_return "connect " + addr + ": could not resolve to any address";

  std::vector<asio::ip::tcp::endpoint> targets;
  std::error_code ec;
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
    Socket s(ex);
    auto done = co_await until(s.async_connect(target, use_tuple), deadline);
    if (!done) co_return "connection to " + addr + " timed out";
    if (auto [cec] = *done; cec) {
      last = cec.message();
      continue;
    }
    conn.emplace(std::move(s));
    break;
  }
  if (!conn) co_return "connect " + addr + ": " + last;
  std::error_code ignored;
  conn->set_option(asio::ip::tcp::no_delay(true), ignored);
  state->links_opened.fetch_add(1, std::memory_order_relaxed);
  const std::string mine = local_ip(*conn);
  if (const std::string* secret = state->bus_secret.get()) {
    if (std::optional<std::string> e = co_await answer(*conn, *secret, timeout))
      co_return addr + " did not let us in: " + *e;
  }
  if (!mine.empty()) state->learn_self_ip(mine);
  co_return std::move(*conn);
}

asio::awaitable<Trip> round_trip(Millis timeout, ClusterState& state, Socket& conn, std::string_view addr,
                                 const message::BusMessage& msg) {
  const Clock::time_point deadline = Clock::now() + timeout;
  const std::string frame = message::encode(msg);
  auto wrote = co_await until(asio::async_write(conn, asio::buffer(frame), use_tuple), deadline);
  if (!wrote) co_return Trip{Trip::Kind::TimedOut, std::nullopt, {}};
  if (auto [ec, n] = *wrote; ec) co_return Trip{Trip::Kind::Failed, std::nullopt, {}};
  state.messages_sent.fetch_add(1, std::memory_order_relaxed);

  std::string buffer;
  buffer.reserve(2048);
  char chunk[TRIP_READ];
  for (;;) {
    if (Clock::now() >= deadline) co_return Trip{Trip::Kind::TimedOut, std::nullopt, {}};
    auto got = co_await until(conn.async_read_some(asio::buffer(chunk, sizeof chunk), use_tuple), deadline);
    if (!got) co_return Trip{Trip::Kind::TimedOut, std::nullopt, {}};
    auto [ec, n] = *got;
    if (ec || n == 0) co_return Trip{Trip::Kind::Failed, std::nullopt, {}};
    buffer.append(chunk, n);
    message::Decoded d = message::decode(buffer);
    if (d.status == message::Status::Done) {
      state.messages_received.fetch_add(1, std::memory_order_relaxed);
      if (d.used != buffer.size())
        co_return Trip{Trip::Kind::BadReply, std::nullopt, std::string(addr) + " sent more than one reply"};
      co_return Trip{Trip::Kind::Reply, std::move(d.message), {}};
    }
    if (d.status == message::Status::Error)
      co_return Trip{Trip::Kind::BadReply, std::nullopt, "decode reply from " + std::string(addr) + ": " + d.error};
    if (message::exceeds_size_limit(buffer))
      co_return Trip{Trip::Kind::BadReply, std::nullopt, "oversized reply from " + std::string(addr)};
  }
}

asio::awaitable<Exchanged> exchange(Millis timeout, std::shared_ptr<ClusterState> state, std::string addr,
                                    message::BusMessage msg) {
  std::variant<Socket, std::string> c = co_await connect(timeout, state, addr);
  if (auto* e = std::get_if<std::string>(&c)) co_return Exchanged{std::nullopt, std::move(*e)};
  Socket& conn = std::get<Socket>(c);
  Trip t = co_await round_trip(timeout, *state, conn, addr, msg);
  std::error_code ignored;
  conn.close(ignored);
  switch (t.kind) {
    case Trip::Kind::Reply:
      co_return Exchanged{std::move(t.reply), std::nullopt};
    case Trip::Kind::BadReply:
      co_return Exchanged{std::nullopt, std::move(t.error)};
    default:
      co_return Exchanged{};
  }
}

}  // namespace velmor::cluster::bus
