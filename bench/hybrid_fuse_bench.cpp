// FT.HYBRID's text leg and fusion, per thread.
//
// TextTop: every text match offered to the bounded collector (the best
// WINDOW kept in a heap, plus the scores of the vector leg's K keys), then
// the ranked window taken out. CollectAndSort: the same matches kept whole
// and sorted, then the window taken: what the collector saves. Matches come
// as (key, score) pairs of 1 M documents with few distinct scores, so that
// ties are broken by key as in real BM25 results over short fields.
// Fuse: reciprocal-rank fusion of a window of 20 from each leg.
//
// Run alone and pinned, under the machine's benchmark lock:
//   flock /tmp/velmor-bench.lock taskset -c 4 build/release/bench/hybrid_fuse_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "search/aggregate/hybrid_fuse.h"

namespace {

namespace a = velmor::search::aggregate;

struct Matches {
  std::vector<std::string> keys;
  std::vector<double> scores;
};

const Matches& matches() {
  static const Matches m = [] {
    Matches m;
    std::mt19937 rng(3);
    for (int i = 0; i < 1'000'000; ++i) {
      m.keys.push_back("doc:" + std::to_string(i));
      m.scores.push_back(static_cast<double>(rng() % 1000) / 100.0);
    }
    return m;
  }();
  return m;
}

std::vector<a::VectorHit> vector_hits(std::size_t k) {
  std::vector<a::VectorHit> out;
  for (std::size_t i = 0; i < k; ++i) out.push_back({"doc:" + std::to_string(i * 997), static_cast<double>(i)});
  return out;
}

void BM_TextTop(benchmark::State& state) {
  const Matches& m = matches();
  const uint64_t window = static_cast<uint64_t>(state.range(0));
  const std::vector<a::VectorHit> vec = vector_hits(10);
  for (auto _ : state) {
    a::TextTop top(window, vec);
    for (std::size_t i = 0; i < m.keys.size(); ++i) top.offer(m.keys[i], m.scores[i]);
    benchmark::DoNotOptimize(top.ranked());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m.keys.size()));
}
BENCHMARK(BM_TextTop)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_CollectAndSort(benchmark::State& state) {
  const Matches& m = matches();
  const std::size_t window = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<a::TextHit> all;
    for (std::size_t i = 0; i < m.keys.size(); ++i) all.push_back({m.keys[i], m.scores[i]});
    std::sort(all.begin(), all.end(), [](const a::TextHit& x, const a::TextHit& y) {
      return a::text_ranks_before(x.score, x.key, y.score, y.key);
    });
    all.resize(std::min(window, all.size()));
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m.keys.size()));
}
BENCHMARK(BM_CollectAndSort)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_RrfFuse(benchmark::State& state) {
  std::vector<a::TextHit> text;
  for (int i = 0; i < 20; ++i) text.push_back({"doc:" + std::to_string(i * 3), 20.0 - i});
  const std::vector<a::VectorHit> vec = vector_hits(20);
  for (auto _ : state) benchmark::DoNotOptimize(a::rrf_fuse(text, vec, 20, 60));
}
BENCHMARK(BM_RrfFuse);

}  // namespace
