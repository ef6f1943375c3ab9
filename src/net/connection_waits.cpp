#include "net/connection_client.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/loglevel.h"
#include "blocking/slot.h"
#include "client_pause/client_pause.h"
#include "cluster/state.h"
#include "persistence/aof/reply_wait.h"
#include "persistence/aof/writer.h"
#include "replication/state.h"
#include "replication/wait.h"

namespace velmor::net::connection_task {

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

int64_t now_us() { return base::clock::mono_us(); }

}  // namespace

asio::awaitable<ParkEnd> Client::send_then_park(blocking::BlockingWait wait, blocking::BlockingSlot& slot,
                                                std::function<bool()> ready) {
  clients::Activity::bump(activity_->net_out, batch_.size());
  if (write_in_batch_ && state_.aof) co_await persistence::aof::written(*state_.aof);
  if (silent_since_read()) {
    const bool answerable = co_await settle_silence();
    if (!answerable) co_return ParkEnd{.gone = true};
  }
  // The write's result is kept before it is tested: with the co_await as the
  // if's condition, g++ 12 builds this coroutine wrongly (the first command
  // that parked crashed the server).
  const std::error_code wec = co_await connection_io::write_tcp_batch(*conn_, batch_, activity_->out_pending);
  if (wec) co_return ParkEnd{.gone = true};
  replies_sent();
  // What the waiting command appends later is measured from the emptied
  // batch, so that CLIENT REPLY drops exactly that.
  if (gate_.open) gate_.mark = batch_.size();
  co_return co_await connection_io::park_blocking(conn_, std::move(wait), slot, services_, client_id_, carried_,
                                                  *activity_, std::move(ready));
}

asio::awaitable<bool> Client::flush_early() {
  if (gate_.open) gate_.settle_open(batch_);
  clients::Activity::bump(activity_->net_out, batch_.size());
  if (write_in_batch_ && state_.aof) co_await persistence::aof::written(*state_.aof);
  if (silent_since_read()) {
    const bool answerable = co_await settle_silence();
    if (!answerable) {
      write_failed_ = true;
      co_return false;
    }
  }
  if (std::error_code wec = co_await connection_io::write_tcp_batch(*conn_, batch_, activity_->out_pending)) {
    if (!conn_->killed) result_ = wec;
    write_failed_ = true;
    co_return false;
  }
  replies_sent();
  co_return true;
}

asio::awaitable<ParkEnd> Client::see_through(command_context::CommandContext& ctx, std::string_view upper,
                                             const command_table::CommandRow* row, pipeline::Outcome& out) {
  ParkEnd parked;
  for (;;) {
    for (unsigned tries = 1; out.held(); ++tries) {
      // Nothing is held while waiting; the argument views stay valid since
      // the input buffer is not touched until the batch ends.
      if (out.wait == pipeline::Wait::client_pause) {
        // A pause took hold after the request passed the gate. A client that
        // left while held does not have its request run.
        const Flow passed = co_await pass_pause(ctx.argv);
        if (passed == Flow::stop) {
          parked.gone = !conn_->killed;
          break;
        }
      } else {
        co_await connection_io::wait_for_hold(*conn_, out.wait, tries);
        if (conn_->killed) break;
      }
      if (!still_logged_in()) {
        parked.logged_out = true;
        break;
      }
      out = pipeline::execute_command(ctx, upper, row);
      note_log_wait(ctx.argv, false);
    }
    if (conn_->killed || parked.gone || parked.logged_out || !blocking_slot_.wait) break;
    // A blocking command parked: the replies so far go out, the client
    // waits (the worker serves others), and the same request runs again.
    blocking::BlockingWait wait = std::move(*blocking_slot_.wait);
    blocking_slot_.wait.reset();
    parked = co_await send_then_park(std::move(wait), blocking_slot_, nullptr);
    if (parked.gone) break;
    if (!still_logged_in()) {
      parked.logged_out = true;
      break;
    }
    blocking_slot_.prime();
    ctx.clock_us = 0;
    out = pipeline::execute_command(ctx, upper, row);
    note_log_wait(ctx.argv, false);
  }
  co_return parked;
}

asio::awaitable<Flow> Client::follow(cl::Step step, command_context::CommandContext& ctx, std::string_view upper,
                                     const command_table::CommandRow* row) {
  // EXEC held by a pause, or by the gate it must close: the same request
  // runs again once the hold is over.
  for (unsigned tries = 1; step.next == cl::Next::held; ++tries) {
    if (step.wait == pipeline::Wait::client_pause) {
      // A client that left while a pause held its EXEC does not have its
      // transaction run, as with any other held request.
      const Flow passed = co_await pass_pause(ctx.argv);
      if (passed == Flow::stop) co_return Flow::stop;
    } else {
      co_await connection_io::wait_for_hold(*conn_, step.wait, tries);
      if (conn_->killed) co_return Flow::stop;
    }
    if (!still_logged_in()) co_return Flow::stop;
    step = cl::run(session_, ctx, upper, row);
    note_log_wait(ctx.argv, true);
  }
  if (step.next == cl::Next::ordinary) co_return Flow::ordinary;
  if (step.next == cl::Next::hand_over) {
    hand_over_ = std::move(step.hand_over);
    co_return Flow::stop;
  }
  if (step.next == cl::Next::wait_replicas) {
    const Flow flow = co_await wait_replicas(step.replicas);
    co_return flow;
  }
  if (step.next == cl::Next::wait_log) {
    const Flow flow = co_await wait_log(step);
    co_return flow;
  }
  // MONITOR: the feed starts at the end of this batch, before its "+OK" is
  // written.
  if (step.next == cl::Next::start_feed) start_monitor_ = true;
  batch_.append(step.reply);
  if (step.close_after_write) {
    close_after_write_ = true;
    co_return Flow::stop;
  }
  co_return Flow::next;
}

asio::awaitable<Flow> Client::pass_pause(Argv args) {
  // Held again after the gate let it through: it is counted anew while held.
  report_went_on();
  const std::vector<std::vector<std::string_view>> queued =
      session_.tx.in_multi ? session_.tx.queued_views() : std::vector<std::vector<std::string_view>>{};
  const client_pause::Passage passed = co_await connection_io::pause_gate(*conn_, args, queued, client_id_);
  if (passed == client_pause::Passage::gone) {
    if (!conn_->killed) write_failed_ = true;
    co_return Flow::stop;
  }
  if (passed == client_pause::Passage::let_through) let_through_ = true;
  co_return Flow::next;
}

asio::awaitable<Flow> Client::wait_replicas(replication::WaitRequest want) {
  // Holds the connection (not the worker) until it answers.
  replication::ReplState& repl = *services_.repl;
  if (want.numreplicas > 0 && !repl.is_replica.load(std::memory_order_acquire))
    repl.note_promise_asked(static_cast<uint64_t>(want.numreplicas));
  co_await replication::barrier(repl);
  replication::WaitTargets targets;
  // A master not sure yet that it still owns its slots counts no replica:
  // one that acknowledges now may follow the master that replaced this one
  // a moment later, and drop what it acknowledged.
  const cluster::ClusterState& cluster = *services_.cluster;
  auto count = [&]() -> uint64_t {
    return cluster.writes_unconfirmed.load(std::memory_order_acquire) ? 0 : targets.count(repl);
  };
  uint64_t n = count();
  if (want.numreplicas <= 0 || n >= static_cast<uint64_t>(want.numreplicas)) {
    batch_.append(replication::wait_reply(n));
    co_return Flow::next;
  }
  blocking::BlockingSlot unused;
  blocking::BlockingWait wait;
  if (want.timeout_ms > 0)
    wait.deadline_us = blocking::deadline_after(now_us(), static_cast<uint64_t>(want.timeout_ms) * 1000);
  wait.role_generation = repl.replica_starts.load(std::memory_order_acquire);
  // Made before the wait, so that the coroutine's frame keeps only the
  // std::function, not the lambda's own type.
  std::function<bool()> enough = [&] {
    n = count();
    return n >= static_cast<uint64_t>(want.numreplicas);
  };
  const ParkEnd end = co_await send_then_park(std::move(wait), unused, std::move(enough));
  if (end.gone || conn_->killed) {
    write_failed_ = true;
    co_return Flow::stop;
  }
  if (end.forced || repl.is_replica.load(std::memory_order_acquire)) {
    batch_.append(blocking::FORCED_UNBLOCK_ERROR);
    close_after_write_ = true;
    co_return Flow::stop;
  }
  batch_.append(end.unblock_error ? std::string(blocking::UNBLOCKED_ERROR) : replication::wait_reply(count()));
  co_return Flow::next;
}

void Client::note_wrote_data() {
  const cluster::ClusterState& cluster = *services_.cluster;
  if (!cluster.enabled.load(std::memory_order_relaxed)) return;
  // The follows counted on both sides of the offset's reading: a follow in
  // between may have let the stream of the new master in, whose offsets do
  // not count this node's writes.
  const uint64_t followed = cluster.heirs_followed.load(std::memory_order_acquire);
  const uint64_t reach = services_.repl->master_offset.load(std::memory_order_acquire);
  const bool steady = cluster.heirs_followed.load(std::memory_order_acquire) == followed;
  if (!wrote_data_) {
    wrote_data_ = true;
    heirs_at_write_ = followed;
    reach_known_ = true;
  }
  stream_reach_ = std::max(stream_reach_, reach);
  if (!steady || followed != heirs_at_write_) reach_known_ = false;
}

void Client::replies_sent() {
  wrote_data_ = false;
  stream_reach_ = 0;
  reach_known_ = false;
}

bool Client::silent_since_read() {
  if (!wrote_data_) return false;
  cluster::ClusterState& cluster = *services_.cluster;
  // A stop that ended a moment ago may not have been judged yet (the bus has
  // not ticked since): judged now, before anything goes out.
  (void)cluster.admits_writes(now_us());
  return cluster.silences.load(std::memory_order_acquire) != silences_at_read_;
}

asio::awaitable<bool> Client::settle_silence() {
  const cluster::ClusterState& cluster = *services_.cluster;
  asio::steady_timer tick(conn_->socket.get_executor());
  while (cluster.writes_unconfirmed.load(std::memory_order_acquire)) {
    if (conn_->killed) co_return false;
    tick.expires_after(std::chrono::milliseconds(1));
    (void)co_await tick.async_wait(use_tuple);
  }
  const uint64_t raised = cluster.silences.load(std::memory_order_acquire);
  // Replaced: the replies are true where the node that took the slots over
  // holds their writes, which it does when it had acknowledged them as this
  // node's replica before this node followed it.
  if (cluster.silences_confirmed.load(std::memory_order_acquire) < raised &&
      !(reach_known_ && cluster.heir_holds(heirs_at_write_, stream_reach_))) {
    if (base::loglevel::enabled(base::loglevel::VERBOSE))
      base::loglevel::write(base::loglevel::VERBOSE,
                            "Client id=" + std::to_string(client_id_) +
                                ": closed unanswered: its replies were made before this node was silent, it has "
                                "been replaced since, and the node that took its slots over had not acknowledged "
                                "their writes");
    co_return false;
  }
  silences_at_read_ = raised;
  co_return true;
}

asio::awaitable<Flow> Client::wait_log(const cl::Step& step) {
  // Ask the writer to sync now, then look at once and every millisecond: a
  // start of replication from a master ends the wait first, then the log
  // synced past the target, then the log turned off, then the deadline.
  const uint64_t starts = services_.repl->replica_starts.load(std::memory_order_acquire);
  persistence::aof::request_flush();
  asio::steady_timer tick(conn_->socket.get_executor());
  std::string_view answer;
  for (;;) {
    if (services_.repl->replica_starts.load(std::memory_order_acquire) != starts) {
      answer = blocking::FORCED_UNBLOCK_ERROR;
      close_after_write_ = true;
      break;
    }
    if (persistence::aof::AOF_FSYNCED.load(std::memory_order_acquire) >= step.log_target) {
      answer = "*2\r\n:1\r\n:0\r\n";
      break;
    }
    if (!persistence::aof::AOF_ENABLED.load(std::memory_order_acquire)) {
      answer = step.reply;
      break;
    }
    if (step.deadline_us != blocking::NO_DEADLINE && now_us() >= step.deadline_us) {
      answer = "*2\r\n:0\r\n:0\r\n";
      break;
    }
    if (conn_->killed) break;
    tick.expires_after(std::chrono::milliseconds(1));
    (void)co_await tick.async_wait(use_tuple);
  }
  if (conn_->killed) co_return Flow::stop;
  batch_.append(answer);
  co_return close_after_write_ ? Flow::stop : Flow::next;
}

}  // namespace velmor::net::connection_task
