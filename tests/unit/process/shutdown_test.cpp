#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "sync/command_gate.h"
#include "base/loglevel.h"
#include "process/shutdown.h"

using namespace velmor;

namespace {

using namespace std::chrono_literals;
namespace gs = process::graceful_shutdown;

// Every case ends the process, so each runs in a child of its own.

TEST(GracefulShutdownDeathTest, FinalSaveWaitsForCommandsInFlightThenSaysGoodbye) {
  // The child runs the binary afresh: a fork of this threaded process could
  // not start the child's own threads under the thread sanitizer.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (uint8_t mode : {gs::MODE_SAVE, gs::MODE_NOW, gs::MODE_FORCE}) {
    EXPECT_EXIT(
        {
          // A command holding the gate for 300 ms: the final save must not
          // start beside it, and must not give up on it either.
          std::atomic<bool> holding{false};
          std::atomic<std::chrono::steady_clock::rep> released_at{0};
          std::thread command([&] {
            sync::command_gate::Guard g = sync::command_gate::enter();
            holding = true;
            std::this_thread::sleep_for(300ms);
            released_at = std::chrono::steady_clock::now().time_since_epoch().count();
          });
          while (!holding) std::this_thread::yield();
          gs::Outcome outcome = gs::final_save_task(mode);
          const auto done_at = std::chrono::steady_clock::now().time_since_epoch().count();
          command.join();
          if (outcome.kind != gs::Outcome::Kind::saved) _exit(7);
          // The save ended after the command let go of the gate, not beside it.
          if (released_at == 0 || done_at < released_at) _exit(8);
          // No other thread may take the gate now: the save holds it until exit.
          bool entered = true;
          std::thread late([&] { entered = sync::command_gate::try_enter().has_value(); });
          late.join();
          if (entered) _exit(9);
          gs::finish(outcome);
        },
        ::testing::ExitedWithCode(0), "\\[INFO\\] Goodbye\\.\n");
  }
}

TEST(GracefulShutdownDeathTest, FailedSaveExitsOneWithItsError) {
  gs::Outcome failed{gs::Outcome::Kind::save_failed, "No space left on device"};
  EXPECT_EXIT(gs::finish(failed), ::testing::ExitedWithCode(1),
              "\\[ERROR\\] Final snapshot failed: No space left on device\\. Writes since the last successful save "
              "are not in dump\\.vmr \\(they are in the AOF, if appendonly is on\\)\\. Check free disk space and "
              "write permission on the data directory\n");
  gs::Outcome panicked{gs::Outcome::Kind::task_failed, "boom"};
  EXPECT_EXIT(gs::finish(panicked), ::testing::ExitedWithCode(1), "\\[ERROR\\] Snapshot task panicked: boom\n");
}

TEST(GracefulShutdownDeathTest, SkippedSaveExitsZeroWithoutGoodbye) {
  gs::Outcome skipped{gs::Outcome::Kind::save_skipped, {}};
  EXPECT_EXIT(
      {
        base::loglevel::LOG_LEVEL.store(base::loglevel::INFO);
        gs::finish(skipped);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST(GracefulShutdown, FlagsStartClear) {
  EXPECT_EQ(gs::SHUTDOWN_MODE.load(), gs::MODE_SAVE);
  EXPECT_FALSE(gs::SHUTDOWN_PENDING.load());
}

}  // namespace
