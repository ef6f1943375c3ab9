// Several clients mixing appends, HyperLogLog counts, dumps and LCS over the
// same keys through the whole pipeline: nothing is lost, every reply has its
// shape, and (under ThreadSanitizer) the shared byte strings and value locks
// show no race.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "command_context/context.h"
#include "pipeline/handler.h"
#include "store/store.h"
#include "process/services.h"

using namespace velmor;

namespace strings_test {
namespace {

std::string run(const command_context::Services& services, const std::vector<std::string>& words) {
  std::vector<std::string_view> argv(words.begin(), words.end());
  uint64_t db = 0;
  command_context::CommandContext ctx{
      .argv = argv,
      .db = db,
      .client_id = 9,
      .user = "default",
      .peer_addr = "127.0.0.1:5000",
      .protocol = 2,
      .blocking = nullptr,
      .services = services,
      .watch = nullptr,
      .aof = nullptr,
      .parking = nullptr,  // a plain thread: waits happen in place
  };
  return pipeline::execute_command(ctx).reply;
}

TEST(StringsMixedStress, AppendsCountsDumpsAndLcsShareKeysSafely) {
  auto services = process::new_services(store::new_store(4, 8));
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 400;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        const std::string item = std::to_string(t) + ":" + std::to_string(i);
        if (run(*services, {"APPEND", "text", "ab"})[0] != ':') ++bad;
        if (run(*services, {"PFADD", "hll", item})[0] != ':') ++bad;
        if (run(*services, {"PFCOUNT", "hll"})[0] != ':') ++bad;
        if (run(*services, {"PFCOUNT", "hll", "hll2"})[0] != ':') ++bad;
        const std::string dump = run(*services, {"DUMP", "text"});
        if (dump[0] != '$') ++bad;
        if (run(*services, {"LCS", "text", "other", "LEN"})[0] != ':') ++bad;
        if (i % 50 == 0 && run(*services, {"SET", "other", "abab" + item}) != "+OK\r\n") ++bad;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // Every append landed.
  EXPECT_EQ(run(*services, {"STRLEN", "text"}), ":" + std::to_string(2 * THREADS * ROUNDS) + "\r\n");
  const std::string count = run(*services, {"PFCOUNT", "hll"});
  const long estimate = std::stol(count.substr(1));
  EXPECT_NEAR(estimate, THREADS * ROUNDS, THREADS * ROUNDS / 20);
}

}  // namespace
}  // namespace strings_test
