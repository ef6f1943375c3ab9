/*
 * Drives the command gate with real threads. Shared takes (enter, try_enter, enter_unless) hold a
 * slot, while alone takes (close, or a Closing that is polled) raise TAKERS, claim slots and wait
 * for the commands inside to leave. Slots, TAKERS and the slot counters are shared by the whole
 * process, whereas DEPTH and MY_SLOT belong to the thread that reads them. Each test must
 * therefore give back what it took, and the fixture checks that after each one. Latches fix the
 * order of events between threads, and eventually() polls for states that no latch reports.
 */
#include "sync/command_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "lock_test_util.h"

using namespace velmor;

namespace {

using sync::command_gate::AloneGuard;
using sync::command_gate::Guard;
using locks_test::eventually;
using locks_test::Latch;

class CommandGate : public ::testing::Test {
 protected:
  // DEPTH and ALONE are read on the thread that ran the test, so holds of helper threads show up
  // only in TAKERS and the lock words. PARKED is masked off because that bit may remain after the
  // last release; any other bit left over is a hold or claim that was not given back.
  void TearDown() override {
    EXPECT_EQ(sync::command_gate::DEPTH, 0u);
    EXPECT_FALSE(sync::command_gate::ALONE);
    EXPECT_EQ(sync::command_gate::TAKERS.load(), 0u);
    for (std::size_t i = 0; i < sync::command_gate::SLOTS; ++i)
      EXPECT_EQ(sync::command_gate::GATE[i].lock.raw() & ~sync::gate_lock::RwLock::PARKED, 0u) << "slot " << i;
    EXPECT_EQ(sync::command_gate::LATE.lock.raw() & ~sync::gate_lock::RwLock::PARKED, 0u);
  }
  static sync::gate_lock::RwLock& slot_lock(std::size_t i) { return sync::command_gate::GATE[i].lock; }
  // Runs `body` on a fresh thread that uses slot `slot` (as a thread sharing
  // the slot would).
  template <class F>
  static std::thread on_slot(std::size_t slot, F body) {
    // Slot and body are copied into the thread, but whatever the body captured by reference stays
    // with the caller, who must join before those locals go away.
    return std::thread([slot, body] {
      // Must come before the first take in this thread, or the gate would pick a slot itself and
      // the thread would not meet the claim under test. The false marks the thread as not late.
      sync::command_gate::MY_SLOT = {slot, false};
      body();
    });
  }
};

TEST_F(CommandGate, NestedTakesCountDepthAndHoldNothing) {
  {
    Guard outer = sync::command_gate::enter();
    ASSERT_TRUE(outer.holds_slot());
    const std::size_t s = sync::command_gate::MY_SLOT.index;
    {
      Guard a = sync::command_gate::enter();
      std::optional<Guard> b = sync::command_gate::try_enter();
      // The condition is already true, so this take would give up if it had to wait; getting a
      // guard shows that a nested take goes straight through.
      std::optional<Guard> c = sync::command_gate::enter_unless([] { return true; });
      // If this really closed the gate, it would wait for the slot its own thread holds in outer
      // and never return.
      std::optional<AloneGuard> d = sync::command_gate::close();
      ASSERT_TRUE(b && c && d);
      EXPECT_FALSE(a.holds_slot() || b->holds_slot() || c->holds_slot() || d->holds_gate());
      // One for outer plus one each for a, b, c and d.
      EXPECT_EQ(sync::command_gate::DEPTH, 5u);
      EXPECT_FALSE(sync::command_gate::ALONE) << "a nested alone take does not run alone";
      EXPECT_EQ(sync::command_gate::TAKERS.load(), 0u);
    }
    EXPECT_EQ(sync::command_gate::DEPTH, 1u);
    // Still one reader after five takes: only the outermost one touched the slot lock.
    EXPECT_EQ(slot_lock(s).readers(), 1u);
  }
  // Inside an alone hold, inner takes (shared or alone) return at once.
  std::optional<AloneGuard> alone = sync::command_gate::close();
  ASSERT_TRUE(alone && alone->holds_gate());
  EXPECT_TRUE(sync::command_gate::ALONE);
  {
    Guard inner = sync::command_gate::enter();
    sync::command_gate::Closing closing;
    std::optional<AloneGuard> inner_alone = closing.poll();
    ASSERT_TRUE(inner_alone.has_value());
    EXPECT_FALSE(inner_alone->holds_gate());
    // The alone hold, inner and inner_alone make three.
    EXPECT_EQ(sync::command_gate::DEPTH, 3u);
  }
  // Dropping the nested alone guard must not end the outer alone hold.
  EXPECT_TRUE(sync::command_gate::ALONE);
  alone.reset();
  EXPECT_FALSE(sync::command_gate::ALONE);
}

// The heart of the gate: a close waits for the command in flight and holds
// back new ones (the try form says "would wait", the blocking form waits)
// until the alone command is done.
TEST_F(CommandGate, CloseWaitsForCommandsInFlightAndHoldsBackNewOnes) {
  std::atomic<std::size_t> slot{0};
  Latch in, out, release;
  std::atomic<bool> alone{false}, late_in{false};
  std::atomic<int> try_result{-1};

  std::thread running([&] {
    Guard g = sync::command_gate::enter();
    // Stored before the latch opens, so the main thread reads a valid index once in.wait()
    // returns.
    slot = sync::command_gate::MY_SLOT.index;
    in.open();
    out.wait();
  });
  in.wait();
  std::thread closer([&] {
    std::optional<AloneGuard> g = sync::command_gate::close();
    EXPECT_TRUE(sync::command_gate::ALONE);
    alone = true;
    release.wait();
  });
  // Without this wait the arriving thread could get through the slot before the closer claims it,
  // and its try would succeed.
  ASSERT_TRUE(eventually([&] { return slot_lock(slot).is_claimed(); }));
  EXPECT_FALSE(alone.load()) << "the alone command must wait for the one in flight";

  // Sharing the slot of the running command matters: a fresh thread could be given a slot the
  // closer has not claimed yet.
  std::thread arriving = on_slot(slot, [&] {
    try_result = sync::command_gate::try_enter().has_value() ? 1 : 0;
    Guard g = sync::command_gate::enter();
    late_in = true;
  });
  // The try has to finish while the first command is still inside, so out opens only after its
  // result has left -1.
  ASSERT_TRUE(eventually([&] { return try_result.load() != -1; }));
  EXPECT_EQ(try_result.load(), 0);

  out.open();
  ASSERT_TRUE(eventually([&] { return alone.load(); }));
  EXPECT_FALSE(late_in.load()) << "no command may start while one runs alone";
  release.open();
  closer.join();
  arriving.join();
  running.join();
  EXPECT_TRUE(late_in.load());
}

// The worker form of the alone take never sleeps: it claims what it can,
// keeps new commands out meanwhile, and completes on a later poll.
TEST_F(CommandGate, ClosingAdvancesWithoutWaiting) {
  std::atomic<std::size_t> slot{0};
  Latch in, out;
  std::thread running([&] {
    Guard g = sync::command_gate::enter();
    slot = sync::command_gate::MY_SLOT.index;
    in.open();
    out.wait();
  });
  in.wait();
  sync::command_gate::Closing closing;
  EXPECT_FALSE(closing.poll().has_value());
  EXPECT_TRUE(closing.in_progress());
  // A pending close already counts as a taker, but DEPTH and ALONE change only when a poll hands
  // out the guard.
  EXPECT_EQ(sync::command_gate::TAKERS.load(), 1u);
  EXPECT_FALSE(sync::command_gate::ALONE);
  EXPECT_EQ(sync::command_gate::DEPTH, 0u);
  std::thread arriving = on_slot(slot, [] { EXPECT_FALSE(sync::command_gate::try_enter().has_value()); });
  arriving.join();
  out.open();
  running.join();
  std::optional<AloneGuard> g;
  // Even with the command gone, one poll need not finish the close, so it is repeated until a
  // guard comes back.
  ASSERT_TRUE(eventually([&] { return (g = closing.poll()).has_value(); }));
  EXPECT_TRUE(g->holds_gate());
  EXPECT_TRUE(sync::command_gate::ALONE);
  EXPECT_FALSE(closing.in_progress());
  g.reset();

  // Abandoning a pending take gives everything back.
  Latch in2, out2;
  std::thread again([&] {
    Guard h = sync::command_gate::enter();
    in2.open();
    out2.wait();
  });
  in2.wait();
  {
    // The scope ends while the command is still inside, so the destructor has to undo a half-done
    // close.
    sync::command_gate::Closing pending;
    EXPECT_FALSE(pending.poll().has_value());
  }
  EXPECT_EQ(sync::command_gate::TAKERS.load(), 0u);
  std::thread free_again = on_slot(slot, [] { EXPECT_TRUE(sync::command_gate::try_enter().has_value()); });
  free_again.join();
  out2.open();
  again.join();
}

TEST_F(CommandGate, GivingUpReleasesEverything) {
  Latch in, out;
  std::thread running([&] {
    Guard g = sync::command_gate::enter();
    in.open();
    out.wait();
  });
  in.wait();
  int asked = 0;
  // The condition answers false first and true on the second call, so close gives up with asked at
  // 2 while the running command still blocks it.
  EXPECT_FALSE(sync::command_gate::close(std::chrono::milliseconds(1), [&] { return ++asked >= 2; }).has_value());
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(sync::command_gate::TAKERS.load(), 0u);
  EXPECT_FALSE(sync::command_gate::ALONE);
  EXPECT_EQ(sync::command_gate::DEPTH, 0u);
  EXPECT_FALSE(slot_lock(0).is_claimed()) << "slots taken before giving up must be released";

  // enter_unless gives up the same way while another thread holds the gate alone.
  Latch closed, release;
  std::thread closer([&] {
    std::optional<AloneGuard> g = sync::command_gate::close();
    closed.open();
    release.wait();
  });
  // The second close can finish only after this command leaves; closed.wait() then makes sure the
  // gate is held alone before the blocked thread tries.
  out.open();
  running.join();
  closed.wait();
  std::thread blocked([] {
    int n = 0;
    EXPECT_FALSE(sync::command_gate::enter_unless([&] { return ++n >= 2; }).has_value());
    EXPECT_EQ(n, 2);
    EXPECT_EQ(sync::command_gate::DEPTH, 0u);
  });
  blocked.join();
  release.open();
  closer.join();
}

TEST_F(CommandGate, LateTakerTakesTheLateLockUntilItSeesNoTaker) {
  sync::command_gate::TAKERS.fetch_add(1);  // an alone taker is closing
  // Needs a new thread, because lateness is decided at a thread's first take. TAKERS is moved by
  // hand from 1 to 0, to 1 and back to 0, which leaves the count as TearDown expects it.
  std::thread t([] {
    {
      Guard g = sync::command_gate::enter();
      EXPECT_TRUE(sync::command_gate::MY_SLOT.late);
      EXPECT_TRUE(g.holds_late());
    }
    {
      std::optional<Guard> g = sync::command_gate::try_enter();
      ASSERT_TRUE(g);
      EXPECT_TRUE(g->holds_late()) << "still late while a taker is about";
    }
    // With no taker left, the next enter clears the late record and stops taking the late lock.
    sync::command_gate::TAKERS.fetch_sub(1);
    {
      Guard g = sync::command_gate::enter();
      EXPECT_FALSE(g.holds_late());
      EXPECT_FALSE(sync::command_gate::MY_SLOT.late);
    }
    sync::command_gate::TAKERS.fetch_add(1);
    {
      Guard g = sync::command_gate::enter();
      EXPECT_FALSE(g.holds_late()) << "a cleared record never comes back";
    }
    sync::command_gate::TAKERS.fetch_sub(1);
  });
  t.join();
}

// A thread whose first take comes while a close is under way is a late
// taker: it gets in through a slot the closer has not reached, and the close
// still waits for it to leave.
TEST_F(CommandGate, CloseExcludesALateTakerThatArrivedMeanwhile) {
  if (sync::command_gate::IN_USE.load() > 100) GTEST_SKIP() << "needs fresh slots above the closer's reach";
  Latch in, out, late_in, late_out;
  std::thread running([&] {
    Guard g = sync::command_gate::enter();
    in.open();
    out.wait();
  });
  in.wait();
  sync::command_gate::Closing closing;
  ASSERT_FALSE(closing.poll().has_value());
  std::atomic<bool> was_late{false};
  std::thread late([&] {
    std::optional<Guard> g = sync::command_gate::try_enter();
    EXPECT_TRUE(g.has_value()) << "its fresh slot is beyond the closer";
    was_late = g && g->holds_late();
    late_in.open();
    late_out.wait();
  });
  late_in.wait();
  EXPECT_TRUE(was_late.load());
  out.open();
  running.join();
  // The first command has been joined by now, so only the late taker can be holding the close
  // back.
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(closing.poll().has_value()) << "the late taker is still inside";
  }
  late_out.open();
  late.join();
  std::optional<AloneGuard> g;
  ASSERT_TRUE(eventually([&] { return (g = closing.poll()).has_value(); }));
  EXPECT_TRUE(sync::command_gate::ALONE);
}

// Slots handed out here stay in use for the rest of the process, so later tests that need fresh
// slots have to check IN_USE first.
TEST_F(CommandGate, ThreadsBeyond128ShareSlotsInTurn) {
  // Use up the first 128 slots, then watch the overflow hand-out.
  while (sync::command_gate::IN_USE.load() < sync::command_gate::SLOTS) {
    // Each new thread uses up one slot, and its exit does not lower IN_USE; otherwise this loop
    // would not end.
    std::thread t([] { Guard g = sync::command_gate::enter(); });
    t.join();
  }
  std::vector<std::size_t> slots;
  for (int i = 0; i < 3; ++i) {
    // Read before the thread starts, since its first take moves the counter on. With 128 slots, a
    // counter of 130 gives slot 130 % 128 = 2.
    const uint64_t next = sync::command_gate::OVERFLOW.load();
    std::thread t([&] {
      Guard g = sync::command_gate::enter();
      slots.push_back(sync::command_gate::MY_SLOT.index);
    });
    t.join();
    EXPECT_EQ(slots.back(), next % sync::command_gate::SLOTS);
    EXPECT_EQ(sync::command_gate::IN_USE.load(), sync::command_gate::SLOTS);
  }
}

// The command name must match exactly, while subcommands match in any case ("Kill", "NODE").
// Defaults differ: a bare DEBUG skips the gate, a bare SCRIPT does not. For setslot the fourth
// argument decides, so a call without it does not skip.
TEST_F(CommandGate, SkipsTable) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> argv;
    bool skips;
  };
  const Case cases[] = {
      {"WAIT", {"wait", "1", "0"}, true},
      {"WAITAOF", {"waitaof", "1", "0", "0"}, true},
      {"MIGRATE", {"migrate"}, true},
      {"DEBUG", {"debug", "sleep", "1"}, true},
      {"DEBUG", {"debug"}, true},
      {"DEBUG", {"debug", "Populate", "10"}, false},
      {"SHUTDOWN", {"shutdown"}, true},
      {"SCRIPT", {"script", "kill"}, true},
      {"SCRIPT", {"script", "flush"}, false},
      {"SCRIPT", {"script"}, false},
      {"FUNCTION", {"function", "Kill"}, true},
      {"FUNCTION", {"function", "stats"}, true},
      {"FUNCTION", {"function", "list"}, false},
      {"CLUSTER", {"cluster", "addslots", "1"}, true},
      {"CLUSTER", {"cluster", "ADDSLOTSRANGE", "1", "2"}, true},
      {"CLUSTER", {"cluster", "setslot", "1", "importing", "id"}, true},
      {"CLUSTER", {"cluster", "setslot", "1", "NODE", "id"}, true},
      {"CLUSTER", {"cluster", "setslot", "1", "migrating", "id"}, false},
      {"CLUSTER", {"cluster", "setslot", "1"}, false},
      {"CLUSTER", {"cluster", "info"}, false},
      {"wait", {"wait"}, false},  // names arrive upper-cased; anything else is another name
      {"GET", {"get", "k"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sync::command_gate::skips(c.name, c.argv), c.skips) << c.name << " argc " << c.argv.size();
  }
}

// Ordinary commands (all shared forms) and alone commands (blocking and
// polled) side by side, with threads arriving while gates close: an alone
// command never overlaps anything, and every thread finishes.
TEST_F(CommandGate, SharedAndAloneCommandsNeverOverlap) {
  locks_test::Watchdog dog("command gate shared and alone");
  std::atomic<int> shared_inside{0}, alone_inside{0};
  std::atomic<bool> bad{false};
  // Call only with a shared guard held; the counters mean nothing otherwise.
  auto check_shared = [&] {
    shared_inside.fetch_add(1);
    if (alone_inside.load() != 0) bad = true;
    // A closer may be waiting for this thread's outer guard right now, so a nested take that
    // waited for the closer would deadlock.
    Guard nested = sync::command_gate::enter();
    shared_inside.fetch_sub(1);
  };
  auto check_alone = [&] {
    if (alone_inside.fetch_add(1) != 0 || shared_inside.load() != 0) bad = true;
    if (!sync::command_gate::ALONE) bad = true;
    alone_inside.fetch_sub(1);
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 1500; ++i) {
        // 7 and 10 share no factor, so ten turns in a row hit each kind once: for t = 0 the kinds
        // run 0, 7, 4, 1 and so on. Threads 3 to 7 fall through to a plain enter on kinds 0 and 1.
        const int kind = (i * 7 + t) % 10;
        if (kind == 0 && t < 3) {
          std::optional<AloneGuard> g = sync::command_gate::close();
          check_alone();
        } else if (kind == 1 && t < 3) {
          sync::command_gate::Closing c;
          std::optional<AloneGuard> g;
          while (!(g = c.poll())) std::this_thread::yield();
          check_alone();
        } else if (kind == 2) {
          std::optional<Guard> g = sync::command_gate::try_enter();
          if (g) check_shared();
        } else if (kind == 3) {
          // The condition never gives up, so a guard is certain and needs no test, unlike the try
          // form above.
          std::optional<Guard> g = sync::command_gate::enter_unless([] { return false; });
          check_shared();
        } else {
          Guard g = sync::command_gate::enter();
          check_shared();
        }
      }
    });
  }
  // Fresh threads arriving while alone takers are about (possible late takers).
  for (int i = 0; i < 20; ++i) {
    // One new thread per round, joined before the next, so each round has a first take that may
    // meet a close under way.
    std::thread t([&] {
      for (int j = 0; j < 50; ++j) {
        Guard g = sync::command_gate::enter();
        check_shared();
      }
    });
    t.join();
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(bad.load());
}

}  // namespace
