// Listening sockets: the main address, start-up binding and its message, and
// port moves seen through a PortWatch.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "net/listeners.h"

using namespace velmor;

namespace {

using net::listeners::PortWatch;

// The port the kernel gave a socket bound to port 0.
uint16_t local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

// A port that was free a moment ago.
uint16_t free_port() {
  auto bound = net::listeners::bind_listener(*net::listeners::parse_address("127.0.0.1:0"));
  uint16_t p = local_port(bound.fd);
  close(bound.fd);
  return p;
}

TEST(Listen, MainAddressForms) {
  struct Case {
    std::string bind;
    uint16_t port;
    std::string text;  // empty: does not parse
  };
  const Case cases[] = {
      {"0.0.0.0", 6380, "0.0.0.0:6380"},
      {"127.0.0.1", 0, "127.0.0.1:0"},
      {"::1", 7000, "[::1]:7000"},  // bracketed for the port separator
      {"[::]", 7000, "[::]:7000"},
      {"localhost", 6380, ""},
      {"1.2.3", 6380, ""},
      {"", 6380, ""},
  };
  for (const Case& c : cases) {
    net::listeners::MainAddress m = net::listeners::main_address(c.bind, c.port);
    if (c.text.empty()) {
      EXPECT_FALSE(m.address) << c.bind;
      EXPECT_FALSE(m.error.empty()) << c.bind;
    } else {
      ASSERT_TRUE(m.address) << c.bind;
      EXPECT_EQ(m.address->text(), c.text);
      EXPECT_EQ(m.address->port(), c.port);
    }
  }
}

TEST(Listen, BindFailureTellsWhatToDo) {
  auto first = net::listeners::bind_listener(*net::listeners::parse_address("127.0.0.1:0"));
  ASSERT_TRUE(first.ok());
  const uint16_t port = local_port(first.fd);
  // SO_REUSEADDR does not let a second listener onto a listening port.
  auto second = net::listeners::bind_listener(*net::listeners::parse_address("127.0.0.1:" + std::to_string(port)));
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.message, "Can't listen on 127.0.0.1:" + std::to_string(port) + ": " + second.error.message() +
                                ". Another process — often another Velmor or Redis — is using the port. Stop it, "
                                "or start this server with another --port");
  close(first.fd);

  auto foreign = net::listeners::bind_listener(*net::listeners::parse_address("203.0.113.7:0"));
  EXPECT_FALSE(foreign.ok());
  EXPECT_TRUE(foreign.message.ends_with("The bind address is not an address of this machine; check --bind"));
}

TEST(Listen, PortMovesReachTheWatch) {
  const net::listeners::Address ip = *net::listeners::parse_address("127.0.0.1:0");
  // A configured pair no other test uses: (1, 2).
  auto record = net::listeners::register_listener(1, 2, ip, true);
  PortWatch watch(record);
  std::atomic<int> wakes{0};
  watch.set_waker([&] { ++wakes; });
  EXPECT_EQ(net::listeners::current_port(1, 2, net::listeners::Kind::plaintext), 1);
  EXPECT_EQ(net::listeners::current_port(1, 2, net::listeners::Kind::tls), 2);
  EXPECT_EQ(watch.poll().kind, PortWatch::Change::Kind::none);

  EXPECT_EQ(net::listeners::move_to(9, 9, 1234), std::optional<std::string>("the server is not listening"));

  const uint16_t target = free_port();
  EXPECT_EQ(net::listeners::move_to(1, 2, target), std::nullopt);
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_EQ(net::listeners::current_port(1, 2, net::listeners::Kind::plaintext), target);
  PortWatch::Change change = watch.poll();
  ASSERT_EQ(change.kind, PortWatch::Change::Kind::listen_on);
  EXPECT_EQ(local_port(change.fd), target);
  EXPECT_EQ(watch.poll().kind, PortWatch::Change::Kind::none);

  // Moving to the port in force changes nothing and wakes nobody.
  EXPECT_EQ(net::listeners::move_to(1, 2, target), std::nullopt);
  EXPECT_EQ(wakes.load(), 1);

  // A port in use: the system's text, nothing changed.
  auto busy = net::listeners::bind_listener(*net::listeners::parse_address("127.0.0.1:0"));
  std::optional<std::string> refused = net::listeners::move_to(1, 2, local_port(busy.fd));
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("in use"), std::string::npos) << *refused;
  EXPECT_EQ(net::listeners::current_port(1, 2, net::listeners::Kind::plaintext), target);
  EXPECT_EQ(watch.poll().kind, PortWatch::Change::Kind::none);
  close(busy.fd);

  // Closing: the watch is told to stop listening.
  EXPECT_EQ(net::listeners::move_to(1, 2, 0), std::nullopt);
  EXPECT_EQ(net::listeners::current_port(1, 2, net::listeners::Kind::plaintext), 0);
  EXPECT_EQ(watch.poll().kind, PortWatch::Change::Kind::stop);
  close(change.fd);

  // A waker installed while a change is unseen is called at once.
  EXPECT_EQ(net::listeners::move_to(1, 2, free_port()), std::nullopt);
  std::atomic<int> late{0};
  watch.set_waker([&] { ++late; });
  EXPECT_EQ(late.load(), 1);
  change = watch.poll();
  ASSERT_EQ(change.kind, PortWatch::Change::Kind::listen_on);
  close(change.fd);
  watch.set_waker(nullptr);
}

TEST(Listen, ASecondMoveBeforeTheWatchLooksReplacesTheSockets) {
  const net::listeners::Address ip = *net::listeners::parse_address("127.0.0.1:0");
  auto record = net::listeners::register_listener(3, 4, ip, true);
  PortWatch watch(record);
  const uint16_t a = free_port();
  ASSERT_EQ(net::listeners::move_to(3, 4, a), std::nullopt);
  uint16_t b = free_port();
  while (b == a) b = free_port();
  ASSERT_EQ(net::listeners::move_to(3, 4, b), std::nullopt);
  PortWatch::Change change = watch.poll();
  ASSERT_EQ(change.kind, PortWatch::Change::Kind::listen_on);
  EXPECT_EQ(local_port(change.fd), b);
  // The first move's socket was closed: its port is free again.
  auto again = net::listeners::bind_listener(*net::listeners::parse_address("127.0.0.1:" + std::to_string(a)));
  EXPECT_TRUE(again.ok()) << again.message;
  close(again.fd);
  close(change.fd);
}

}  // namespace
