// Every unit-test binary links this: a binary that runs past its limits ends
// at once, naming the test then running, before ctest's timeout would end it
// without a name.
//
// Two limits, both set by the build (tests/CMakeLists.txt) for its ctest
// timeout, which scales with the build's slowdown:
// - one test running far longer than any test should (a deadlock, a lost
//   wake-up): VELMOR_WATCHDOG_TEST_SECONDS, or VELMOR_TEST_WATCHDOG_SECONDS
//   from the environment when set;
// - the whole binary nearing ctest's timeout: VELMOR_WATCHDOG_RUN_SECONDS. The
//   report then also names the tests that took longest, which are where the
//   time went when no single test hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(VELMOR_WATCHDOG_TEST_SECONDS) || !defined(VELMOR_WATCHDOG_RUN_SECONDS)
#error "the build sets the watchdog's limits"
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::seconds test_limit() {
  if (const char* text = std::getenv("VELMOR_TEST_WATCHDOG_SECONDS")) {
    const long n = std::strtol(text, nullptr, 10);
    if (n > 0) return std::chrono::seconds(n);
  }
  return std::chrono::seconds(VELMOR_WATCHDOG_TEST_SECONDS);
}

long long whole_seconds(Clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The watcher's state lives for the whole process (never destroyed: its
// thread waits on it to the end).
class Watchdog {
 public:
  Watchdog()
      : test_limit_(test_limit()),
        run_limit_(VELMOR_WATCHDOG_RUN_SECONDS),
        run_started_(Clock::now()) {
    std::thread([this] { watch(); }).detach();
  }

  void started(const ::testing::TestInfo& info) {
    std::lock_guard<std::mutex> g(mu_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    started_ = Clock::now();
    running_ = true;
    ++generation_;
    cv_.notify_all();
  }
  void ended() {
    std::lock_guard<std::mutex> g(mu_);
    running_ = false;
    note_longest(Clock::now() - started_, name_);
    ++generation_;
    cv_.notify_all();
  }

 private:
  static constexpr std::size_t LONGEST_KEPT = 5;

  void note_longest(Clock::duration took, const std::string& name) {
    longest_.emplace_back(took, name);
    std::sort(longest_.begin(), longest_.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (longest_.size() > LONGEST_KEPT) longest_.pop_back();
  }

  void watch() {
    std::unique_lock<std::mutex> g(mu_);
    const auto run_deadline = run_started_ + run_limit_;
    for (;;) {
      const uint64_t generation = generation_;
      const bool test_bound = running_ && started_ + test_limit_ < run_deadline;
      const auto deadline = test_bound ? started_ + test_limit_ : run_deadline;
      if (cv_.wait_until(g, deadline, [&] { return generation_ != generation; })) continue;
      if (test_bound) {
        std::fprintf(stderr, "\n[watchdog] %s has run for %lld s, past the limit of one test: a deadlock or a "
                     "lost wake-up? Ending the test binary.\n", name_.c_str(),
                     static_cast<long long>(test_limit_.count()));
      } else {
        std::string report;
        if (running_) {
          report = name_ + " is running (for " + std::to_string(whole_seconds(Clock::now() - started_)) + " s)";
        } else {
          report = "between tests, after " + (name_.empty() ? std::string("none") : name_);
        }
        report += "; the longest tests so far:";
        for (const auto& [took, name] : longest_) {
          report += "\n  " + name + ": " + std::to_string(whole_seconds(took)) + " s";
        }
        std::fprintf(stderr, "\n[watchdog] The test binary has run for %lld s, near ctest's timeout: %s\n"
                     "Ending the test binary.\n", static_cast<long long>(run_limit_.count()), report.c_str());
      }
      std::fflush(stderr);
      std::_Exit(3);
    }
  }

  const std::chrono::seconds test_limit_;
  const std::chrono::seconds run_limit_;
  const Clock::time_point run_started_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string name_;
  Clock::time_point started_;
  bool running_ = false;
  uint64_t generation_ = 0;
  std::vector<std::pair<Clock::duration, std::string>> longest_;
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
