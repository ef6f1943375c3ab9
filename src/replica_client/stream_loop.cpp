// The replica session's stream phase: reads from the master, apply passes
// (replica_client/stream.h), REPLCONF ACKs, the repl-timeout check and the
// ends of the link (epoch moved, CLIENT KILL, master closed, read error).
//
// Reading runs in a task of its own that is never cancelled: each read's bytes
// land in the loop's inbox, so a read that completes while the loop is busy
// (applying, acknowledging) loses nothing. The loop waits on a timer that the
// reader and a CLIENT KILL cut short, and ticks every 200 ms whatever the
// traffic, so neither the kill nor the ACK timer starves behind the data.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "base/clock.h"
#include "base/loglevel.h"
#include "clients/client_info.h"
#include "clients/registry.h"
#include "persistence/aof/writer.h"
#include "persistence/failpoints/failpoints.h"
#include "replica_client/apply_env.h"
#include "replica_client/session.h"
#include "replica_client/stream.h"
#include "replication/state.h"
#include "txn/watch.h"

namespace velmor::replica_client {

namespace {

constexpr std::size_t READ_BUFFER = 16384;
constexpr std::chrono::seconds ACK_INTERVAL{1};

using Clock = std::chrono::steady_clock;

void info(const std::string& line) {
  if (base::loglevel::enabled(base::loglevel::INFO)) base::loglevel::write(base::loglevel::INFO, line);
}

// What the reader task hands the loop.
struct Inbox {
  explicit Inbox(const asio::any_io_executor& ex) : wake(ex) {}
  std::string bytes;
  bool caught_up = false;  // the last read returned less than a full buffer
  bool ended = false;      // no more reads: `error` or a closed connection
  std::optional<std::string> error;
  asio::steady_timer wake;
};

asio::awaitable<void> read_master(std::shared_ptr<LinkReader> reader, std::shared_ptr<Inbox> inbox) {
  std::string buf(READ_BUFFER, '\0');
  for (;;) {
    const IoResult r = co_await reader->read_some(std::span<char>(buf.data(), buf.size()));
    if (!r.ok() || r.bytes == 0) {
      inbox->ended = true;
      if (!r.ok()) inbox->error = r.text();
      inbox->wake.cancel();
      co_return;
    }
    inbox->bytes.append(buf.data(), r.bytes);
    inbox->caught_up = r.bytes < READ_BUFFER;
    inbox->wake.cancel();
  }
}

std::chrono::seconds repl_timeout(const replication::ReplState& repl) {
  const uint64_t t = repl.repl_timeout_secs.load(std::memory_order_relaxed);
  return std::chrono::seconds(t == 0 ? 1 : static_cast<int64_t>(std::min<uint64_t>(t, INT32_MAX)));
}

}  // namespace

void note_in_step(replication::ReplState& repl) {
  repl.session_stamp_ms.store(base::clock::real_ms(), std::memory_order_release);
  repl.session_flag.store(false, std::memory_order_release);
}

asio::awaitable<SessionOutcome> run_stream(Session& s) {
  replication::ReplState& repl = s.repl();
  const command_context::Services& server = s.starter->services();
  std::unique_ptr<ReplicationApplyEnv> env = ReplicationApplyEnv::for_stream(server);
  txn::watch::ForStore watchers(server.store);
  StreamApplier stream(*env, s.epoch, s.pending_end_offset - s.pending.size(), s.stream_db, s.master_label, &watchers);
  if (stream.begin()) co_return SessionEnd::Superseded;

  if (std::optional<SessionError> e = co_await send_ack(s.writer, s.step_timeout, stream.stream_offset())) co_return *e;
  Clock::time_point last_ack = Clock::now();

  clients::MasterLink link = clients::MasterLink::register_client(server.registry, s.peer_addr, s.local_addr.value_or(""));
  if (repl.replicaof_epoch.load(std::memory_order_acquire) == s.epoch) {
    repl.sync_phase.store(3, std::memory_order_release);
    repl.master_link_up.store(true, std::memory_order_release);
    repl.master_link_down_since_ms.store(0, std::memory_order_release);
    repl.note_master_io();
  }
  info("Replication: Synced with " + s.master_label + ". Entering command stream.");
  s.streamed = true;
  // Tests hold the stream here, synced and in step but not yet reading, to
  // take the master away before anything more arrives.
  persistence::failpoints::failpoint("replica-streaming");

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto inbox = std::make_shared<Inbox>(ex);
  // A CLIENT KILL cuts the wait short (the waker runs on the killer's thread).
  link.kill_receiver().set_waker([inbox, ex] { asio::post(ex, [inbox] { inbox->wake.cancel(); }); });
  asio::co_spawn(ex, read_master(s.reader, inbox), asio::detached);

  stream.append(s.pending);
  s.pending.clear();
  s.pending.shrink_to_fit();
  bool to_parse = stream.pending_bytes() > 0;
  bool caught_up = false;
  Clock::time_point last_data = Clock::now();
  Clock::time_point next_tick = Clock::now() + EPOCH_TICK;

  SessionOutcome out = SessionEnd::MasterClosed;
  for (;;) {
    if (repl.replicaof_epoch.load(std::memory_order_acquire) != s.epoch) {
      info("Replication: Command stream from " + s.master_label + " superseded (epoch " + std::to_string(s.epoch) +
           ") \u2014 dropping connection");
      out = SessionEnd::Superseded;
      break;
    }
    if (link.kill_receiver().try_take().state == clients::Poll::kReady) {
      info("Replication: Link to " + s.master_label + " killed by CLIENT KILL");
      out = SessionEnd::LinkKilled;
      break;
    }
    if (!inbox->bytes.empty()) {
      stream.append(inbox->bytes);
      inbox->bytes.clear();
      caught_up = inbox->caught_up;
      last_data = Clock::now();
      repl.note_master_io();
      link.activity()->last_active.store(
          clients::seconds_since_epoch(static_cast<uint64_t>(base::clock::mono_us())), std::memory_order_relaxed);
      to_parse = true;
    }

    uint64_t applied = 0;
    bool after_pass = false;
    if (to_parse) {
      to_parse = false;
      const PassResult r = stream.apply_pass();
      if (r.stop) {
        switch (r.stop->kind) {
          case StreamStop::Kind::superseded:
            out = SessionEnd::Superseded;
            break;
          case StreamStop::Kind::not_following:
            out = SessionError::not_following(r.stop->text);
            break;
          case StreamStop::Kind::unreadable:
            out = SessionError::link(r.stop->text);
            break;
        }
        break;
      }
      applied = r.applied_bytes;
      after_pass = true;
    } else if (inbox->ended) {
      out = inbox->error ? SessionOutcome(SessionError::link(*inbox->error)) : SessionOutcome(SessionEnd::MasterClosed);
      break;
    }

    if (Clock::now() >= next_tick) {
      next_tick = Clock::now() + EPOCH_TICK;
      const std::chrono::seconds t = repl_timeout(repl);
      if (stream.master_pings() && Clock::now() - last_data > t) {
        out = SessionError::link("no data from master for " + std::to_string(t.count()) +
                                 "s (repl-timeout) \u2014 master is unreachable");
        break;
      }
      if (s.proof_wanting_key) {
        const replication::ClusterLink* cl = repl.cluster_link.get();
        if (Clock::now() >= s.prove_again_at ||
            (cl != nullptr && cl->may_prove_to_master && cl->may_prove_to_master(*s.proof_wanting_key))) {
          out = SessionError::link(
              "linking again to prove this replica's cluster node id to the master, so that it counts this "
              "replica");
          break;
        }
      }
      caught_up = true;
      after_pass = true;
    }

    if (after_pass) {
      if (applied > 0 && persistence::aof::WRITER_RUNNING.load(std::memory_order_acquire))
        persistence::aof::QUEUED.notify();
      if (caught_up) note_in_step(repl);
      if (applied > 0 || Clock::now() - last_ack >= ACK_INTERVAL) {
        if (std::optional<SessionError> e = co_await send_ack(s.writer, repl_timeout(repl), stream.stream_offset())) {
          out = *e;
          break;
        }
        last_ack = Clock::now();
      }
      continue;  // look at the inbox again before waiting
    }

    inbox->wake.expires_at(next_tick);
    (void)co_await inbox->wake.async_wait(use_tuple);
  }
  link.kill_receiver().set_waker(nullptr);
  s.pending_end_offset = stream.end_offset();
  co_return out;
}

}  // namespace velmor::replica_client
