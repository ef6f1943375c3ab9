// The node-to-node client of slot migration, its encoders, the test hooks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/os_files.h"
#include "base/text.h"
#include "cluster/migration/flow.h"
#include "cluster/peer_proof.h"
#include "cluster/state.h"
#include "replication/state.h"
#include "resp/write.h"

namespace velmor::cluster::migration {

namespace {

constexpr std::size_t PEER_BUFFER = 8192;
constexpr std::size_t BATCH_COMMANDS = 256;
constexpr std::size_t BATCH_BYTES = 4194303;

// Splits the milliseconds into the two timeval fields: 1500 becomes 1 s and 500000 us. Zero in
// both means no timeout to the socket layer, not an immediate one.
void set_timeout(int fd, int option, uint64_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Connects with a deadline; the socket (blocking again) or the error text.
std::variant<int, std::string> connect_within(const sockaddr* addr, socklen_t len, int family, int timeout_ms) {
  // Non-blocking from the start, so that connect returns at once with EINPROGRESS and the poll
  // below bounds the wait.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::os_error_text(errno);
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS) {
      // Kept before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return base::os_error_text(e);
    }
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      ::close(fd);
      return std::string("connection timed out");
    }
    // A socket also becomes writable when its connect has failed; SO_ERROR tells the two apart.
    int err = 0;
    socklen_t el = sizeof err;
    if (r < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
      const int e = r < 0 ? errno : (err != 0 ? err : errno);
      ::close(fd);
      return base::os_error_text(e);
    }
  }
  // Blocking again, because the send and receive timeouts set later bound blocking calls; left
  // non-blocking, recv would fail at once whenever no data had arrived yet.
  const int flags = ::fcntl(fd, F_GETFL);
  (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Small commands leave at once instead of waiting for earlier data to be acknowledged.
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

std::atomic<bool> TEST_BUS_MUTED{false};

// ---- encoding --------------------------------------------------------------------------------

std::string encode(std::span<const std::string_view> words) { return resp::write::encode_resp_command(words); }

std::string encode(const std::vector<std::string>& words) { return resp::write::encode_resp_command(words); }

// ---- Peer ------------------------------------------------------------------------------------

Peer::Peer(Peer&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)), at_(o.at_) {}

// Closes the descriptor held so far and leaves -1 in the source, so that each descriptor is closed
// once. The read position moves along with the buffer it indexes.
Peer& Peer::operator=(Peer&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    at_ = o.at_;
  }
  return *this;
}

Peer::~Peer() {
  if (fd_ >= 0) ::close(fd_);
}

// Copies the address under the nodes lock and releases it before resolving and connecting, which
// can block for seconds. A node that is not in the table leaves the address empty and ends in the
// same refusal as one without a port. Of the resolved addresses the first alone is tried.
std::variant<Peer, std::string> Peer::connect(const Env& env, const node::NodeId& node) {
  std::string ip;
  uint16_t port = 0;
  {
    lock_order::Read n(env.cluster->nodes_lock);
    if (const auto it = env.cluster->nodes.find(node); it != env.cluster->nodes.end()) {
      ip = it->second.ip;
      port = it->second.client_port;
    }
  }
  if (ip.empty() || port == 0) return std::string("the other node's address is not known");
  const std::string where = ip + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(ip.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr)
    return "could not resolve " + where;
  auto connected = connect_within(found->ai_addr, found->ai_addrlen, found->ai_family, 5000);
  ::freeaddrinfo(found);
  if (std::string* e = std::get_if<std::string>(&connected)) return "could not connect to " + where + ": " + *e;
  // From here the Peer owns the socket, so a failed AUTH below closes it on return.
  Peer peer(std::get<int>(connected));
  set_timeout(peer.fd_, SO_RCVTIMEO, 30'000);
  set_timeout(peer.fd_, SO_SNDTIMEO, 30'000);
  const auto [user, auth] = env.repl->credentials();
  if (!auth.empty()) {
    const std::string_view words[] = {"AUTH", user.empty() ? std::string_view("default") : std::string_view(user),
                                      auth};
    if (Outcome e = peer.send(encode(words), 1)) return "authentication with " + where + " failed: " + *e;
  }
  return peer;
}

// Asks for a nonce, then hands the answer to the prover together with the exchange, so that
// further requests run over this same connection. The exchange sends with no replies expected and
// reads the line itself, since send would drop the text of a '+' line and take other lines for
// failures.
Outcome Peer::prove(const peer_proof::Prover& prover, const node::NodeId& node) {
  const auto exchange = [this](std::string_view request) {
    peer_proof::LineOrFailure out;
    out.failure = send(request, 0);
    if (!out.failure) out.failure = read_line(out.line);
    return out;
  };
  const peer_proof::LineOrFailure challenge = exchange(peer_proof::nonce_request());
  if (challenge.failure) return challenge.failure;
  std::variant<peer_proof::Proved, std::string> proved = peer_proof::prove(prover, node, challenge.line, exchange);
  if (std::string* failure = std::get_if<std::string>(&proved)) return std::move(*failure);
  return std::nullopt;
}

void Peer::set_receive_timeout(uint64_t ms) { set_timeout(fd_, SO_RCVTIMEO, ms); }

// Serves a line from the buffer before receiving more, as one recv may bring several replies. With
// "+OK\r\n+OK\r\n" buffered, the first call returns "+OK" and moves at_ to 5; the second returns
// the other and empties the buffer.
std::optional<std::string> Peer::read_line(std::string& line) {
  for (;;) {
    const std::size_t nl = buf_.find('\n', at_);
    if (nl != std::string::npos) {
      line.assign(buf_, at_, nl - at_);
      at_ = nl + 1;
      if (at_ == buf_.size()) {
        buf_.clear();
        at_ = 0;
      }
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
      return std::nullopt;
    }
    if (at_ > 0) {
      // Drops the lines already handed out, so that the buffer does not grow over a long
      // connection; an unfinished line stays at its front.
      buf_.erase(0, at_);
      at_ = 0;
    }
    char chunk[PEER_BUFFER];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // An expired receive timeout ends up here too, as an errno other than EINTR, and is reported
    // as a failed read.
    if (n < 0) {
      if (errno == EINTR) continue;
      return "read from the other node failed: " + base::os_error_text(errno);
    }
    if (n == 0) return std::string("the other node closed the connection");
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Writes everything, then reads one line per expected reply. The first refusal returns at once and
// leaves the later replies unread, so the next read on this connection would get those instead of
// its own answer.
Outcome Peer::send(std::string_view bytes, std::size_t replies, bool integers) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // The kernel may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return instead of a SIGPIPE, which by default ends the
    // process.
    const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "write to the other node failed: " + base::os_error_text(errno);
    }
    at += static_cast<std::size_t>(n);
  }
  std::string line;
  for (std::size_t i = 0; i < replies; ++i) {
    if (Outcome e = read_line(line)) return e;
    if (!line.empty() && (line[0] == '+' || (integers && line[0] == ':'))) continue;
    // The error text goes without its leading dashes: "-ERR no" becomes "ERR no". An empty line
    // gives an empty text, which still counts as a failure because the Outcome holds a value.
    std::size_t skip = 0;
    while (skip < line.size() && line[skip] == '-') ++skip;
    return line.substr(skip);
  }
  return std::nullopt;
}

std::variant<int64_t, std::string> Peer::ask_integer(std::string_view bytes) {
  if (Outcome e = send(bytes, 0)) return *e;
  std::string line;
  if (Outcome e = read_line(line)) return *e;
  if (!line.empty() && line[0] == ':') {
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(line.data() + 1, line.data() + line.size(), v);
    // The number must fill the line: ":42" gives 42, while ":42x" falls through and comes back as
    // text.
    if (ec == std::errc() && end == line.data() + line.size()) return v;
  }
  std::size_t skip = 0;
  while (skip < line.size() && line[skip] == '-') ++skip;
  return line.substr(skip);
}

// Keeps status, integer and failure apart where send folds them into success or error. Connection
// errors and refusals both arrive in text, with kind left as constructed.
Peer::Answer Peer::ask(std::string_view bytes) {
  Answer out;
  if (Outcome e = send(bytes, 0)) {
    out.text = *e;
    return out;
  }
  std::string line;
  if (Outcome e = read_line(line)) {
    out.text = *e;
    return out;
  }
  if (!line.empty() && line[0] == '+') {
    out.kind = Answer::Kind::status;
    return out;
  }
  if (!line.empty() && line[0] == ':') {
    // Parsing writes straight into out.value, so a line like ":12x" leaves 12 there without
    // setting kind; value counts only when kind is integer.
    const auto [end, ec] = std::from_chars(line.data() + 1, line.data() + line.size(), out.value);
    if (ec == std::errc() && end == line.data() + line.size()) {
      out.kind = Answer::Kind::integer;
      return out;
    }
  }
  std::size_t skip = 0;
  while (skip < line.size() && line[skip] == '-') ++skip;
  out.text = line.substr(skip);
  return out;
}

// Wraps the command for the task and queues it; success may mean merely queued, so the caller must
// end with finish() to send the rest and learn its result.
Outcome Forwarder::add(std::span<const std::string_view> command) {
  words_.assign({"CLUSTER", "SYNCSLOTS", "APPLY", task_id_});
  words_.insert(words_.end(), command.begin(), command.end());
  batch_ += resp::write::encode_resp_command(words_);
  ++count_;
  // Checked after the append, so one large command can take a batch well past the byte limit; it
  // is never split.
  if (count_ < BATCH_COMMANDS && batch_.size() <= BATCH_BYTES) return std::nullopt;
  return finish();
}

// Sends the batch as one pipeline and reads one reply per command. The batch is cleared even on
// failure, so nothing is sent twice; sent_ counts batches that were fully accepted, not commands.
Outcome Forwarder::finish() {
  if (count_ == 0) return std::nullopt;
  Outcome e = peer_.send(batch_, count_);
  batch_.clear();
  count_ = 0;
  if (!e) ++sent_;
  return e;
}

// Stops at the first failed batch. 600 small commands go out as 256, 256 and, through the last
// finish(), 88.
Outcome forward(Peer& peer, std::string_view task_id, const std::vector<std::vector<std::string>>& commands) {
  Forwarder f(peer, task_id);
  std::vector<std::string_view> words;
  for (const std::vector<std::string>& c : commands) {
    words.assign(c.begin(), c.end());
    if (Outcome e = f.add(words)) return e;
  }
  return f.finish();
}

// ---- test hooks ------------------------------------------------------------------------------

Failpoint TEST_HANDOFF_DELAY{"VELMOR_TEST_HANDOFF_DELAY_MS"};
Failpoint TEST_TAKEOVER_DELAY{"VELMOR_TEST_TAKEOVER_DELAY_MS"};
Failpoint TEST_TAKEOVER_LOST{"VELMOR_TEST_TAKEOVER_LOST_MS"};
Failpoint TEST_TAKEOVER_REPLY_DELAY{"VELMOR_TEST_TAKEOVER_REPLY_DELAY_MS"};

// Gives the delay once, then none while fired stays set.
std::optional<uint64_t> test_failpoint(Failpoint& f) {
  const char* value = std::getenv(f.variable);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (!base::is_valid_utf8(text)) return std::nullopt;
  const std::optional<uint64_t> ms = base::read_unsigned(text, UINT64_MAX);
  if (!ms) return std::nullopt;
  // Tested last, so that an unset or unreadable variable does not use the failpoint up; the
  // exchange lets a single thread win.
  if (f.fired.exchange(true, std::memory_order_acq_rel)) return std::nullopt;
  return ms;
}

void test_sleep(uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string duration_text(uint64_t ms) {
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string s = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps the leading zeros: for 1050 ms the remainder 50 becomes "1050", then
    // "050", then "05", giving "1.05s".
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s + "s";
}

}  // namespace velmor::cluster::migration
