// The replication client's back-off on a clock the test drives: the wait each
// session end calls for, which attempts are logged during a long outage, and
// the ten-minute wait that a stop ends at its next slice.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/loglevel.h"
#include "config/settings_in_force.h"
#include "replica_client/backoff.h"
#include "replication/state.h"

using namespace velmor;
namespace rc = velmor::replica_client;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Time moves only when the loop sleeps; `at` runs once the clock reaches it.
class SteppedClock final : public rc::BackoffClock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  // Never really suspends: it notes the slice and moves the clock, so a ten-minute wait costs no
  // real time. The event runs inside the sleep that reaches its time, so the loop sees the change
  // as soon as that slice ends.
  asio::awaitable<void> sleep(milliseconds d) override {
    slices.push_back(d);
    now_ += d;
    // The event is taken out before it is called, so it runs once although the condition stays
    // true for every later slice.
    if (event_ && now_ - start_ >= event_at_) std::exchange(event_, nullptr)();
    co_return;
  }
  // There is room for one event; a second call replaces the first. The time counts from the
  // clock's start, not from the moment of this call.
  void at(milliseconds when, std::function<void()> what) {
    event_at_ = when;
    event_ = std::move(what);
  }
  milliseconds elapsed() const { return std::chrono::duration_cast<milliseconds>(now_ - start_); }
  std::vector<milliseconds> slices;

 private:
  // now_ is initialised from start_, so start_ must stay declared before it.
  std::chrono::steady_clock::time_point start_{std::chrono::hours(1)};
  std::chrono::steady_clock::time_point now_ = start_;
  milliseconds event_at_{0};
  std::function<void()> event_;
};

// Runs one whole back-off wait on the stepped clock and returns why it ended. An end that never
// arrived fails the test here, and the fallback value only lets the caller go on.
rc::WaitEnd wait_out(SteppedClock& clock, seconds delay, const replication::ReplState& repl, uint64_t epoch) {
  asio::io_context io;
  std::optional<rc::WaitEnd> end;
  asio::co_spawn(io, rc::wait_back_off(clock, delay, repl, epoch), [&](std::exception_ptr, rc::WaitEnd e) { end = e; });
  io.run();
  EXPECT_TRUE(end.has_value());
  return end.value_or(rc::WaitEnd::Elapsed);
}

// A replica in the state a waiting client expects: in the replica role, with the epoch it was
// started under. Changing either one ends a wait, so a block that does so puts it back for the
// next.
struct FollowingReplica {
  replication::ReplState repl;
  uint64_t epoch = 0;
  FollowingReplica() {
    repl.is_replica.store(true);
    epoch = repl.replicaof_epoch.load();
  }
};

}  // namespace

TEST(ReplicaBackoff, EachEndCallsForItsWaitAndCounters) {
  using E = rc::SessionError;
  struct Case {
    const char* what;
    rc::SessionOutcome end;
    uint64_t attempts;
    uint32_t not_following;
    rc::Backoff want;
  };
  // The expected values are stop, delay in seconds, attempts and the not-following count. A closed
  // or killed link resets both counters, a link failure adds an attempt but clears the
  // not-following count, and a refusal keeps that count. In the saturated row the count stays at
  // UINT32_MAX; wrapping to 0 would bring the wait back to 60 s.
  const Case cases[] = {
      {"master closed", rc::SessionEnd::MasterClosed, 7, 3, {false, 1, 0, 0}},
      {"link killed", rc::SessionEnd::LinkKilled, 7, 3, {false, 1, 0, 0}},
      {"link failure", E::link("x"), 7, 3, {false, 1, 8, 0}},
      {"refused", E::refused("x"), 7, 3, {false, 10, 8, 3}},
      {"not syncing", E::not_syncing("x"), 7, 3, {false, 1, 8, 3}},
      {"not following, first", E::not_following("x"), 0, 0, {false, 60, 1, 1}},
      {"not following, fifth", E::not_following("x"), 4, 4, {false, 600, 5, 5}},
      {"not following, saturated", E::not_following("x"), 9, UINT32_MAX, {false, 600, 10, UINT32_MAX}},
      {"superseded end", rc::SessionEnd::Superseded, 7, 3, {true, 0, 7, 3}},
      {"superseded error", E::superseded(), 7, 3, {true, 0, 7, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const rc::Backoff got = rc::back_off_after(c.end, c.attempts, c.not_following);
    EXPECT_EQ(got.stop, c.want.stop);
    // After a stop there is no further attempt, so the delay and the counters in those rows are
    // not compared.
    if (c.want.stop) continue;
    EXPECT_EQ(got.delay_s, c.want.delay_s);
    EXPECT_EQ(got.attempts, c.want.attempts);
    EXPECT_EQ(got.not_following, c.want.not_following);
  }
}

// Every end of a session has its line; those of an outage's repeated
// failures go below the default level unless announced (or the first refusal).
TEST(ReplicaBackoff, EveryEndSaysWhy) {
  using E = rc::SessionError;
  namespace lv = base::loglevel;
  const std::string refused =
      "Replication: FULL RESYNC REFUSED from h:1: x. The local dataset has been kept and this replica is NOT in sync. "
      "If the master's dataset really is the one to keep, run `CONFIG SET replica-full-sync-guard off` on this "
      "replica (it retries every 10s); otherwise promote this node with `REPLICAOF NO ONE`.";
  const std::string not_syncing = "Replication: NOT syncing from h:1: x. The local dataset has been kept.";
  const std::string link = "Replication: Replication link to h:1 failed: x \u2014 retrying every 1s";
  const std::string superseded = "Replication: Replication session for h:1 superseded \u2014 stopping replication client";
  struct Case {
    const char* what;
    rc::SessionOutcome end;
    bool announced;
    bool first_refusal;
    uint8_t level;
    std::string text;
  };
  // The first refusal and an announced one are logged as errors and repeats drop to VERBOSE, while
  // an end that cannot be followed stays an error even when not announced.
  const Case cases[] = {
      {"master closed", rc::SessionEnd::MasterClosed, false, false, lv::WARN,
       "Replication: Master closed the connection \u2014 reconnecting"},
      {"link killed", rc::SessionEnd::LinkKilled, false, false, lv::WARN,
       "Replication: The link to the master was killed (CLIENT KILL) \u2014 reconnecting"},
      {"superseded end", rc::SessionEnd::Superseded, false, false, lv::INFO, superseded},
      {"superseded error", E::superseded(), false, false, lv::INFO, superseded},
      {"link failure, announced", E::link("x"), true, false, lv::WARN, link},
      {"link failure, later in an outage", E::link("x"), false, false, lv::VERBOSE, link},
      {"refused, the first", E::refused("x"), false, true, lv::ERROR, refused},
      {"refused, announced", E::refused("x"), true, false, lv::ERROR, refused},
      {"refused again", E::refused("x"), false, false, lv::VERBOSE, refused},
      {"not syncing, the first", E::not_syncing("x"), false, true, lv::ERROR, not_syncing},
      {"not syncing again", E::not_syncing("x"), false, false, lv::VERBOSE, not_syncing},
      {"not following", E::not_following("x"), false, false, lv::ERROR,
       "Replication: NOT following h:1: x. This replica is NOT in sync; it tries again in 120s."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The 120 s passed in show up only in the not-following line; the link failure and refusal
    // lines name their own waits of 1 s and 10 s.
    const rc::EndLine got = rc::end_line(c.end, "h:1", c.announced, c.first_refusal, 120);
    EXPECT_EQ(got.level, c.level);
    EXPECT_EQ(got.text, c.text);
  }
}

TEST(ReplicaBackoff, RunsOfEndsFollowTheTable) {
  // Six ends that cannot be followed wait 60, 120, 240, 480, 600 and 600 s; a
  // link failure in between starts the progression again.
  const rc::SessionOutcome nf = rc::SessionError::not_following("x");
  // Six ends in a row take the wait to its cap and hold it there for one more. The link failure
  // then clears the count, so the last end waits 60 s again.
  const std::vector<rc::SessionOutcome> ends = {nf, nf, nf, nf, nf, nf, rc::SessionError::link("x"), nf};
  std::vector<uint64_t> delays;
  uint64_t attempts = 0;
  uint32_t not_following = 0;
  for (const rc::SessionOutcome& e : ends) {
    const rc::Backoff b = rc::back_off_after(e, attempts, not_following);
    delays.push_back(b.delay_s);
    // The counters are fed back as the client has to do between sessions; the function itself
    // keeps no state.
    attempts = b.attempts;
    not_following = b.not_following;
  }
  EXPECT_EQ(delays, (std::vector<uint64_t>{60, 120, 240, 480, 600, 600, 1, 60}));

  // An unreachable master is reported on the first attempt and every 60th;
  // a master that closes an established stream starts the count again.
  std::vector<uint64_t> logged;
  attempts = 0;
  // The count is 0 at n = 0 and reaches 60 and 120 at the same n. The close at n = 130 sets it
  // back to 0, so n = 131 is announced again; the next one would be n = 191, past the end of the
  // loop.
  for (uint64_t n = 0; n < 150; ++n) {
    // Asked before the attempt's outcome is counted, so the very first attempt, with a count of 0,
    // is announced.
    if (rc::announces(attempts)) logged.push_back(n);
    const rc::SessionOutcome end =
        n == 130 ? rc::SessionOutcome(rc::SessionEnd::MasterClosed) : rc::SessionError::link("refused");
    attempts = rc::back_off_after(end, attempts, 0).attempts;
  }
  EXPECT_EQ(logged, (std::vector<uint64_t>{0, 60, 120, 131}));
}

TEST(ReplicaBackoff, WaitsInSlicesUntilTheDelayOrAStop) {
  FollowingReplica f;
  {
    // Undisturbed, one second is five slices of 200 ms.
    SteppedClock clock;
    EXPECT_EQ(wait_out(clock, seconds(1), f.repl, f.epoch), rc::WaitEnd::Elapsed);
    // The slice length bounds how late a stop is noticed: 200 ms at most, however long the whole
    // delay is.
    EXPECT_EQ(clock.slices, std::vector<milliseconds>(5, milliseconds(200)));
  }
  {
    // REPLICAOF NO ONE five minutes into a ten-minute wait ends it at the next slice.
    SteppedClock clock;
    // 300,000 ms is exactly 1500 slices, so the wait must end on that very value, without another
    // slice.
    clock.at(milliseconds(300'000), [&] { f.repl.is_replica.store(false); });
    EXPECT_EQ(wait_out(clock, seconds(600), f.repl, f.epoch), rc::WaitEnd::RoleChanged);
    EXPECT_EQ(clock.elapsed(), milliseconds(300'000));
    // Without the role restored, the next wait would end because of the role and not because of
    // the epoch it is meant to test.
    f.repl.is_replica.store(true);
  }
  {
    // A newer REPLICAOF during the wait.
    SteppedClock clock;
    // Reached at the end of the fifth slice. The role stays unchanged here, so the epoch alone
    // ends the wait.
    clock.at(milliseconds(1'000), [&] { f.repl.replicaof_epoch.fetch_add(1); });
    EXPECT_EQ(wait_out(clock, seconds(600), f.repl, f.epoch), rc::WaitEnd::Superseded);
    EXPECT_EQ(clock.elapsed(), milliseconds(1'000));
    f.repl.replicaof_epoch.fetch_sub(1);
  }
}

// The wait is told only its delay, not why it began, so the 10 s of a refusal is what marks it as
// one that a guard change may cut short. The 60 s wait, the first for an end that cannot be
// followed, runs on.
TEST(ReplicaBackoff, GuardChangeEndsOnlyTheRefusalWait) {
  FollowingReplica f;
  // This is a reference to the setting shared by the whole process, not a copy, so a store here is
  // what the waiting loop sees.
  std::atomic<uint8_t>& mode = config::in_force::shared_services().repl.full_sync_guard;
  const uint8_t was = mode.load();
  // Picked to differ from the current value whatever that is, since storing the same value again
  // would be no change.
  const uint8_t other = was == 0 ? 2 : 0;
  for (const seconds delay : {seconds(10), seconds(60)}) {
    SCOPED_TRACE(delay.count());
    SteppedClock clock;
    clock.at(milliseconds(400), [&] { mode.store(other); });
    const rc::WaitEnd end = wait_out(clock, delay, f.repl, f.epoch);
    // Restored inside the loop, so that the second wait also starts from the old value and sees a
    // real change at 400 ms.
    mode.store(was);
    if (delay == seconds(10)) {
      EXPECT_EQ(end, rc::WaitEnd::GuardChanged);
      // Two slices of 200 ms: the change is noticed at the end of the slice in which it happens.
      EXPECT_EQ(clock.elapsed(), milliseconds(400));
    } else {
      EXPECT_EQ(end, rc::WaitEnd::Elapsed);
      // The same change came at 400 ms here too, yet the wait lasts its full 60 s, which is 300
      // slices.
      EXPECT_EQ(clock.elapsed(), delay);
    }
  }
}
