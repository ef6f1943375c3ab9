// Many connections writing at once through execute_command: writes of one key
// are never lost, and multi-key writes across shards (some of which close the
// command gate) finish beside them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <optional>

#include "persistence/aof/sink.h"
#include "replication/recording_sink.h"
#include "fixture.h"

using namespace velmor;

namespace pipeline_test {
namespace {

// The parameter: whether writes are observed (the log is on), which makes the
// single-key writes take their stripe exclusively instead of shared.
class ConcurrentWrites : public PipelineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConcurrentWrites, IncrementsOfOneKeyAreNeverLostBesideMultiKeyWrites) {
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 10000;
  const bool observed = GetParam();
  std::optional<replication_test::LogSwitchedOn> log_on;
  if (observed) log_on.emplace();
  persistence::aof::NoopAofSender sink;
  const auto [a, b] = keys_in_two_shards(services->store);

  std::atomic<int> bad_replies{0};
  std::vector<std::thread> incrementers;
  for (int t = 0; t < THREADS; ++t) {
    incrementers.emplace_back([&] {
      Client c;
      c.logs = observed;
      c.aof = &sink;
      for (int i = 0; i < PER_THREAD; ++i) {
        const Outcome out = c.run_until_done(*services, {"INCR", "counter"});
        if (out.reply.empty() || out.reply[0] != ':') ++bad_replies;
      }
    });
  }
  // DEL of keys in two shards runs alone; MSET over the same keys takes their
  // stripes (shared when unobserved) without closing the gate.
  std::vector<std::thread> multi;
  std::atomic<int> multi_done{0};
  for (int t = 0; t < 2; ++t) {
    multi.emplace_back([&, t] {
      Client c;
      c.logs = observed;
      c.aof = &sink;
      for (int i = 0; i < 300; ++i) {
        const Outcome out = t == 0 ? c.run_until_done(*services, {"DEL", a, b})
                                   : c.run_until_done(*services, {"MSET", a, "1", b, "2"});
        if (out.reply.empty() || out.reply[0] == '-') ++bad_replies;
        ++multi_done;
      }
    });
  }
  for (std::thread& t : incrementers) t.join();
  for (std::thread& t : multi) t.join();

  EXPECT_EQ(bad_replies.load(), 0);
  EXPECT_EQ(multi_done.load(), 600);
  EXPECT_EQ(reply({"GET", "counter"}), "$5\r\n80000\r\n");
}

INSTANTIATE_TEST_SUITE_P(Pipeline, ConcurrentWrites, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Logged") : std::string("Unobserved");
                         });

}  // namespace
}  // namespace pipeline_test
