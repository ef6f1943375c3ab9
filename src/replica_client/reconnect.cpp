// The replication client loop: one session at a time, the back-off each end
// calls for, and a stop as soon as a newer start or a role change supersedes
// the client.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>

#include "base/loglevel.h"
#include "config/settings_in_force.h"
#include "replica_client/backoff.h"
#include "replica_client/session.h"
#include "replication/state.h"

namespace velmor::replica_client {

namespace {


using base::loglevel::log_at;

// The guard mode and ratio as one pair, so that wait_back_off can compare two readings with a
// single !=. A stored mode of 0 or 2 is kept and every other value counts as 1, so a change from 1
// to 7 is no change here.
std::pair<uint8_t, uint64_t> guard_settings() {
  const config::in_force::ReplSettings& s = config::in_force::shared_services().repl;
  const uint8_t raw = s.full_sync_guard.load(std::memory_order_relaxed);
  const uint8_t mode = raw == 0 ? 0 : raw == 2 ? 2 : 1;
  return {mode, s.replica_full_sync_guard_ratio.load(std::memory_order_relaxed)};
}

// The client's timer and the steady clock.
class TimerClock final : public BackoffClock {
 public:
  // Keeps only a reference, so the timer has to outlive the clock; client_loop declares the timer
  // first for that reason.
  explicit TimerClock(asio::steady_timer& timer) : timer_(timer) {}
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    // The result of the wait is dropped: a wait that ends early looks like one that elapsed, and
    // wait_back_off reads the clock again in either case.
    timer_.expires_after(d);
    (void)co_await timer_.async_wait(use_tuple);
  }

 private:
  asio::steady_timer& timer_;
};

// Runs sessions one after another until the epoch moves, the role changes or back_off_after says
// stop. `starter` and `pool` are references held across every suspension, so they must live until
// the loop ends; run_replica_client sees to that by blocking.
asio::awaitable<void> client_loop(const ReplicaStarter& starter, std::string host, uint16_t port, uint64_t epoch,
                                  asio::thread_pool& pool) {
  replication::ReplState& repl = starter.repl();
  const std::string where = host + ":" + std::to_string(port);
  // `attempts` throttles the log and `not_following` lengthens the delay. Both are replaced after
  // each session by what back_off_after returns, never counted up here.
  uint64_t attempts = 0;
  uint32_t not_following = 0;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  TimerClock clock(timer);
  for (;;) {
    // wait_back_off looks at the epoch and the role only after a sleep, so the first round and a
    // change just after its last look are caught here, before a connection is opened.
    const uint64_t now_epoch = repl.replicaof_epoch.load(std::memory_order_acquire);
    if (now_epoch != epoch) {
      log_at(base::loglevel::INFO, "Replication: Superseded by a newer REPLICAOF (epoch " + std::to_string(epoch) +
                                       " \u2192 " + std::to_string(now_epoch) +
                                       ") \u2014 stopping replication client for " + where);
      co_return;
    }
    if (!repl.is_replica.load(std::memory_order_acquire)) {
      log_at(base::loglevel::INFO, "Replication: No longer a replica \u2014 stopping replication client");
      co_return;
    }
    const bool announce = announces(attempts);
    if (announce) log_at(base::loglevel::INFO, "Replication: Connecting to master " + where + "...");

    bool streamed = false;
    const SessionOutcome end = co_await run_replication_session(host, port, epoch, starter, announce, pool, &streamed);
    // A session that reached the stream was a clean start: its end is told
    // like that of a first attempt, not throttled as one more of an outage.
    const Backoff next = back_off_after(end, streamed ? 0 : attempts, not_following);
    // fetch_add returns the count before this refusal, so only the step from 0 to 1 is the first.
    // That one is logged as an error even when this attempt is not an announced one. A
    // NotFollowing end stores its message too but leaves the count alone.
    bool first_refusal = false;
    if (const SessionError* err = std::get_if<SessionError>(&end)) {
      if (err->kind == SessionError::Kind::Refused || err->kind == SessionError::Kind::NotSyncing) {
        first_refusal = repl.full_syncs_refused.fetch_add(1, std::memory_order_acq_rel) == 0;
        repl.set_last_sync_refusal(err->message);
      } else if (err->kind == SessionError::Kind::NotFollowing) {
        repl.set_last_sync_refusal(err->message);
      }
    }
    // The line quotes the delay, so back_off_after has to run first. It is logged before the stop
    // is obeyed, so a superseded session still tells its end.
    const EndLine line = end_line(end, where, announce || streamed, first_refusal, next.delay_s);
    log_at(line.level, line.text);
    if (next.stop) co_return;
    attempts = next.attempts;
    not_following = next.not_following;

    switch (co_await wait_back_off(clock, std::chrono::seconds(next.delay_s), repl, epoch)) {
      case WaitEnd::Elapsed:
      // Changed guard settings lead straight to a new session, so a refused full sync is tried at
      // once under the new settings.
      case WaitEnd::GuardChanged:
        break;
      case WaitEnd::Superseded:
        log_at(base::loglevel::INFO, "Replication: Superseded during reconnect backoff \u2014 stopping");
        co_return;
      case WaitEnd::RoleChanged:
        log_at(base::loglevel::INFO, "Replication: Role changed during reconnect backoff \u2014 stopping");
        co_return;
    }
  }
}

}  // namespace

// Gives 60, 120, 240 and 480 s for n = 0 to 3, then 600 s, since 60 << 4 is 960 and is cut.
// Holding the shift at 4 keeps a large n from overflowing it.
uint64_t not_following_delay_s(uint32_t n) { return std::min<uint64_t>(60ULL << std::min<uint32_t>(n, 4), 600); }

// True for attempts 0, 60, 120 and so on: with the one-second delay of a lost link, about one
// announced attempt a minute.
bool announces(uint64_t attempts) { return attempts % 60 == 0; }

// Picks level and text for a session's end. Ends that repeat quickly drop to VERBOSE between
// announced attempts; NotFollowing stays an ERROR each time, as at least a minute lies between two
// of them.
EndLine end_line(const SessionOutcome& end, std::string_view where, bool announced, bool first_refusal,
                 uint64_t delay_s) {
  using base::loglevel::ERROR;
  using base::loglevel::INFO;
  using base::loglevel::VERBOSE;
  using base::loglevel::WARN;
  const std::string at(where);
  if (const SessionEnd* e = std::get_if<SessionEnd>(&end)) {
    switch (*e) {
      case SessionEnd::MasterClosed:
        return {WARN, "Replication: Master closed the connection \u2014 reconnecting"};
      case SessionEnd::LinkKilled:
        return {WARN, "Replication: The link to the master was killed (CLIENT KILL) \u2014 reconnecting"};
      case SessionEnd::Superseded:
        break;
    }
    return {INFO, "Replication: Replication session for " + at + " superseded \u2014 stopping replication client"};
  }
  const SessionError& err = std::get<SessionError>(end);
  // Only the two refusal kinds use this; a link failure goes by `announced` alone.
  const bool told = announced || first_refusal;
  switch (err.kind) {
    case SessionError::Kind::Superseded:
      break;
    case SessionError::Kind::Link:
      return {announced ? WARN : VERBOSE,
              "Replication: Replication link to " + at + " failed: " + err.message + " \u2014 retrying every 1s"};
    // The text promises a retry every 10s, so it must change together with the delay
    // back_off_after returns for this kind.
    case SessionError::Kind::Refused:
      return {told ? ERROR : VERBOSE,
              "Replication: FULL RESYNC REFUSED from " + at + ": " + err.message +
                  ". The local dataset has been kept and this replica is NOT in sync. If the master's dataset really "
                  "is the one to keep, run `CONFIG SET replica-full-sync-guard off` on this replica (it retries every "
                  "10s); otherwise promote this node with `REPLICAOF NO ONE`."};
    case SessionError::Kind::NotSyncing:
      return {told ? ERROR : VERBOSE,
              "Replication: NOT syncing from " + at + ": " + err.message + ". The local dataset has been kept."};
    case SessionError::Kind::NotFollowing:
      return {ERROR, "Replication: NOT following " + at + ": " + err.message +
                         ". This replica is NOT in sync; it tries again in " + std::to_string(delay_s) + "s."};
  }
  return {INFO, "Replication: Replication session for " + at + " superseded \u2014 stopping replication client"};
}

// Decides from the end of a session whether to stop, how long to wait and what both counters
// become. A link failure after 5 attempts and 2 NotFollowing ends, for example, gives 1 s, 6 and
// 0.
Backoff back_off_after(const SessionOutcome& end, uint64_t attempts, uint32_t not_following) {
  // Stays at the maximum instead of wrapping to 0, which would count as a first attempt.
  const uint64_t more = attempts == UINT64_MAX ? attempts : attempts + 1;
  if (const SessionEnd* e = std::get_if<SessionEnd>(&end)) {
    if (*e == SessionEnd::Superseded) return Backoff{true, 0, attempts, not_following};
    // The master closing the connection or a killed link is no failed attempt: both counters start
    // over and the next connection is announced.
    return Backoff{false, 1, 0, 0};
  }
  switch (std::get<SessionError>(end).kind) {
    case SessionError::Kind::Superseded:
      return Backoff{true, 0, attempts, not_following};
    case SessionError::Kind::Link:
      // A link failure also clears the NotFollowing count, so the next such end waits 60 s again;
      // the two refusal kinds keep it.
      return Backoff{false, 1, more, 0};
    case SessionError::Kind::Refused:
      // wait_back_off recognises a refusal by this very value of 10 s, so no other kind may use it
      // and both places must change together.
      return Backoff{false, 10, more, not_following};
    case SessionError::Kind::NotSyncing:
      return Backoff{false, 1, more, not_following};
    case SessionError::Kind::NotFollowing:
      // The delay is taken from the count before it is raised, so the first such end waits 60 s
      // and the second 120 s.
      return Backoff{false, not_following_delay_s(not_following), more,
                     not_following == UINT32_MAX ? not_following : not_following + 1};
  }
  return Backoff{false, 1, more, not_following};
}

// Sleeps in slices of at most 200 ms, so a newer epoch or a role change is noticed within about
// that time even in a ten-minute wait. The epoch is looked at first: when both changed, the answer
// is Superseded.
asio::awaitable<WaitEnd> wait_back_off(BackoffClock& clock, std::chrono::seconds delay, const replication::ReplState& repl,
                                       uint64_t epoch) {
  // A change of the guard settings ends the refusal's wait at once.
  const std::pair<uint8_t, uint64_t> snapshot = guard_settings();
  const auto deadline = clock.now() + delay;
  while (clock.now() < deadline) {
    if (delay == std::chrono::seconds(10) && guard_settings() != snapshot) co_return WaitEnd::GuardChanged;
    co_await clock.sleep(std::min<std::chrono::milliseconds>(delay, std::chrono::milliseconds(200)));
    if (repl.replicaof_epoch.load(std::memory_order_acquire) != epoch) co_return WaitEnd::Superseded;
    if (!repl.is_replica.load(std::memory_order_acquire)) co_return WaitEnd::RoleChanged;
  }
  co_return WaitEnd::Elapsed;
}

// Blocks the calling thread until the client has ended. The loop runs on this one thread, while
// the two pool threads take the blocking work of the sessions.
void run_replica_client(const ReplicaStarter& starter, std::string host, uint16_t port, uint64_t epoch) {
  // Held in optionals so that a failure to construct them is caught below while the objects
  // themselves outlive the try block.
  std::optional<asio::io_context> io;
  std::optional<asio::thread_pool> pool;
  try {
    io.emplace(1);
    pool.emplace(2);
  } catch (const std::exception& e) {
    log_at(base::loglevel::ERROR, std::string("Replication: could not start replication runtime: ") + e.what());
    return;
  }
  // An exception that leaves client_loop arrives here and is logged; the client then ends and is
  // not started again from here.
  asio::co_spawn(*io, client_loop(starter, std::move(host), port, epoch, *pool),
                 [](std::exception_ptr failure) {
                   if (!failure) return;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     log_at(base::loglevel::ERROR, std::string("Replication: replication client failed: ") + e.what());
                   } catch (...) {
                     log_at(base::loglevel::ERROR, "Replication: replication client failed");
                   }
                 });
  // Returns once no work is left, which includes a connection attempt still running after its
  // session gave up waiting for it.
  io->run();
  pool->join();
}

}  // namespace velmor::replica_client
