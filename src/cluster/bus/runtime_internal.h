// cluster::bus (runtime, Asio side): for the bus's own files only, so that
// Asio stays out of every other includer.
//
// The bus's io_context runs on the bus thread alone; everything that touches
// bus sockets, timers or link queues runs there. `spawn` may be called from
// any thread (it posts). `blocking_pool` is the bus's own pool for steps that
// must block (the manual-failover write cut); bus tasks await it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <tuple>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace velmor::cluster::bus {

// A bus connection: plain TCP (nodes never talk TLS on the bus).
using Socket = asio::ip::tcp::socket;
using Millis = std::chrono::milliseconds;

inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The bus's io_context. REQUIRES: the bus was started (start_bus returned true).
asio::io_context& bus_io();
// The bus's blocking pool. REQUIRES: as bus_io.
asio::thread_pool& bus_blocking_pool();
// Whether the bus runs (its io_context exists).
bool bus_running() noexcept;
// Runs `task` on the bus thread, detached; its exceptions are logged and
// swallowed. Any thread. Dropped when the bus does not run.
void spawn(asio::awaitable<void> task);

// Waits `d` on the bus's clock (the calling coroutine must run on the bus).
asio::awaitable<void> sleep_for(Millis d);

}  // namespace velmor::cluster::bus
