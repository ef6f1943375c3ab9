#include "cluster/migrate_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>

using namespace velmor::cluster::migrate_client;

namespace {

// A listener on a port the kernel picks, on the loopback address.
class Peer {
 public:
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() { ::close(fd_); }
  uint16_t port() const { return port_; }
  int accept() { return ::accept(fd_, nullptr, nullptr); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

Connection connect_to(uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  auto found = resolve("127.0.0.1", port);
  auto& addresses = std::get<std::vector<Address>>(found);
  auto opened = Connection::open(addresses.at(0), timeout);
  return std::move(std::get<Connection>(opened));
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t read_exactly(int fd, std::size_t want) {
  std::size_t got = 0;
  char buf[65536];
  while (got < want) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// A peer that answers before it reads (as a server answering a pipeline does)
// must not stop both sides: the peer waits for its replies to be taken, and
// we for our requests to be taken.
TEST(MigrateClient, LongPipelinesDoNotStallOnAPeerThatAnswersFirst) {
  Peer peer;
  const std::string line = std::string(1000, 'r') + "\r\n";
  constexpr std::size_t LINES = 16 * 1024;  // ~16 MB of replies
  const std::string request(32u << 20, 'q');
  std::thread server([&] {
    const int fd = peer.accept();
    std::string replies;
    for (std::size_t i = 0; i < LINES; ++i) replies += line;
    send_all(fd, replies);
    EXPECT_EQ(read_exactly(fd, request.size()), request.size());
    ::close(fd);
  });
  {
    // Stalled, both sides would wait for ever: only the time-out ends it.
    // It is long, so that a busy machine does not pass for a stall.
    Connection c = connect_to(peer.port(), std::chrono::milliseconds(60000));
    const std::optional<std::string> failed = c.write_all(request);
    EXPECT_EQ(failed, std::nullopt);
    for (std::size_t i = 0; i < LINES && !failed; ++i) {
      const ReadLine r = c.read_line();
      if (r.kind != ReadLine::Kind::line || r.text != line) {
        ADD_FAILURE() << "line " << i << ": " << r.text.substr(0, 80);
        break;
      }
    }
    if (!failed) { EXPECT_EQ(c.read_line().kind, ReadLine::Kind::closed); }
  }  // closed here, so that the peer's read ends even when the test failed
  server.join();
}

TEST(MigrateClient, LinesSplitAcrossWritesEndsAndLimits) {
  Peer peer;
  std::thread server([&] {
    const int fd = peer.accept();
    send_all(fd, "+O");
    std::this_thread::yield();
    send_all(fd, "K\r\n-ERR x\r\n");
    send_all(fd, std::string(MAX_LINE + 2, 'z'));
    ::shutdown(fd, SHUT_WR);
    read_exactly(fd, 1);
    ::close(fd);
  });
  {
    Connection c = connect_to(peer.port());
    EXPECT_EQ(c.read_line().text, "+OK\r\n");
    EXPECT_EQ(c.read_line().text, "-ERR x\r\n");
    const ReadLine long_line = c.read_line();
    EXPECT_EQ(long_line.kind, ReadLine::Kind::failed);
    EXPECT_EQ(long_line.text, "reply line longer than 1048576 bytes");
  }
  server.join();
}

TEST(MigrateClient, ASilentPeerTimesOutAndAClosedPortIsRefused) {
  Peer peer;
  Connection c = connect_to(peer.port(), std::chrono::milliseconds(50));
  const int fd = peer.accept();
  const ReadLine r = c.read_line();
  EXPECT_EQ(r.kind, ReadLine::Kind::failed);
  EXPECT_EQ(r.text, "timed out");
  ::close(fd);

  uint16_t closed;
  {
    Peer gone;
    closed = gone.port();
  }
  auto found = resolve("127.0.0.1", closed);
  auto opened = Connection::open(std::get<std::vector<Address>>(found).at(0), std::chrono::milliseconds(1000));
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_EQ(std::get<std::string>(opened), "Connection refused (os error 111)");
}

}  // namespace
