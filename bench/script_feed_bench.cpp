// The rewriting of every observed write for the replication stream: a write
// that goes out as sent (the common case), a relative deadline made absolute
// from the keyspace, and a reply-driven pop.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "command_context/context.h"
#include "replication/script_feed.h"
#include "store/store.h"
#include "process/services.h"

using namespace velmor;

namespace {

// Holds a keyspace with the single key key:1, stored with a deadline, and passes a command with
// its reply to the propagation rewrite. The command itself is never executed: each benchmark
// supplies the reply it would have given. The constructor's write guard is released before run()
// is called.
struct Feed {
  std::shared_ptr<command_context::Services> services = process::new_services(store::new_store(1, 64));
  uint64_t db = 0;
  Feed() {
    auto w = store::shard_for(services->store, 0, "key:1").write();
    w.map().insert_str_expiring("key:1", "v", uint64_t{1'900'000'000'000});
  }
  // The context is rebuilt on each call, so its cost is part of the timing. argv must not be
  // empty, since argv[0] is passed as the command name.
  std::size_t run(const std::vector<std::string_view>& argv, std::string_view reply) {
    command_context::CommandContext ctx{.argv = argv, .db = db, .user = "default", .services = *services};
    return replication::script_feed::commands_for_propagation(ctx, argv[0], argv, reply).size();
  }
};

void BM_PlainSetGoesAsSent(benchmark::State& state) {
  Feed f;
  const std::vector<std::string_view> argv{"SET", "key:1", "some value of a few bytes"};
  for (auto _ : state) benchmark::DoNotOptimize(f.run(argv, "+OK\r\n"));
}
BENCHMARK(BM_PlainSetGoesAsSent);

void BM_LpushGoesAsSent(benchmark::State& state) {
  Feed f;
  // The name is in lower case here, unlike in the other benchmarks. The reply :3 fits three values
  // pushed onto an absent list.
  const std::vector<std::string_view> argv{"lpush", "list", "a", "b", "c"};
  for (auto _ : state) benchmark::DoNotOptimize(f.run(argv, ":3\r\n"));
}
BENCHMARK(BM_LpushGoesAsSent);

void BM_SetExBecomesPxat(benchmark::State& state) {
  Feed f;
  // Uses key:1 because the absolute deadline is taken from the keyspace, where Feed has stored
  // one.
  const std::vector<std::string_view> argv{"SET", "key:1", "some value of a few bytes", "EX", "100"};
  for (auto _ : state) benchmark::DoNotOptimize(f.run(argv, "+OK\r\n"));
}
BENCHMARK(BM_SetExBecomesPxat);

void BM_BlpopBecomesLpop(benchmark::State& state) {
  Feed f;
  const std::vector<std::string_view> argv{"BLPOP", "a", "b", "0"};
  // The reply names b and the element x, so the pop came from the second key listed; argv alone
  // cannot tell which.
  for (auto _ : state) benchmark::DoNotOptimize(f.run(argv, "*2\r\n$1\r\nb\r\n$1\r\nx\r\n"));
}
BENCHMARK(BM_BlpopBecomesLpop);

}  // namespace
