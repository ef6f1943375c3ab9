// net (connection I/O): the socket side of one client connection — the write
// lock that keeps frames of different writers apart, the batch write, the push
// writer that drains the frames other tasks queue for the client, and the
// waits a request may need (a blocking command parked on its keys, a held
// request, the query-buffer maintenance timer).
//
// Internal to the connection task (net/connection_task.cpp and the waits of
// its requests, net/connection_waits.cpp): they are the one user of these
// pieces, split off so that the request loop reads on its own.
//
// Threads: everything here runs on the connection's worker, on the executor
// of its socket. Wake-ups from other threads (CLIENT KILL, pushed frames,
// key writers) are posted onto that executor, so `Conn` needs no lock.
//
// Hot path: `write_tcp_batch` once per batch. Its common case is one send
// made at once, without taking the write lock's slow path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "blocking/slot.h"
#include "client_pause/client_pause.h"
#include "clients/registry.h"
#include "command_context/context.h"
#include "pipeline/handler.h"
#include "pubsub/hub.h"
#include "replication/link_request.h"
#include "resp/input.h"

namespace velmor::net::connection_io {

using Clock = std::chrono::steady_clock;

// What the connection's task shares with its push writer and with wake-ups
// posted from other threads. Lives on the connection's executor: every field
// is touched only from there, so nothing here is locked.
struct Conn {
  explicit Conn(asio::ip::tcp::socket s);

  // Ends whatever the task waits on now (a read, a timer), leaving the bytes
  // of a read that already completed where they landed.
  void interrupt() {
    if (waiting) wait_cancel.emit(asio::cancellation_type::all);
  }

  void on_kill();

  asio::ip::tcp::socket socket;
  // Query-buffer maintenance (resp::input); its expiry only raises a flag and
  // ends a pending read.
  asio::steady_timer maintenance;
  int64_t maintenance_at = -1;
  bool maintenance_due = false;
  // The task's current wait, which kill and the maintenance timer may end.
  asio::cancellation_signal wait_cancel;
  bool waiting = false;
  bool reading = false;
  bool killed = false;
  bool ended = false;

  // The write side: one writer at a time, first come first served. Frames of
  // the batch writer and the push writer never interleave.
  bool write_busy = false;
  std::deque<asio::steady_timer*> write_waiters;

  // Frames other tasks address to this client; drained by the push writer.
  clients::PushReceiver push_rx;
  asio::steady_timer push_wake;
  // The connection's record in the pub/sub hub while it is subscribed: the
  // push writer settles hub frames with it and holds them while `hold` is set.
  std::shared_ptr<pubsub::Subscriber> subscriber;
};

// The clock's instant at `us` microseconds, or its last instant when `us`
// lies beyond what its nanoseconds can hold.
Clock::time_point instant_at_us(int64_t us);

// Takes and gives back the socket's write side.
asio::awaitable<void> lock_write(Conn& c);
void unlock_write(Conn& c);

// Writes the whole batch in one write, then empties it (giving back a buffer
// that one huge reply blew up). After an error the batch is left as it was.
// `pending` shows the bytes still to go while the write waits for the client.
asio::awaitable<std::error_code> write_tcp_batch(Conn& c, std::string& batch, std::atomic<uint64_t>& pending);

// Drains the push queue onto the socket until every sender is gone or the
// connection ends. Spawned once per connection on its executor.
asio::awaitable<void> push_writer(std::shared_ptr<Conn> c);

// How a blocking command's wait ended, besides the outcome left in the slot.
struct ParkEnd {
  bool gone = false;           // the client went away (or was killed)
  bool unblock_error = false;  // CLIENT UNBLOCK ... ERROR
  bool forced = false;         // this node started following a master
  bool logged_out = false;     // its user went while it waited: close, no reply
};

// Waits, holding nothing, for the first of: a wake-up on one of the awaited
// keys, the end of every key's wait, CLIENT UNBLOCK, a kill, a change of role,
// a change of the routing of the keys' slot (cluster mode: the re-run is
// routed again, Woken::kLookAgain), or the client going away; bytes the
// client sends meanwhile go to `carried`. Leaves the outcome in the slot for
// the re-run. `ready` (WAIT): also ends the wait once it holds, looked at
// again on every replica change.
asio::awaitable<ParkEnd> park_blocking(std::shared_ptr<Conn> c, blocking::BlockingWait wait,
                                       blocking::BlockingSlot& slot, const command_context::Services& svc,
                                       uint64_t client_id, std::string& carried, clients::Activity& activity,
                                       std::function<bool()> ready = nullptr);

// Waits out a held outcome of the pipeline without holding anything, so the
// same request can run again. `tries` counts the runs held so far.
asio::awaitable<void> wait_for_hold(Conn& c, pipeline::Wait wait, unsigned tries);

// The pause gate. A newcomer first settles while the clients held by a cleared
// pause are let through (at most client_pause::SETTLE_LIMIT_US); then, while
// the pause holds the command, the connection waits, counted as held, looking
// again at every change of the pause and at least every millisecond. Gone: the
// client left or was killed while held (its counts are undone); let_through:
// report client_pause::went_on once the command has run.
asio::awaitable<client_pause::Passage> pause_gate(Conn& c, std::span<const std::string_view> argv,
                                                  std::span<const std::vector<std::string_view>> queued,
                                                  uint64_t client_id);

// Waits `d` unless the connection's current wait is ended first.
asio::awaitable<void> pause_for(Conn& c, std::chrono::microseconds d);

// The peer has closed its side (or reset the connection), as far as can be
// told without reading: bytes still unread hide a close behind them.
bool peer_closed(Conn& c);

// Keeps the maintenance timer in step with the input state: armed while the
// input asks for it, at the deadline it asks for.
void arm_maintenance(const std::shared_ptr<Conn>& c, const resp::input::InputState& input);

// Closes after the last reply: the send side first, then whatever the peer
// already sent is read away, so that the kernel does not answer unread input
// with a reset that may destroy the replies before the peer reads them.
void close_gently(asio::ip::tcp::socket& socket);

// Closes the connection's socket gently once no write of its push writer is in
// flight (ending such a write first). `ended` must be set, so that the writer
// starts no other.
asio::awaitable<void> close_when_idle(Conn& c);

// The connection becomes a replica link: its push writer stops (the link owns
// the socket's write side from now on), the record shows the flag "S", and
// the link runs until the replica goes away.
asio::awaitable<std::error_code> serve_replica(std::shared_ptr<Conn> conn, replication::ReplicaHandOver h,
                                               const command_context::Services& services, uint64_t client_id,
                                               const std::string& peer);

}  // namespace velmor::net::connection_io
