// Every unit-test binary links this: a test that runs far longer than any
// test should (a deadlock, a lost wake-up) ends the binary at once with its
// own name, instead of hanging until ctest's timeout names nothing.
//
// The limit is VELMOR_TEST_WATCHDOG_SECONDS when set, else 300 s, ten times
// that under a sanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int SLOWDOWN = 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int SLOWDOWN = 10;
#else
constexpr int SLOWDOWN = 1;
#endif
#else
constexpr int SLOWDOWN = 1;
#endif

std::chrono::seconds limit() {
  if (const char* text = std::getenv("VELMOR_TEST_WATCHDOG_SECONDS")) {
    const long n = std::strtol(text, nullptr, 10);
    if (n > 0) return std::chrono::seconds(n);
  }
  return std::chrono::seconds(300 * SLOWDOWN);
}

// The watcher's state lives for the whole process (never destroyed: its
// thread waits on it to the end).
class Watchdog {
 public:
  Watchdog() : limit_(limit()) {
    std::thread([this] { watch(); }).detach();
  }

  void started(const ::testing::TestInfo& info) {
    std::lock_guard<std::mutex> g(mu_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    started_ = std::chrono::steady_clock::now();
    running_ = true;
    ++generation_;
    cv_.notify_all();
  }
  void ended() {
    std::lock_guard<std::mutex> g(mu_);
    running_ = false;
    ++generation_;
    cv_.notify_all();
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      cv_.wait(g, [&] { return running_; });
      const uint64_t generation = generation_;
      const auto deadline = started_ + limit_;
      if (cv_.wait_until(g, deadline, [&] { return generation_ != generation; })) continue;
      std::fprintf(stderr, "\n[watchdog] %s has run for %lld s, past the limit: a deadlock or a lost wake-up? "
                   "Ending the test binary.\n", name_.c_str(), static_cast<long long>(limit_.count()));
      std::fflush(stderr);
      std::_Exit(3);
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string name_;
  std::chrono::steady_clock::time_point started_;
  bool running_ = false;
  uint64_t generation_ = 0;
};

// What gtest calls; gtest owns and deletes it at exit.
class Listener : public ::testing::EmptyTestEventListener {
 public:
  explicit Listener(Watchdog* dog) : dog_(dog) {}

 private:
  void OnTestStart(const ::testing::TestInfo& info) override { dog_->started(info); }
  void OnTestEnd(const ::testing::TestInfo&) override { dog_->ended(); }
  Watchdog* dog_;
};

// Registered before main.
const bool REGISTERED = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Listener(new Watchdog));
  return true;
}();

}  // namespace
