// KeyBytes construction by form, shared string make/copy, and the text_of fast path.
#include <benchmark/benchmark.h>

#include <string>

#include "types/key_bytes.h"
#include "types/shared_bytes.h"

using namespace velmor;

namespace {

// Times building and dropping small byte strings: source data is prepared once before each loop,
// and every result dies at the end of its iteration, so destruction is part of the figure.
// KeyBytes and std::string run over the same lengths, 16, 24 and 40, and can be compared row by
// row.
void BM_KeyBytesMake(benchmark::State& state) {
  std::string key(static_cast<std::size_t>(state.range(0)), 'k');
  for (auto _ : state) {
    types::key_bytes::KeyBytes k(key);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_KeyBytesMake)->Arg(16)->Arg(24)->Arg(40);

void BM_StdStringMake(benchmark::State& state) {
  std::string key(static_cast<std::size_t>(state.range(0)), 'k');
  for (auto _ : state) {
    std::string k(key);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_StdStringMake)->Arg(16)->Arg(24)->Arg(40);

void BM_SharedBytesMake(benchmark::State& state) {
  std::string value(static_cast<std::size_t>(state.range(0)), 'v');
  for (auto _ : state) {
    auto s = types::shared_bytes::SharedBytes::make(value);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SharedBytesMake)->Arg(16)->Arg(100)->Arg(1000)->Arg(10000);

void BM_SharedBytesCopy(benchmark::State& state) {
  auto s = types::shared_bytes::SharedBytes::make("some value");
  for (auto _ : state) {
    // s outlives every copy, so an iteration covers one copy and its destruction, not the release
    // of the last owner.
    types::shared_bytes::SharedBytes c = s;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_SharedBytesCopy);

void BM_TextOfUtf8(benchmark::State& state) {
  // All bytes are ASCII, so the input is valid UTF-8 without multi-byte sequences.
  std::string s(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    auto t = types::key_bytes::text_of(s);
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TextOfUtf8)->Arg(32)->Arg(1024);

}  // namespace
