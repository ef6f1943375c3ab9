#include "base/exit_now.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

using namespace velmor;

namespace {

// What the server writes when an exit() slips past base::exit_now: the
// operator's only hint, so its words are pinned here.
const std::string EXIT_CALLED =
    "exit() was called after start-up began: ending at once, before it destroys what the server's threads still "
    "use (the process must end through base::exit_now)\n";

[[noreturn]] void wait_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// A thread that outlives the process, as the server's background threads do.
void start_a_thread() { std::thread(wait_forever).detach(); }

// A function-local static first built after arming, as the expiry clock is
// built by the first expiry cycle: its destructor must not run under the
// threads that use it.
struct Noisy {
  ~Noisy() { std::fputs("a static was destroyed\n", stderr); }
};
void build_a_late_static() {
  static Noisy late;
  (void)late;
}

TEST(ExitGuardDeathTest, AnExitAfterArmingEndsAtOnceWithItsOwnStatusAndLine) {
  // A fresh run of the binary per case: the guard stays armed in the child,
  // and this process (with the watchdog's thread) cannot fork safely.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> body;
    int status;
    std::string err;
  } cases[] = {
      {"exit() on the main thread, before any late static's destructor",
       [] {
         base::arm_exit_guard();
         start_a_thread();
         build_a_late_static();
         std::exit(1);
       },
       base::EXIT_CALLED_STATUS, EXIT_CALLED},
      {"exit() on another thread, the main thread waiting",
       [] {
         base::arm_exit_guard();
         start_a_thread();
         std::thread([] { std::exit(1); }).detach();
         wait_forever();
       },
       base::EXIT_CALLED_STATUS, EXIT_CALLED},
      {"base::exit_now ends with the status given, without a word",
       [] {
         base::arm_exit_guard();
         start_a_thread();
         base::exit_now(1);
       },
       1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(c.body(), ::testing::ExitedWithCode(c.status), ::testing::Eq(c.err)) << c.name;
  }
}

}  // namespace
