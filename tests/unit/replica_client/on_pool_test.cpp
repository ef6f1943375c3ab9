// The hop of a replica session's blocking steps (the dataset digest, the log
// rebase, the catch-up deletions) to the blocking pool: each hop releases
// exactly what its task held, however often it runs, and hands back the
// task's result or the text of its failure.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command_context/context.h"
#include "pipeline/handler.h"
#include "process/services.h"
#include "replica_client/session.h"
#include "replication/digest.h"
#include "store/store.h"

using namespace velmor;
namespace rc = velmor::replica_client;

namespace {

// Runs `body` as a coroutine on a fresh io_context until it ends.
template <class Body>
void run_coroutine(Body& body) {
  asio::io_context io;
  asio::co_spawn(io, body(), asio::detached);
  io.run();
}

TEST(OnPool, ATaskHoldingTheStoreReleasesItOnce) {
  std::shared_ptr<command_context::Services> sv = process::new_services(store::new_store(2, 4));
  for (int i = 0; i < 20; ++i) {
    std::vector<std::string> w = {"SET", "k" + std::to_string(i), "v"};
    std::vector<std::string_view> argv(w.begin(), w.end());
    uint64_t db = 0;
    command_context::CommandContext ctx{.argv = argv, .db = db, .user = "default", .services = *sv};
    pipeline::execute_command(ctx);
  }
  const store::Store store = sv->store;
  const uint64_t digest_now = replication::digest::dataset_digest(store);
  ASSERT_NE(digest_now, 0u);
  const long held = store.use_count();
  for (const bool pooled : {true, false}) {
    SCOPED_TRACE(pooled ? "on the pool" : "inline");
    std::optional<asio::thread_pool> pool;
    if (pooled) pool.emplace(2);
    asio::thread_pool* where = pooled ? &*pool : nullptr;
    std::vector<std::variant<uint64_t, std::string>> got;
    auto body = [&]() -> asio::awaitable<void> {
      // More hops than any per-thread table of the pool or the allocator
      // holds. A pool thread may still hold its copy of the task for a
      // moment after the result arrived, but the count never falls below
      // what the test holds: a hop that released the task's handle twice
      // would have freed the store long before the last one.
      for (int i = 0; i < 100 && store.use_count() >= held; ++i) {
        auto digest = [store] { return replication::digest::dataset_digest(store); };
        got.push_back(co_await rc::on_pool<uint64_t>(where, std::move(digest)));
      }
    };
    run_coroutine(body);
    if (pool) pool->join();
    EXPECT_EQ(store.use_count(), held);
    ASSERT_EQ(got.size(), 100u);
    for (const auto& g : got) {
      ASSERT_EQ(g.index(), 0u);
      EXPECT_EQ(std::get<0>(g), digest_now);
    }
  }
}

TEST(OnPool, AFailedTaskGivesItsText) {
  asio::thread_pool pool(1);
  std::variant<int, std::string> failed, unknown;
  auto body = [&]() -> asio::awaitable<void> {
    auto throws = []() -> int { throw std::runtime_error("disk on fire"); };
    failed = co_await rc::on_pool<int>(&pool, std::move(throws));
    auto throws_other = []() -> int { throw 7; };
    unknown = co_await rc::on_pool<int>(&pool, std::move(throws_other));
  };
  run_coroutine(body);
  pool.join();
  EXPECT_EQ(failed, (std::variant<int, std::string>(std::in_place_index<1>, "disk on fire")));
  EXPECT_EQ(unknown, (std::variant<int, std::string>(std::in_place_index<1>, "unknown failure")));
}

}  // namespace
