// A stand-in master for the tests of node-to-node requests: a TCP listener
// on 127.0.0.1 that answers each accepted connection, in order, with the next
// scripted bytes, then keeps what the connection sent until the other side
// closes it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace scripted {

// Where a script has ANSWER, the peer reads until the connection sent a
// whole CLUSTER PEERPROOF, and sends what its Answer makes of that
// command's words (CLUSTER and PEERPROOF first): a verifier's answer is made
// for the prover's nonce, which is fresh each time.
inline const std::string ANSWER = std::string("\0answer\0", 8);
using Answer = std::function<std::string(const std::vector<std::string>& peerproof)>;

// The words of the first whole CLUSTER PEERPROOF in `bytes` at or after
// `from`, and where it ends; none while there is none.
inline std::optional<std::pair<std::vector<std::string>, std::size_t>> peerproof_in(std::string_view bytes,
                                                                                      std::size_t from) {
  const std::string head = "$7\r\nCLUSTER\r\n$9\r\nPEERPROOF\r\n";
  const std::size_t at = bytes.find(head, from);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t star = bytes.rfind('*', at);
  const std::size_t count = std::stoul(std::string(bytes.substr(star + 1, at - star - 3)));
  std::vector<std::string> words = {"CLUSTER", "PEERPROOF"};
  std::size_t pos = at + head.size();
  while (words.size() < count) {
    const std::size_t eol = bytes.find("\r\n", pos);
    if (eol == std::string_view::npos) return std::nullopt;
    const std::size_t len = std::stoul(std::string(bytes.substr(pos + 1, eol - pos - 1)));
    if (bytes.size() < eol + 2 + len + 2) return std::nullopt;
    words.emplace_back(bytes.substr(eol + 2, len));
    pos = eol + 2 + len + 2;
  }
  return std::make_pair(std::move(words), pos);
}

// `bytes` with the prover's nonce of each CLUSTER PEERPROOF (its sixth word)
// written as forty x: what a test compares, the nonce being fresh.
inline std::string without_prover_nonces(std::string bytes) {
  for (std::size_t from = 0;;) {
    const auto found = peerproof_in(bytes, from);
    if (!found) return bytes;
    if (found->first.size() == 6) bytes.replace(found->second - 42, 40, std::string(40, 'x'));
    from = found->second;
  }
}

class Peer {
 public:
  // One script per expected connection. A connection beyond the scripts is
  // answered with nothing and closed.
  explicit Peer(std::vector<std::string> scripts, Answer answer = {})
      : scripts_(std::move(scripts)), answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t port() const { return port_; }
  // What each connection sent, in the order they were accepted, once `n`
  // connections have been closed by the client (at most 10 s).
  std::vector<std::string> received(std::size_t n) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, std::chrono::seconds(10), [&] { return received_.size() >= n; });
    return received_;
  }

 private:
  void serve() {
    for (std::size_t i = 0;; ++i) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      const std::string script = i < scripts_.size() ? scripts_[i] : std::string();
      const auto say = [c](std::string_view bytes) {
        for (std::size_t off = 0; off < bytes.size();) {
          const ssize_t n = ::send(c, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
          if (n <= 0) return;
          off += static_cast<std::size_t>(n);
        }
      };
      std::string got;
      char buf[4096];
      std::size_t answered = 0;  // where the last answered PEERPROOF ended
      for (std::size_t from = 0;;) {
        const std::size_t mark = script.find(ANSWER, from);
        say(std::string_view(script).substr(from, mark == std::string::npos ? std::string::npos : mark - from));
        if (mark == std::string::npos) break;
        std::optional<std::pair<std::vector<std::string>, std::size_t>> proof;
        while (!(proof = peerproof_in(got, answered))) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        if (!proof) break;
        answered = proof->second;
        say(answer_(proof->first));
        from = mark + ANSWER.size();
      }
      // The script is all this peer says: the client reads its end next.
      ::shutdown(c, SHUT_WR);
      for (;;) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      ::close(c);
      std::lock_guard<std::mutex> g(mu_);
      received_.push_back(std::move(got));
      cv_.notify_all();
    }
  }

  std::vector<std::string> scripts_;
  Answer answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
};

// A port nothing listens on: bound, then closed.
inline uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The RESP array of bulk strings of `words`.
inline std::string command(std::initializer_list<std::string_view> words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (std::string_view w : words) out += "$" + std::to_string(w.size()) + "\r\n" + std::string(w) + "\r\n";
  return out;
}

// The challenge a node asks for first on a connection of its own to another
// (cluster/peer_proof.h), and the answer of a node that predates the proof,
// which asks for none and reads the connection's name.
inline const std::string PEERNONCE = command({"CLUSTER", "PEERNONCE"});
inline const std::string OLDER = "-ERR unknown subcommand 'PEERNONCE'. Try CLUSTER HELP.\r\n";

}  // namespace scripted
