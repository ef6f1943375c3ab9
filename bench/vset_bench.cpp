// Vector sets through the family handle: the distance kernels' scan speed at
// each level the processor has (GB/s over 100,000 x 128 floats), VADD of
// 128-dim VALUES vectors (adds/s on one key, and over 1,000 keys), VSIM COUNT 10 over 100,000
// elements with and without FILTER ".year > 1990", under L2 and under COSINE
// (ms per query), and the memory one stored element costs (counting
// allocator).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "family_runner.h"
#include "commands/vset/vset.h"
#include "store/store.h"
#include "vector/distance.h"
#include "vector/simd.h"

namespace {

constexpr int ELEMENTS = 100'000;
constexpr int DIM = 128;

using Runner = bench_util::FamilyRunner<&commands::vset::handle>;

std::vector<std::string> values_args(std::mt19937& rng, int dim) {
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<std::string> out;
  for (int i = 0; i < dim; ++i) out.push_back(std::to_string(u(rng)));
  return out;
}

// A set "v" (L2) and a set "c" (COSINE, the default) of ELEMENTS random
// vectors each, half with a year above 1990.
Runner& filled() {
  static Runner* r = [] {
    auto* runner = new Runner();
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);
    std::string blob(DIM * 4, '\0');
    for (int i = 0; i < ELEMENTS; ++i) {
      for (int d = 0; d < DIM; ++d) {
        const float f = u(rng);
        std::memcpy(&blob[4 * d], &f, 4);
      }
      const std::string name = "e" + std::to_string(i);
      const std::string attrs = "{\"year\":" + std::to_string(1950 + i % 80) + ",\"genre\":\"drama\"}";
      runner->run({"VADD", "v", "DISTANCE", "L2", "FP32", blob, name, "SETATTR", attrs});
      runner->run({"VADD", "c", "FP32", blob, name, "SETATTR", attrs});
    }
    return runner;
  }();
  return *r;
}

void BM_DistanceScan(benchmark::State& state) {
  const auto level = static_cast<vector::simd::Level>(state.range(0));
  const vector::simd::Level best = vector::simd::detect();
  if (static_cast<int>(level) > static_cast<int>(best)) {
    state.SkipWithError("level not supported here");
    return;
  }
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> data(static_cast<std::size_t>(ELEMENTS) * DIM), q(DIM);
  for (float& f : data) f = u(rng);
  for (float& f : q) f = u(rng);
  for (auto _ : state) {
    float sum = 0;
    for (int i = 0; i < ELEMENTS; ++i)
      sum += vector::simd::l2_sq_at(level, q, std::span<const float>(data.data() + static_cast<std::size_t>(i) * DIM, DIM));
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size() * sizeof(float)));
  state.SetLabel(std::string(vector::simd::level_name(level)));
}
BENCHMARK(BM_DistanceScan)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Arg: how many different vectors the adds cycle through (one lets the
// processor learn the values' signs; real embeddings do not repeat).
void BM_VaddOneKey(benchmark::State& state) {
  Runner r;
  std::mt19937 rng(3);
  const auto kinds = static_cast<std::size_t>(state.range(0));
  std::vector<std::vector<std::string>> vals;
  std::vector<std::vector<std::string_view>> argvs;
  for (std::size_t k = 0; k < kinds; ++k) vals.push_back(values_args(rng, DIM));
  for (std::size_t k = 0; k < kinds; ++k) {
    argvs.push_back({"VADD", "k", "VALUES", "128"});
    for (const std::string& v : vals[k]) argvs.back().push_back(v);
    argvs.back().push_back("");
  }
  std::vector<std::string> names;
  for (int i = 0; i < 4096; ++i) names.push_back("n" + std::to_string(i));
  std::size_t i = 0;
  for (auto _ : state) {
    std::vector<std::string_view>& argv = argvs[i % kinds];
    argv.back() = names[i++ & 4095];
    benchmark::DoNotOptimize(r.run(argv));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VaddOneKey)->Arg(1)->Arg(64);

// VADD as the network benchmark sends it, in-process: 1,000 keys, element
// names drawn from 200 per key (the sets filled first, so the adds replace
// vectors, as a long run does), 128 components of six decimals and a random
// sign. The store far outgrows the caches, so the set lookups and the stores
// miss as they do in a server; adds/s on one thread.
void BM_VaddManyKeys(benchmark::State& state) {
  constexpr int KEYS = 1000, NAMES = 200, KINDS = 64;
  Runner r;
  std::mt19937 rng(6);
  std::uniform_int_distribution<int> sign(0, 1), frac(0, 999'999);
  char buf[32];
  std::vector<std::vector<std::string>> vals(KINDS);
  for (auto& v : vals)
    for (int d = 0; d < DIM; ++d) {
      std::snprintf(buf, sizeof buf, "%s0.%06d", sign(rng) ? "-" : "", frac(rng));
      v.emplace_back(buf);
    }
  std::vector<std::string> keys, names;
  for (int i = 0; i < KEYS; ++i) {
    std::snprintf(buf, sizeof buf, "vs:%012d", i);
    keys.emplace_back(buf);
  }
  for (int i = 0; i < NAMES; ++i) {
    std::snprintf(buf, sizeof buf, "e:%012d", i);
    names.emplace_back(buf);
  }
  std::vector<std::string_view> argv = {"VADD", "", "VALUES", "128"};
  argv.resize(4 + DIM + 1);
  auto add = [&](std::size_t k, std::size_t n, std::size_t kind) {
    argv[1] = keys[k];
    for (int d = 0; d < DIM; ++d) argv[4 + d] = vals[kind][d];
    argv.back() = names[n];
    return r.run(argv);
  };
  for (int k = 0; k < KEYS; ++k)
    for (int n = 0; n < NAMES; ++n) add(k, n, (k + n) % KINDS);
  std::uniform_int_distribution<int> key(0, KEYS - 1), name(0, NAMES - 1), kind(0, KINDS - 1);
  for (auto _ : state) benchmark::DoNotOptimize(add(key(rng), name(rng), kind(rng)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VaddManyKeys);

void BM_VsimCount10(benchmark::State& state) {
  Runner& r = filled();
  std::mt19937 rng(4);
  const std::vector<std::string> vals = values_args(rng, DIM);
  const bool cosine = state.range(1) == 1;
  std::vector<std::string_view> argv = {"VSIM", cosine ? "c" : "v", "VALUES", "128"};
  for (const std::string& v : vals) argv.push_back(v);
  argv.insert(argv.end(), {"COUNT", "10"});
  if (state.range(0) == 1) argv.insert(argv.end(), {"FILTER", ".year > 1990"});
  for (auto _ : state) benchmark::DoNotOptimize(r.run(argv));
  state.SetLabel(std::string(state.range(0) == 1 ? "FILTER .year > 1990" : "no filter") + (cosine ? ", COSINE" : ", L2"));
}
BENCHMARK(BM_VsimCount10)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Unit(benchmark::kMillisecond);

void BM_ElementMemory(benchmark::State& state) {
  for (auto _ : state) {
    Runner r;
    std::mt19937 rng(5);
    std::string blob(DIM * 4, '\0');
    const int64_t before = static_cast<int64_t>(mem::memory_use::used());
    for (int i = 0; i < 10'000; ++i) r.run({"VADD", "m", "FP32", blob, "element:" + std::to_string(i)});
    const int64_t after = static_cast<int64_t>(mem::memory_use::used());
    state.counters["bytes/element"] = static_cast<double>(after - before) / 10'000;
    state.counters["over dim*4+name"] = static_cast<double>(after - before) / 10'000 - DIM * 4 - 12;
  }
}
BENCHMARK(BM_ElementMemory)->Iterations(1);

}  // namespace
