// base::CondVar and the Mutex guards: a wait gives the mutex up while it
// sleeps and holds it again whenever it returns; a releasable guard lets go
// once, early or at the end of its scope.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/cond_var.h"
#include "base/thread_annotations.h"

using velmor::base::CondVar;
using velmor::base::Mutex;
using velmor::base::MutexLock;
using velmor::base::ReleasableMutexLock;

namespace {

// Whether another thread can take `mu` now.
bool free_elsewhere(Mutex& mu) {
  return std::async(std::launch::async, [&mu] {
           if (!mu.try_lock()) return false;
           mu.unlock();
           return true;
         })
      .get();
}

struct Queue {
  Mutex mu;
  CondVar changed;
  std::vector<int> items VELMOR_GUARDED_BY(mu);
  bool done VELMOR_GUARDED_BY(mu) = false;
};

// Four producers hand items to one consumer through the guarded queue: every
// item arrives once, and the consumer's reads of the queue race with nothing.
TEST(CondVar, HandsEveryItemOverUnderTheMutex) {
  Queue q;
  constexpr int PER_PRODUCER = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&q, t] {
      for (int i = 0; i < PER_PRODUCER; ++i) {
        MutexLock g(q.mu);
        q.items.push_back(t * PER_PRODUCER + i);
        q.changed.notify_one();
      }
    });
  }
  std::vector<int> seen(4 * PER_PRODUCER, 0);
  std::thread consumer([&] {
    for (;;) {
      MutexLock g(q.mu);
      while (q.items.empty() && !q.done) q.changed.wait(q.mu);
      if (q.items.empty()) return;
      for (int v : q.items) ++seen[v];
      q.items.clear();
    }
  });
  for (std::thread& t : producers) t.join();
  {
    MutexLock g(q.mu);
    q.done = true;
  }
  q.changed.notify_all();
  consumer.join();
  for (int n : seen) ASSERT_EQ(n, 1);
}

TEST(CondVar, TimedWaitsSayWhetherTheyTimedOutAndHoldTheMutexAgain) {
  Mutex mu;
  CondVar cv;
  MutexLock g(mu);
  EXPECT_FALSE(cv.wait_for(mu, std::chrono::milliseconds(1)));
  EXPECT_FALSE(free_elsewhere(mu)) << "the mutex is held again after a timed-out wait";
  EXPECT_FALSE(cv.wait_until(mu, std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  EXPECT_FALSE(free_elsewhere(mu));
}

TEST(CondVar, NotifiedTimedWaitReportsTheWakeUp) {
  Mutex mu;
  CondVar cv;
  bool waiting = false;  // under mu
  std::thread waker([&] {
    // The waiter holds the mutex from setting `waiting` until its wait has
    // begun, so once the flag is seen the notify reaches that wait.
    for (;;) {
      MutexLock g(mu);
      if (waiting) break;
    }
    cv.notify_all();
  });
  bool woke = false;
  {
    MutexLock g(mu);
    waiting = true;
    woke = cv.wait_for(mu, std::chrono::hours(1));
  }
  waker.join();
  EXPECT_TRUE(woke);
}

TEST(ReleasableMutexLock, LetsGoOnceEarlyOrAtTheEnd) {
  Mutex mu;
  std::promise<void> taken, leave;
  std::thread holder;
  {
    ReleasableMutexLock g(mu);
    EXPECT_FALSE(free_elsewhere(mu));
    g.release();
    holder = std::thread([&] {
      mu.lock();
      taken.set_value();
      leave.get_future().wait();
      mu.unlock();
    });
    taken.get_future().wait();
  }
  EXPECT_FALSE(free_elsewhere(mu)) << "the end of a released guard's scope let go of another holder's lock";
  leave.set_value();
  holder.join();
  {
    ReleasableMutexLock g(mu);
  }
  EXPECT_TRUE(free_elsewhere(mu)) << "released at the end of its scope";
}

}  // namespace
