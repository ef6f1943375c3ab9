// The store under many threads: 90% reads / 10% writes over one store, one
// thread against eight (goal: eight threads reach at least 5× one thread's
// operations per second). Also the uncontended lock round trips and the shard
// choice on their own.
//
// Run pinned, e.g.: taskset -c 0-7 build/release/bench/store_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "store/store.h"

using namespace velmor;

namespace {

constexpr std::size_t KEYS = 1 << 20;

struct Fixture {
  store::Store s = store::new_store(1);
  std::vector<std::string> keys;

  Fixture() {
    keys.reserve(KEYS);
    char buf[32];
    for (std::size_t i = 0; i < KEYS; ++i) {
      std::snprintf(buf, sizeof buf, "key:%012zu", i);  // 16 bytes
      keys.emplace_back(buf);
      auto w = store::shard_for(s, 0, keys.back()).write();
      w.map().insert_str(std::string_view(keys.back()), std::string_view("value:0000000000"));
    }
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // built once, before the threads' loops
  return *f;
}

uint64_t next(uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

void BM_ReadMostly(benchmark::State& state) {
  Fixture& f = fixture();
  // range(0): keys touched, a prefix of the loaded keys. 2^16 keys keep the
  // table in cache (lock cost dominates); 2^20 keys miss the cache on most
  // lookups (memory latency dominates).
  const uint64_t mask = static_cast<uint64_t>(state.range(0)) - 1;
  uint64_t rng = 0x9E3779B97F4A7C15ull * (state.thread_index() + 1);
  std::size_t hits = 0;
  for (auto _ : state) {
    uint64_t r = next(rng);
    const std::string& key = f.keys[r & mask];
    store::ShardLock& shard = store::shard_for(f.s, 0, key);
    if ((r >> 32) % 10 != 0) {
      auto g = shard.read();
      auto v = g.map().get(key);
      hits += v.has_value();
    } else {
      auto g = shard.write();
      g.map().set_str(key, "value:1111111111");
    }
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadMostly)
    ->Arg(1 << 16)
    ->Arg(KEYS)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

void BM_ReadLockRoundTrip(benchmark::State& state) {
  store::ShardLock shard;
  for (auto _ : state) {
    auto g = shard.read();
    benchmark::DoNotOptimize(&g);
  }
}
BENCHMARK(BM_ReadLockRoundTrip);

void BM_WriteLockRoundTrip(benchmark::State& state) {
  store::ShardLock shard;
  for (auto _ : state) {
    auto g = shard.write();
    benchmark::DoNotOptimize(&g);
  }
}
BENCHMARK(BM_WriteLockRoundTrip);

void BM_ShardOf(benchmark::State& state) {
  std::string key = "key:000000123456";
  for (auto _ : state) {
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(store::shard_of(key, 64));
  }
}
BENCHMARK(BM_ShardOf);

}  // namespace
