// net (client connection): the state of one client connection from its
// registration on, and the steps of its request loop.
//
// Internal to the connection task: connection_task.cpp runs the loop (read,
// frame, run each request, end the batch) and the connection's start and
// end; connection_waits.cpp the requests that wait (a held or parked command,
// the pause gate, WAIT, WAITAOF) and the writes made before a wait.
//
// Threads: a Client lives inside its connection's task, on the socket's
// worker; nothing here is locked (see net/connection_task.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/clock.h"
#include "blocking/slot.h"
#include "clients/registry.h"
#include "command_context/context.h"
#include "command_table/table.h"
#include "net/connection_io_internal.h"
#include "net/connection_level.h"
#include "net/reply_batch.h"
#include "net/server_state.h"
#include "persistence/aof/writer.h"
#include "pipeline/handler.h"
#include "replication/link_request.h"
#include "replication/wait_args.h"
#include "resp/input.h"
#include "resp/parse.h"

namespace velmor::net::connection_task {

using connection_io::Conn;
using connection_io::ParkEnd;
namespace cl = connection_level;
using Argv = std::span<const std::string_view>;

// What the request loop does after a request.
enum class Flow : uint8_t {
  next,      // go on with the next request of the batch
  stop,      // stop running requests: end the batch (or the connection)
  ordinary,  // the connection-level path passed it on: run it through the pipeline
};

// One client connection from registration on: its read loop, the order of
// steps for every request, and the end of each batch. Commands run
// synchronously in the loop; only the rare requests that wait (a held or
// parked command, WAIT, WAITAOF) or a batch that outgrew its bound suspend it.
class Client {
 public:
  Client(std::shared_ptr<Conn> conn, const std::string& peer, const ServerState& state, uint64_t client_id,
         std::shared_ptr<clients::Activity> activity, std::atomic<uint64_t>* qbuf_figures, clients::PushSender hub_push)
      : state_(state),
        services_(*state.services),
        conn_(std::move(conn)),
        peer_(peer),
        client_id_(client_id),
        activity_(std::move(activity)),
        session_(services_, client_id, peer, std::move(hub_push), conn_->subscriber),
        input_(services_.options->query_buffer_idle_resize_after_ms, base::clock::mono_us()) {
    input_.attach_figures(qbuf_figures);
    batch_.reserve(reply_batch::INITIAL_CAPACITY);
  }

  // Serves the client until it goes; the socket error that ended it, if any.
  asio::awaitable<std::error_code> serve();

  // The end of the connection: what the connection holds is given up.
  void leave() {
    report_went_on();
    session_.leave();
  }

  // A command the pause gate let through has run (or will not run): newcomers
  // waiting behind the held clients need not wait for this one any more.
  void report_went_on() {
    if (!let_through_) return;
    let_through_ = false;
    client_pause::went_on(client_id_);
  }

 private:
  // QUIT, the users' epoch, the activity figures and the CLIENT REPLY gate,
  // before anything else runs for the request.
  Flow begin(Argv args);
  // After each run of a request, before the task may suspend: the batch's
  // replies wait for the log when the run handed it records, or, for a
  // request the pipeline ran (`served_here` false), may have had them handed
  // on another thread (MIGRATE's job). Decided on the log as it is once the
  // request has run, not as it was when it arrived: a request held or parked
  // across CONFIG SET appendonly yes logs when it runs. It also notes a write
  // the run was admitted for (silent_since_read).
  void note_log_wait(Argv args, bool served_here);
  // A request that waited (a pause, a hold, a blocking park) runs again
  // under the users as they are now, as if it were new: the login follows
  // them first, so that the restriction counters, which decide whether the
  // pipeline checks rights at all, count this connection as it now is.
  // False when its user is gone: the connection closes without running it.
  bool still_logged_in();

  // The request's context as the connection stands when it is asked for.
  command_context::CommandContext context(Argv args) {
    return command_context::CommandContext{
        .argv = args,
        .db = selected_db_,
        .client_id = client_id_,
        .user = session_.login.user ? std::string_view(*session_.login.user) : std::string_view(),
        .user_incarnation = session_.login.incarnation,
        .peer_addr = peer_,
        .protocol = session_.protocol,
        .blocking = &blocking_slot_,
        .services = services_,
        .watch = session_.tx.registry.get(),
        .aof = state_.aof.get(),
        .parking = &parking_,
        .logs = true,
        .clock_us = clock_us_,
    };
  }

  // A held or parked command: waits without holding anything and runs it
  // again until it answers.
  asio::awaitable<ParkEnd> see_through(command_context::CommandContext& ctx, std::string_view upper,
                                       const command_table::CommandRow* row, pipeline::Outcome& out);
  // An ordinary command's answer into the batch.
  Flow finish(command_context::CommandContext& ctx, Argv args, pipeline::Outcome& out, const ParkEnd& parked);
  // Invalidations the command just run caused for this connection follow its
  // reply, whatever CLIENT REPLY says of the reply itself; so do broadcast
  // invalidations gathered meanwhile.
  void follow_with_invalidations();

  // A connection-level step other than a reply: a held request, the waits of
  // WAIT and WAITAOF, the replica hand-off, the MONITOR feed.
  asio::awaitable<Flow> follow(cl::Step step, command_context::CommandContext& ctx, std::string_view upper,
                               const command_table::CommandRow* row);
  // The request waits at the pause gate while a client pause holds it (under
  // ALL every request, inside MULTI the queueing too; under WRITE what may
  // write, EXEC of a transaction that does); stop when the client left or was
  // killed meanwhile.
  asio::awaitable<Flow> pass_pause(Argv args);
  asio::awaitable<Flow> wait_replicas(replication::WaitRequest want);
  asio::awaitable<Flow> wait_log(const cl::Step& step);

  // The replies so far go out (once the log holds this batch's writes), then
  // the connection parks until the wait ends.
  asio::awaitable<ParkEnd> send_then_park(blocking::BlockingWait wait, blocking::BlockingSlot& slot,
                                          std::function<bool()> ready);
  // A batch past its bound goes out before the next request runs. False when
  // the write failed.
  asio::awaitable<bool> flush_early();
  // A command just run changed data: its reply is held as silent_since_read
  // says. Hot path: three atomic loads per such command in cluster mode.
  void note_wrote_data();
  // The replies in the batch have gone out: none of them waits any more.
  void replies_sent();
  // Whether a reply in the batch answers a change and this master has been
  // found silent (a stop, a stall; judged here when nobody did yet) since
  // the batch was read: it may acknowledge a write that a replica elected
  // meanwhile never got. Hot path: nothing but a flag unless the batch
  // changed data.
  bool silent_since_read();
  // Waits until that silence is settled: true once this master made sure it
  // still owns its slots, or once it follows the replica that took them and
  // that replica had acknowledged the batch's writes; false when the truth
  // of the replies cannot be known (the connection then closes unanswered).
  asio::awaitable<bool> settle_silence();

  const ServerState& state_;
  const command_context::Services& services_;
  std::shared_ptr<Conn> conn_;
  const std::string& peer_;
  const uint64_t client_id_;
  std::shared_ptr<clients::Activity> activity_;
  cl::Session session_;

  resp::input::InputState input_;
  std::string batch_;
  resp::parse::Request request_;
  uint64_t selected_db_ = 0;
  clients::ReplyGate gate_;
  blocking::BlockingSlot blocking_slot_;
  command_context::Parking parking_;
  // Bytes the client sent while a blocking command waited; read before the
  // socket is read again.
  std::string carried_;
  std::error_code result_;
  bool start_monitor_ = false;
  // SYNC or PSYNC asked for the stream: the connection ends as a replica link.
  std::optional<replication::ReplicaHandOver> hand_over_;

  // The batch in hand. The clock reading every command starts from: each
  // command's end reading is the next one's start.
  int64_t clock_us_ = 0;
  // The silences this node had been held for when the batch was read, and
  // whether a reply not yet sent answers a write that changed data (in
  // cluster mode); for those writes, the write stream's offset after them
  // and the follows of a replacement counted before them (note_wrote_data),
  // unknown when a follow came between the two readings.
  uint64_t silences_at_read_ = 0;
  bool wrote_data_ = false;
  uint64_t stream_reach_ = 0;
  uint64_t heirs_at_write_ = 0;
  bool reach_known_ = false;
  bool write_in_batch_ = false;
  bool close_after_write_ = false;
  bool write_failed_ = false;
  std::optional<std::string> protocol_error_;
  // The pause gate let the request in hand through after a clear: it reports
  // once it has run (report_went_on).
  bool let_through_ = false;
};

}  // namespace velmor::net::connection_task
