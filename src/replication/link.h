// replication (replica link, master side): serves one replica on the client
// connection that sent SYNC or PSYNC, from the hand-over until the replica
// goes away.
//
// In cluster mode the link first waits (bounded, without blocking the
// worker) until this master's record of the replica would come back after a
// crash, so that no replica holds its data unknown to its next start, and
// WAIT counts no replica that is not on it (ReplicaProgress::on_record).
// Then it chooses between continuing the replica from the hub's backlog
// ("+CONTINUE") and sending it the whole dataset (the cut, "+FULLRESYNC" and
// the image), writes that answer, then drains the replica's queue onto the
// socket in batches of up to about 4 MiB (the writer) and turns the
// replica's REPLCONF ACK lines into hub acknowledgements (the reader). It
// never produces stream bytes itself: every byte after the answer comes from
// the hub, in stream order.
//
// Threads: runs on the connection's own executor (its worker); the writer
// and the reader are coroutines on the same executor, so the socket has one
// writer at a time and the answer precedes every stream byte. The cut runs on
// the blocking pool (ReplState::run_blocking) and the link awaits it. The connection layer stops its
// own push writer before the hand-over and closes the socket once the link
// returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "clients/registry.h"
#include "replication/hub_msg.h"
#include "replication/link_request.h"
#include "store/store.h"

namespace velmor::replication {

class ReplState;

// Replica ids: each link takes the next one; never reused.
inline std::atomic<uint64_t> NEXT_REPLICA_ID{1};

// What the connection layer hands to the link.
struct LinkArgs {
  std::string peer;                       // the connection's peer address text
  std::optional<PsyncRequest> request;    // none: the whole dataset is sent
  bool sync_command = false;              // SYNC (no "+FULLRESYNC" line) rather than PSYNC
  std::optional<uint16_t> announced_port; // REPLCONF listening-port, if any
  std::string node_id;                    // the cluster node id it proved; empty: none
  asio::ip::tcp::socket* socket = nullptr;  // used only by the link until it returns
  std::shared_ptr<void> keep_alive;       // keeps the socket's owner alive while tasks run
  std::function<bool()> killed;           // CLIENT KILL named this connection
  store::Store store;
  std::shared_ptr<ReplState> repl;
};

// Serves the replica until the link ends; the error of a failed cut, else
// success. The caller closes the connection afterwards, whatever the result.
asio::awaitable<std::error_code> handle_replica_connection(LinkArgs args);

// Result of asking the hub to continue a replica.
struct Continuation {
  bool accepted = false;
  std::optional<ReplicaRegistration> registration;  // handed back when refused
};

// Sends HubMsg::Psync and waits for the answer. A hub channel closed at the
// send gives the registration back as a refusal. An answer channel closed
// without an answer (the hub dropped the request unhandled) counts as
// refused too: a "+CONTINUE" for a continuation nobody performs would leave
// the replica waiting on a stream that never comes.
asio::awaitable<Continuation> request_continuation(ReplState& repl, ReplicaRegistration registration,
                                                   uint64_t last_held);

// Whether the three arguments form an acknowledgement: REPLCONF ACK <offset>
// (any ASCII case, offset an unsigned decimal, 0 allowed). The offset, or none.
std::optional<uint64_t> parse_ack(std::span<const std::string_view> args);

}  // namespace velmor::replication
