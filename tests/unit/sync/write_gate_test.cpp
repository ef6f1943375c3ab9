#include "sync/write_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "lock_test_util.h"

using namespace velmor;

namespace {

using locks_test::eventually;
using locks_test::Latch;

// Every test must leave the gate open and this thread outside it.
class WriteGate : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(sync::write_gate::DEPTH, 0u);
    EXPECT_FALSE(sync::write_gate::CUTTING);
    for (std::size_t i = 0; i < sync::write_gate::SLOTS; ++i)
      EXPECT_EQ(sync::write_gate::GATE[i].lock.raw() & ~sync::gate_lock::RwLock::PARKED, 0u) << "slot " << i;
  }
  static sync::gate_lock::RwLock& slot_lock(std::size_t i) { return sync::write_gate::GATE[i].lock; }
};

TEST_F(WriteGate, OnlyTheOutermostEnterTakesTheSlot) {
  const std::size_t s = sync::write_gate::my_slot();
  {
    sync::write_gate::WriteGuard outer = sync::write_gate::enter();
    EXPECT_TRUE(outer.holds_slot());
    EXPECT_EQ(slot_lock(s).readers(), 1u);
    {
      sync::write_gate::WriteGuard inner = sync::write_gate::enter();
      std::optional<sync::write_gate::WriteGuard> inner2 = sync::write_gate::try_enter();
      ASSERT_TRUE(inner2.has_value());
      EXPECT_FALSE(inner.holds_slot());
      EXPECT_FALSE(inner2->holds_slot());
      EXPECT_EQ(sync::write_gate::DEPTH, 3u);
      EXPECT_EQ(slot_lock(s).readers(), 1u);
      // A cut inside the gate is empty: it would wait for this very thread.
      sync::write_gate::CutGuard c = sync::write_gate::cut();
      EXPECT_FALSE(c.holds_gate());
    }
    EXPECT_EQ(sync::write_gate::DEPTH, 1u);
    EXPECT_EQ(slot_lock(s).readers(), 1u) << "an inner guard must not release the slot";
    // Moving the guard keeps exactly one hold.
    sync::write_gate::WriteGuard moved = std::move(outer);
    EXPECT_EQ(sync::write_gate::DEPTH, 1u);
  }
  EXPECT_EQ(slot_lock(s).readers(), 0u);
}

TEST_F(WriteGate, SlotIsFixedPerThreadAndThreadsBeyond128ShareSlots) {
  const std::size_t mine = sync::write_gate::my_slot();
  EXPECT_EQ(sync::write_gate::my_slot(), mine);
  // 129 fresh threads in a row: the 129th gets the slot of the first.
  std::vector<std::size_t> slots;
  for (int i = 0; i < 129; ++i) {
    std::thread t([&] {
      sync::write_gate::WriteGuard g = sync::write_gate::enter();
      slots.push_back(sync::write_gate::my_slot());
    });
    t.join();
  }
  EXPECT_EQ(slots[128], slots[0]);
  EXPECT_EQ(std::set<std::size_t>(slots.begin(), slots.end()).size(), 128u);
}

// The whole story of a cut: it waits for the writer in flight, holds back a
// writer arriving on the same slot (try_enter says "would wait", enter waits),
// and lets it in once released.
TEST_F(WriteGate, CutWaitsForWritersInFlightAndHoldsBackNewOnes) {
  std::atomic<std::size_t> slot{0};
  Latch writer_in, writer_out, release_cut;
  std::atomic<bool> cut_held{false}, late_writer_in{false};
  std::atomic<int> try_result{-1};

  std::thread writer([&] {
    sync::write_gate::WriteGuard g = sync::write_gate::enter();
    slot = sync::write_gate::my_slot();
    writer_in.open();
    writer_out.wait();
  });
  writer_in.wait();
  std::thread cutter([&] {
    sync::write_gate::CutGuard c = sync::write_gate::cut();
    EXPECT_TRUE(c.holds_gate());
    cut_held = true;
    release_cut.wait();
  });
  ASSERT_TRUE(eventually([&] { return slot_lock(slot).is_claimed(); }));
  EXPECT_FALSE(cut_held.load()) << "the cut must wait for the writer in flight";

  // A writer arriving on the same slot while the cut waits.
  std::thread late([&] {
    sync::write_gate::MY_SLOT = static_cast<int16_t>(slot.load());
    try_result = sync::write_gate::try_enter().has_value() ? 1 : 0;
    sync::write_gate::WriteGuard g = sync::write_gate::enter();
    late_writer_in = true;
  });
  ASSERT_TRUE(eventually([&] { return try_result.load() != -1; }));
  EXPECT_EQ(try_result.load(), 0) << "try_enter must report 'would wait' under a pending cut";

  writer_out.open();
  ASSERT_TRUE(eventually([&] { return cut_held.load(); }));
  EXPECT_FALSE(late_writer_in.load()) << "no writer may run while the cut is held";
  release_cut.open();
  cutter.join();
  late.join();
  writer.join();
  EXPECT_TRUE(late_writer_in.load());
}

TEST_F(WriteGate, ThreadHoldingACutNestsInsteadOfWaitingForItself) {
  {
    sync::write_gate::CutGuard c = sync::write_gate::cut();
    ASSERT_TRUE(c.holds_gate());
    EXPECT_TRUE(sync::write_gate::CUTTING);
    // Draining under its own cut has nothing to wait for.
    EXPECT_TRUE(sync::write_gate::drain(std::chrono::milliseconds(1), [] { return true; }));
    // Another cut, or entering for its own write, must not wait for itself.
    sync::write_gate::CutGuard again = sync::write_gate::cut();
    EXPECT_FALSE(again.holds_gate());
    sync::write_gate::WriteGuard w = sync::write_gate::enter();
    EXPECT_FALSE(w.holds_slot());
    EXPECT_EQ(sync::write_gate::DEPTH, 1u);
    // Other threads cannot enter.
    std::thread other([] { EXPECT_FALSE(sync::write_gate::try_enter().has_value()); });
    other.join();
  }
  std::thread other([] { EXPECT_TRUE(sync::write_gate::try_enter().has_value()); });
  other.join();
}

TEST_F(WriteGate, TryCutIsAllOrNothing) {
  Latch in, out;
  std::thread writer([&] {
    sync::write_gate::WriteGuard g = sync::write_gate::enter();
    in.open();
    out.wait();
  });
  in.wait();
  EXPECT_FALSE(sync::write_gate::try_cut().has_value());
  out.open();
  writer.join();
  std::optional<sync::write_gate::CutGuard> c = sync::write_gate::try_cut();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->holds_gate());
}

TEST_F(WriteGate, DrainWaitsOutWritesButKeepsNobodyOut) {
  Latch in, out;
  std::thread writer([&] {
    sync::write_gate::WriteGuard g = sync::write_gate::enter();
    in.open();
    out.wait();
  });
  in.wait();
  int tries = 0;
  EXPECT_FALSE(sync::write_gate::drain(std::chrono::milliseconds(1), [&] { return ++tries >= 3; }));
  EXPECT_EQ(tries, 3);
  std::atomic<bool> drained{false};
  std::thread drainer([&] {
    drained = sync::write_gate::drain(std::chrono::milliseconds(1), [] { return false; });
  });
  out.open();
  writer.join();
  drainer.join();
  EXPECT_TRUE(drained.load());
  // Nothing stays held: a new writer gets in at once.
  EXPECT_TRUE(sync::write_gate::try_enter().has_value());
}

// Writers and cutters side by side: no writer is ever inside while a cut is
// held, and everyone finishes.
TEST_F(WriteGate, WritersAndCutsExcludeEachOther) {
  locks_test::Watchdog dog("write gate writers and cuts");
  std::atomic<int> writers_inside{0}, cuts_inside{0};
  std::atomic<bool> bad{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < (t < 2 ? 100 : 3000); ++i) {
        if (t < 2) {
          sync::write_gate::CutGuard c = sync::write_gate::cut();
          if (cuts_inside.fetch_add(1) != 0 || writers_inside.load() != 0) bad = true;
          cuts_inside.fetch_sub(1);
        } else {
          std::optional<sync::write_gate::WriteGuard> g =
              (i % 2) ? sync::write_gate::try_enter() : std::optional(sync::write_gate::enter());
          if (!g) continue;
          writers_inside.fetch_add(1);
          if (cuts_inside.load() != 0) bad = true;
          sync::write_gate::WriteGuard nested = sync::write_gate::enter();
          writers_inside.fetch_sub(1);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(bad.load());
}

}  // namespace
