// A replica's full-sync load of 1 M small string keys from a native image
// (goal for the whole sync: at most 2 s): the check-only reading the
// flush-first path runs before dropping the local keys, the load into a
// staged store, and the whole replacement of a replica holding 1 M keys of
// its own, flushing first and staging and swapping.
//
// Run: build/release/bench/full_sync_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <variant>

#include "command_context/context.h"
#include "config/settings_in_force.h"
#include "persistence/snapshot/freeze.h"
#include "replica_client/full_sync.h"
#include "replica_client/payload_load.h"
#include "replication/state.h"
#include "store/store.h"
#include "sync/write_gate.h"
#include "process/services.h"

using namespace velmor;
namespace rc = replica_client;

namespace {

constexpr int KEYS = 1'000'000;

void fill(const store::Store& st, const char* prefix) {
  char k[32];
  for (int i = 0; i < KEYS; ++i) {
    std::snprintf(k, sizeof k, "%s:%012d", prefix, i);
    auto w = store::shard_for(st, 0, k).write();
    w.map().insert_str(std::string_view(k), std::string_view("value:0000000000"));
  }
}

const std::string& image() {
  static const std::string img = [] {
    store::Store st = store::new_store(16);
    fill(st, "key");
    persistence::snapshot::Error err;
    std::optional<persistence::snapshot::FrozenDataset> d;
    {
      sync::write_gate::CutGuard cut = sync::write_gate::cut();
      d = persistence::snapshot::freeze(st, err, false);
    }
    return std::move(*d).into_image(err)->first;
  }();
  return img;
}

void BM_VerifyImage(benchmark::State& state) {
  const std::string& img = image();
  for (auto _ : state) benchmark::DoNotOptimize(rc::verify_snapshot(img));
  state.SetItemsProcessed(state.iterations() * KEYS);
}
BENCHMARK(BM_VerifyImage)->Unit(benchmark::kMillisecond);

void BM_LoadStaged(benchmark::State& state) {
  const std::string& img = image();
  for (auto _ : state) {
    auto r = rc::load_full_sync_payload(img, 16);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    r = rc::LoadFailure{};  // the staged store is freed outside the timing
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * KEYS);
}
BENCHMARK(BM_LoadStaged)->Unit(benchmark::kMillisecond);

// The whole replacement on a replica holding 1 M keys: 0 flush first, 1 swap.
void BM_ReplaceDataset(benchmark::State& state) {
  const std::string& img = image();
  auto& flush = config::in_force::shared_services().repl.flush_before_load;
  flush.store(state.range(0) == 0);
  for (auto _ : state) {
    state.PauseTiming();
    auto sv = process::new_services(store::new_store(16));
    fill(sv->store, "local");
    sv->repl->is_replica.store(true);
    std::string payload = img;
    state.ResumeTiming();
    auto e = rc::install_full_sync(*sv, *sv->repl, sv->repl->replicaof_epoch.load(), payload, std::string(40, 'a'),
                                   0, std::nullopt);
    if (e) state.SkipWithError(e->message.c_str());
    state.PauseTiming();
    sv.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * KEYS);
}
BENCHMARK(BM_ReplaceDataset)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
