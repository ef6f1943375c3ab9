// Hot string paths: the popcount behind BITCOUNT over a large value, number
// parsing/formatting of the counters, and GET/SET through the family handle.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "commands/bitmap/bitmap.h"
#include "command_context/context.h"
#include "commands/hyperloglog/hyperloglog.h"
#include "commands/strings/strings.h"
#include "numbers/numbers.h"
#include "store/store.h"
#include "process/services.h"

using namespace velmor;

namespace {

// Reports bytes per second over one value of 64 << 20 = 67,108,864 bytes, built once before timing
// starts.
void BM_Popcount64MiB(benchmark::State& state) {
  std::string v(64u << 20, '\x5a');
  for (auto _ : state) benchmark::DoNotOptimize(commands::bitmap::popcount(v));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(v.size()));
}
BENCHMARK(BM_Popcount64MiB)->Unit(benchmark::kMillisecond);

// Each pass formats the number the previous pass parsed, so the iterations form a chain and the
// work cannot be computed once and reused.
void BM_IntegerTextRoundTrip(benchmark::State& state) {
  // Exactly the longest int64_t text, the 20 characters of -9223372036854775808, with no room for
  // a terminator.
  char buf[20];
  int64_t v = 1234567890123;
  for (auto _ : state) {
    auto text = numbers::decimal(v, buf);
    v = *numbers::parse_integer_text(text) + 1;
  }
  benchmark::DoNotOptimize(v);
}
BENCHMARK(BM_IntegerTextRoundTrip);

// Each Handle builds its own store, so benchmarks share no keys; within one benchmark, keys
// persist across iterations.
struct Handle {
  std::shared_ptr<command_context::Services> services = process::new_services(store::new_store(1, 64));
  uint64_t db = 0;
  // The argv views must point at strings that outlive the call. The name comes separately, so no
  // string is built from argv[0] inside the timed loop.
  std::string run(const std::vector<std::string_view>& argv, std::string_view name) {
    command_context::CommandContext ctx{.argv = argv, .db = db, .user = "default", .peer_addr = "", .services = *services};
    return *commands::strings::handle(ctx, name);
  }
};

// One iteration is two commands. SET overwrites the same key, so the keyspace stays at one entry
// and GET follows a write.
void BM_SetThenGet(benchmark::State& state) {
  Handle h;
  std::vector<std::string_view> set{"SET", "key:1", "some value of a few bytes"};
  std::vector<std::string_view> get{"GET", "key:1"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(h.run(set, "SET"));
    benchmark::DoNotOptimize(h.run(get, "GET"));
  }
}
BENCHMARK(BM_SetThenGet);

void BM_Incr(benchmark::State& state) {
  Handle h;
  std::vector<std::string_view> incr{"INCR", "counter"};
  for (auto _ : state) benchmark::DoNotOptimize(h.run(incr, "INCR"));
}
BENCHMARK(BM_Incr);

// The estimate over a dense sketch: what a PFCOUNT pays when no count is cached.
void BM_HllCountDense(benchmark::State& state) {
  std::string regs(commands::hyperloglog::BODY, '\0');
  // Adds 200,000 distinct elements, e0 to e199999, before timing, straight into the registers
  // without a store.
  for (int i = 0; i < 200000; ++i)
    commands::hyperloglog::hll_add(reinterpret_cast<uint8_t*>(regs.data()), std::string("e").append(std::to_string(i)), true);
  for (auto _ : state)
    benchmark::DoNotOptimize(commands::hyperloglog::hll_count(reinterpret_cast<const uint8_t*>(regs.data())));
  state.SetLabel("one uncached PFCOUNT estimate");
}
BENCHMARK(BM_HllCountDense)->Unit(benchmark::kMicrosecond);

// Neighbouring sketches share half their elements: hll:0 gets 0 to 1999 and hll:1 gets 1000 to
// 2999, so the ten together cover 0 to 10999.
void BM_PfmergeTenSketches(benchmark::State& state) {
  Handle h;
  std::vector<std::string> names;
  for (int k = 0; k < 10; ++k) {
    names.push_back(std::string("hll:").append(std::to_string(k)));
    std::vector<std::string> args{"PFADD", names.back()};
    for (int i = 0; i < 2000; ++i) args.push_back(std::to_string(k * 1000 + i));
    // Views are taken only once args is complete, since growing the vector moves its strings and
    // could leave earlier views dangling.
    std::vector<std::string_view> argv(args.begin(), args.end());
    // Handle::run dispatches to the strings family, so the context is built here over the same
    // services.
    command_context::CommandContext ctx{.argv = argv, .db = h.db, .user = "default", .peer_addr = "", .services = *h.services};
    benchmark::DoNotOptimize(commands::hyperloglog::handle(ctx, "PFADD"));
  }
  std::vector<std::string_view> merge{"PFMERGE", "dest"};
  // Runs after names has stopped growing, for the same reason.
  for (const auto& n : names) merge.push_back(n);
  // dest survives between iterations, so passes after the first merge into an existing key.
  for (auto _ : state) {
    command_context::CommandContext ctx{.argv = merge, .db = h.db, .user = "default", .peer_addr = "", .services = *h.services};
    benchmark::DoNotOptimize(commands::hyperloglog::handle(ctx, "PFMERGE"));
  }
}
BENCHMARK(BM_PfmergeTenSketches)->Unit(benchmark::kMicrosecond);

}  // namespace
