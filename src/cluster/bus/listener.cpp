#include "cluster/bus/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <thread>

#include <asio/ip/address.hpp>
#include <asio/post.hpp>

#include "base/loglevel.h"
#include "base/thread_names.h"
#include "cluster/bus/auth.h"
#include "cluster/bus/codec.h"
#include "cluster/bus/dialer.h"
#include "cluster/bus/dispatch.h"
#include "cluster/bus/loops.h"

namespace velmor::cluster::bus {

namespace {

namespace log = base::loglevel;

constexpr Millis PROOF_WAIT{5000};
constexpr std::size_t LOOP_READ = 16384;
// Pauses after failed accepts: the first as short as ever, doubling while
// they fail in a row (descriptors run out until something closes), and one
// line for the log a minute at most.
constexpr auto ACCEPT_PAUSE_FIRST = std::chrono::milliseconds(50);
constexpr auto ACCEPT_PAUSE_MOST = std::chrono::milliseconds(1000);
constexpr uint64_t ACCEPT_ERROR_LOG_EVERY_MS = 60'000;

// Connections that have not proved the bus secret may hold this share of the
// open-file limit, within these bounds: whoever does not know the secret
// cannot take the descriptors that clients and proven peers need.
constexpr uint64_t UNPROVEN_SHARE = 16;
constexpr std::size_t UNPROVEN_FEWEST = 8;
constexpr std::size_t UNPROVEN_MOST = 256;

std::atomic<std::size_t> UNPROVEN_CAP{UNPROVEN_MOST};
// Accepted on the accept thread and not yet counted by the bus thread below:
// a bus thread that falls behind a flood cannot let them pile up either.
std::atomic<std::size_t> ACCEPTED_UNSEEN{0};

std::size_t unproven_cap_for_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return UNPROVEN_MOST;
  const uint64_t share = static_cast<uint64_t>(rl.rlim_cur) / UNPROVEN_SHARE;
  return static_cast<std::size_t>(std::clamp<uint64_t>(share, UNPROVEN_FEWEST, UNPROVEN_MOST));
}

// The connections still in their handshake, oldest first; the bus thread
// alone touches them. When one more would pass the cap, the oldest is closed:
// a peer that knows the secret proves it within a round trip, so it is never
// the oldest for long, and a flood of connections that never prove anything
// costs the newest of them only.
struct Unproven {
  Socket* conn = nullptr;
  bool evicted = false;
};
std::list<Unproven*> UNPROVEN;

class UnprovenSlot {
 public:
  explicit UnprovenSlot(Socket& conn) : entry_{&conn, false} {
    if (UNPROVEN.size() >= UNPROVEN_CAP.load(std::memory_order_relaxed)) {
      Unproven* oldest = UNPROVEN.front();
      UNPROVEN.pop_front();
      oldest->evicted = true;
      // Its task is reading it: ended here, closed there.
      end_for_its_task(*oldest->conn);
    }
    at_ = UNPROVEN.insert(UNPROVEN.end(), &entry_);
  }
  ~UnprovenSlot() { release(); }
  UnprovenSlot(const UnprovenSlot&) = delete;
  UnprovenSlot& operator=(const UnprovenSlot&) = delete;

  // The connection proved the secret (or ended): it counts no more.
  void release() {
    if (!entry_.evicted && !released_) UNPROVEN.erase(at_);
    released_ = true;
  }
  bool evicted() const { return entry_.evicted; }

 private:
  Unproven entry_;
  std::list<Unproven*>::iterator at_;
  bool released_ = false;
};

std::string socket_text(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
  return "[" + std::string(ip) + "]:" + std::to_string(ntohs(a->sin6_port));
}

// Blocking accepts on a plain thread: a listener held by an io_uring ring
// outlives a kill -9 of the process.
void accept_loop(int fd, std::shared_ptr<ClusterState> state) {
  base::thread_names::set_current("velmor-bus-accept");
  auto pause = ACCEPT_PAUSE_FIRST;
  uint64_t last_line_ms = 0;
  uint64_t unlogged = 0;
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      const uint64_t now = now_ms();
      if (last_line_ms == 0 || now - std::min(now, last_line_ms) >= ACCEPT_ERROR_LOG_EVERY_MS) {
        if (log::enabled(log::WARN))
          log::write(log::WARN, std::string("Cluster: Bus accept error: ") + std::strerror(error) +
                                    (unlogged == 0 ? std::string()
                                                   : " (" + std::to_string(unlogged) + " more since the last line)"));
        last_line_ms = now;
        unlogged = 0;
      } else {
        ++unlogged;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::milliseconds>(pause * 2, ACCEPT_PAUSE_MOST);
      continue;
    }
    pause = ACCEPT_PAUSE_FIRST;
    if (ACCEPTED_UNSEEN.load(std::memory_order_relaxed) >= UNPROVEN_CAP.load(std::memory_order_relaxed)) {
      // The bus thread has not even looked at the last ones: this one goes
      // at once rather than wait for a descriptor's worth of its turn.
      ::close(c);
      continue;
    }
    ACCEPTED_UNSEEN.fetch_add(1, std::memory_order_relaxed);
    const bool v6 = ss.ss_family == AF_INET6;
    std::string peer = socket_text(ss);
    asio::post(bus_io(), [c, v6, peer = std::move(peer), state]() mutable {
      ACCEPTED_UNSEEN.fetch_sub(1, std::memory_order_relaxed);
      Socket conn(bus_io());
      std::error_code ec;
      conn.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), c, ec);
      if (ec) {
        ::close(c);
        return;
      }
      spawn(handle_bus_connection(std::move(conn), std::move(peer), std::move(state)));
    });
  }
}

// Why the accepting side of a handshake refused it.
struct Refused {
  Refusal kind;
  std::string reason;
};

// The accepting side of the handshake: the session, or why there is none.
// Bytes the dialer sent behind its proof are appended to `rest`.
asio::awaitable<std::variant<auth::Session, Refused>> challenge(Socket& conn, const std::string& secret,
                                                                const NodeId& me, std::string& rest) {
  const std::string nonce = auth::fresh_nonce();
  if (std::optional<std::string> e = co_await write_all(conn, auth::challenge_frame(nonce)))
    co_return Refused{Refusal::Cut, std::move(*e)};
  std::string buffer;
  FrameRead got = co_await read_frame(conn, buffer, "BUSDIAL", 4, PROOF_WAIT);
  if (!got.values) co_return Refused{got.cut ? Refusal::Cut : Refusal::Proof, std::move(got.error)};
  std::variant<auth::Dial, std::string> dial = auth::check_dial(secret, me, nonce, *got.values);
  if (auto* refusal = std::get_if<std::string>(&dial)) co_return Refused{Refusal::Proof, std::move(*refusal)};
  const auth::Dial& d = std::get<auth::Dial>(dial);
  if (std::optional<std::string> e = co_await write_all(conn, auth::accept_frame(secret, me, d, nonce)))
    co_return Refused{Refusal::Cut, std::move(*e)};
  rest.append(buffer);
  co_return auth::Session(secret, auth::Side::Acceptor, nonce, d.nonce, d.dialer, me, d.named_target);
}

void log_connection_error(std::string_view peer, const std::string& error) {
  if (error.find("unexpected end of file") != std::string::npos || error.find("End of file") != std::string::npos ||
      error.find("Connection reset") != std::string::npos)
    return;
  if (log::enabled(log::VERBOSE))
    log::write(log::VERBOSE, "Cluster: Bus connection error from " + std::string(peer) + ": " + error);
}

}  // namespace

BusListener open_bus_listener(std::string_view bind, uint16_t bus_port) {
  BusListener out;
  const auto failed = [&out](int error) {
    out.error = error;
    out.text = std::strerror(error);
    return out;
  };
  const std::string text = std::string(bind) + ":" + std::to_string(bus_port);
  std::error_code ec;
  const asio::ip::address addr = asio::ip::make_address(std::string(bind), ec);
  if (ec) {
    out.text = "bad bind: invalid socket address syntax";
    return out;
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (addr.is_v4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(bus_port);
    const auto bytes = addr.to_v4().to_bytes();
    std::memcpy(&a->sin_addr, bytes.data(), bytes.size());
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(bus_port);
    const auto bytes = addr.to_v6().to_bytes();
    std::memcpy(&a->sin6_addr, bytes.data(), bytes.size());
    len = sizeof *a;
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 511) != 0) {
    const int error = errno;
    ::close(fd);
    return failed(error);
  }
  if (log::enabled(log::INFO)) log::write(log::INFO, "Cluster: Bus listener bound on " + text);
  out.fd = fd;
  return out;
}

std::optional<std::string> start_accepting(int fd, const std::shared_ptr<ClusterState>& state) {
  // Read after start-up fitted the limit to maxclients.
  UNPROVEN_CAP.store(unproven_cap_for_limit(), std::memory_order_relaxed);
  try {
    std::thread(accept_loop, fd, state).detach();
  } catch (const std::system_error& e) {
    ::close(fd);
    return std::string(e.what());
  }
  return std::nullopt;
}

asio::awaitable<void> handle_bus_connection(Socket conn, std::string peer, std::shared_ptr<ClusterState> state) {
  std::error_code ignored;
  conn.set_option(asio::ip::tcp::no_delay(true), ignored);
  if (const std::string mine = local_ip(conn); !mine.empty()) state->learn_self_ip(mine);
  const std::string peer_ip = remote_ip(conn);
  std::string buffer;
  buffer.reserve(4096);
  std::optional<auth::Session> session;
  if (const std::string* secret = state->bus_secret.get()) {
    UnprovenSlot unproven(conn);
    std::variant<auth::Session, Refused> proved = co_await challenge(conn, *secret, state->my_node_id(), buffer);
    if (const auto* refused = std::get_if<Refused>(&proved)) {
      if (unproven.evicted())
        note_refused(*state, Refusal::Crowded, peer,
                     "it had not proved the secret yet when newer connections took its place (at most " +
                         std::to_string(UNPROVEN_CAP.load(std::memory_order_relaxed)) + " may wait to)");
      else
        note_refused(*state, refused->kind, peer, refused->reason);
      co_return;
    }
    unproven.release();
    session.emplace(std::move(std::get<auth::Session>(proved)));
  }
  std::string chunk(LOOP_READ, '\0');
  for (;;) {
    auth::Next next = auth::next_message(buffer, session ? &*session : nullptr);
    message::Decoded& d = next.decoded;
    if (next.refused) {
      note_refused(*state, Refusal::Frame, peer, d.error);
      co_return;
    }
    if (d.status == message::Status::Done && session && !session->named_target() &&
        !std::holds_alternative<message::Meet>(d.message)) {
      // A dialer that named no node may be talking to another node through
      // this one: what it says is meant for whoever it met, a MEET only.
      note_refused(*state, Refusal::MeetOnly, peer,
                   "a connection whose dialer named no node may carry MEET only, not " +
                       std::string(message::kind_word(d.message)));
      co_return;
    }
    if (d.status == message::Status::Done) {
      // Whoever sent it, a field this node could not keep (nor write to
      // nodes.conf and read back) ends the connection with nothing taken.
      if (std::optional<std::string> why = message::unfit_field(d.message)) {
        note_refused(*state, Refusal::Field, peer, *why);
        co_return;
      }
    }
    if (d.status == message::Status::Error) {
      if (d.refused_field)
        note_refused(*state, Refusal::Field, peer, message::refused_field_reason(d));
      else
        log_connection_error(peer, "bus protocol error: " + d.error);
      co_return;
    }
    if (d.status == message::Status::NeedMore) {
      if (message::exceeds_size_limit(buffer)) {
        log_connection_error(peer, "bus message exceeds size limit");
        co_return;
      }
      auto [ec, n] = co_await conn.async_read_some(asio::buffer(chunk.data(), chunk.size()), use_tuple);
      if (ec == asio::error::eof || (!ec && n == 0)) co_return;
      if (ec) {
        log_connection_error(peer, ec.message());
        co_return;
      }
      buffer.append(chunk.data(), n);
      continue;
    }
    state->messages_received.fetch_add(1, std::memory_order_relaxed);
    std::optional<std::string> reply;
    if (auto* mf = std::get_if<message::MfStart>(&d.message)) {
      if (std::optional<message::BusMessage> r = co_await answer_mfstart(state, *mf)) reply = message::encode(*r);
    } else {
      reply = process_message(state, std::move(d.message), peer_ip);
    }
    buffer.erase(0, d.used);
    if (!reply || TEST_BUS_MUTED.load(std::memory_order_relaxed)) continue;
    if (session) reply = session->seal(std::move(*reply));
    if (std::optional<std::string> e = co_await write_all(conn, *reply)) {
      log_connection_error(peer, *e);
      co_return;
    }
    state->messages_sent.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace velmor::cluster::bus
