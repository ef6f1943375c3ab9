// Key expiry and eviction under load.
//
//   BM_ExpiryLag: 1 M keys with deadlines spread uniformly over 10 s, removed by
//     the active expiry threads alone; counters p50/p99/max of (removal time −
//     deadline) in ms. Target: p99 under 250 ms.
//   BM_Get/0 and BM_Get/1: GET throughput on 1 M keys, without deadlines, and
//     with deadlines falling due over 10 s while the expiry threads run.
//     Target: /1 within 10 % of /0.
//   BM_EvictionZipf: allkeys-lru with the limit at half the data set, a Zipf
//     GET-or-SET workload; counters: peak counted memory over the limit (%),
//     the hit rate and an exact LRU's hit rate at the same capacity.
//
// Run: build/release/bench/expiry_bench (takes about 30 s).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <list>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "keyspace/active_expiry.h"
#include "keyspace/eviction.h"
#include "keyspace/expiry.h"
#include "mem/memory_use.h"
#include "runtime/workers.h"
#include "store/access.h"
#include "store/store.h"

using namespace velmor;

namespace {

constexpr std::size_t KEYS = 1'000'000;
constexpr uint64_t SPREAD_MS = 10'000;

// Removal lags in ms, one bucket per ms (the last bucket collects the rest).
constexpr std::size_t LAG_BUCKETS = 20'001;
std::atomic<uint64_t> LAGS[LAG_BUCKETS];
std::atomic<uint64_t> REMOVED{0};

void record_lag(uintptr_t, uint32_t, std::string_view key) {
  // Keys are "k:<deadline>:<n>".
  uint64_t deadline = std::strtoull(std::string(key.substr(2, 13)).c_str(), nullptr, 10);
  uint64_t now = keyspace::expiry::now_ms();
  uint64_t lag = now > deadline ? now - deadline : 0;
  LAGS[std::min<uint64_t>(lag, LAG_BUCKETS - 1)].fetch_add(1, std::memory_order_relaxed);
  REMOVED.fetch_add(1, std::memory_order_relaxed);
}

uint64_t lag_percentile(double p) {
  uint64_t total = 0;
  for (auto& b : LAGS) total += b.load();
  uint64_t want = static_cast<uint64_t>(std::ceil(p * static_cast<double>(total))), seen = 0;
  for (std::size_t i = 0; i < LAG_BUCKETS; ++i) {
    seen += LAGS[i].load();
    if (seen >= want && want > 0) return i;
  }
  return 0;
}

// N cycle threads over `s` until `stop`.
struct Cycles {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  explicit Cycles(const store::Store& s) {
    unsigned n = keyspace::active_expiry::thread_count(runtime::cpu_count());
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([this, s, i, n] {
        keyspace::expiry::MAY_BLOCK = true;
        keyspace::active_expiry::Cycle c(s, i, n, keyspace::active_expiry::real_clock());
        while (!stop.load()) {
          keyspace::active_expiry::real_clock().sleep_ns(c.interval_ns());
          c.wake();
        }
      });
    }
  }
  ~Cycles() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};

std::vector<std::string> fill(const store::Store& s, bool with_deadlines, uint64_t offset_ms = 0) {
  std::vector<std::string> keys;
  keys.reserve(KEYS);
  std::mt19937_64 rng(42);
  const uint64_t now = keyspace::expiry::now_ms();
  char buf[48];
  for (std::size_t i = 0; i < KEYS; ++i) {
    uint64_t d = now + offset_ms + 200 + rng() % SPREAD_MS;
    std::snprintf(buf, sizeof buf, "k:%013llu:%zu", static_cast<unsigned long long>(d), i);
    keys.emplace_back(buf);
    auto w = store::shard_for(s, 0, keys.back()).write();
    w.map().insert_str_expiring(keys.back(), "value:0000000000",
                                with_deadlines ? std::optional<uint64_t>(d) : std::nullopt);
  }
  return keys;
}

void BM_ExpiryLag(benchmark::State& state) {
  for (auto _ : state) {
    for (auto& b : LAGS) b.store(0);
    REMOVED = 0;
    store::Store s = store::new_store(1);
    // Deadlines start 3 s out, so that none falls due while the keys are
    // still being written.
    fill(s, true, 3000);
    keyspace::expiry::set_hooks({nullptr, record_lag, nullptr});
    {
      Cycles cycles(s);
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(SPREAD_MS + 6000);
      while (REMOVED.load() < KEYS && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    keyspace::expiry::set_hooks({});
  }
  state.counters["removed"] = static_cast<double>(REMOVED.load());
  state.counters["p50_lag_ms"] = static_cast<double>(lag_percentile(0.50));
  state.counters["p99_lag_ms"] = static_cast<double>(lag_percentile(0.99));
  state.counters["max_lag_ms"] = static_cast<double>(lag_percentile(1.0));
}
BENCHMARK(BM_ExpiryLag)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Get(benchmark::State& state) {
  // 0: no deadlines; 1: deadlines falling due during the run; 2: deadlines
  // an hour away (the cycle's scanning without removals); 3: as 2 without the
  // expiry threads (the cost of carrying deadlines alone).
  const bool expiring = state.range(0) != 0;
  store::Store s = store::new_store(1);
  std::vector<std::string> keys = fill(s, expiring, state.range(0) >= 2 ? 3'600'000 : 0);
  std::optional<Cycles> cycles;
  if (expiring && state.range(0) != 3) cycles.emplace(s);
  std::mt19937_64 rng(7);
  uint64_t hits = 0;
  for (auto _ : state) {
    const std::string& k = keys[rng() % KEYS];
    // As a command does: one clock reading is the time every deadline test sees.
    base::clock::CommandTime now(base::clock::mono_us());
    auto r = store::shard_for(s, 0, k).read();
    auto v = r.map().get(k);
    hits += v.has_value();
    benchmark::DoNotOptimize(v);
  }
  cycles.reset();
  state.SetItemsProcessed(state.iterations());
  state.counters["hit_rate"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Get)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->MinTime(3.0)->UseRealTime();

// An exact LRU of `capacity` keys; true on a hit.
struct ExactLru {
  std::size_t capacity;
  std::list<uint64_t> order;
  std::unordered_map<uint64_t, std::list<uint64_t>::iterator> where;
  bool access(uint64_t k) {
    auto it = where.find(k);
    if (it != where.end()) {
      order.splice(order.begin(), order, it->second);
      return true;
    }
    order.push_front(k);
    where[k] = order.begin();
    if (order.size() > capacity) {
      where.erase(order.back());
      order.pop_back();
    }
    return false;
  }
};

void BM_EvictionZipf(benchmark::State& state) {
  constexpr std::size_t UNIVERSE = 200'000;
  constexpr std::size_t VALUE = 512;
  constexpr std::size_t OPS = 2'000'000;
  keyspace::eviction::set_policy(keyspace::eviction::Policy::ALLKEYS_LRU);
  // Zipf(0.99) over the key universe, by inverse CDF table.
  std::vector<double> cdf(UNIVERSE);
  double sum = 0;
  for (std::size_t i = 0; i < UNIVERSE; ++i) cdf[i] = (sum += 1.0 / std::pow(static_cast<double>(i + 1), 0.99));
  for (double& c : cdf) c /= sum;
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<uint64_t> seq(OPS);
  for (auto& k : seq) k = std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin();

  double over_pct = 0, hit_rate = 0, lru_rate = 0;
  for (auto _ : state) {
    store::Store s = store::new_store(1);
    const uint64_t base = mem::memory_use::counted();
    // Half the data set: measure the full set's cost with a sample of keys.
    const std::string value(VALUE, 'v');
    for (std::size_t i = 0; i < 10'000; ++i) {
      std::string k = "z:" + std::to_string(i);
      store::shard_for(s, 0, k).write().map().insert_str(k, value);
    }
    const uint64_t per_key = (mem::memory_use::counted() - base) / 10'000;
    store::clear_store(s);
    const uint64_t limit = mem::memory_use::counted() + per_key * UNIVERSE / 2;
    uint64_t peak = 0, hits = 0;
    ExactLru lru{(limit - mem::memory_use::counted()) / per_key, {}, {}};
    uint64_t lru_hits = 0;
    for (uint64_t k : seq) {
      std::string key = "z:" + std::to_string(k);
      store::access::STAMP = keyspace::eviction::stamp(std::chrono::steady_clock::now());
      bool hit;
      {
        auto r = store::shard_for(s, 0, key).read();
        hit = r.map().get(key).has_value();
      }
      if (!hit) {
        keyspace::eviction::make_room_in(s, limit);
        store::shard_for(s, 0, key).write().map().insert_str(key, value);
      }
      hits += hit;
      lru_hits += lru.access(k);
      peak = std::max(peak, mem::memory_use::counted());
    }
    store::access::STAMP = 0;
    over_pct = 100.0 * (static_cast<double>(peak) - static_cast<double>(limit)) / static_cast<double>(limit);
    hit_rate = static_cast<double>(hits) / OPS;
    lru_rate = static_cast<double>(lru_hits) / OPS;
  }
  keyspace::eviction::set_policy(keyspace::eviction::Policy::NOEVICTION);
  state.counters["peak_over_limit_pct"] = over_pct;
  state.counters["hit_rate"] = hit_rate;
  state.counters["exact_lru_hit_rate"] = lru_rate;
}
BENCHMARK(BM_EvictionZipf)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
