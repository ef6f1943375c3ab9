#include "store/shard_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace velmor;

namespace {

using store::shard_lock::RwLock;
using namespace std::chrono_literals;

// Spins (yielding) until `pred` holds; the tests only use it for states that
// must come about, so a hang here is a real fault caught by the test timeout.
template <class Pred>
void until(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

uint64_t waiting_writers(const RwLock& l) { return (l.raw() & RwLock::WAITERS_MASK) / RwLock::WAITER_ONE; }
uint64_t readers(const RwLock& l) { return l.raw() / RwLock::READER_ONE; }

TEST(ShardLock, UnlockedWordIsZeroAndReadersShare) {
  RwLock l;
  EXPECT_EQ(l.raw(), 0u);
  l.lock_shared();
  std::thread other([&] {
    EXPECT_TRUE(l.try_lock_shared());
    l.unlock_shared();
    l.lock_shared();  // must not block while only readers hold it
    l.unlock_shared();
  });
  other.join();
  EXPECT_FALSE(l.try_lock());
  l.unlock_shared();
  EXPECT_EQ(l.raw(), 0u);
  EXPECT_TRUE(l.try_lock());
  l.unlock();
  EXPECT_EQ(l.raw(), 0u);
}

TEST(ShardLock, WriterExcludesReadersAndWriters) {
  RwLock l;
  l.lock();
  EXPECT_FALSE(l.try_lock_shared());
  EXPECT_FALSE(l.try_lock());
  std::atomic<int> got{0};
  std::thread reader([&] {
    l.lock_shared();
    got.fetch_add(1);
    l.unlock_shared();
  });
  std::thread writer([&] {
    l.lock();
    got.fetch_add(10);
    l.unlock();
  });
  std::this_thread::sleep_for(20ms);  // long enough for both to park
  EXPECT_EQ(got.load(), 0);
  l.unlock();
  reader.join();
  writer.join();
  EXPECT_EQ(got.load(), 11);
  EXPECT_EQ(l.raw(), 0u);
}

TEST(ShardLock, WriterWaitsForReadersToLeave) {
  RwLock l;
  l.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    l.lock();
    wrote = true;
    l.unlock();
  });
  until([&] { return waiting_writers(l) == 1; });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(wrote.load());
  l.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote.load());
  EXPECT_EQ(l.raw(), 0u);
}

// A waiting writer keeps new readers out, and gets the lock before them once the
// readers already inside have left.
TEST(ShardLock, WaitingWriterBlocksNewReaders) {
  RwLock l;
  l.lock_shared();
  std::atomic<int> order{0};
  std::atomic<int> writer_turn{-1}, reader_turn{-1};
  std::thread writer([&] {
    l.lock();
    writer_turn = order.fetch_add(1);
    std::this_thread::sleep_for(5ms);
    l.unlock();
  });
  until([&] { return waiting_writers(l) == 1; });
  EXPECT_FALSE(l.try_lock_shared());
  std::thread late_reader([&] {
    l.lock_shared();
    reader_turn = order.fetch_add(1);
    l.unlock_shared();
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(reader_turn.load(), -1);
  EXPECT_EQ(readers(l), 1u);  // only the first reader is inside
  l.unlock_shared();
  writer.join();
  late_reader.join();
  EXPECT_EQ(writer_turn.load(), 0);
  EXPECT_EQ(reader_turn.load(), 1);
  EXPECT_EQ(l.raw(), 0u);
}

// Holds of different lengths: shorter than the 50 µs spin (taken while
// spinning) and much longer (taken through the blocking path).
TEST(ShardLock, LockAfterSpinningWaitsForWriterAndReaders) {
  for (auto hold : {std::chrono::microseconds(0), std::chrono::microseconds(10),
                    std::chrono::microseconds(5000)}) {
    for (bool holder_reads : {false, true}) {
      RwLock l;
      std::atomic<bool> held{false}, released{false};
      std::thread holder([&] {
        if (holder_reads) l.lock_shared(); else l.lock();
        held = true;
        std::this_thread::sleep_for(hold);
        released = true;
        if (holder_reads) l.unlock_shared(); else l.unlock();
      });
      until([&] { return held.load(); });
      l.lock_after_spinning();
      EXPECT_TRUE(released.load()) << hold.count() << "us reads=" << holder_reads;
      EXPECT_TRUE(l.is_write_locked());
      l.unlock();
      holder.join();
      EXPECT_EQ(l.raw(), 0u);
    }
  }
  RwLock free_lock;
  free_lock.lock_after_spinning();
  EXPECT_EQ(free_lock.raw(), RwLock::WRITER);
  free_lock.unlock();
}

// Mutual exclusion under load: writers keep two plain fields equal, readers
// check them. TSan also checks the happens-before edges of every path.
TEST(ShardLock, ManyThreadsKeepInvariant) {
  RwLock l;
  uint64_t a = 0, b = 0;
  std::atomic<bool> broken{false};
  constexpr int THREADS = 8, ROUNDS = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < THREADS; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        int pick = (i * 7 + t) % 10;
        if (pick == 0) {
          l.lock();
          ++a;
          ++b;
          l.unlock();
        } else if (pick == 1) {
          l.lock_after_spinning();
          a += 2;
          b += 2;
          l.unlock();
        } else {
          l.lock_shared();
          if (a != b) broken = true;
          l.unlock_shared();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(broken.load());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, uint64_t{THREADS} * (ROUNDS / 10) * 3);
  EXPECT_EQ(l.raw(), 0u);
}

}  // namespace
