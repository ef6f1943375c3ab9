// Helpers shared by the lock tests: waiting for another thread to reach a
// state without timing assertions (a generous bound only turns a hang into a
// failure), and a watchdog for the randomised runs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace velmor;

namespace locks_test {

// Polls `pred` until it holds; fails the test after `bound` (a hang, not a
// slow machine: the bound is far above any real wait).
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A one-shot signal between test threads.
class Latch {
 public:
  void open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Aborts the process if the scope is not left within `bound`: a deadlock in
// a randomised run must end the test binary, not hang CI.
class Watchdog {
 public:
  explicit Watchdog(const char* what, std::chrono::seconds bound = std::chrono::seconds(300))
      : thread_([this, what, bound] {
          std::unique_lock<std::mutex> g(mu_);
          if (!cv_.wait_for(g, bound, [&] { return done_; })) {
            std::fprintf(stderr, "watchdog: %s did not finish (deadlock?)\n", what);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace locks_test
