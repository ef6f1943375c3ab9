// Stream paths through the family's handle: memory per entry of a 1 M-entry
// stream of two small fields (beyond the field and value bytes), XADD with
// MAXLEN ~ 1000 in batches of 16 (a pipeline's worth), XRANGE of 100 entries,
// and the consumer round trip XADD, XREADGROUP >, XACK.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "command_context/context.h"
#include "commands/streams/streams.h"
#include "store/store.h"
#include "process/services.h"

namespace {

constexpr int MILLION = 1'000'000;

struct Family {
  std::shared_ptr<command_context::Services> services = process::new_services(store::new_store(1, 64));
  uint64_t db = 0;

  std::string run(const std::vector<std::string_view>& argv) {
    std::string name(argv[0]);
    command_context::CommandContext ctx{.argv = argv, .db = db, .user = "default", .peer_addr = "", .protocol = 2,
                                 .services = *services};
    return *commands::streams::handle(ctx, name);
  }
};

// Entries "<i>-0" with fields "f1" and "f2" and the values "<i>" and "x".
void BM_StreamMemoryPerEntry1M(benchmark::State& state) {
  double beyond = 0, per = 0;
  for (auto _ : state) {
    auto f = std::make_unique<Family>();
    const uint64_t before = mem::memory_use::used();
    uint64_t field_bytes = 0;
    std::string id, value;
    for (int i = 1; i <= MILLION; ++i) {
      id = std::to_string(i) + "-0";
      value = std::to_string(i);
      field_bytes += 2 + value.size() + 2 + 1;
      benchmark::DoNotOptimize(f->run({"XADD", "big", id, "f1", value, "f2", "x"}));
    }
    const double used = static_cast<double>(mem::memory_use::used() - before);
    per = used / MILLION;
    beyond = (used - static_cast<double>(field_bytes)) / MILLION;
    state.PauseTiming();
    f.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_entry"] = per;
  state.counters["bytes_beyond_fields"] = beyond;
  state.SetItemsProcessed(state.iterations() * MILLION);
}
BENCHMARK(BM_StreamMemoryPerEntry1M)->Iterations(1)->Unit(benchmark::kMillisecond);

// 16 appends per iteration, each trimming to about 1000 entries by whole nodes.
void BM_XaddMaxlenApprox1000Pipeline16(benchmark::State& state) {
  Family f;
  const std::vector<std::string_view> add{"XADD", "s", "MAXLEN", "~", "1000", "*", "field", "value", "f2", "v2"};
  for (int i = 0; i < 2000; ++i) f.run(add);
  for (auto _ : state)
    for (int i = 0; i < 16; ++i) benchmark::DoNotOptimize(f.run(add));
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_XaddMaxlenApprox1000Pipeline16);

// XRANGE of 100 entries from a moving start in a 100,000-entry stream.
void BM_Xrange100(benchmark::State& state) {
  Family f;
  constexpr int N = 100000;
  for (int i = 1; i <= N; ++i) {
    const std::string id = std::to_string(i) + "-0";
    f.run({"XADD", "s", id, "field", "value", "f2", "v2"});
  }
  int start = 1;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string from = std::to_string(start) + "-0";
    bytes += f.run({"XRANGE", "s", from, "+", "COUNT", "100"}).size();
    start = start + 100 > N - 100 ? 1 : start + 100;
  }
  state.SetItemsProcessed(state.iterations() * 100);
  state.counters["reply_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Xrange100);

// One entry through a consumer group: XADD, XREADGROUP COUNT 1 >, XACK.
void BM_XreadgroupXackRoundTrip(benchmark::State& state) {
  Family f;
  f.run({"XADD", "s", "1-0", "f", "v"});
  f.run({"XGROUP", "CREATE", "s", "g", "$"});
  uint64_t next = 2;
  for (auto _ : state) {
    const std::string id = std::to_string(next++) + "-0";
    f.run({"XADD", "s", "MAXLEN", "~", "1000", id, "field", "value"});
    benchmark::DoNotOptimize(f.run({"XREADGROUP", "GROUP", "g", "c", "COUNT", "1", "STREAMS", "s", ">"}));
    benchmark::DoNotOptimize(f.run({"XACK", "s", "g", id}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_XreadgroupXackRoundTrip);

}  // namespace
