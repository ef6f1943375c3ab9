// Closing a client's connection while its push writer is still writing.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "clients/channels.h"
#include "net/connection_io_internal.h"

namespace velmor::net::connection_io {
namespace {

using asio::ip::tcp;

// A client that stopped reading has a push write in flight when it is killed
// and its connection ends. None of its frames may reach a client accepted
// after it (which the closed descriptor's number goes to), while the next
// socket of the event loop takes its place.
TEST(ConnectionEnd, AKilledClientsPushWriteNeverReachesTheNextClient) {
  asio::io_context io{1};
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const tcp::endpoint at = acceptor.local_endpoint();
  tcp::socket stalled(io), dialer_b(io), dialer_c(io);
  stalled.open(tcp::v4());
  stalled.set_option(asio::socket_base::receive_buffer_size(4096));
  stalled.connect(at);
  tcp::socket served(io);
  acceptor.accept(served);
  served.set_option(asio::socket_base::send_buffer_size(4096));

  auto conn = std::make_shared<Conn>(std::move(served));
  auto [tx, rx] = clients::push_channel();
  conn->push_rx = std::move(rx);
  // More than the stalled client's buffers take: the write stays in flight.
  ASSERT_EQ(tx.try_send(std::string(4u << 20, 'x')), clients::PushResult::kSent);
  bool writer_done = false;
  asio::co_spawn(io, push_writer(conn), [&](std::exception_ptr) { writer_done = true; });
  io.poll();
  ASSERT_TRUE(conn->write_busy) << "the push write is in flight";

  dialer_b.connect(at);
  const int next_fd = ::accept(acceptor.native_handle(), nullptr, nullptr);
  ASSERT_GE(next_fd, 0);
  dialer_c.connect(at);
  int later = -1;
  tcp::socket next(io);
  std::array<char, 64> next_got{};
  bool closed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        conn->on_kill();
        conn->ended = true;
        co_await close_when_idle(*conn);
        closed = true;
        // A client's connection, accepted by another thread, and a socket of
        // this event loop.
        later = ::accept(acceptor.native_handle(), nullptr, nullptr);
        next.assign(tcp::v4(), next_fd);
        next.async_read_some(asio::buffer(next_got), [](std::error_code, std::size_t) {});
      },
      asio::detached);

  std::array<char, 4096> theirs{};
  ssize_t stolen = -1;
  for (int i = 0; i < 2000 && !(closed && writer_done) && stolen <= 0; ++i) {
    io.poll();
    stolen = ::recv(dialer_c.native_handle(), theirs.data(), theirs.size(), MSG_DONTWAIT);
    if (!(closed && writer_done) && stolen <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_LE(stolen, 0) << "the ended client's frame reached the next client";
  ASSERT_TRUE(closed);
  EXPECT_TRUE(writer_done) << "the push writer was out of the socket before it closed";
  ASSERT_GE(later, 0);
  io.poll();
  EXPECT_LE(::recv(dialer_c.native_handle(), theirs.data(), theirs.size(), MSG_DONTWAIT), 0);
  ::close(later);
}

}  // namespace
}  // namespace velmor::net::connection_io
