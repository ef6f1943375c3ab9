// Shard map against absl::flat_hash_map in the same run, 1 M keys with 16-byte
// values: lookup hit, lookup miss, insert, overwrite and remove
// (items_per_second), plus bytes per key from the memory_use counters (table +
// entries for the shard map; table + strings for the baseline).
//
// Like with like:
//   - the keys are a mix of the shapes a server holds ("key:<n>" as DEBUG
//     POPULATE makes them, "user:<n>", "session:<hex>", "cache:obj:<n>:v2"),
//     5 to 26 bytes; misses use the same shapes with numbers never inserted;
//   - every map hashes with its own hash function and compares the key bytes;
//   - a hit reads the value's first and last bytes, as a GET that copies the
//     value into its reply does;
//   - two baselines: absl's map of std::string to std::string (a plain store:
//     key and value in their own heap blocks), and absl's map from a view of
//     each key to its entry, over the very entries of our map (the same key ->
//     entry mapping, so only the tables and probes differ);
//   - the "load" counter gives each table's items per bucket. absl doubles, so
//     at 1 M keys it sits just past a doubling (0.48) while ours grows by half;
//     BM_LookupHit_ShardMapSameLoad probes a map of ours sized to absl's load.
//
// Run pinned: taskset -c 7 build/release/bench/shard_map_bench
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "mem/memory_use.h"
#include "store/shard_map.h"

using namespace velmor;

namespace {

constexpr std::size_t N = 1'000'000;

using Baseline = absl::flat_hash_map<std::string, std::string>;
using BaselineEntries = absl::flat_hash_map<std::string_view, const store::entry::Entry*>;
using store::shard_map::ShardMap;

// Key i in one of four shapes; a miss key has the same shape with a number
// that no present key has.
std::string key_of(std::size_t i, bool miss) {
  char buf[48];
  const std::size_t away = miss ? 100'000'000 : 0;
  switch (i % 4) {
    case 0:
      std::snprintf(buf, sizeof buf, "key:%zu", i + away);
      break;
    case 1:
      std::snprintf(buf, sizeof buf, "user:%zu", i * 7919 % 100'000'000 + away);
      break;
    case 2:
      std::snprintf(buf, sizeof buf, "session:%016llx",
                    static_cast<unsigned long long>((i * 0x9E3779B97F4A7C15ull) ^ (miss ? 1ull << 63 : 0)));
      break;
    default:
      std::snprintf(buf, sizeof buf, "cache:obj:%zu:v2", i + away);
      break;
  }
  return buf;
}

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
      // Distinct by construction: the index is part of every shape.
      keys.push_back(key_of(i, false));
      absent.push_back(key_of(i, true));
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

std::unique_ptr<ShardMap> filled_ours(std::size_t capacity = 0) {
  const Data& d = data();
  auto m = capacity ? std::make_unique<ShardMap>(capacity) : std::make_unique<ShardMap>();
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

// Ours with as many buckets per key as absl's map has at N keys.
ShardMap& kept_ours_same_load() {
  static const std::unique_ptr<ShardMap> m = filled_ours(kept_baseline().capacity() * 7 / 8);
  return *m;
}

// absl's table over the entries of kept_ours(): the same key -> entry mapping.
BaselineEntries& kept_baseline_entries() {
  static const std::unique_ptr<BaselineEntries> m = [] {
    auto b = std::make_unique<BaselineEntries>();
    kept_ours().for_each_entry([&](const store::entry::Entry& e) { b->emplace(e.key(), &e); });
    return b;
  }();
  return *m;
}

// What a GET does with the value: its bytes go into the reply.
int first_and_last(std::string_view v) { return v[0] + v[v.size() - 1]; }

// ---- lookup hit and miss -----------------------------------------------------

// Looks up `keys` in the random visiting order, one per iteration; `probe`
// does one lookup and what a reader does with its outcome.
template <class Probe>
void visit(benchmark::State& state, const std::vector<std::string>& keys, Probe probe) {
  const Data& d = data();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(probe(keys[d.order[i]]));
    if (++i == N) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

template <class Map>
double absl_load(const Map& m) {
  return static_cast<double>(m.size()) / static_cast<double>(m.capacity() + 1);
}

void lookup_hits(benchmark::State& state, const ShardMap& m) {
  visit(state, data().keys, [&](const std::string& k) { return first_and_last(m.get(k)->as_str().view()); });
  state.counters["load"] = static_cast<double>(m.len()) / static_cast<double>(m.bucket_count());
}

void BM_LookupHit_ShardMap(benchmark::State& state) { lookup_hits(state, kept_ours()); }

void BM_LookupHit_ShardMapSameLoad(benchmark::State& state) { lookup_hits(state, kept_ours_same_load()); }

void BM_LookupHit_Absl(benchmark::State& state) {
  const Baseline& m = kept_baseline();
  visit(state, data().keys, [&](const std::string& k) { return first_and_last(m.find(k)->second); });
  state.counters["load"] = absl_load(m);
}

void BM_LookupHit_AbslEntries(benchmark::State& state) {
  const BaselineEntries& m = kept_baseline_entries();
  visit(state, data().keys,
        [&](const std::string& k) { return first_and_last(m.find(k)->second->view().as_str().view()); });
  state.counters["load"] = absl_load(m);
}

void BM_LookupMiss_ShardMap(benchmark::State& state) {
  const ShardMap& m = kept_ours();
  visit(state, data().absent, [&](const std::string& k) { return m.get(k).has_value(); });
}

void BM_LookupMiss_AbslEntries(benchmark::State& state) {
  const BaselineEntries& m = kept_baseline_entries();
  visit(state, data().absent, [&](const std::string& k) { return m.find(k) == m.end(); });
}

void BM_LookupMiss_Absl(benchmark::State& state) {
  const Baseline& m = kept_baseline();
  visit(state, data().absent, [&](const std::string& k) { return m.find(k) == m.end(); });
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
BENCHMARK(BM_LookupHit_ShardMapSameLoad);
BENCHMARK(BM_LookupHit_Absl);
BENCHMARK(BM_LookupHit_AbslEntries);
BENCHMARK(BM_LookupMiss_ShardMap);
BENCHMARK(BM_LookupMiss_Absl);
BENCHMARK(BM_LookupMiss_AbslEntries);
BENCHMARK(BM_Insert_ShardMap)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Insert_Absl)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Overwrite_ShardMap);
BENCHMARK(BM_Overwrite_Absl);
BENCHMARK(BM_Remove_ShardMap)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Remove_Absl)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BytesPerKey_ShardMap)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BytesPerKey_Absl)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
