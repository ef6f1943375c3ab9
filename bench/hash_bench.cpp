// Hash commands through the family handle, the memory a small hash costs, and
// the lag of field expiry.
//
//   BM_HsetTenFields / BM_HgetTenFields: one field of a 10-field hash written
//     or read through commands::hash::handle (no pipeline, no network).
//   BM_HgetallHundred: HGETALL of a 100-field hash.
//   BM_MemoryPerField: 1 M hashes of 10 fields (8-byte names, 8-byte values)
//     written by HSET; counters: counted bytes per field and per hash (the
//     change of mem::memory_use::used(), keys and entries included).
//   BM_FieldExpiryLag: 100 000 hashes of 10 timed fields (1 M fields) due
//     uniformly over 10 s plus one field without deadline, deleted by the
//     active expiry threads alone with deletions propagated; counters: p50,
//     p99 and max of (deletion time − deadline) in ms over every field.
//     Target: p99 under 250 ms.
//
//   BM_FieldPassCost: the active field pass alone on one thread, over the same
//     data, called directly with the clock stepped by 100 ms through the 10 s
//     of deadlines (no sleeping, no other thread); counters: hash visits and
//     deleted fields per CPU second. Shows the pass's own cost apart from the
//     machine's load and the cycle's sleep.
//
// Run: build/release/bench/hash_bench (the last three take about 35 s).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "command_context/context.h"
#include "commands/hash/hash.h"
#include "keyspace/active_expiry.h"
#include "keyspace/expiry.h"
#include "keyspace/field_expiry.h"
#include "replication/state.h"
#include "runtime/workers.h"
#include "store/store.h"
#include "types/hash.h"
#include "types/value.h"
#include "process/services.h"

using namespace velmor;

namespace {

struct Handle {
  std::shared_ptr<command_context::Services> services;
  uint64_t db = 0;
  explicit Handle(std::size_t shards = 64) : services(process::new_services(store::new_store(1, shards))) {}
  std::string run(const std::vector<std::string_view>& argv, std::string_view name) {
    command_context::CommandContext ctx{.argv = argv, .db = db, .user = "default", .peer_addr = "", .services = *services};
    return *commands::hash::handle(ctx, name);
  }
};

std::vector<std::string> ten_field_hset(std::string key) {
  std::vector<std::string> a{"HSET", std::move(key)};
  for (int i = 0; i < 10; ++i) {
    char f[16], v[16];
    std::snprintf(f, sizeof f, "field:%02d", i);
    std::snprintf(v, sizeof v, "val:%04d", i);
    a.emplace_back(f);
    a.emplace_back(v);
  }
  return a;
}

void BM_HsetTenFields(benchmark::State& state) {
  Handle h;
  auto setup = ten_field_hset("h");
  h.run(std::vector<std::string_view>(setup.begin(), setup.end()), "HSET");
  std::vector<std::string_view> set{"HSET", "h", "field:05", "val:9999"};
  for (auto _ : state) benchmark::DoNotOptimize(h.run(set, "HSET"));
}
BENCHMARK(BM_HsetTenFields);

void BM_HgetTenFields(benchmark::State& state) {
  Handle h;
  auto setup = ten_field_hset("h");
  h.run(std::vector<std::string_view>(setup.begin(), setup.end()), "HSET");
  std::vector<std::string_view> get{"HGET", "h", "field:05"};
  for (auto _ : state) benchmark::DoNotOptimize(h.run(get, "HGET"));
}
BENCHMARK(BM_HgetTenFields);

void BM_HgetallHundred(benchmark::State& state) {
  Handle h;
  std::vector<std::string> a{"HSET", "h"};
  for (int i = 0; i < 100; ++i) {
    a.push_back("field:" + std::to_string(i));
    a.push_back("value:" + std::to_string(i));
  }
  h.run(std::vector<std::string_view>(a.begin(), a.end()), "HSET");
  std::vector<std::string_view> all{"HGETALL", "h"};
  for (auto _ : state) benchmark::DoNotOptimize(h.run(all, "HGETALL"));
}
BENCHMARK(BM_HgetallHundred);

void BM_MemoryPerField(benchmark::State& state) {
  constexpr std::size_t HASHES = 1'000'000;
  for (auto _ : state) {
    Handle h(1024);
    auto words = ten_field_hset("");
    std::vector<std::string_view> argv(words.begin(), words.end());
    char key[24];
    const bench_util::HeapTraffic traffic;
    for (std::size_t i = 0; i < HASHES; ++i) {
      std::snprintf(key, sizeof key, "hash:%07zu", i);
      argv[1] = key;
      h.run(argv, "HSET");
    }
    state.counters["bytes_per_field"] = traffic.net_per(HASHES * 10.0);
    state.counters["bytes_per_hash"] = traffic.net_per(HASHES);
  }
}
BENCHMARK(BM_MemoryPerField)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- Field expiry lag ---------------------------------------------------------------

constexpr std::size_t LAG_BUCKETS = 20'001;
std::atomic<uint64_t> LAGS[LAG_BUCKETS];
std::atomic<uint64_t> DELETED{0};

// Field names are "<deadline ms>:<n>"; every deletion arrives as HDEL key f...
void record_field_lags(const keyspace::expiry::Target&, uint32_t, std::span<const std::string_view> words) {
  const uint64_t now = keyspace::expiry::now_ms();
  for (std::size_t i = 2; i < words.size(); ++i) {
    const uint64_t deadline = std::strtoull(std::string(words[i].substr(0, 13)).c_str(), nullptr, 10);
    const uint64_t lag = now > deadline ? now - deadline : 0;
    LAGS[std::min<uint64_t>(lag, LAG_BUCKETS - 1)].fetch_add(1, std::memory_order_relaxed);
  }
  DELETED.fetch_add(words.size() - 2, std::memory_order_relaxed);
}

uint64_t lag_percentile(double p) {
  uint64_t total = 0;
  for (auto& b : LAGS) total += b.load();
  const uint64_t want = static_cast<uint64_t>(std::ceil(p * static_cast<double>(total)));
  uint64_t seen = 0;
  for (std::size_t i = 0; i < LAG_BUCKETS; ++i) {
    seen += LAGS[i].load();
    if (seen >= want && want > 0) return i;
  }
  return 0;
}

constexpr std::size_t LAG_HASHES = 100'000;
constexpr std::size_t LAG_FIELDS = 10;
constexpr uint64_t SPREAD_MS = 10'000;

// LAG_HASHES watched hashes of LAG_FIELDS fields due uniformly over SPREAD_MS
// from `start`, plus one field without deadline each.
void fill_expiring_hashes(const store::Store& s, uint64_t start) {
  std::mt19937_64 rng(42);
  char key[24], field[32];
  for (std::size_t i = 0; i < LAG_HASHES; ++i) {
    types::HashInner h;
    h.fields.insert("keep", types::ElemBytes("v"));
    for (std::size_t f = 0; f < LAG_FIELDS; ++f) {
      const uint64_t d = start + rng() % SPREAD_MS;
      std::snprintf(field, sizeof field, "%013llu:%zu", static_cast<unsigned long long>(d), f);
      h.fields.insert(field, types::ElemBytes("value"));
      h.expiries.insert(field, d);
    }
    std::snprintf(key, sizeof key, "hash:%07zu", i);
    {
      auto w = store::shard_for(s, 0, key).write();
      w.map().insert(key, types::VelmorValue::from_expiring_hash(std::move(h)));
    }
    keyspace::field_expiry::track_key(s, 0, key);
  }
}

void BM_FieldExpiryLag(benchmark::State& state) {
  constexpr std::size_t HASHES = LAG_HASHES;
  constexpr std::size_t FIELDS = LAG_FIELDS;
  for (auto _ : state) {
    for (auto& b : LAGS) b.store(0);
    DELETED = 0;
    keyspace::field_expiry::clear_watch_for_tests();
    store::Store s = store::new_store(1);
    // A master with a replica: deletions are propagated (the lag hook reads them).
    auto repl = std::make_shared<replication::ReplState>();
    repl->replicas.store(1);
    keyspace::expiry::register_target(store::identity_of(s), {repl, nullptr});
    // Deadlines start 3 s out, so that none falls due while the hashes are written.
    fill_expiring_hashes(s, keyspace::expiry::now_ms() + 3000);
    keyspace::expiry::set_hooks({nullptr, nullptr, record_field_lags});
    {
      std::atomic<bool> stop{false};
      std::vector<std::thread> threads;
      const unsigned n = keyspace::active_expiry::thread_count(runtime::cpu_count());
      for (unsigned t = 0; t < n; ++t) {
        threads.emplace_back([&stop, s, t, n] {
          keyspace::expiry::MAY_BLOCK = true;
          keyspace::active_expiry::Cycle c(s, t, n, keyspace::active_expiry::real_clock());
          while (!stop.load()) {
            keyspace::active_expiry::real_clock().sleep_ns(c.interval_ns());
            c.wake();
          }
        });
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000 + SPREAD_MS + 6000);
      while (DELETED.load() < HASHES * FIELDS && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      stop = true;
      for (auto& t : threads) t.join();
    }
    keyspace::expiry::set_hooks({});
    keyspace::expiry::unregister_target(store::identity_of(s));
    keyspace::field_expiry::clear_watch_for_tests();
  }
  state.counters["deleted"] = static_cast<double>(DELETED.load());
  state.counters["p50_lag_ms"] = static_cast<double>(lag_percentile(0.50));
  state.counters["p99_lag_ms"] = static_cast<double>(lag_percentile(0.99));
  state.counters["max_lag_ms"] = static_cast<double>(lag_percentile(1.0));
}
BENCHMARK(BM_FieldExpiryLag)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::atomic<uint64_t> VISITS{0};
void count_visit(uintptr_t, uint32_t, std::string_view) { VISITS.fetch_add(1, std::memory_order_relaxed); }
void count_fields(const keyspace::expiry::Target&, uint32_t, std::span<const std::string_view> words) {
  DELETED.fetch_add(words.size() - 2, std::memory_order_relaxed);
}

void BM_FieldPassCost(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    DELETED = 0;
    VISITS = 0;
    keyspace::field_expiry::clear_watch_for_tests();
    store::Store s = store::new_store(1);
    auto repl = std::make_shared<replication::ReplState>();
    repl->replicas.store(1);
    keyspace::expiry::register_target(store::identity_of(s), {repl, nullptr});
    const uint64_t start = keyspace::expiry::now_ms() + 60'000;
    fill_expiring_hashes(s, start);
    // Every hash that keeps its key is re-indexed once per visit: that hook
    // counts the visits.
    keyspace::expiry::set_hooks({nullptr, nullptr, count_fields, count_visit});
    state.ResumeTiming();
    for (uint64_t t = start; t <= start + SPREAD_MS + 100; t += 100) keyspace::field_expiry::active_pass(s, t);
    state.PauseTiming();
    keyspace::expiry::set_hooks({});
    keyspace::expiry::unregister_target(store::identity_of(s));
    keyspace::field_expiry::clear_watch_for_tests();
    s.reset();
    state.ResumeTiming();
  }
  state.counters["deleted"] = static_cast<double>(DELETED.load());
  state.counters["visits_per_s"] = benchmark::Counter(static_cast<double>(VISITS.load()), benchmark::Counter::kIsRate);
  state.counters["fields_per_s"] = benchmark::Counter(static_cast<double>(DELETED.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FieldPassCost)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
