// cluster::bus (listener): the bus port's listener, the accepting side of the
// handshake and the per-connection message loop.
//
// The listener binds "{bind}:{bus port}" when the bus starts, before the bus
// thread exists (a port that cannot be had stops the node's start), and
// accepts on a thread of its own;
// each accepted connection becomes a coroutine on the bus thread. With a bus
// secret the connection first gets a challenge (BUSNONCE); the dialer must
// prove the secret within 5 s, for this node (BUSDIAL), and this node proves
// it in turn (BUSACCEPT; auth.h). Every frame after that must carry its seal
// and name the proven dialer as its sender, and a dialer that named no node
// (a MEET by address) may send only MEET. With a secret or without, a
// message that gives an address or host name this node would not keep
// (message::unfit_field), or whose field the decoder cannot read
// (Decoded::refused_field: an address that is no text or holds a colon, a
// bad id or port), is refused too. Any refusal closes the connection,
// is counted (CLUSTER INFO) and logged as a throttled WARN (one per minute
// and kind, process-wide). Connections still in their handshake may hold a
// sixteenth of the open-file limit (8 to 256 of
// them): one more closes the oldest, so that a flood from whoever lacks the
// secret leaves descriptors for clients and a place for a peer that proves
// it (the closed one's own task closes its socket, once its read is back).
// Failed accepts pause from 50 ms up to 1 s, with a line a minute at
// most. Then each decoded
// message goes to the dispatch (MFSTART to the manual-failover answer) and
// its reply, if any, is sealed and written before the next message is
// decoded. A frame whose form cannot decode, or an incomplete one breaking
// the size rule, closes the connection (VERBOSE).
//
// Callers: the bus start (runtime.cpp). Concurrency: the connection tasks run
// on the bus thread; the refusal throttle is one atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cluster/bus/runtime_internal.h"
#include "cluster/state.h"

namespace velmor::cluster::bus {

// The bus port's listening socket, bound to "{bind}:{bus port}", or why there
// is none: the system's error number (0 when `bind` is no address, "bad bind:
// invalid socket address syntax") and its text.
struct BusListener {
  int fd = -1;
  int error = 0;
  std::string text;
};
BusListener open_bus_listener(std::string_view bind, uint16_t bus_port);

// Accepts on `fd` for good, on a thread of its own; each connection becomes a
// task on the bus. REQUIRES: the bus runs. The error's text when the thread
// cannot start (`fd` is closed then).
std::optional<std::string> start_accepting(int fd, const std::shared_ptr<ClusterState>& state);

// Serves one accepted connection to its end. `peer`: "ip:port" of the remote.
asio::awaitable<void> handle_bus_connection(Socket conn, std::string peer, std::shared_ptr<ClusterState> state);

}  // namespace velmor::cluster::bus
