#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "base/clock.h"
#include "runtime/workers.h"

using namespace velmor;

namespace {

TEST(WorkerCount, FromThreadsOptionAndCpuCount) {
  struct Case {
    size_t threads;
    std::optional<size_t> cpus;
    size_t workers;
  } cases[] = {
      {0, 1, 1}, {0, 2, 2}, {0, 3, 3}, {0, 4, 2}, {0, 8, 6}, {0, 64, 62},
      {0, std::nullopt, 12},  // unknown CPU count
      {0, 0, 12},
      {5, 8, 5},  // the option wins
      {1, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runtime::worker_count_for(c.threads, c.cpus), c.workers)
        << "threads " << c.threads << " cpus " << c.cpus.value_or(0);
  }
}

TEST(WorkerCount, CpuCountOfThisProcessIsKnown) {
  std::optional<size_t> cpus = runtime::cpu_count();
  ASSERT_TRUE(cpus.has_value());
  EXPECT_GE(*cpus, 1u);
}

// Runs `fn` on the executor and waits for it.
template <class Executor, class Fn>
auto run_on(const Executor& ex, Fn fn) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  asio::post(ex, [&task] { task(); });
  return result.get();
}

TEST(Runtime, RoundRobinSpreadsOverEveryWorkerThread) {
  runtime::Runtime rt(3, 1);
  ASSERT_EQ(rt.worker_count(), 3u);
  std::set<std::thread::id> seen;
  for (int i = 0; i < 6; ++i) {
    seen.insert(run_on(rt.next_worker_executor(), [&rt] {
      EXPECT_TRUE(rt.on_worker_thread());
      return std::this_thread::get_id();
    }));
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
  EXPECT_FALSE(rt.on_worker_thread());
  // Each worker is one thread: its context always runs on the same one.
  std::thread::id w1 = run_on(rt.worker(1).get_executor(), [] { return std::this_thread::get_id(); });
  EXPECT_EQ(run_on(rt.worker(1).get_executor(), [] { return std::this_thread::get_id(); }), w1);
}

// Holds worker `i` inside a command that started at `mono` until `go` is
// ready; returns once the command is under way.
void hold_in_command(runtime::Runtime& rt, std::size_t i, int64_t mono, std::shared_future<void> go) {
  std::promise<void> entered;
  std::future<void> in = entered.get_future();
  asio::post(rt.worker(i), [mono, go, entered = std::move(entered)]() mutable {
    const base::clock::CommandTime command(mono);
    entered.set_value();
    go.wait();
  });
  in.wait();
}

bool same(const asio::any_io_executor& a, asio::io_context& ctx) { return a == asio::any_io_executor(ctx.get_executor()); }

TEST(Runtime, NewConnectionsPassOverAWorkerInsideACommand) {
  runtime::Runtime rt(3, 1);
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  hold_in_command(rt, 1, base::clock::mono_us(), go);
  std::set<std::thread::id> seen;
  for (int i = 0; i < 9; ++i) {
    const asio::any_io_executor ex = rt.connection_executor();
    EXPECT_FALSE(same(ex, rt.worker(1))) << "connection " << i << " placed on the worker inside a command";
    seen.insert(run_on(ex, [] { return std::this_thread::get_id(); }));
  }
  // The others share the newcomers.
  EXPECT_EQ(seen.size(), 2u);
  release.set_value();
  // Once the command is over, every worker gets its turn again.
  run_on(rt.worker(1).get_executor(), [] {});
  seen.clear();
  for (int i = 0; i < 6; ++i) seen.insert(run_on(rt.connection_executor(), [] { return std::this_thread::get_id(); }));
  EXPECT_EQ(seen.size(), 3u);
}

TEST(Runtime, WhenEveryWorkerIsInsideACommandTheLatestStartedOneIsChosen) {
  runtime::Runtime rt(3, 1);
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  const int64_t now = base::clock::mono_us();
  hold_in_command(rt, 0, now - 5'000'000, go);
  hold_in_command(rt, 1, now, go);
  hold_in_command(rt, 2, now - 2'000'000, go);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(same(rt.connection_executor(), rt.worker(1))) << i;
  release.set_value();
}

TEST(Runtime, WorkersStayUpWithoutWorkAndStopOnRequest) {
  runtime::Runtime rt(2, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // No pending work for a while: a worker must still be serving.
  EXPECT_EQ(run_on(rt.worker(0).get_executor(), [] { return 7; }), 7);
  EXPECT_EQ(run_on(rt.blocking_pool().get_executor(), [] { return 8; }), 8);
  rt.stop();
  rt.join();
  rt.join();  // repeat calls return at once
}

TEST(Runtime, StopFromAWorkerEndsEveryLoop) {
  runtime::Runtime rt(4, 1);
  asio::post(rt.worker(2), [&rt] { rt.stop(); });
  rt.join();  // returns only when every worker has ended
  SUCCEED();
}

}  // namespace
