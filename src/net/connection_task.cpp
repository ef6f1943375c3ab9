#include "net/connection_task.h"
#include "net/connection_client.h"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/clock.h"
#include "base/loglevel.h"
#include "base/text.h"
#include "client_pause/client_pause.h"
#include "clients/registry.h"
#include "cluster/state.h"
#include "net/protected_mode.h"
#include "net/read_hint.h"
#include "net/reply_batch.h"
#include "persistence/aof/reply_wait.h"
#include "persistence/aof/writer.h"
#include "persistence/failpoints/failpoints.h"
#include "replication/write_stream.h"
#include "resp/write.h"
#include "stats/cmdstats/cmdstats.h"
#include "stats/slowlog.h"
#include "stats/stats.h"
#include "tracking/tracking.h"

namespace velmor::net {

namespace connection_task {

namespace {

using asio::ip::tcp;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Reads in a row that find bytes before the read loop gives the worker's
// other tasks a turn (16 reads: 64 KiB of requests).
constexpr unsigned READS_BEFORE_TURN = 16;

int64_t now_us() { return base::clock::mono_us(); }

std::string protocol_error_reply(std::string_view message) {
  return resp::write::resp_error("ERR Protocol error: " + std::string(message));
}

}  // namespace

Flow Client::begin(Argv args) {
  if (is_quit(args[0])) {
    batch_.append("+OK\r\n");
    close_after_write_ = true;
    return Flow::stop;
  }
  // The users changed: follow the user as it is now; a user that is gone
  // ends the connection before it runs anything more.
  if (!session_.login.refresh(*services_.users)) {
    close_after_write_ = true;
    return Flow::stop;
  }
  // Activity, shown by CLIENT LIST.
  clients::Activity::bump(activity_->cmds, 1);
  activity_->cmd_running.store(1, std::memory_order_relaxed);
  activity_->db.store(selected_db_, std::memory_order_relaxed);
  activity_->record_command(args[0], args.size() > 1 && args[1].size() <= 16 ? args[1] : std::string_view(""));
  // CLIENT REPLY gate (tracking notices come with client-side caching).
  if (gate_.open) gate_.settle_open(batch_);
  if (gate_.mode != clients::ReplyGate::kOn || (args.size() == 3 && args[0].size() == 6)) {
    gate_.begin_gated(args, batch_);
  }
  return Flow::next;
}

void Client::note_log_wait(Argv args, bool served_here) {
  if (cluster::take_wrote_data()) note_wrote_data();
  if (persistence::aof::take_records_handed()) {
    write_in_batch_ = true;
    return;
  }
  if (write_in_batch_ || !reply_batch::log_wait_applies()) return;
  // What the connection serves itself writes only here (EXEC runs its queue
  // in place), so what it handed says it all; EXEC's reply still waits as a
  // write's does, whatever its queue held. A command only queued inside
  // MULTI has not run: its "+QUEUED" has nothing to wait for.
  if (served_here ? base::ascii_iequal(args[0], "EXEC") : reply_batch::may_log(args)) write_in_batch_ = true;
}

bool Client::still_logged_in() {
  if (session_.login.refresh(*services_.users)) return true;
  close_after_write_ = true;
  return false;
}

void Client::follow_with_invalidations() {
  if (clients::TRACKING_CLIENT_COUNT.load(std::memory_order_relaxed) == 0) return;
  if (gate_.open) gate_.settle_open(batch_);
  tracking::tell_after_command(*services_.tracking_table, *services_.registry, client_id_, *activity_, batch_);
}

Flow Client::finish(command_context::CommandContext& ctx, Argv args, pipeline::Outcome& out, const ParkEnd& parked) {
  if (blocking_slot_.resumed) blocking_slot_.resume_over();
  if (parked.gone) {
    write_failed_ = true;
    return Flow::stop;
  }
  if (parked.logged_out) return Flow::stop;
  if (conn_->killed) return Flow::stop;
  if (out.login_gone) {
    close_after_write_ = true;
    return Flow::stop;
  }
  if (parked.unblock_error) {
    out.reply = std::string(blocking::UNBLOCKED_ERROR);
  } else if (parked.forced && !out.routed_away) {
    // Where the role change took the command's slot away (in a cluster),
    // the re-run's redirection stands, as a new request would get it.
    out.reply = std::string(blocking::FORCED_UNBLOCK_ERROR);
    out.close_after_write = true;
  }
  clock_us_ = ctx.clock_us;
  if (services_.slow_log->is_slow(stats::cmdstats::LAST_US)) cl::record_slow(services_, args, client_id_, peer_);
  batch_.append(out.reply);
  follow_with_invalidations();
  if (out.close_after_write) {
    close_after_write_ = true;
    return Flow::stop;
  }
  return Flow::next;
}

asio::awaitable<std::error_code> Client::serve() {
  const std::shared_ptr<Conn>& conn = conn_;
  const int fd = conn->socket.native_handle();
  bool* const hint = read_hint::of(conn->socket);
  // Where the event loop keeps no mark: whether the last read filled its
  // buffer, so more bytes may be waiting.
  bool filled_buffer = false;
  // Reads in a row that found bytes without waiting (see the loop's top).
  unsigned reads_without_wait = 0;
  for (;;) {
    if (conn->killed) break;
    if (conn->maintenance_due) {
      conn->maintenance_due = false;
      input_.on_timer(now_us());
    }
    connection_io::arm_maintenance(conn, input_);

    // One read per readiness: read at once while the event loop says the
    // socket may hold bytes, otherwise wait for it to report them (it reads
    // them itself then).
    std::size_t n = 0;
    std::error_code rec;
    std::string arrived;
    // A client that keeps its socket full would keep the worker to itself
    // (every read finds bytes, so the loop never waits): after a run of such
    // reads the connection lets the worker's other tasks (other clients, a
    // replica link's writer) take their turn first.
    if (reads_without_wait >= READS_BEFORE_TURN) {
      reads_without_wait = 0;
      co_await asio::post(conn->socket.get_executor(), asio::use_awaitable);
      if (conn->killed) break;
    }
    if (!carried_.empty()) {
      arrived.swap(carried_);
      n = arrived.size();
    } else if (hint != nullptr ? *hint : !read_hint::LOOP_SUBMITS_IO || filled_buffer) {
      const ssize_t got = ::recv(fd, input_.scratch(), resp::input::READ_SCRATCH, MSG_DONTWAIT);
      if (got > 0) {
        n = static_cast<std::size_t>(got);
      } else if (got == 0) {
        break;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        result_ = std::error_code(errno, std::system_category());
        break;
      } else if (errno != EINTR && hint != nullptr) {
        *hint = false;  // drained
      }
    }
    reads_without_wait = n != 0 ? reads_without_wait + 1 : 0;
    if (n == 0) {
      conn->waiting = conn->reading = true;
      auto [wec, got] = co_await conn->socket.async_read_some(
          asio::buffer(input_.scratch(), resp::input::READ_SCRATCH),
          asio::bind_cancellation_slot(conn->wait_cancel.slot(), use_tuple));
      conn->waiting = conn->reading = false;
      n = got;
      rec = wec;
    }
    if (n == 0) {
      if (conn->killed || rec == asio::error::eof) break;
      if (rec == asio::error::operation_aborted) continue;  // maintenance (or a stale wake)
      result_ = rec;
      break;
    }
    // A short read drained the socket; nothing ran in between that could have
    // seen newer bytes reported.
    if (hint != nullptr && n < resp::input::READ_SCRATCH && arrived.empty()) *hint = false;
    filled_buffer = n == resp::input::READ_SCRATCH && arrived.empty();

    // A read that brought bytes.
    const int64_t read_at = now_us();
    clock_us_ = read_at;
    silences_at_read_ = services_.cluster->silences.load(std::memory_order_acquire);
    replies_sent();
    activity_->last_active.store(clients::seconds_since_epoch(static_cast<uint64_t>(read_at)),
                                 std::memory_order_relaxed);
    stats::TOTAL_NET_INPUT_BYTES.fetch_add(n, std::memory_order_relaxed);
    ++stats::TL_READS;
    clients::Activity::bump(activity_->net_in, n);
    clients::Activity::bump(activity_->read_events, 1);
    input_.after_read(arrived.empty() ? std::string_view(input_.scratch(), n) : std::string_view(arrived), read_at);

    const uint64_t cmds_at_read = activity_->cmds.load(std::memory_order_relaxed);
    write_in_batch_ = false;
    close_after_write_ = false;
    write_failed_ = false;
    protocol_error_.reset();

    // Requests already in the buffer run back to back; their replies go out
    // together in one write.
    for (;;) {
      resp::parse::Outcome parsed = input_.next(request_, session_.login.logged_in());
      if (parsed.is_need_more()) break;
      if (parsed.is_error()) {
        protocol_error_ = std::move(parsed.error);
        break;
      }
      const Argv args(request_.args);
      if (args.empty()) continue;
      if (begin(args) == Flow::stop) break;

      // The row routes the request: the connection serves it itself, or the
      // pipeline runs it (and uses the same row).
      char buf[32];
      std::string heap;
      const std::string_view upper = pipeline::upper_name(args[0], buf, heap);
      const command_table::CommandRow* row = command_table::find_command(upper);
      persistence::failpoints::login_failpoint(upper);
      command_context::CommandContext ctx = context(args);

      // A request the pause gate let through reports once it is over, however
      // the loop leaves this request.
      struct ReportWentOn {
        Client& client;
        ~ReportWentOn() { client.report_went_on(); }
      } report{*this};
      // Past the pause gate while a pause is in force or held clients of a
      // cleared one are let through. (The wait's result is kept before it is
      // tested: see send_then_park.)
      if (client_pause::PAUSE_UNTIL_MS.load(std::memory_order_acquire) != 0) {
        const Flow passed = co_await pass_pause(args);
        if (passed == Flow::stop || !still_logged_in()) break;
      }

      if (cl::takes(session_, row)) {
        cl::Step step = cl::run(session_, ctx, upper, row);
        note_log_wait(args, true);
        Flow flow = Flow::ordinary;
        if (step.next == cl::Next::reply && !step.close_after_write) {
          batch_.append(step.reply);
          flow = Flow::next;
        }
        if (step.next != cl::Next::ordinary && flow != Flow::next) {
          flow = co_await follow(std::move(step), ctx, upper, row);
        }
        if (flow == Flow::stop) break;
        if (flow == Flow::next) {
          // EXEC's writes and reads are this connection's own commands too.
          follow_with_invalidations();
          continue;
        }
      }

      blocking_slot_.prime();
      pipeline::Outcome out = pipeline::execute_command(ctx, upper, row);
      note_log_wait(args, false);
      ParkEnd parked;
      if (out.held() || blocking_slot_.wait) {
        parked = co_await see_through(ctx, upper, row, out);
      }
      if (finish(ctx, args, out, parked) == Flow::stop) break;
      // Back-pressure: a batch past the bound goes out before the next
      // request runs, so a client that does not read holds at most one bound
      // of replies (plus the reply in hand) and a closed socket stops the
      // batch.
      if (batch_.size() > reply_batch::PENDING_BOUND) {
        const bool written = co_await flush_early();
        if (!written) break;
      }
    }
    if (conn->killed || write_failed_) break;

    // End of the batch.
    if (gate_.open) gate_.settle_open(batch_);
    if (protocol_error_) {
      if (base::loglevel::enabled(base::loglevel::VERBOSE)) {
        base::loglevel::write(base::loglevel::VERBOSE,
                              "Client id=" + std::to_string(client_id_) + ": protocol error: " + *protocol_error_ +
                                  " — closing the connection. The client sent something that is not RESP: often a "
                                  "wrong port, TLS on a plaintext port, or HTTP");
      }
      batch_.append(protocol_error_reply(*protocol_error_));
      close_after_write_ = true;
    }
    input_.end_of_batch(clock_us_);
    // A request still arriving may not grow past the query-buffer limit.
    if (!close_after_write_ && input_.unconsumed() > reply_batch::ALWAYS_TOLERATED &&
        reply_batch::request_too_big(input_.unconsumed())) {
      close_after_write_ = true;
    }

    clients::Activity::bump(activity_->net_out, batch_.size());
    activity_->cmd_running.store(0, std::memory_order_relaxed);
    const uint64_t ran = activity_->cmds.load(std::memory_order_relaxed) - cmds_at_read;
    if (ran > 0) {
      clients::Activity::bump(activity_->pipeline_sum, ran);
      clients::Activity::bump(activity_->pipeline_cnt, 1);
    }

    // A batch holding a write is answered once the log has its records.
    if (write_in_batch_ && state_.aof) {
      replication::assert_no_open_group();
      co_await persistence::aof::written(*state_.aof);
    }
    if (silent_since_read()) {
      // (The answer is kept before it is tested: see send_then_park.)
      const bool answerable = co_await settle_silence();
      if (!answerable) break;
    }

    // MONITOR: the feed starts before the "+OK" is written, so every command
    // run after the client has read it is shown. Its lines cannot overtake
    // the batch: the push writer is only woken through this executor, and the
    // write below takes the socket (or queues for it) before this task gives
    // the executor up.
    if (start_monitor_ && !close_after_write_ && !hand_over_) {
      start_monitor_ = false;
      if (std::optional<clients::ClientInfo> me = services_.registry->get(client_id_);
          me && services_.monitors->start(client_id_, me->push))
        services_.registry->update(client_id_, [](clients::ClientInfo& c) { c.flags = "O"; });
    }

    if (std::error_code wec = co_await connection_io::write_tcp_batch(*conn, batch_, activity_->out_pending)) {
      if (!conn->killed) result_ = wec;
      break;
    }
    if (close_after_write_) break;
    if (hand_over_) {
      result_ = co_await connection_io::serve_replica(conn, std::move(*hand_over_), services_, client_id_, peer_);
      break;
    }
    // Pub/sub deliveries held behind this batch's replies may go now, in the
    // protocol the connection speaks after it (HELLO may have changed it).
    if (conn->subscriber) {
      conn->subscriber->protocol.store(session_.protocol, std::memory_order_relaxed);
      if (conn->subscriber->hold.exchange(false, std::memory_order_relaxed)) conn->push_wake.cancel();
    }
  }
  co_return result_;
}

}  // namespace connection_task

namespace {

using asio::ip::tcp;
using connection_io::Conn;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string endpoint_text(const tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  std::string ip = a.to_string();
  if (a.is_v6()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(ep.port());
}

// Whether the default user is missing or needs a password (protected mode
// lets strangers in only then).
bool default_user_has_password(const command_context::Services& services) {
  return services.users->read_user("default", [](const acl::AclUser* u) { return u == nullptr || !u->nopass; });
}

}  // namespace

asio::awaitable<std::error_code> handle_client(tcp::socket socket, std::string peer,
                                               std::shared_ptr<const ServerState> state) {
  const command_context::Services& services = *state->services;
  const clients::ClientRegistry& registry = services.registry;

  // 1. No Nagle delay: every batch is one write and must leave at once.
  asio::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return ec;

  // 2. Protected mode: strangers are told why and never registered.
  if (net::protected_mode::in_force() && !net::protected_mode::is_loopback_peer(peer) &&
      !default_user_has_password(services)) {
    co_await asio::async_write(socket, asio::buffer(net::protected_mode::DENIED_REPLY), use_tuple);
    connection_io::close_gently(socket);
    co_return std::error_code();
  }

  // 3-5. The client's record.
  const uint64_t client_id = clients::NEXT_CLIENT_ID.fetch_add(1, std::memory_order_relaxed);
  auto [info, kill_rx] = clients::ClientInfo::create(client_id, peer);
  {
    asio::error_code lec;
    tcp::endpoint local = socket.local_endpoint(lec);
    info.laddr = lec ? services.options->bind + ":" + std::to_string(services.options->port) : endpoint_text(local);
  }
  std::shared_ptr<clients::Activity> activity = info.activity;
  std::shared_ptr<std::atomic<uint64_t>> qbuf_figures = info.qbuf_figures;

  // 6. The socket now belongs to the shared connection state; the push queue's
  // sender goes into the record for other tasks to find.
  auto conn = std::make_shared<Conn>(std::move(socket));
  auto [push_tx, push_rx] = clients::push_channel();
  // The pub/sub hub queues deliveries through a sender of its own.
  clients::PushSender hub_push = push_tx;
  info.push = std::move(push_tx);
  conn->push_rx = std::move(push_rx);
  registry->register_client(std::move(info));

  const auto executor = conn->socket.get_executor();
  std::weak_ptr<Conn> weak = conn;
  // Wakers run on the sending thread under the channel's lock: they only post.
  // One wake-up in flight is enough (the writer drains all it finds), so a
  // burst of frames (a pub/sub fan-out) posts once, not once per frame.
  auto wake_posted = std::make_shared<std::atomic<bool>>(false);
  conn->push_rx.set_waker([executor, weak, wake_posted] {
    if (wake_posted->exchange(true, std::memory_order_acq_rel)) return;
    asio::post(executor, [weak, wake_posted] {
      wake_posted->store(false, std::memory_order_release);
      if (auto c = weak.lock()) c->push_wake.cancel();
    });
  });
  kill_rx.set_waker([executor, weak] {
    asio::post(executor, [weak] {
      if (auto c = weak.lock()) c->on_kill();
    });
  });

  // 7. The push writer shares the executor, hence the connection's state.
  asio::co_spawn(executor, connection_io::push_writer(conn), asio::detached);

  // 8-10. Per-connection state (a connection starts logged in as "default"
  // when that user is open), then the read loop.
  std::error_code result;
  {
    connection_task::Client client(conn, peer, *state, client_id, activity, qbuf_figures.get(), std::move(hub_push));
    result = co_await client.serve();
    client.leave();
  }

  // End of the connection. Frames still queued are dropped, and senders kept
  // by others find the queue closed from now on.
  conn->ended = true;
  { clients::PushReceiver gone = std::move(conn->push_rx); }
  conn->push_wake.cancel();
  conn->maintenance.cancel();
  co_await connection_io::close_when_idle(*conn);
  registry->unregister(client_id);
  co_return result;
}

}  // namespace velmor::net
