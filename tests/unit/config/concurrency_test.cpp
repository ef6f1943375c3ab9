#include <atomic>
#include <thread>

#include "fixture.h"

using namespace velmor;

namespace {

class ConfigConcurrency : public ConfigFixture {};

// CONFIG SET, GET and the remembered settings from several threads at once:
// every reader sees whole values, and every writer's last value stays.
TEST_F(ConfigConcurrency, SettersAndReadersRunSideBySide) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string own = "foreign-" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        std::string v = std::to_string(t * 1000 + i);
        if (!set({"hz", v, "masteruser", "user-" + v, "maxmemory", v}).is_ok()) torn = true;
        config::remember_config(own, v);
        for (const config::Row& row : commands::server::config_get(ctx, {"hz", "masteruser", "maxmemory"})) {
          // A value is one of the whole texts some thread wrote.
          std::string number = row.name == "masteruser" ? row.value.substr(5) : row.value;
          if (row.name == "masteruser" && row.value.rfind("user-", 0) != 0) torn = true;
          if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) torn = true;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_FALSE(torn.load());
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(config::remembered_config("foreign-" + std::to_string(t)),
              std::to_string(t * 1000 + kRounds - 1));
  }
}

}  // namespace
