// The value lock: readers share, writers exclude, and a waiting writer keeps
// new readers out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "types/value.h"
#include "types/list.h"
#include "types/shared_object.h"

using namespace velmor;

namespace velmor::types {
namespace {

// Waits (without a time limit on correctness) until `pred` holds.
template <class P>
void spin_until(P pred) {
  while (!pred()) std::this_thread::yield();
}

TEST(RwLock, ReadersShareAndWriterExcludes) {
  RwLock l;
  l.lock_shared();
  EXPECT_TRUE(l.try_lock_shared());
  EXPECT_FALSE(l.try_lock());
  l.unlock_shared();
  l.unlock_shared();
  EXPECT_TRUE(l.try_lock());
  EXPECT_FALSE(l.try_lock_shared());
  EXPECT_FALSE(l.try_lock());
  l.unlock();
  EXPECT_EQ(l.state(), 0u);
}

TEST(RwLock, WaitingWriterKeepsNewReadersOut) {
  RwLock l;
  l.lock_shared();
  std::atomic<bool> writer_in{false};
  std::thread w([&] {
    l.lock();
    writer_in = true;
    l.unlock();
  });
  // The writer announces itself in the lock word before it sleeps.
  spin_until([&] { return (l.state() >> 20) != 0; });
  EXPECT_FALSE(l.try_lock_shared());  // a new reader must not overtake it
  EXPECT_FALSE(writer_in.load());
  std::atomic<bool> reader_in{false};
  std::thread r([&] {
    l.lock_shared();  // sleeps until the writer has been through
    EXPECT_TRUE(writer_in.load());
    reader_in = true;
    l.unlock_shared();
  });
  l.unlock_shared();
  w.join();
  r.join();
  EXPECT_TRUE(reader_in.load());
  EXPECT_EQ(l.state(), 0u);
}

TEST(RwLock, MixedThreadsNeverOverlapAWriter) {
  RwLock l;
  int64_t guarded = 0;  // written only under the write lock
  std::atomic<int> inside_readers{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        if ((i + t) % 4 == 0) {
          WriteGuard g(l);
          if (inside_readers.load() != 0) overlap = true;
          guarded += 1;
        } else {
          ReadGuard g(l);
          inside_readers.fetch_add(1);
          volatile int64_t seen = guarded;
          (void)seen;
          inside_readers.fetch_sub(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(guarded, 8 * 20000 / 4);
  EXPECT_EQ(l.state(), 0u);
}

TEST(RwLock, DeepCloneSeesWholeWritesOnly) {
  // Writers append two items per critical section; a copy taken under the
  // shared lock must never catch a write half done.
  auto v = VelmorValue::new_list();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      auto& obj = v.object<ListInner>();
      WriteGuard g(obj.lock);
      obj.value.items.push_back(ElemBytes("a"));
      obj.value.items.push_back(ElemBytes("b"));
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<bool> torn{false};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        VelmorValue copy = deep_clone(v);
        if (copy.object<ListInner>().value.size() % 2 != 0) torn = true;
        if (element_count(v) % 2 != 0) torn = true;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(element_count(v), 4000u);
}

// A hook standing in for the snapshot: counts its calls, checks that no
// writer is inside while it runs (it reads under the lock held shared, as the
// encoding does) and thaws the lock.
std::atomic<int> HOOK_CALLS{0};
std::atomic<bool> WRITER_INSIDE{false};
std::atomic<bool> HOOK_SAW_WRITER{false};
void counting_hook(RwLock& l) {
  HOOK_CALLS.fetch_add(1);
  {
    ReadGuard g(l);
    if (WRITER_INSIDE.load()) HOOK_SAW_WRITER = true;
  }
  l.thaw();
}

class FrozenLock : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = FROZEN_HOOK.exchange(&counting_hook);
    HOOK_CALLS = 0;
    HOOK_SAW_WRITER = false;
  }
  void TearDown() override { FROZEN_HOOK.store(saved_); }
  FrozenHook saved_ = nullptr;
};

TEST_F(FrozenLock, WritersGoThroughTheHookReadersDoNot) {
  RwLock l;
  l.lock_shared();
  l.freeze();
  l.unlock_shared();
  EXPECT_TRUE(l.frozen());
  {
    ReadGuard g(l);  // readers ignore the mark
  }
  EXPECT_EQ(HOOK_CALLS.load(), 0);
  {
    WriteGuard g(l);
    EXPECT_EQ(HOOK_CALLS.load(), 1);
    EXPECT_FALSE(l.frozen());
  }
  {
    WriteGuard g(l);  // thawed: no second call
  }
  EXPECT_EQ(HOOK_CALLS.load(), 1);
  settle_if_frozen(l);
  EXPECT_EQ(HOOK_CALLS.load(), 1);
  EXPECT_EQ(l.state(), 0u);
}

// A writer that was already waiting when the mark went on (a snapshot held
// the lock shared) must not slip in after the snapshot's reader leaves.
TEST_F(FrozenLock, AWriterWaitingWhenTheMarkGoesOnStillGoesThroughTheHook) {
  RwLock l;
  l.lock_shared();
  std::atomic<bool> in{false};
  std::thread w([&] {
    l.lock();
    WRITER_INSIDE = true;
    in = true;
    WRITER_INSIDE = false;
    l.unlock();
  });
  spin_until([&] { return (l.state() >> 20 & 0x1FF) != 0; });
  l.freeze();
  l.unlock_shared();
  w.join();
  EXPECT_TRUE(in.load());
  EXPECT_EQ(HOOK_CALLS.load(), 1);
  EXPECT_FALSE(HOOK_SAW_WRITER.load());
  EXPECT_EQ(l.state(), 0u);
}

TEST_F(FrozenLock, ManyWritersOfAFrozenLockNeverOverlapTheHooksRead) {
  RwLock l;
  std::vector<std::thread> threads;
  std::atomic<bool> overlap{false};
  std::atomic<int> inside{0};
  for (int round = 0; round < 200; ++round) {
    l.lock_shared();
    l.freeze();
    l.unlock_shared();
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        WriteGuard g(l);
        if (inside.fetch_add(1) != 0) overlap = true;
        WRITER_INSIDE = true;
        WRITER_INSIDE = false;
        inside.fetch_sub(1);
      });
    for (auto& th : threads) th.join();
    threads.clear();
    EXPECT_FALSE(l.frozen());
  }
  EXPECT_FALSE(overlap.load());
  EXPECT_FALSE(HOOK_SAW_WRITER.load());
  EXPECT_GE(HOOK_CALLS.load(), 200);
  EXPECT_EQ(l.state(), 0u);
}

}  // namespace
}  // namespace velmor::types
