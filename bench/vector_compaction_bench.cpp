// Search vector index: what rebuilding a graph with 20% tombstones costs the
// searches and writers running beside it. A graph of N seeded Gaussian-
// mixture vectors (dim 128, M 16, EF_CONSTRUCTION 200; N = VELMOR_COMPACT_N,
// default 20,000) loses a fifth of its documents; then one thread runs
// knn_hnsw (k 10, EF_RUNTIME 64) and another inserts fresh documents,
//   - while the compaction worker's compact_one rebuilds and swaps the graph,
//   - idle, on a twin of that graph, for as long as the rebuild took.
// Reported: the query p99 of each phase and its ratio, the insert rate of
// each phase and its ratio.
//
// Run alone and pinned, under the machine's benchmark lock:
//   flock /tmp/velmor-bench.lock taskset -c 4-7 build/release/bench/vector_compaction_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vector_data.h"
#include "base/thread_annotations.h"
#include "search/vector/compaction.h"
#include "search/vector/hnsw.h"

namespace {

namespace sv = velmor::search::vector;
using velmor::vector::DistanceMetric;
using Clock = std::chrono::steady_clock;

constexpr std::size_t DIM = 128;

std::vector<std::vector<float>> mixture(std::size_t n, uint64_t seed) {
  return bench_vectors::mixture(n, seed, DIM);
}

std::size_t compact_n() {
  const char* e = std::getenv("VELMOR_COMPACT_N");
  return e ? std::strtoull(e, nullptr, 10) : 20000;
}

// The catalogue and keyspace of one index "i" with one field "v", as the
// worker sees them: `mu` plays the catalogue's lock (searches take it to
// find the graph, the swap holds it while the journal is replayed), `docs_mu`
// the keyspace's.
struct Host : sv::CompactionHost {
  velmor::base::Mutex mu;
  std::shared_ptr<sv::HnswIndex> graph VELMOR_GUARDED_BY(mu);
  velmor::base::Mutex docs_mu;
  std::map<std::string, std::vector<float>> documents VELMOR_GUARDED_BY(docs_mu);

  std::shared_ptr<sv::HnswIndex> current() {
    velmor::base::MutexLock hold(mu);
    return graph;
  }
  std::variant<Found, std::string> find(const sv::CompactionRequest&) override {
    velmor::base::MutexLock hold(mu);
    return Found{graph, sv::CompactionField{velmor::vector::VectorType::Float32, DIM, DistanceMetric::L2, 0, {}}};
  }
  std::optional<std::string> swap(const sv::CompactionRequest&, const std::shared_ptr<sv::HnswIndex>& old,
                                  std::shared_ptr<sv::HnswIndex> fresh,
                                  const std::function<void()>& installed) override {
    velmor::base::MutexLock hold(mu);
    if (graph != old) return std::string("index was replaced during compaction");
    graph = std::move(fresh);
    installed();
    return std::nullopt;
  }
  void each_document(const sv::CompactionField&, const std::function<bool(std::string_view)>& wanted,
                     const std::function<void(std::string_view, std::vector<float>)>& add) override {
    std::vector<std::pair<std::string, std::vector<float>>> copy;
    {
      velmor::base::MutexLock hold(docs_mu);
      for (const auto& [k, v] : documents) copy.emplace_back(k, v);
    }
    for (auto& [k, v] : copy)
      if (wanted(k)) add(k, std::move(v));
  }
  // A write as the indexing hooks make it: the document, then its graph.
  void write(const std::string& key, const std::vector<float>& v) {
    {
      velmor::base::MutexLock hold(docs_mu);
      documents[key] = v;
    }
    sv::hnsw_insert_doc(*current(), key, v, DistanceMetric::L2);
  }
};

struct Phase {
  double p99_us = 0;
  double inserts_per_s = 0;
  std::size_t queries = 0;
};

// Runs the query thread and the insert thread until `done` says stop.
template <class Done>
Phase run_phase(Host& host, const std::vector<std::vector<float>>& queries,
                const std::vector<std::vector<float>>& fresh, std::atomic<std::size_t>& next_fresh, Done done) {
  std::atomic<bool> stop{false};
  std::vector<double> lat;
  lat.reserve(1 << 16);
  std::size_t inserted = 0;
  const auto t0 = Clock::now();
  std::thread querier([&] {
    for (std::size_t q = 0; !stop.load(std::memory_order_relaxed); ++q) {
      const auto a = Clock::now();
      benchmark::DoNotOptimize(sv::knn_hnsw(*host.current(), queries[q % queries.size()], 10, 64, DistanceMetric::L2));
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
  });
  std::thread inserter([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      const std::size_t i = next_fresh.fetch_add(1);
      host.write("new:" + std::to_string(i), fresh[i % fresh.size()]);
      ++inserted;
    }
  });
  done();
  stop = true;
  querier.join();
  inserter.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(lat.begin(), lat.end());
  Phase p;
  p.queries = lat.size();
  p.p99_us = lat.empty() ? 0 : lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  p.inserts_per_s = static_cast<double>(inserted) / secs;
  return p;
}

// A host whose graph holds N documents, a fifth of them then deleted.
std::unique_ptr<Host> tombstoned(const std::vector<std::vector<float>>& data) {
  auto host = std::make_unique<Host>();
  auto g = sv::HnswIndex::make(16, 200);
  {
    velmor::base::MutexLock hold(host->mu);
    host->graph = g;
  }
  {
    velmor::base::MutexLock hold(host->docs_mu);
    for (std::size_t i = 0; i < data.size(); ++i) host->documents["doc:" + std::to_string(i)] = data[i];
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < data.size();)
        sv::hnsw_insert_doc(*g, "doc:" + std::to_string(i), data[i], DistanceMetric::L2);
    });
  for (auto& t : ts) t.join();
  for (std::size_t i = 0; i < data.size(); i += 5) {
    const std::string key = "doc:" + std::to_string(i);
    {
      velmor::base::MutexLock hold(host->docs_mu);
      host->documents.erase(key);
    }
    sv::hnsw_remove(*g, key);
  }
  return host;
}

void BM_CompactionBeside(benchmark::State& state) {
  for (auto _ : state) {
    const auto data = mixture(compact_n(), 3);
    const auto queries = mixture(200, 4);
    const auto fresh = mixture(50000, 6);
    // Inserts reuse the ids of deleted nodes, so the idle phase runs on a
    // twin of the graph: the compacted one keeps all its tombstones until
    // the rebuild starts.
    auto busy_host = tombstoned(data);
    auto idle_host = tombstoned(data);
    const auto g = busy_host->current();
    const bool due = sv::compaction_due(*g);

    std::atomic<std::size_t> next_fresh{0};
    double compact_s = 0;
    const Phase busy = run_phase(*busy_host, queries, fresh, next_fresh, [&] {
      const auto t0 = Clock::now();
      sv::compact_one(*busy_host, sv::CompactionRequest{"i", "v"});
      compact_s = std::chrono::duration<double>(Clock::now() - t0).count();
    });
    next_fresh = 0;
    const Phase idle = run_phase(*idle_host, queries, fresh, next_fresh, [&] {
      std::this_thread::sleep_for(std::chrono::duration<double>(compact_s));
    });
    const auto after = busy_host->current();
    state.SetIterationTime(compact_s);
    state.counters["due"] = due ? 1 : 0;
    state.counters["swapped"] = after != g ? 1 : 0;
    state.counters["tombstones_after"] = static_cast<double>(after->tombstones());
    state.counters["idle_p99_us"] = idle.p99_us;
    state.counters["busy_p99_us"] = busy.p99_us;
    state.counters["p99_ratio"] = busy.p99_us / idle.p99_us;
    state.counters["idle_ins_s"] = idle.inserts_per_s;
    state.counters["busy_ins_s"] = busy.inserts_per_s;
    state.counters["ins_ratio"] = busy.inserts_per_s / idle.inserts_per_s;
    state.counters["busy_queries"] = static_cast<double>(busy.queries);
  }
}
BENCHMARK(BM_CompactionBeside)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
