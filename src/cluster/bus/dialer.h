// cluster::bus (dialer): the connecting side of the bus, and the byte-level
// helpers both sides share.
//
// `connect` opens a bus connection to "host:port" (answering the peer's
// challenge when this node has a bus secret); `round_trip` sends one message
// on an open connection and reads its one reply; `exchange` does connect,
// round_trip and close in one go (MEET, FAILOVER, votes, owner checks).
// Nothing here logs: callers say what they need.
//
// Callers: coroutines on the bus thread only (bus_io). A connection belongs
// to the coroutine that holds it; the counters of the state are atomics.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cluster/bus/codec.h"
#include "cluster/bus/runtime_internal.h"
#include "cluster/state.h"

namespace velmor::cluster::bus {

using Clock = std::chrono::steady_clock;

// Opens a bus connection within `timeout` (resolution and every address
// tried), then, with a bus secret, answers the challenge within a fresh
// `timeout`. Errors: "connection to {addr} timed out", "connect {addr}: {e}",
// "{addr} did not let us in: {e}". A wrong proof is not noticed here: the
// peer closes, and the next read sees it.
asio::awaitable<std::variant<Socket, std::string>> connect(Millis timeout, std::shared_ptr<ClusterState> state,
                                                           std::string addr);

struct Trip {
  enum class Kind { Reply, Failed, TimedOut, BadReply } kind = Kind::Failed;
  std::optional<message::BusMessage> reply;  // Reply
  std::string error;                         // BadReply
};
// Writes `msg` and reads exactly one reply, all within `timeout`. BadReply
// texts: "{addr} sent more than one reply", "decode reply from {addr}: {e}",
// "oversized reply from {addr}". The connection stays with the caller.
asio::awaitable<Trip> round_trip(Millis timeout, ClusterState& state, Socket& conn, std::string_view addr,
                                 const message::BusMessage& msg);

struct Exchanged {
  std::optional<message::BusMessage> reply;  // none: no reply in time
  std::optional<std::string> error;          // connect, handshake or a bad reply
};
// connect + round_trip (each with `timeout`) + close.
asio::awaitable<Exchanged> exchange(Millis timeout, std::shared_ptr<ClusterState> state, std::string addr,
                                    message::BusMessage msg);

// ---- shared by both sides -------------------------------------------------------

// One handshake frame [expected, value] within `timeout`, reading 1024 bytes
// at a time into `buffer`. Done: the value, and `buffer` keeps only the bytes
// behind the frame. Errors: the parser's ("expected {name} first", "expected
// {name} first: {e}", "oversized {name}"), "no {name} within {limit}",
// "closed before {name}", or the read error's text.
struct FrameRead {
  std::optional<std::string> value;
  std::string error;
};
asio::awaitable<FrameRead> read_frame(Socket& conn, std::string& buffer, std::string_view expected, Millis timeout);

// Writes all of `bytes`; none when done, else the error's text.
asio::awaitable<std::optional<std::string>> write_all(Socket& conn, std::string_view bytes);
// The same, given up at `deadline` ("timed out").
asio::awaitable<std::optional<std::string>> write_all_until(Socket& conn, std::string_view bytes,
                                                            Clock::time_point deadline);

// "5s", "3s", "500ms": a time limit as the bus's texts show it.
std::string compact_duration(Millis d);

// The dotted (or IPv6) text of the connection's local / remote ip; empty when
// the socket cannot say.
std::string local_ip(const Socket& conn);
std::string remote_ip(const Socket& conn);

}  // namespace velmor::cluster::bus
