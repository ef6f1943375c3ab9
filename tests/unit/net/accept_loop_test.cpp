// The accept loop on a real runtime: connections are served on the workers,
// CONFIG SET port moves and closes the listener without touching open
// connections, and a pending SHUTDOWN stops the loop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "net/accept_loop.h"
#include "command_context/context.h"
#include "net/listeners.h"
#include "runtime/workers.h"
#include "process/shutdown.h"
#include "store/store.h"
#include "process/services.h"

using namespace velmor;

namespace {

uint16_t local_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A blocking client; -1 when nothing listens.
int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string ping(int fd) {
  if (::send(fd, "PING\r\n", 6, 0) != 6) return "";
  char buf[16];
  ssize_t n = ::recv(fd, buf, 7, MSG_WAITALL);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

uint16_t free_port() {
  auto b = net::listeners::bind_listener(*net::listeners::parse_address("127.0.0.1:0"));
  uint16_t p = local_port(b.fd);
  ::close(b.fd);
  return p;
}

TEST(AcceptLoop, ServesFollowsPortMovesAndStopsOnShutdown) {
  runtime::Runtime rt(2, 1);
  const net::listeners::Address ip = *net::listeners::parse_address("127.0.0.1:0");
  net::listeners::Bound bound = net::listeners::bind_listener(ip);
  ASSERT_TRUE(bound.ok());
  const uint16_t first_port = local_port(bound.fd);
  // The configured pair (7, 8) is this test's own registry record.
  auto record = net::listeners::register_listener(7, 8, ip, true);

  auto state = std::make_shared<net::ServerState>();
  state->services = process::new_services(store::new_store(1, 8));
  net::AcceptLoopArgs args;
  args.runtime = &rt;
  args.listener_fd = bound.fd;
  args.watch = std::make_unique<net::listeners::PortWatch>(record);
  args.state = state;

  std::promise<net::AcceptLoopEnd> ended;
  asio::co_spawn(rt.worker(0), net::run_accept_loop(std::move(args)),
                 [&](std::exception_ptr, net::AcceptLoopEnd end) { ended.set_value(end); });

  int a = dial(first_port);
  ASSERT_GE(a, 0);
  EXPECT_EQ(ping(a), "+PONG\r\n");
  int b = dial(first_port);  // lands on the other worker
  EXPECT_EQ(ping(b), "+PONG\r\n");

  const uint16_t second_port = free_port();
  ASSERT_EQ(net::listeners::move_to(7, 8, second_port), std::nullopt);
  int c = -1;
  for (int i = 0; i < 200 && c < 0; ++i) {
    c = dial(second_port);
    if (c < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(c, 0);
  EXPECT_EQ(ping(c), "+PONG\r\n");
  // Clients of the old port keep working; the old port takes no one new.
  EXPECT_EQ(ping(a), "+PONG\r\n");
  EXPECT_EQ(dial(first_port), -1);

  ASSERT_EQ(net::listeners::move_to(7, 8, 0), std::nullopt);
  int d = 0;
  for (int i = 0; i < 200 && d >= 0; ++i) {
    d = dial(second_port);
    if (d >= 0) {
      ::close(d);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(d, -1);
  EXPECT_EQ(ping(c), "+PONG\r\n");

  process::graceful_shutdown::SHUTDOWN_PENDING.store(true);
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  net::AcceptLoopEnd end = f.get();
  EXPECT_FALSE(end.error);
  EXPECT_EQ(end.reason, net::StopReason::shutdown_command);
  process::graceful_shutdown::SHUTDOWN_PENDING.store(false);
  // Admitted connections are still served after the loop stopped.
  EXPECT_EQ(ping(b), "+PONG\r\n");

  for (int fd : {a, b, c}) ::close(fd);
  rt.stop();
  rt.join();
}

// A supervisor may send SIGTERM the moment it reads the readiness line: by
// then the handler must be in place (else the default action kills us here).
TEST(AcceptLoop, SigtermRightAfterReadyStopsGracefully) {
  runtime::Runtime rt(1, 1);
  auto state = std::make_shared<net::ServerState>();
  state->services = process::new_services(store::new_store(1, 8));
  net::AcceptLoopArgs args;
  args.runtime = &rt;
  args.state = state;
  bool announced = false;
  args.on_ready = [&] {
    announced = true;
    ::kill(::getpid(), SIGTERM);
  };

  std::promise<net::AcceptLoopEnd> ended;
  asio::co_spawn(rt.worker(0), net::run_accept_loop(std::move(args)),
                 [&](std::exception_ptr, net::AcceptLoopEnd end) { ended.set_value(end); });
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  net::AcceptLoopEnd end = f.get();
  EXPECT_TRUE(announced);
  EXPECT_FALSE(end.error);
  EXPECT_EQ(end.reason, net::StopReason::sigterm);
  rt.stop();
  rt.join();
}

}  // namespace
