// Cluster routing's per-command costs: the hash slot of a key (16-byte and
// 1 KiB keys, with and without a hash tag) in ns per key, and one routed
// command on a node owning every slot, with the heap bytes it allocates per
// call ("alloc B/op", jemalloc's per-thread count: 0 means the route allocated
// nothing, the upper-cased name included, which fits a string's inline buffer),
// and the admission a write gets on top of it.
//
// Run pinned: taskset -c 7 build/release/bench/cluster_bench
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "bench_util.h"
#include "clients/registry.h"
#include "cluster/routing.h"
#include "cluster/slot.h"
#include "cluster/state.h"
#include "command_table/keyspec.h"
#include "store/store.h"

namespace {

// 64 distinct keys of `size` bytes (a tag "{...}" near the front when
// `tagged`), so that the loop does not hash one cached key.
std::vector<std::string> keys_of(std::size_t size, bool tagged) {
  std::vector<std::string> keys;
  for (int i = 0; i < 64; ++i) {
    std::string k = tagged ? "{user" + std::to_string(i) + "}:" : "key:" + std::to_string(i) + ":";
    while (k.size() < size) k.push_back(static_cast<char>('a' + (k.size() * 7 + i) % 26));
    k.resize(size);
    keys.push_back(std::move(k));
  }
  return keys;
}

void BM_KeyHashSlot(benchmark::State& state) {
  const std::vector<std::string> keys = keys_of(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cluster::key_hash_slot(keys[i++ & 63]));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_KeyHashSlot)->ArgNames({"bytes", "tagged"})->Args({16, 0})->Args({1024, 0})->Args({16, 1})->Args({1024, 1});

// A node owning every slot, as a one-node cluster serving all keys.
struct OwnAll {
  std::shared_ptr<cluster::ClusterState> state;
  store::Store store = store::new_store(1, 4);
  clients::ClientRegistryInner registry;

  OwnAll() {
    cluster::Loaded parts;
    parts.enabled = true;
    parts.my_id = cluster::NodeId::from_valid("1111111111111111111111111111111111111111");
    cluster::ClusterNode me;
    me.id = parts.my_id;
    me.flags = cluster::MYSELF | cluster::MASTER;
    parts.nodes.emplace(me.id, me);
    parts.slots = std::make_unique<cluster::SlotOwners>();
    for (auto& owner : *parts.slots) owner = parts.my_id;
    state = cluster::ClusterState::build(std::move(parts));
  }
};

// The connection task's instance: upper-cases the name, finds the key
// positions and routes.
void BM_CallerRoute(benchmark::State& state, std::vector<std::string> command) {
  OwnAll node;
  const cluster::routing::Caller caller{*node.state, node.registry, node.store, 1, 0};
  const std::vector<std::string_view> argv(command.begin(), command.end());
  const bench_util::HeapTraffic heap;
  for (auto _ : state) {
    const cluster::routing::RouteDecision d = caller.route(argv, false);
    if (d.kind != cluster::routing::RouteDecision::Kind::Serve) state.SkipWithError("not served here");
    benchmark::DoNotOptimize(d.slot);
  }
  state.counters["alloc B/op"] = heap.alloc_per(static_cast<double>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_CallerRoute, get, std::vector<std::string>{"get", "key:000000012345"});
BENCHMARK_CAPTURE(BM_CallerRoute, mget_tagged, std::vector<std::string>{"MGET", "{u}1", "{u}2", "{u}3"});
BENCHMARK_CAPTURE(BM_CallerRoute, georadiusbymember_ro,
                  std::vector<std::string>{"georadiusbymember_ro", "{g}", "m", "1", "km"});

// The pipeline's instance: the name is upper-cased and the key positions found
// once before routing (as run_command does), then route_named.
void BM_PipelineRoute(benchmark::State& state) {
  OwnAll node;
  const std::string_view argv[2] = {"GET", "key:000000012345"};
  const bench_util::HeapTraffic heap;
  for (auto _ : state) {
    const command_table::keyspec::Keys keys = command_table::keyspec::key_positions("GET", argv);
    const cluster::routing::RouteDecision d = cluster::routing::route_named(
        *node.state, "GET", keys, argv, false, [](std::string_view) { return true; }, [] { return false; });
    benchmark::DoNotOptimize(d.slot);
  }
  state.counters["alloc B/op"] = heap.alloc_per(static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PipelineRoute);

// What a write adds in cluster mode: its admission on a master whose bus
// ticks (a restart or a silence not being settled).
void BM_AdmitsWrite(benchmark::State& state) {
  OwnAll node;
  const int64_t now = cluster::mono_us();
  node.state->note_bus_tick(now);
  for (auto _ : state) benchmark::DoNotOptimize(node.state->admits_writes(now));
}
BENCHMARK(BM_AdmitsWrite);

}  // namespace
