// The entry slab allocator against the platform allocator, on small objects.
//
// Three ways to get an object of 32, 64 or 256 bytes: mem::value_slab::alloc/free,
// malloc/free (the platform allocator as linked: jemalloc, mimalloc or the C
// library), and the global operator new/delete (the counting allocator over the
// platform allocator, which is what heap entries use).
//
// - BM_Pair: allocate one object, touch it, free it (the same object comes
//   back each time: the best case of every allocator).
// - BM_Batch: allocate 1000 objects, touch each, free them in allocation
//   order (free lists and fresh memory, closer to a write burst).
//   A batch of 256-byte objects spans four slabs, so every round empties three
//   of them: their pages go back to the OS (MADV_DONTNEED) and fault in again
//   in the next round. That is the price of giving memory back at once.
// - BM_Churn: 100000 live objects; each step frees a random one and allocates
//   a replacement (a keyspace of steady size being overwritten).
// - BM_Compare (Batch) and BM_CompareChurn: the allocators side by side in the
//   same iterations; report ns per alloc+free of each and the ratios
//   malloc_over_slab and new_over_slab (above 1: the slab is faster).
//
// Pin for stable figures: taskset -c 2 build/release/bench/value_slab_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "mem/value_slab.h"

using namespace velmor;

namespace {

constexpr int kBatch = 1000;

struct Slab {
  static void* get(std::size_t, int cls) { return mem::value_slab::alloc(cls); }
  static void put(void* p, std::size_t, int cls) { mem::value_slab::free(p, cls); }
};

struct Malloc {
  static void* get(std::size_t size, int) { return std::malloc(size); }
  static void put(void* p, std::size_t, int) { std::free(p); }
};

struct New {
  static void* get(std::size_t size, int) { return ::operator new(size); }
  static void put(void* p, std::size_t size, int) { ::operator delete(p, size); }
};

template <class A>
void pair_round(std::size_t size, int cls) {
  void* p = A::get(size, cls);
  static_cast<char*>(p)[0] = 1;
  benchmark::DoNotOptimize(p);
  A::put(p, size, cls);
}

template <class A>
void batch_round(std::size_t size, int cls, void** objs) {
  for (int i = 0; i < kBatch; ++i) {
    objs[i] = A::get(size, cls);
    static_cast<char*>(objs[i])[0] = 1;
  }
  benchmark::ClobberMemory();
  for (int i = 0; i < kBatch; ++i) A::put(objs[i], size, cls);
}

template <class A>
void BM_Pair(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int cls = mem::value_slab::class_of(size);
  for (auto _ : state) pair_round<A>(size, cls);
  state.SetItemsProcessed(state.iterations());
}

template <class A>
void BM_Batch(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int cls = mem::value_slab::class_of(size);
  std::vector<void*> objs(kBatch);
  for (auto _ : state) batch_round<A>(size, cls, objs.data());
  state.SetItemsProcessed(state.iterations() * kBatch);
}

constexpr int kLive = 100000;
constexpr int kChurnSteps = 1000;

// The random indexes are drawn ahead so every allocator replaces the same ones.
struct ChurnSet {
  std::vector<void*> live;
  std::vector<uint32_t> order;
  std::size_t next = 0;

  template <class A>
  void fill(std::size_t size, int cls) {
    live.resize(kLive);
    for (void*& p : live) {
      p = A::get(size, cls);
      static_cast<char*>(p)[0] = 1;
    }
    uint64_t x = 88172645463325252ull;
    order.resize(1 << 20);
    for (uint32_t& i : order) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      i = static_cast<uint32_t>(x % kLive);
    }
  }
  template <class A>
  void steps(std::size_t size, int cls) {
    for (int k = 0; k < kChurnSteps; ++k) {
      void*& p = live[order[next++ & (order.size() - 1)]];
      A::put(p, size, cls);
      p = A::get(size, cls);
      static_cast<char*>(p)[0] = 1;
    }
  }
  template <class A>
  void drop(std::size_t size, int cls) {
    for (void* p : live) A::put(p, size, cls);
    live.clear();
  }
};

template <class A>
void BM_Churn(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int cls = mem::value_slab::class_of(size);
  ChurnSet set;
  set.fill<A>(size, cls);
  for (auto _ : state) set.steps<A>(size, cls);
  set.drop<A>(size, cls);
  state.SetItemsProcessed(state.iterations() * kChurnSteps);
}

template <class A>
double timed_batch(std::size_t size, int cls, void** objs) {
  auto t0 = std::chrono::steady_clock::now();
  batch_round<A>(size, cls, objs);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Compare(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int cls = mem::value_slab::class_of(size);
  std::vector<void*> objs(kBatch);
  double slab = 0, malloc_ns = 0, new_ns = 0;
  for (auto _ : state) {
    slab += timed_batch<Slab>(size, cls, objs.data());
    malloc_ns += timed_batch<Malloc>(size, cls, objs.data());
    new_ns += timed_batch<New>(size, cls, objs.data());
  }
  const double ops = static_cast<double>(state.iterations()) * kBatch;
  state.counters["slab_ns"] = slab / ops;
  state.counters["malloc_ns"] = malloc_ns / ops;
  state.counters["new_ns"] = new_ns / ops;
  state.counters["malloc_over_slab"] = malloc_ns / slab;
  state.counters["new_over_slab"] = new_ns / slab;
}

template <class A>
double timed_churn(ChurnSet& set, std::size_t size, int cls) {
  auto t0 = std::chrono::steady_clock::now();
  set.steps<A>(size, cls);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

void BM_CompareChurn(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int cls = mem::value_slab::class_of(size);
  ChurnSet slab_set, malloc_set, new_set;
  slab_set.fill<Slab>(size, cls);
  malloc_set.fill<Malloc>(size, cls);
  new_set.fill<New>(size, cls);
  double slab = 0, malloc_ns = 0, new_ns = 0;
  for (auto _ : state) {
    slab += timed_churn<Slab>(slab_set, size, cls);
    malloc_ns += timed_churn<Malloc>(malloc_set, size, cls);
    new_ns += timed_churn<New>(new_set, size, cls);
  }
  slab_set.drop<Slab>(size, cls);
  malloc_set.drop<Malloc>(size, cls);
  new_set.drop<New>(size, cls);
  const double ops = static_cast<double>(state.iterations()) * kChurnSteps;
  state.counters["slab_ns"] = slab / ops;
  state.counters["malloc_ns"] = malloc_ns / ops;
  state.counters["new_ns"] = new_ns / ops;
  state.counters["malloc_over_slab"] = malloc_ns / slab;
  state.counters["new_over_slab"] = new_ns / slab;
}

BENCHMARK_TEMPLATE(BM_Pair, Slab)->Arg(32)->Arg(64)->Arg(256);
BENCHMARK_TEMPLATE(BM_Pair, Malloc)->Arg(32)->Arg(64)->Arg(256);
BENCHMARK_TEMPLATE(BM_Pair, New)->Arg(32)->Arg(64)->Arg(256);
BENCHMARK_TEMPLATE(BM_Batch, Slab)->Arg(32)->Arg(64)->Arg(256);
BENCHMARK_TEMPLATE(BM_Batch, Malloc)->Arg(32)->Arg(64)->Arg(256);
BENCHMARK_TEMPLATE(BM_Batch, New)->Arg(32)->Arg(64)->Arg(256);
BENCHMARK_TEMPLATE(BM_Churn, Slab)->Arg(32)->Arg(64)->Arg(256);
BENCHMARK_TEMPLATE(BM_Churn, Malloc)->Arg(32)->Arg(64)->Arg(256);
BENCHMARK_TEMPLATE(BM_Churn, New)->Arg(32)->Arg(64)->Arg(256);
BENCHMARK(BM_Compare)->Arg(32)->Arg(64)->Arg(256);
BENCHMARK(BM_CompareChurn)->Arg(32)->Arg(64)->Arg(256);

}  // namespace
