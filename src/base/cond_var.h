// base::CondVar: a condition variable that waits on a held base::Mutex.
//
// std::condition_variable waits on a std::unique_lock<std::mutex>, a guard the
// lock analysis cannot see, so the state a waiter re-checks would fall outside
// it. CondVar's waits take the Mutex itself and require it held
// (VELMOR_REQUIRES): the waiter's loop reads its guarded state under the
// analysis, and the Mutex is held again whenever a wait returns.
//
// Use: hold the Mutex (base::MutexLock), loop on the condition, wait inside the
// loop; waits can wake without a notify. The condition is written in the loop,
// not passed as a lambda: a lambda is analysed as a function of its own, which
// does not hold the Mutex.
//
// Concurrency: notify_one/notify_all may be called with or without the Mutex
// held; a notify given before the waiter waits is lost, so the notifier changes
// the guarded state under the Mutex first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace velmor::base {

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases `mu`, sleeps until notified (or woken spuriously), takes `mu` again.
  void wait(Mutex& mu) VELMOR_REQUIRES(mu) {
    std::unique_lock<std::mutex> held(mu.m_, std::adopt_lock);
    cv_.wait(held);
    held.release();
  }

  // As wait, but no later than `deadline`; false when it returned by the
  // deadline passing.
  template <class Clock, class Duration>
  bool wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) VELMOR_REQUIRES(mu) {
    std::unique_lock<std::mutex> held(mu.m_, std::adopt_lock);
    const std::cv_status st = cv_.wait_until(held, deadline);
    held.release();
    return st == std::cv_status::no_timeout;
  }

  // As wait, for at most `d`; false when it returned by the time running out.
  template <class Rep, class Period>
  bool wait_for(Mutex& mu, const std::chrono::duration<Rep, Period>& d) VELMOR_REQUIRES(mu) {
    using Ticks = std::chrono::steady_clock::duration;
    return wait_until(mu, std::chrono::steady_clock::now() + std::chrono::ceil<Ticks>(d));
  }

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace velmor::base
