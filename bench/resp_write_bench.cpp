// Reply encoding: bulk and integer replies, as fresh frames and appended to a
// reused batch buffer, with the heap traffic per reply. Numbers are formatted
// on the stack, so the append forms allocate nothing once the buffer is warm
// and a fresh integer frame (at most 15 bytes for most values) fits the
// string's inline storage.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench_util.h"
#include "resp/write.h"

using namespace velmor;

namespace {

constexpr std::size_t FLUSH_AT = 16384;

template <class Body>
void run(benchmark::State& state, Body body) {
  const bench_util::HeapTraffic heap;
  for (auto _ : state) body();
  state.counters["heap_alloc_B/reply"] = heap.alloc_per(static_cast<double>(state.iterations()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_BulkFrame(benchmark::State& state) {
  const std::string value(static_cast<std::size_t>(state.range(0)), 'v');
  run(state, [&] {
    resp::write::Frame f = resp::write::resp_bulk(value);
    benchmark::DoNotOptimize(f.data());
  });
}

void BM_BulkAppend(benchmark::State& state) {
  const std::string value(static_cast<std::size_t>(state.range(0)), 'v');
  resp::write::Frame batch;
  batch.reserve(FLUSH_AT + 8192);
  run(state, [&] {
    if (batch.size() > FLUSH_AT) batch.clear();
    resp::write::write_bulk(batch, value);
    benchmark::DoNotOptimize(batch.data());
  });
}

void BM_IntegerFrame(benchmark::State& state) {
  int64_t v = -1234567;
  run(state, [&] {
    resp::write::Frame f = resp::write::resp_integer(v);
    benchmark::DoNotOptimize(f.data());
    v += 977;
  });
}

void BM_IntegerAppend(benchmark::State& state) {
  resp::write::Frame batch;
  batch.reserve(FLUSH_AT + 64);
  int64_t v = -1234567;
  run(state, [&] {
    if (batch.size() > FLUSH_AT) batch.clear();
    resp::write::write_integer(batch, v);
    benchmark::DoNotOptimize(batch.data());
    v += 977;
  });
}

void BM_DoubleFrame(benchmark::State& state) {
  double v = 0.1;
  run(state, [&] {
    resp::write::Frame f = resp::write::resp_double_resp3(v);
    benchmark::DoNotOptimize(f.data());
    v += 1.1;
  });
}

}  // namespace

BENCHMARK(BM_BulkFrame)->Arg(5)->Arg(100)->Arg(4096);
BENCHMARK(BM_BulkAppend)->Arg(5)->Arg(100)->Arg(4096);
BENCHMARK(BM_IntegerFrame);
BENCHMARK(BM_IntegerAppend);
BENCHMARK(BM_DoubleFrame);
