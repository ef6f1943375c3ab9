// The ordering locks on the per-command path, uncontended: command gate, write
// gate, write-order stripes, tag locks and the key-move check. Every command
// takes the command gate; every write also takes the write gate and its
// stripes. Run with threads to see that separate slots do not share lines.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>

#include "sync/command_gate.h"
#include "sync/key_moves.h"
#include "sync/tag_locks.h"
#include "sync/write_gate.h"
#include "sync/write_order.h"

using namespace velmor;

namespace {

// The guard is a local of the loop body, so its destructor runs at the end of each pass and one
// iteration times an enter together with its leave. DoNotOptimize makes the guard count as used.
void BM_CommandGateEnterLeave(benchmark::State& state) {
  for (auto _ : state) {
    sync::command_gate::Guard g = sync::command_gate::enter();
    benchmark::DoNotOptimize(g);
  }
}
// Runs with 1, 2, 4 and 8 threads, all entering the same gate; a time per pass that grows with the
// count points to shared state between them.
BENCHMARK(BM_CommandGateEnterLeave)->ThreadRange(1, 8);

void BM_CommandGateTryEnterLeave(benchmark::State& state) {
  for (auto _ : state) {
    // The optional is not tested, so a pass that was refused a guard would be timed like one that
    // got it.
    std::optional<sync::command_gate::Guard> g = sync::command_gate::try_enter();
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_CommandGateTryEnterLeave)->ThreadRange(1, 8);

void BM_CommandGateCloseReopen(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<sync::command_gate::AloneGuard> g = sync::command_gate::close();
    benchmark::DoNotOptimize(g);
  }
}
// Stays at one thread, and benchmarks run one after another, so close() finds no guard of the
// other benchmarks here to wait for.
BENCHMARK(BM_CommandGateCloseReopen);

void BM_WriteGateEnterLeave(benchmark::State& state) {
  for (auto _ : state) {
    sync::write_gate::WriteGuard g = sync::write_gate::enter();
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_WriteGateEnterLeave)->ThreadRange(1, 8);

void BM_WriteGateTryEnterLeave(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<sync::write_gate::WriteGuard> g = sync::write_gate::try_enter();
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_WriteGateTryEnterLeave)->ThreadRange(1, 8);

void BM_StripeOf(benchmark::State& state) {
  // Built before the loop, so the timing covers the mapping from key to stripe without the
  // string's construction; no lock is taken.
  const std::string key = "user:1000:profile";
  for (auto _ : state) benchmark::DoNotOptimize(sync::write_order::stripe_of(0, key));
}
BENCHMARK(BM_StripeOf);

void BM_StripesOneKey(benchmark::State& state) {
  // Each thread its own key, so that threads do not share a stripe.
  const std::array<std::string, 1> keys{"key:" + std::to_string(state.thread_index())};
  for (auto _ : state) {
    sync::write_order::OrderGuard g = sync::write_order::lock_keys(0, keys);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_StripesOneKey)->ThreadRange(1, 8);

// Against the one-thread run of BM_StripesOneKey this shows what shared mode costs beside
// lock_keys, each with one short key.
void BM_StripeSharedOneKey(benchmark::State& state) {
  const std::string key = "counter";
  for (auto _ : state) {
    sync::write_order::OrderGuard g = sync::write_order::lock_key_shared(0, key);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_StripeSharedOneKey);

void BM_StripesThreeKeys(benchmark::State& state) {
  const std::array<std::string_view, 3> keys{"alpha", "beta", "gamma"};
  for (auto _ : state) {
    // One call takes all three keys and one guard holds them, so the extra over BM_StripesOneKey
    // is the price of two more keys.
    sync::write_order::OrderGuard g = sync::write_order::lock_keys(0, keys);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_StripesThreeKeys);

void BM_TagLocksUntaggedKey(benchmark::State& state) {
  const std::array<std::string_view, 1> keys{"user:1000:profile"};
  for (auto _ : state) {
    std::optional<sync::tag_locks::KeysGuard> g = sync::tag_locks::try_lock_tags(keys);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_TagLocksUntaggedKey);

void BM_TagLocksTaggedKey(benchmark::State& state) {
  // The same key text as in BM_TagLocksUntaggedKey plus braces, which make "1000" its tag; the
  // difference between the two results is the cost of having a tag.
  const std::array<std::string_view, 1> keys{"user:{1000}:profile"};
  for (auto _ : state) {
    std::optional<sync::tag_locks::KeysGuard> g = sync::tag_locks::try_lock_tags(keys);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_TagLocksTaggedKey);

void BM_KeyMovesNoBatch(benchmark::State& state) {
  const std::array<std::string_view, 1> keys{"user:1000:profile"};
  // Nothing here starts a move, so this times the check's answer when no key is moving.
  for (auto _ : state) benchmark::DoNotOptimize(sync::key_moves::names_a_moving_key(0, keys));
}
BENCHMARK(BM_KeyMovesNoBatch);

// The whole lock sequence of a one-key write on a worker thread.
void BM_WritePathLocks(benchmark::State& state) {
  const std::array<std::string, 1> keys{"key:" + std::to_string(state.thread_index())};
  for (auto _ : state) {
    // Locals are destroyed in reverse order, so each pass releases the stripe first, then the
    // write gate, and the command gate last.
    std::optional<sync::command_gate::Guard> c = sync::command_gate::try_enter();
    std::optional<sync::write_gate::WriteGuard> w = sync::write_gate::try_enter();
    sync::write_order::OrderGuard o = sync::write_order::lock_keys(0, keys);
    benchmark::DoNotOptimize(o);
  }
}
// With 8 threads the keys are key:0 to key:7: the threads meet at both gates while each locks the
// stripe of its own key.
BENCHMARK(BM_WritePathLocks)->ThreadRange(1, 8);

}  // namespace
