// cluster::bus (dialer): the connecting side of the bus, and the byte-level
// helpers both sides share.
//
// `connect` opens a bus connection to "host:port" (with a bus secret: both
// sides prove it, auth.h, and the connection carries the session that seals
// its frames); `round_trip` sends one message on an open connection and reads
// its one reply; `exchange` does connect, round_trip and close in one go
// (MEET, FAILOVER, votes, owner checks). Each names the node it means to
// reach, or none for a MEET by address: with a secret, the peer must prove
// to be that node.
// Nothing here logs but the refusal of a peer that failed its proof (one WARN
// a minute, as the listener's refusals): other failures callers report.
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
#include <vector>

#include "cluster/bus/auth.h"
#include "cluster/bus/codec.h"
#include "cluster/bus/runtime_internal.h"
#include "cluster/state.h"

namespace velmor::cluster::bus {

using Clock = std::chrono::steady_clock;

// An open bus connection. With a bus secret, `session` holds the node the
// peer proved to be and seals every frame either way.
struct BusConn {
  Socket socket;
  std::optional<auth::Session> session;
};

// Opens a bus connection within `timeout` (resolution and every address
// tried), then, with a bus secret, proves it and checks the peer's proof,
// each read within a fresh `timeout`. `target`: the node this node means to
// reach; none for a MEET by address (any node that proves the secret).
// Errors: "connection to {addr} timed out", "connect {addr}: {e}", "{addr}
// did not let us in: {e}", "{addr} refused: {e}" (the peer's proof, logged).
asio::awaitable<std::variant<BusConn, std::string>> connect(Millis timeout, std::shared_ptr<ClusterState> state,
                                                            std::string addr, std::optional<NodeId> target);

struct Trip {
  enum class Kind { Reply, Failed, TimedOut, BadReply } kind = Kind::Failed;
  std::optional<message::BusMessage> reply;  // Reply
  std::string error;                         // BadReply
};
// Writes `msg` and reads exactly one reply, all within `timeout`. BadReply
// texts: "{addr} sent more than one reply", "decode reply from {addr}: {e}",
// "oversized reply from {addr}", "{addr} refused: {e}" (a sealed reply whose
// seal or sender is wrong, or a reply giving a field this node would not
// keep, message::unfit_field; counted and logged). A reply whose field the
// decoder refuses (Decoded::refused_field) is counted and logged as one as
// well. The connection stays with the caller.
asio::awaitable<Trip> round_trip(Millis timeout, ClusterState& state, BusConn& conn, std::string_view addr,
                                 const message::BusMessage& msg);

struct Exchanged {
  std::optional<message::BusMessage> reply;  // none: no reply in time
  std::optional<std::string> error;          // connect, handshake or a bad reply
};
// connect + round_trip (each with `timeout`) + close.
asio::awaitable<Exchanged> exchange(Millis timeout, std::shared_ptr<ClusterState> state, std::string addr,
                                    std::optional<NodeId> target, message::BusMessage msg);

// ---- shared by both sides -------------------------------------------------------

// One handshake frame [expected, `count` values] within `timeout`, reading
// 1024 bytes at a time into `buffer`. Done: the values, and `buffer` keeps
// only the bytes behind the frame. Errors: the parser's (auth.h), "no {name}
// within {limit}", "closed before {name}", or the read error's text.
struct FrameRead {
  std::optional<std::vector<std::string>> values;
  std::string error;
  bool cut = false;  // the error: the frame never came whole (closed, no time left, a read error)
};
asio::awaitable<FrameRead> read_frame(Socket& conn, std::string& buffer, std::string_view expected, std::size_t count,
                                      Millis timeout);

// Writes all of `bytes`; none when done, else the error's text.
asio::awaitable<std::optional<std::string>> write_all(Socket& conn, std::string_view bytes);
// The same, given up at `deadline` ("timed out").
asio::awaitable<std::optional<std::string>> write_all_until(Socket& conn, std::string_view bytes,
                                                            Clock::time_point deadline);

using Refusal = BusRefusal;

// The refusals, each counted in the state and logged as a WARN at most once
// per 60 s process-wide for each kind and side: "Cluster: Refused a bus
// connection from {peer}: {reason}" (the accepting side) and "Cluster:
// Refused the bus peer at {addr}: {reason}" (the dialing side). A kind has
// its own minute so that a dial cut short as a node stops does not hide a
// stranger's forged frame; the kinds, not the texts or the peers, are
// counted, so a flood cannot grow what is kept. What the log holds back the
// counters show.
void note_refused(ClusterState& state, Refusal kind, std::string_view peer, std::string_view reason);
void note_refused_peer(ClusterState& state, Refusal kind, std::string_view addr, std::string_view reason);

// Ends `conn` from another task than the one reading or writing it: that
// task's operations come back (end of file, or cancelled) and it closes the
// socket itself. A socket with an operation in flight is never closed from
// outside: Asio's io_uring service hands a closed socket's state to the next
// socket while the operation is still in the ring, then submits it again by
// the old descriptor's number, which another connection may hold by then
// (its bytes would be read into the dead task and lost to it).
void end_for_its_task(Socket& conn);

// "5s", "3s", "500ms": a time limit as the bus's texts show it.
std::string compact_duration(Millis d);

// The dotted (or IPv6) text of the connection's local / remote ip, an
// IPv4-mapped one in its IPv4 form; empty when the socket cannot say.
std::string local_ip(const Socket& conn);
std::string remote_ip(const Socket& conn);

}  // namespace velmor::cluster::bus
