/*
 * Checks a reader-writer lock whose writer first claims it, which shuts out plain readers, and
 * then owns it once the readers inside have left. The small tests walk through claim, timeout,
 * stepwise take and abandoned claim; the last runs all of it under load from eight threads.
 */
#include "sync/gate_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lock_test_util.h"

using namespace velmor;

namespace {

using sync::gate_lock::RwLock;
using locks_test::eventually;

// Short enough to keep the takes that must time out quick.
sync::gate_lock::Clock::time_point soon() { return sync::gate_lock::deadline_after(std::chrono::milliseconds(2)); }

TEST(GateLock, PendingWriterHoldsBackNewReadersButNotReentrantOnes) {
  RwLock l;
  l.lock_shared();
  std::atomic<bool> got{false};
  std::thread w([&] {
    l.lock();
    got = true;
    l.unlock();
  });
  ASSERT_TRUE(eventually([&] { return l.is_claimed(); }));
  EXPECT_FALSE(got.load());
  EXPECT_FALSE(l.try_lock_shared()) << "a claimed lock must not admit plain readers";
  // A thread that already reads must not queue behind the writer, because the writer is waiting
  // for that very thread to leave.
  EXPECT_TRUE(l.try_lock_shared_reentrant()) << "re-entrant take gets in while readers remain";
  l.unlock_shared();
  // Two shared holds were taken, so one release still leaves a reader and the writer keeps
  // waiting.
  EXPECT_FALSE(got.load());
  l.unlock_shared();
  w.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(l.raw() & ~RwLock::PARKED, 0u);
}

TEST(GateLock, ReentrantTakeWaitsWhileWriterHasTheLockToItself) {
  RwLock l;
  l.lock();
  EXPECT_FALSE(l.try_lock_shared_reentrant());
  EXPECT_FALSE(l.lock_shared_reentrant_until(soon()));
  EXPECT_FALSE(l.lock_shared_until(soon()));
  l.unlock();
  EXPECT_TRUE(l.try_lock_shared_reentrant());
  l.unlock_shared();
}

TEST(GateLock, TimedExclusiveTakeGivesBackItsClaim) {
  RwLock l;
  l.lock_shared();
  EXPECT_FALSE(l.try_lock());
  EXPECT_FALSE(l.lock_until(soon()));
  EXPECT_FALSE(l.is_claimed()) << "a timed-out writer must let readers in again";
  EXPECT_TRUE(l.try_lock_shared());
  l.unlock_shared();
  // The second release pairs with the lock_shared at the top; the first pairs with the try just
  // above.
  l.unlock_shared();
  EXPECT_TRUE(l.lock_until(soon()));
  l.unlock();
}

TEST(GateLock, StepLockClaimsThenCompletesWhenReadersDrain) {
  RwLock l;
  l.lock_shared();
  // Carries the claim from one step_lock call to the next, so the later call completes its own
  // claim instead of being refused like other.
  bool claimed = false;
  EXPECT_FALSE(l.step_lock(claimed));
  EXPECT_TRUE(claimed);
  EXPECT_FALSE(l.try_lock_shared());
  bool other = false;
  EXPECT_FALSE(l.step_lock(other)) << "only one claimer";
  EXPECT_FALSE(other);
  l.unlock_shared();
  EXPECT_TRUE(l.step_lock(claimed));
  l.unlock();
  // An abandoned claim reopens the lock.
  l.lock_shared();
  claimed = false;
  EXPECT_FALSE(l.step_lock(claimed));
  l.abandon_claim();
  EXPECT_TRUE(l.try_lock_shared());
  l.unlock_shared();
  l.unlock_shared();
  // No PARKED mask here: nothing in this test ever sleeps on the lock, so the whole word must
  // return to zero.
  EXPECT_EQ(l.raw(), 0u);
}

// Readers and writers hammer one lock; writers must be alone, readers may
// share. Sleeping waiters must always be woken (the run must end).
TEST(GateLock, MixedTakersExcludeWritersAndAlwaysWake) {
  locks_test::Watchdog dog("gate_lock mixed takers");
  RwLock l;
  std::atomic<int> readers{0}, writers{0};
  std::atomic<bool> bad{false};
  long plain = 0;  // written only under the exclusive side; TSan checks it
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        // Half of the turns read, a quarter write with a blocking take and a quarter with a timed
        // one, which simply skips its write on a timeout.
        const int kind = (i + t) % 4;
        if (kind == 0) {
          l.lock();
          if (writers.fetch_add(1) != 0 || readers.load() != 0) bad = true;
          ++plain;
          writers.fetch_sub(1);
          l.unlock();
        } else if (kind == 1) {
          if (l.lock_until(sync::gate_lock::deadline_after(std::chrono::microseconds(50)))) {
            if (writers.fetch_add(1) != 0 || readers.load() != 0) bad = true;
            ++plain;
            writers.fetch_sub(1);
            l.unlock();
          }
        } else {
          l.lock_shared();
          readers.fetch_add(1);
          if (writers.load() != 0) bad = true;
          // The volatile target keeps this read from being optimised away, so a writer overlapping
          // it shows up as a data race on plain.
          volatile long seen = plain;
          (void)seen;
          readers.fetch_sub(1);
          l.unlock_shared();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(bad.load());
  // A timed-out writer that kept its claim, or an unmatched release, would leave other bits set.
  EXPECT_EQ(l.raw() & ~RwLock::PARKED, 0u);
}

}  // namespace
