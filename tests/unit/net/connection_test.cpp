// The connection task over a real loopback socket: replies, kill signals from
// another thread, and frames pushed by other tasks.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "clients/registry.h"
#include "command_context/context.h"
#include "net/connection_task.h"
#include "store/store.h"
#include "process/services.h"

using namespace velmor;

namespace {

using asio::ip::tcp;

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto services = process::new_services(store::new_store(2, 8));
    registry_ = services->registry;
    auto state = std::make_shared<net::ServerState>();
    state->services = std::move(services);
    state_ = std::move(state);
    worker_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    work_.reset();
    io_.stop();
    worker_.join();
    if (client_ >= 0) ::close(client_);
  }

  // Connects a plain blocking client and serves its socket with handle_client
  // on the worker; returns the client id it gets.
  uint64_t connect() {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t port = acceptor.local_endpoint().port();
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    timeval tv{5, 0};
    ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    tcp::socket accepted(io_);
    acceptor.accept(accepted);
    const uint64_t id = clients::NEXT_CLIENT_ID.load();
    asio::co_spawn(io_, net::handle_client(std::move(accepted), "127.0.0.1:1", state_),
                   [this](std::exception_ptr, std::error_code ec) { ended_.set_value(ec); });
    return id;
  }

  void send(std::string_view bytes) { ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size()); }

  // Reads exactly n bytes (or less at EOF / timeout).
  std::string receive(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      ssize_t got = ::recv(client_, buf, std::min(sizeof buf, n - out.size()), 0);
      // This thread made the acceptor, so the event loop may signal it when
      // its own work completes.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  bool sees_eof() {
    char c;
    ssize_t got;
    do got = ::recv(client_, &c, 1, 0);
    while (got < 0 && errno == EINTR);
    return got == 0;
  }

  bool registered(uint64_t id) { return registry_->get(id).has_value(); }

  // The task's end, or an error of its own when it has not ended in 5 s.
  std::error_code wait_end() {
    auto f = ended_.get_future();
    if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the connection task did not end";
      return std::make_error_code(std::errc::timed_out);
    }
    return f.get();
  }

  // Polls `done` for up to 5 s.
  template <class Pred>
  bool eventually(Pred done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread worker_;
  clients::ClientRegistry registry_;
  std::shared_ptr<const net::ServerState> state_;
  std::promise<std::error_code> ended_;
  int client_ = -1;
};

TEST_F(ConnectionTest, KillEndsAnIdleConnectionWithoutAReply) {
  const uint64_t id = connect();
  send("PING\r\n");
  EXPECT_EQ(receive(7), "+PONG\r\n");
  EXPECT_TRUE(registered(id));
  // Fired from this (another) thread while the task waits in its read.
  registry_->kill(id);
  EXPECT_FALSE(wait_end());
  EXPECT_TRUE(sees_eof());
  EXPECT_FALSE(registered(id));
}

TEST_F(ConnectionTest, KillWhileARequestIsHalfReceived) {
  const uint64_t id = connect();
  send("*2\r\n$4\r\nECHO\r\n$5\r\nhel");
  // The task has registered and holds the partial request's bytes.
  ASSERT_TRUE(eventually([&] {
    const std::optional<clients::ClientInfo> record = registry_->get(id);
    return record && (record->qbuf_figures->load() >> 32) != 0;
  }));
  registry_->kill(id);
  EXPECT_FALSE(wait_end());
  EXPECT_TRUE(sees_eof());
}

TEST_F(ConnectionTest, PushedFramesReachTheClientBetweenReplies) {
  const uint64_t id = connect();
  send("PING\r\n");
  EXPECT_EQ(receive(7), "+PONG\r\n");
  std::optional<clients::ClientInfo> record = registry_->get(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->push.try_send(">2\r\n$4\r\nnote\r\n$1\r\nx\r\n"), clients::PushResult::kSent);
  EXPECT_EQ(receive(21), ">2\r\n$4\r\nnote\r\n$1\r\nx\r\n");
  send("PING\r\n");
  EXPECT_EQ(receive(7), "+PONG\r\n");
  send("QUIT\r\n");
  EXPECT_EQ(receive(5), "+OK\r\n");
  EXPECT_FALSE(wait_end());
  EXPECT_FALSE(registered(id));
  // The record's sender outlives the connection: pushing now finds it gone.
  EXPECT_EQ(record->push.try_send("x"), clients::PushResult::kClosed);
}

TEST_F(ConnectionTest, PeerResetIsReportedAsAConnectionReset) {
  connect();
  send("PING\r\n");
  EXPECT_EQ(receive(7), "+PONG\r\n");
  linger l{1, 0};
  ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(client_);
  client_ = -1;
  std::error_code ec = wait_end();
  ASSERT_TRUE(ec);
  EXPECT_NE(ec.message().find("Connection reset"), std::string::npos) << ec.message();
}

}  // namespace
