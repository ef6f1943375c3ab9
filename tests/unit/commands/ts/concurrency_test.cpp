// Several threads creating, relabelling, deleting, appending to and searching
// series at once: every search stays correct, and once the writers stop the
// index lists exactly the live series.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/helpers/helpers.h"
#include "fixture.h"

namespace {

using ts_test::Family;

TEST(TsConcurrency, IndexFollowsWritersAndSearchesStayCorrect) {
  Family f;
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 300;
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int id = 0; id < THREADS; ++id) {
    threads.emplace_back([&, id] {
      Family local;  // a context of its own over the shared services
      local.services = f.services;
      for (int i = 0; i < ROUNDS; ++i) {
        const std::string key = "t" + std::to_string(id) + ":" + std::to_string(i % 17);
        const std::string group = "g" + std::to_string(i % 3);
        switch (i % 5) {
          case 0: local.run({"TS.CREATE", key, "LABELS", "group", group, "owner", std::to_string(id)}); break;
          case 1: local.run({"TS.ADD", key, std::to_string(i), "1", "LABELS", "group", group}); break;
          case 2: local.run({"TS.ALTER", key, "LABELS", "group", group, "owner", std::to_string(id)}); break;
          case 3: commands::helpers::delete_key(local.services->store, 0, key); break;
          case 4: {
            // Every key of this thread found must carry the label searched
            // for (other threads' keys may change between search and look).
            const std::string mine = "t" + std::to_string(id) + ":";
            for (const std::string& k : local.query({"group=g1"})) {
              if (k.rfind(mine, 0) != 0) continue;
              auto s = commands::ts::series_named(local.services->store, 0, k);
              if (!s) continue;  // deleted since
              auto& o = commands::ts::object_of(*s);
              types::ReadGuard g(o.lock);
              auto it = o.value.labels.find("group");
              if (it == o.value.labels.end() || it->second != "g1") wrong = true;
            }
            break;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(wrong.load());

  // Quiet now: a search lists exactly the live series of each group, and the
  // entries of dead series are gone.
  for (const char* g : {"g0", "g1", "g2"}) {
    const std::string filter = std::string("group=") + g;
    auto found = f.query({filter});
    auto scanned = f.query({std::string("group=(") + g + ")"});
    EXPECT_EQ(found, scanned) << g;
    EXPECT_EQ(f.listed(filter), found.size()) << g;
  }
}

// Threads making the same series with their first appends: one creation wins
// each key, the losers' samples go into the winner's series, and the index
// lists every key once.
TEST(TsConcurrency, RacingFirstAppendsLoseNoSample) {
  Family f;
  constexpr int THREADS = 4;
  constexpr int KEYS = 200;
  std::vector<std::thread> threads;
  for (int id = 0; id < THREADS; ++id) {
    threads.emplace_back([&, id] {
      Family local;
      local.services = f.services;
      for (int k = 0; k < KEYS; ++k)
        local.run({"TS.ADD", "race:" + std::to_string(k), std::to_string(id), "1", "LABELS", "kind", "race"});
    });
  }
  for (auto& t : threads) t.join();
  for (int k = 0; k < KEYS; ++k) {
    const std::string key = "race:" + std::to_string(k);
    auto s = commands::ts::series_named(f.services->store, 0, key);
    ASSERT_TRUE(s) << key;
    auto& o = commands::ts::object_of(*s);
    types::ReadGuard g(o.lock);
    EXPECT_EQ(o.value.samples.size(), std::size_t{THREADS}) << key;
  }
  EXPECT_EQ(f.listed("kind=race"), std::size_t{KEYS});
}

}  // namespace
