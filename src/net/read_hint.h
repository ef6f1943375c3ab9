// net::read_hint: whether a client socket may have bytes to read right now,
// as the worker's event loop knows it, so a connection reads once per
// readiness instead of trying a read that can only find nothing.
//
// The event loop marks a socket readable whenever readiness is reported for it
// and, left to itself, tries a read before every wait for more bytes. After a
// read that came back short (or found nothing) the socket is drained: the
// connection clears the mark, and its next wait goes straight to the event
// loop, which reads when new bytes are reported. Clearing is correct only at
// the moment of such a read, before the event loop runs again: any bytes that
// arrive later are reported by it and set the mark again.
//
// Concurrency: the socket's worker thread only (its event loop runs with
// unlocked per-socket state).
#pragma once

#include <asio/ip/tcp.hpp>

namespace velmor::net::read_hint {

// Whether the workers' event loop is io_uring. Its reads and sends are tried
// by the kernel as soon as they are submitted, and everything one loop turn
// submits goes in one system call: a read or send tried directly first only
// adds a call, except a read right after one that filled the buffer.
#if defined(ASIO_HAS_IO_URING_AS_DEFAULT)
inline constexpr bool LOOP_SUBMITS_IO = true;
#else
inline constexpr bool LOOP_SUBMITS_IO = false;
#endif

// The socket's mark, or null where the event loop keeps none we can reach
// (then every wait tries a read first, which is only slower).
bool* of(asio::ip::tcp::socket& socket) noexcept;

}  // namespace velmor::net::read_hint
