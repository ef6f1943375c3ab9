// Broadcast invalidations gathered by a write and taken for delivery: a
// command changing `keys` keys, watched by `clients` broadcast clients whose
// prefixes all match. The table alone, without the delivery to connections.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tracking/tracking.h"

using namespace velmor;

namespace {

void BM_BroadcastGatherAndTake(benchmark::State& state) {
  const auto clients = static_cast<uint64_t>(state.range(0));
  const auto count = static_cast<std::size_t>(state.range(1));
  const std::shared_ptr<tracking::TrackingTableInner> table = tracking::new_tracking_table();
  for (uint64_t c = 1; c <= clients; ++c) table->set_broadcast(c, {"k"}, false);
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < count; ++i) keys.push_back("k" + std::to_string(i));
  for (auto _ : state) {
    for (const std::string& k : keys) benchmark::DoNotOptimize(table->take_key(k, std::nullopt));
    benchmark::DoNotOptimize(table->take_pending());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_BroadcastGatherAndTake)->Args({1, 1})->Args({100, 1})->Args({1, 1000})->Args({1, 10000})->Args({100, 100});

}  // namespace
