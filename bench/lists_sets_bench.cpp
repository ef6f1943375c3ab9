// List and set paths through the families' handles: memory per element of a
// 1 M-element list and a 1 M-member set (the counting allocator's figure, the
// key's entry and value included), SINTER of two 10,000-member sets, and the
// hot single-key commands (LPUSH/LPOP, SADD/SISMEMBER).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "command_context/context.h"
#include "commands/lists/lists.h"
#include "commands/sets/sets.h"
#include "store/store.h"
#include "process/services.h"

namespace {

// Sends list and set commands straight to the family handlers on a private one-database store,
// with setup kept outside the timed loops except in the memory runs, where filling the key is the
// work measured. Every case owns its own Family, so no keys carry over between them. Arguments
// travel as string views, so the strings behind them must outlive each call.
constexpr int MILLION = 1'000'000;
constexpr int BATCH = 1000;

struct Family {
  std::shared_ptr<command_context::Services> services = process::new_services(store::new_store(1, 64));
  uint64_t db = 0;
  uint8_t protocol = 2;

  // The list handler is asked first and an empty result passes the command on to the set handler,
  // so set timings include that first attempt. The second result is dereferenced unchecked: name
  // must belong to one of the two families.
  std::string run(const std::vector<std::string_view>& argv, std::string_view name) {
    command_context::CommandContext ctx{.argv = argv, .db = db, .user = "default", .peer_addr = "", .protocol = protocol,
                                 .services = *services};
    if (auto r = commands::lists::handle(ctx, name)) return *r;
    return *commands::sets::handle(ctx, name);
  }
  // Runs NAME key e0 e1 ... in batches of BATCH elements, elements
  // "element:<i>" for i in [0, n).
  void fill(std::string_view name, std::string_view key, int n) {
    std::vector<std::string> words;
    std::vector<std::string_view> argv;
    for (int i = 0; i < n; i += BATCH) {
      words.clear();
      // The last batch may be short: n = 2500 gives 1000, 1000 and 500 elements.
      for (int j = i; j < i + BATCH && j < n; ++j) words.push_back("element:" + std::to_string(j));
      argv.assign({name, key});
      // Views are taken only once words is complete, since a growing vector moves its strings and
      // would leave earlier views dangling.
      for (const auto& w : words) argv.push_back(w);
      benchmark::DoNotOptimize(run(argv, name));
    }
  }
};

// Element bytes are 14 on average ("element:0" .. "element:999999").
void memory_per_element(benchmark::State& state, std::string_view command) {
  double per = 0;
  for (auto _ : state) {
    auto f = std::make_unique<Family>();
    // Read after the Family exists, so the empty store and its services stay out of the
    // difference.
    const uint64_t before = mem::memory_use::used();
    f->fill(command, "big", MILLION);
    // Taken while f still holds the key; fill's own vectors are already freed. A growth of
    // 50,000,000 bytes would give 50 per element.
    per = static_cast<double>(mem::memory_use::used() - before) / MILLION;
    state.PauseTiming();
    f.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_element"] = per;
  state.SetItemsProcessed(state.iterations() * MILLION);
}

void BM_ListMemoryPerElement1M(benchmark::State& state) { memory_per_element(state, "RPUSH"); }
BENCHMARK(BM_ListMemoryPerElement1M)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SetMemoryPerMember1M(benchmark::State& state) { memory_per_element(state, "SADD"); }
BENCHMARK(BM_SetMemoryPerMember1M)->Iterations(1)->Unit(benchmark::kMillisecond);

// Two 10,000-member sets sharing half their members; the reply holds 5,000.
void BM_Sinter10kBy10k(benchmark::State& state) {
  Family f;
  f.fill("SADD", "a", 10000);
  std::vector<std::string> words;
  // Set a holds 0 to 9999 and b 5000 to 14999, so they share 5000 to 9999.
  for (int i = 5000; i < 15000; ++i) words.push_back("element:" + std::to_string(i));
  std::vector<std::string_view> argv{"SADD", "b"};
  for (const auto& w : words) argv.push_back(w);
  f.run(argv, "SADD");
  const std::vector<std::string_view> sinter{"SINTER", "a", "b"};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string reply = f.run(sinter, "SINTER");
    bytes = reply.size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  // Counts the members of one input set per iteration, not the 5,000 in the reply.
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Sinter10kBy10k)->Unit(benchmark::kMicrosecond);

void BM_LpushLpop(benchmark::State& state) {
  Family f;
  f.fill("RPUSH", "q", 1000);  // the list never empties
  const std::vector<std::string_view> push{"LPUSH", "q", "some element of a few bytes"};
  const std::vector<std::string_view> pop{"LPOP", "q"};
  // Both commands work on the head, so each pop removes the element just pushed and the length
  // returns to 1000.
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.run(push, "LPUSH"));
    benchmark::DoNotOptimize(f.run(pop, "LPOP"));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_LpushLpop);

void BM_SaddSismember(benchmark::State& state) {
  Family f;
  f.fill("SADD", "s", 10000);
  std::vector<std::string> members;
  // Gives 2857 names, 1429 of them (up to element:9996) already in the set. The other 1428 are
  // added during the first round; from then on every SADD meets an existing member and the set
  // stays at 11428.
  for (int i = 0; i < 20000; i += 7) members.push_back("element:" + std::to_string(i));
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string_view m = members[i++ % members.size()];
    const std::vector<std::string_view> add{"SADD", "s", m};
    const std::vector<std::string_view> is{"SISMEMBER", "s", m};
    benchmark::DoNotOptimize(f.run(add, "SADD"));
    benchmark::DoNotOptimize(f.run(is, "SISMEMBER"));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_SaddSismember);

}  // namespace
