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
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace scripted {

class Peer {
 public:
  // One script per expected connection. A connection beyond the scripts is
  // answered with nothing and closed.
  explicit Peer(std::vector<std::string> scripts) : scripts_(std::move(scripts)) {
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
      for (std::size_t off = 0; off < script.size();) {
        const ssize_t n = ::send(c, script.data() + off, script.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      // The script is all this peer says: the client reads its end next.
      ::shutdown(c, SHUT_WR);
      std::string got;
      char buf[4096];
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
