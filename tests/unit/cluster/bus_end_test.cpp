// Ending a bus connection from outside the task that reads it.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "cluster/bus/dialer.h"

namespace velmor::cluster::bus {
namespace {

using asio::ip::tcp;

// A connection ended while its read is in flight takes nothing from a
// connection accepted after it elsewhere (which a closed descriptor's number
// would go to), while the next bus socket takes its place in the event loop.
TEST(BusEnd, AConnectionEndedMidReadTakesNothingFromTheNextOne) {
  asio::io_context io{1};
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const tcp::endpoint at = acceptor.local_endpoint();
  tcp::socket dialer_a(io), dialer_b(io), dialer_c(io);
  dialer_a.connect(at);
  tcp::socket ended(io);
  acceptor.accept(ended);
  std::array<char, 64> got{};
  std::optional<std::size_t> read;
  ended.async_read_some(asio::buffer(got), [&](std::error_code ec, std::size_t n) { read = ec ? 0 : n; });
  io.poll();  // the read is in flight

  dialer_b.connect(at);
  const int next_fd = ::accept(acceptor.native_handle(), nullptr, nullptr);
  ASSERT_GE(next_fd, 0);
  dialer_c.connect(at);
  int later = -1;
  tcp::socket next(io);
  std::array<char, 64> next_got{};
  asio::post(io, [&] {
    end_for_its_task(ended);
    // A client's connection, accepted by another thread, and a bus socket.
    later = ::accept(acceptor.native_handle(), nullptr, nullptr);
    next.assign(tcp::v4(), next_fd);
    next.async_read_some(asio::buffer(next_got), [](std::error_code, std::size_t) {});
  });
  io.poll_one();
  ASSERT_GE(later, 0);

  const std::string request = "*1\r\n$4\r\nPING\r\n";
  asio::write(dialer_c, asio::buffer(request));
  for (int i = 0; i < 1000 && !read; ++i) {
    io.poll();
    if (!read) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(read.has_value()) << "the ended connection's read came back";
  EXPECT_EQ(*read, 0u);
  std::array<char, 64> mine{};
  const ssize_t n = ::recv(later, mine.data(), mine.size(), MSG_DONTWAIT);
  ASSERT_EQ(n, static_cast<ssize_t>(request.size()));
  EXPECT_EQ(std::string(mine.data(), static_cast<std::size_t>(n)), request);
  ::close(later);
}

}  // namespace
}  // namespace velmor::cluster::bus
