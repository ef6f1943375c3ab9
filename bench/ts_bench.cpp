// Time series through the family handle: TS.ADD appends, TS.RANGE with
// AGGREGATION avg over a million samples (samples/s), TS.MRANGE over 10,000
// series with an Equals-seeded filter and with a filter that must scan
// (ms per call), and the memory a stored sample costs (counting allocator).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "family_runner.h"
#include "commands/strings/strings.h"
#include "commands/ts/ts.h"
#include "mem/memory_use.h"
#include "store/store.h"

using namespace velmor;

namespace {

constexpr int SAMPLES = 1'000'000;
constexpr int SERIES = 10'000;

using Runner = bench_util::FamilyRunner<&commands::ts::handle>;

void BM_TsAdd(benchmark::State& state) {
  Runner r;
  r.run({"TS.CREATE", "s"});
  uint64_t t = 0;
  char ts[24];
  for (auto _ : state) {
    const int n = std::snprintf(ts, sizeof ts, "%llu", static_cast<unsigned long long>(++t));
    benchmark::DoNotOptimize(r.run({"TS.ADD", "s", std::string_view(ts, static_cast<std::size_t>(n)), "1.5"}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TsAdd);

// TS.ADD spread over 100,000 series against SET over as many keys, in the
// same order: the in-process side of bench/ts_throughput.sh. Two million
// appends give each series about twenty samples, so the small-series path
// (creation and the first samples) is what is measured; the ratio of the two
// rates is the figure to watch.
constexpr int SPREAD_KEYS = 100'000;
constexpr int SPREAD_REQUESTS = 2'000'000;

const std::vector<std::string>& spread_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    k.reserve(SPREAD_REQUESTS);
    std::mt19937_64 rng(7);
    for (int i = 0; i < SPREAD_REQUESTS; ++i) k.push_back("ts:" + std::to_string(rng() % SPREAD_KEYS));
    return k;
  }();
  return keys;
}

void BM_TsAddSpread(benchmark::State& state) {
  const auto& keys = spread_keys();
  Runner r;
  std::size_t i = 0;
  uint64_t t = 1'700'000'000'000;
  char ts[24];
  for (auto _ : state) {
    const int n = std::snprintf(ts, sizeof ts, "%llu", static_cast<unsigned long long>(t + i / 64));
    benchmark::DoNotOptimize(
        r.run({"TS.ADD", keys[i % keys.size()], std::string_view(ts, static_cast<std::size_t>(n)), "1.5"}));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TsAddSpread)->Iterations(SPREAD_REQUESTS);

void BM_SetSpread(benchmark::State& state) {
  const auto& keys = spread_keys();
  bench_util::FamilyRunner<&commands::strings::handle> r;
  std::size_t i = 0;
  char ts[24];
  for (auto _ : state) {
    // The same formatting work as the TS.ADD loop, so the two differ only in the command.
    const int n = std::snprintf(ts, sizeof ts, "%llu", static_cast<unsigned long long>(i / 64));
    benchmark::DoNotOptimize(ts[n - 1]);
    benchmark::DoNotOptimize(r.run({"SET", keys[i % keys.size()], "xxxxxxxxxxxxxxxx"}));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetSpread)->Iterations(SPREAD_REQUESTS);

Runner& million() {
  static Runner* r = [] {
    auto* x = new Runner();
    x->run({"TS.CREATE", "big"});
    char ts[24], v[24];
    for (int i = 0; i < SAMPLES; ++i) {
      const int n = std::snprintf(ts, sizeof ts, "%d", i);
      const int m = std::snprintf(v, sizeof v, "%d", i % 1000);
      x->run({"TS.ADD", "big", std::string_view(ts, static_cast<std::size_t>(n)),
              std::string_view(v, static_cast<std::size_t>(m))});
    }
    return x;
  }();
  return *r;
}

void BM_TsRangeAvg(benchmark::State& state) {
  Runner& r = million();
  for (auto _ : state) benchmark::DoNotOptimize(r.run({"TS.RANGE", "big", "-", "+", "AGGREGATION", "avg", "1000"}));
  state.SetItemsProcessed(state.iterations() * SAMPLES);
}
BENCHMARK(BM_TsRangeAvg)->Unit(benchmark::kMillisecond);

Runner& many() {
  static Runner* r = [] {
    auto* x = new Runner();
    for (int i = 0; i < SERIES; ++i) {
      const std::string key = "series:" + std::to_string(i);
      const std::string group = "g" + std::to_string(i % 10);
      const std::string id = std::to_string(i);
      x->run({"TS.CREATE", key, "LABELS", "group", group, "id", id});
      for (int t = 0; t < 10; ++t) x->run({"TS.ADD", key, std::to_string(t * 1000), "1"});
    }
    return x;
  }();
  return *r;
}

// 1,000 of the 10,000 series match: seeded from group=g3.
void BM_TsMrangeSeeded(benchmark::State& state) {
  Runner& r = many();
  for (auto _ : state) benchmark::DoNotOptimize(r.run({"TS.MRANGE", "-", "+", "FILTER", "group=g3"}));
}
BENCHMARK(BM_TsMrangeSeeded)->Unit(benchmark::kMillisecond);

// The same 1,000 series through a filter without an Equals: every series of
// the database is checked.
void BM_TsMrangeScan(benchmark::State& state) {
  Runner& r = many();
  for (auto _ : state) benchmark::DoNotOptimize(r.run({"TS.MRANGE", "-", "+", "FILTER", "group=(g3)"}));
}
BENCHMARK(BM_TsMrangeScan)->Unit(benchmark::kMillisecond);

void BM_TsBytesPerSample(benchmark::State& state) {
  for (auto _ : state) {
    const uint64_t before = mem::memory_use::used();
    Runner r;
    r.run({"TS.CREATE", "m"});
    char ts[24];
    for (int i = 0; i < SAMPLES; ++i) {
      const int n = std::snprintf(ts, sizeof ts, "%d", i);
      r.run({"TS.ADD", "m", std::string_view(ts, static_cast<std::size_t>(n)), "2.5"});
    }
    state.counters["bytes_per_sample"] =
        static_cast<double>(mem::memory_use::used() - before) / static_cast<double>(SAMPLES);
  }
}
BENCHMARK(BM_TsBytesPerSample)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
