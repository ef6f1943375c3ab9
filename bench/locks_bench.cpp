// The ordering locks on the per-command path, uncontended: command gate, write
// gate, write-order stripes, tag locks and the key-move check. Every command
// takes the command gate; every write also takes the write gate and its
// stripes. Run with threads to see that separate slots do not share lines.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>

#include "command_gate.h"
#include "key_moves.h"
#include "tag_locks.h"
#include "write_gate.h"
#include "write_order.h"

namespace {

void BM_CommandGateEnterLeave(benchmark::State& state) {
  for (auto _ : state) {
    command_gate::Guard g = command_gate::enter();
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_CommandGateEnterLeave)->ThreadRange(1, 8);

void BM_CommandGateTryEnterLeave(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<command_gate::Guard> g = command_gate::try_enter();
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_CommandGateTryEnterLeave)->ThreadRange(1, 8);

void BM_CommandGateCloseReopen(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<command_gate::AloneGuard> g = command_gate::close();
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_CommandGateCloseReopen);

void BM_WriteGateEnterLeave(benchmark::State& state) {
  for (auto _ : state) {
    write_gate::WriteGuard g = write_gate::enter();
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_WriteGateEnterLeave)->ThreadRange(1, 8);

void BM_WriteGateTryEnterLeave(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<write_gate::WriteGuard> g = write_gate::try_enter();
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_WriteGateTryEnterLeave)->ThreadRange(1, 8);

void BM_StripeOf(benchmark::State& state) {
  const std::string key = "user:1000:profile";
  for (auto _ : state) benchmark::DoNotOptimize(write_order::stripe_of(0, key));
}
BENCHMARK(BM_StripeOf);

void BM_StripesOneKey(benchmark::State& state) {
  // Each thread its own key, so that threads do not share a stripe.
  const std::array<std::string, 1> keys{"key:" + std::to_string(state.thread_index())};
  for (auto _ : state) {
    write_order::OrderGuard g = write_order::lock_keys(0, keys);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_StripesOneKey)->ThreadRange(1, 8);

void BM_StripeSharedOneKey(benchmark::State& state) {
  const std::string key = "counter";
  for (auto _ : state) {
    write_order::OrderGuard g = write_order::lock_key_shared(0, key);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_StripeSharedOneKey);

void BM_StripesThreeKeys(benchmark::State& state) {
  const std::array<std::string_view, 3> keys{"alpha", "beta", "gamma"};
  for (auto _ : state) {
    write_order::OrderGuard g = write_order::lock_keys(0, keys);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_StripesThreeKeys);

void BM_TagLocksUntaggedKey(benchmark::State& state) {
  const std::array<std::string_view, 1> keys{"user:1000:profile"};
  for (auto _ : state) {
    std::optional<tag_locks::KeysGuard> g = tag_locks::try_lock_tags(keys);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_TagLocksUntaggedKey);

void BM_TagLocksTaggedKey(benchmark::State& state) {
  const std::array<std::string_view, 1> keys{"user:{1000}:profile"};
  for (auto _ : state) {
    std::optional<tag_locks::KeysGuard> g = tag_locks::try_lock_tags(keys);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_TagLocksTaggedKey);

void BM_KeyMovesNoBatch(benchmark::State& state) {
  const std::array<std::string_view, 1> keys{"user:1000:profile"};
  for (auto _ : state) benchmark::DoNotOptimize(key_moves::names_a_moving_key(0, keys));
}
BENCHMARK(BM_KeyMovesNoBatch);

// The whole lock sequence of a one-key write on a worker thread.
void BM_WritePathLocks(benchmark::State& state) {
  const std::array<std::string, 1> keys{"key:" + std::to_string(state.thread_index())};
  for (auto _ : state) {
    std::optional<command_gate::Guard> c = command_gate::try_enter();
    std::optional<write_gate::WriteGuard> w = write_gate::try_enter();
    write_order::OrderGuard o = write_order::lock_keys(0, keys);
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_WritePathLocks)->ThreadRange(1, 8);

}  // namespace
