// Shard map against absl::flat_hash_map<std::string, std::string> in the same
// run: 1 M keys of 16 bytes with 16-byte values; lookup hit, lookup miss,
// insert, overwrite and remove (items_per_second), plus bytes per key from the
// memory_use counters (table + entries for the shard map; table + strings for
// the baseline).
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mem/memory_use.h"
#include "store/shard_map.h"

using namespace velmor;

namespace {

constexpr std::size_t N = 1'000'000;

using Baseline = absl::flat_hash_map<std::string, std::string>;
using store::shard_map::ShardMap;

std::string sixteen(std::mt19937_64& rng, char first) {
  static const char ALPHA[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(16, ' ');
  s[0] = first;
  for (std::size_t i = 1; i < 16; ++i) s[i] = ALPHA[rng() % 36];
  return s;
}

struct Data {
  std::vector<std::string> keys;     // present keys
  std::vector<std::string> absent;   // keys never inserted
  std::vector<std::string> values;
  std::vector<uint32_t> order;       // a random visiting order
  Data() {
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < N; ++i) {
      // Distinct by construction: the index is part of the key.
      std::string k = sixteen(rng, 'k');
      std::snprintf(k.data() + 8, 9, "%08zx", i);
      keys.push_back(k);
      std::string a = k;
      a[0] = 'm';
      absent.push_back(a);
      values.push_back(sixteen(rng, 'v'));
    }
    order.resize(N);
    for (std::size_t i = 0; i < N; ++i) order[i] = static_cast<uint32_t>(i);
    std::shuffle(order.begin(), order.end(), rng);
  }
};

const Data& data() {
  static const Data d;
  return d;
}

std::unique_ptr<ShardMap> filled_ours() {
  const Data& d = data();
  auto m = std::make_unique<ShardMap>();
  for (std::size_t i = 0; i < N; ++i) m->insert_str(d.keys[i], d.values[i]);
  return m;
}

std::unique_ptr<Baseline> filled_baseline() {
  const Data& d = data();
  auto m = std::make_unique<Baseline>();
  for (std::size_t i = 0; i < N; ++i) m->emplace(d.keys[i], d.values[i]);
  return m;
}

// The maps the lookups probe, filled once per process as a server holds its
// keys (a map filled anew for every run would sit on memory the previous one
// gave back).
ShardMap& kept_ours() {
  static const std::unique_ptr<ShardMap> m = filled_ours();
  return *m;
}

Baseline& kept_baseline() {
  static const std::unique_ptr<Baseline> m = filled_baseline();
  return *m;
}

// ---- lookup hit -------------------------------------------------------------

void BM_LookupHit_ShardMap(benchmark::State& state) {
  const Data& d = data();
  auto* m = &kept_ours();
  std::size_t i = 0;
  for (auto _ : state) {
    auto v = m->get(d.keys[d.order[i]]);
    benchmark::DoNotOptimize(v->as_str().size());
    if (++i == N) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LookupHit_Absl(benchmark::State& state) {
  const Data& d = data();
  auto* m = &kept_baseline();
  std::size_t i = 0;
  for (auto _ : state) {
    auto it = m->find(d.keys[d.order[i]]);
    benchmark::DoNotOptimize(it->second.size());
    if (++i == N) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- lookup miss ------------------------------------------------------------

void BM_LookupMiss_ShardMap(benchmark::State& state) {
  const Data& d = data();
  auto* m = &kept_ours();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m->get(d.absent[d.order[i]]).has_value());
    if (++i == N) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LookupMiss_Absl(benchmark::State& state) {
  const Data& d = data();
  auto* m = &kept_baseline();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m->find(d.absent[d.order[i]]) == m->end());
    if (++i == N) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- insert (1 M keys into an empty map, growth included) -------------------

void BM_Insert_ShardMap(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    auto m = std::make_unique<ShardMap>();
    for (uint32_t i : d.order) m->insert_str(d.keys[i], d.values[i]);
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * N);
}

void BM_Insert_Absl(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    auto m = std::make_unique<Baseline>();
    for (uint32_t i : d.order) m->emplace(d.keys[i], d.values[i]);
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * N);
}

// ---- overwrite (SET over an existing key, same value size) ------------------

void BM_Overwrite_ShardMap(benchmark::State& state) {
  const Data& d = data();
  auto m = filled_ours();
  std::size_t i = 0;
  for (auto _ : state) {
    uint32_t k = d.order[i];
    auto w = m->set_str_expiring(d.keys[k], d.values[(k + 1) % N], std::nullopt);
    benchmark::DoNotOptimize(w.kind);
    if (++i == N) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Overwrite_Absl(benchmark::State& state) {
  const Data& d = data();
  auto m = filled_baseline();
  std::size_t i = 0;
  for (auto _ : state) {
    uint32_t k = d.order[i];
    (*m)[d.keys[k]] = d.values[(k + 1) % N];
    if (++i == N) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- remove (every key of a full map) ---------------------------------------

void BM_Remove_ShardMap(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    state.PauseTiming();
    auto m = filled_ours();
    state.ResumeTiming();
    for (uint32_t i : d.order) benchmark::DoNotOptimize(m->remove(d.keys[i]).has_value());
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * N);
}

void BM_Remove_Absl(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    state.PauseTiming();
    auto m = filled_baseline();
    state.ResumeTiming();
    for (uint32_t i : d.order) benchmark::DoNotOptimize(m->erase(d.keys[i]));
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * N);
}

// ---- memory -----------------------------------------------------------------

void BM_BytesPerKey_ShardMap(benchmark::State& state) {
  double per_key = 0;
  for (auto _ : state) {
    uint64_t before = mem::memory_use::used();
    auto m = filled_ours();
    per_key = static_cast<double>(mem::memory_use::used() - before) / N;
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_key"] = per_key;
}

void BM_BytesPerKey_Absl(benchmark::State& state) {
  double per_key = 0;
  for (auto _ : state) {
    uint64_t before = mem::memory_use::used();
    auto m = filled_baseline();
    per_key = static_cast<double>(mem::memory_use::used() - before) / N;
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_key"] = per_key;
}

BENCHMARK(BM_LookupHit_ShardMap);
BENCHMARK(BM_LookupHit_Absl);
BENCHMARK(BM_LookupMiss_ShardMap);
BENCHMARK(BM_LookupMiss_Absl);
BENCHMARK(BM_Insert_ShardMap)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Insert_Absl)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Overwrite_ShardMap);
BENCHMARK(BM_Overwrite_Absl);
BENCHMARK(BM_Remove_ShardMap)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Remove_Absl)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BytesPerKey_ShardMap)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BytesPerKey_Absl)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
