// Search vector index:
//   - flat KNN 10 over 100,000 x 128 f32 against a plain dist_l2_sq loop over
//     the same vectors held in one array (the map walk's overhead);
//   - HNSW build of N seeded Gaussian-mixture vectors (dim 128, M 16,
//     EF_CONSTRUCTION 200; N = VELMOR_HNSW_N, default 200,000) by 1 and by 4
//     inserting threads (inserts/s, and the 4-thread/1-thread ratio);
//   - KNN 10 at EF_RUNTIME 64 on that graph: recall@10 against knn_flat and
//     the query rate against knn_flat's;
//   - knn_hnsw_admitting admitting 10% of the documents against the
//     unfiltered KNN time.
//
// Run alone and pinned, under the machine's benchmark lock:
//   flock /tmp/velmor-bench.lock taskset -c 4-7 build/release/bench/search_vector_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vector_data.h"
#include "search/vector/flat.h"
#include "search/vector/hnsw.h"

namespace {

namespace sv = velmor::search::vector;
using velmor::vector::DistanceMetric;

constexpr std::size_t DIM = 128;

std::vector<std::vector<float>> mixture(std::size_t n, uint64_t seed) {
  return bench_vectors::mixture(n, seed, DIM);
}

std::size_t hnsw_n() {
  const char* e = std::getenv("VELMOR_HNSW_N");
  return e ? std::strtoull(e, nullptr, 10) : 200000;
}

void BM_FlatKnn10(benchmark::State& state) {
  static const auto data = mixture(100000, 1);
  static const auto index = [] {
    auto f = sv::VectorIndex::make();
    for (std::size_t i = 0; i < data.size(); ++i) f->insert("doc:" + std::to_string(i), data[i]);
    return f;
  }();
  const auto queries = mixture(16, 2);
  std::size_t q = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sv::knn_flat(*index, queries[q++ % 16], 10, DistanceMetric::L2));
}
BENCHMARK(BM_FlatKnn10)->Unit(benchmark::kMillisecond);

void BM_PlainL2Loop(benchmark::State& state) {
  static const auto data = mixture(100000, 1);
  static const std::vector<float> flat = [] {
    std::vector<float> all;
    all.reserve(data.size() * DIM);
    for (const auto& v : data) all.insert(all.end(), v.begin(), v.end());
    return all;
  }();
  const auto queries = mixture(16, 2);
  std::size_t q = 0;
  for (auto _ : state) {
    const auto& query = queries[q++ % 16];
    float best = 1e30f;
    for (std::size_t i = 0; i < data.size(); ++i)
      best = std::min(best, velmor::vector::dist_l2_sq(query, std::span<const float>(flat.data() + i * DIM, DIM)));
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_PlainL2Loop)->Unit(benchmark::kMillisecond);

struct Built {
  std::shared_ptr<sv::HnswIndex> graph;
  double seconds;
  double cpu_seconds;  // of the inserting threads together
};

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Built build(const std::vector<std::vector<float>>& data, int threads) {
  auto g = sv::HnswIndex::make(16, 200);
  std::atomic<std::size_t> next{0};
  std::vector<double> cpu(static_cast<std::size_t>(threads));
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      const double c0 = thread_cpu_seconds();
      for (std::size_t i; (i = next.fetch_add(1)) < data.size();)
        sv::hnsw_insert_doc(*g, "doc:" + std::to_string(i), data[i], DistanceMetric::L2);
      cpu[static_cast<std::size_t>(t)] = thread_cpu_seconds() - c0;
    });
  for (auto& t : ts) t.join();
  double cpu_total = 0;
  for (double c : cpu) cpu_total += c;
  return {g, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_total};
}

const std::vector<std::vector<float>>& graph_data() {
  static const auto data = mixture(hnsw_n(), 3);
  return data;
}
const Built& graph4() {
  static const Built b = build(graph_data(), 4);
  return b;
}

void BM_HnswInsert(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const Built b = threads == 4 ? graph4() : build(graph_data(), threads);
    state.counters["inserts_per_s"] = static_cast<double>(graph_data().size()) / b.seconds;
    // On a busy machine the threads may not get their cores: the CPU they
    // had per wall second, and the inserts per CPU second, tell a lack of
    // cores from contention inside the graph.
    state.counters["cores_used"] = b.cpu_seconds / b.seconds;
    state.counters["inserts_per_cpu_s"] = static_cast<double>(graph_data().size()) / b.cpu_seconds;
    state.SetIterationTime(b.seconds);
  }
}
BENCHMARK(BM_HnswInsert)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

const sv::VectorIndex& graph_flat() {
  static const auto f = [] {
    auto f = sv::VectorIndex::make();
    const auto& data = graph_data();
    for (std::size_t i = 0; i < data.size(); ++i) f->insert("doc:" + std::to_string(i), data[i]);
    return f;
  }();
  return *f;
}

void BM_HnswKnn10Ef64(benchmark::State& state) {
  const auto& g = *graph4().graph;
  const auto queries = mixture(200, 4);
  // Recall against the exact answers, measured once.
  std::size_t found = 0;
  for (std::size_t i = 0; i < 100; ++i) {
    std::set<std::string> truth;
    for (const auto& r : sv::knn_flat(graph_flat(), queries[i], 10, DistanceMetric::L2)) truth.insert(r.key);
    for (const auto& r : sv::knn_hnsw(g, queries[i], 10, 64, DistanceMetric::L2)) found += truth.count(r.key);
  }
  state.counters["recall_at_10"] = static_cast<double>(found) / 1000.0;
  std::size_t q = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sv::knn_hnsw(g, queries[q++ % 200], 10, 64, DistanceMetric::L2));
  state.counters["queries_per_s"] = benchmark::Counter(static_cast<double>(q), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HnswKnn10Ef64)->Unit(benchmark::kMicrosecond);

void BM_FlatKnn10SameData(benchmark::State& state) {
  const auto& f = graph_flat();
  const auto queries = mixture(16, 4);
  std::size_t q = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sv::knn_flat(f, queries[q++ % 16], 10, DistanceMetric::L2));
  state.counters["queries_per_s"] = benchmark::Counter(static_cast<double>(q), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FlatKnn10SameData)->Unit(benchmark::kMillisecond);

void BM_HnswAdmitting10Percent(benchmark::State& state) {
  const auto& g = *graph4().graph;
  const auto queries = mixture(200, 5);
  // Admits a tenth of the documents, by key.
  const sv::Admit tenth = [](sv::HnswNode& n) { return std::hash<std::string>{}(n.key) % 10 == 0; };
  std::size_t q = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(sv::knn_hnsw_admitting(g, queries[q++ % 200], DistanceMetric::L2, 10, 64, tenth,
                                                    std::nullopt, std::nullopt));
}
BENCHMARK(BM_HnswAdmitting10Percent)->Unit(benchmark::kMicrosecond);

}  // namespace
