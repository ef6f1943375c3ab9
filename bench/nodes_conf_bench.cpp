// nodes.conf saves: the text of a topology (6 and 100 nodes, half of them
// masters holding the slots in 10 ranges each), and the same text read back
// as start-up would and compared with the topology before it is written, in
// µs per save. A save runs only when the topology changed; the disk's syncs,
// which dominate it, are left out.
//
// Run pinned: taskset -c 7 build/release/bench/nodes_conf_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "cluster/persist.h"
#include "cluster/state.h"

namespace {

using namespace velmor::cluster;

struct Topology {
  NodeMap nodes;
  SlotOwners slots{};
};

Topology topology(int count) {
  Topology t;
  std::vector<NodeId> masters;
  for (int i = 0; i < count; ++i) {
    char id[41];
    std::snprintf(id, sizeof id, "%040x", i + 1);
    ClusterNode n;
    n.id = NodeId::from_valid(id);
    n.ip = "10.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    n.client_port = 6380;
    n.cluster_port = 16380;
    n.hostname = "node-" + std::to_string(i) + ".example";
    n.config_epoch = static_cast<uint64_t>(i + 1);
    n.ping_sent = 1767000000000;
    n.pong_received = 1767000000500;
    if (i % 2 == 0) {
      n.flags = i == 0 ? MYSELF | MASTER : MASTER;
      n.ranked = true;
      n.grant_epoch = static_cast<uint64_t>(i);
      n.epoch_basis = EpochBasis::voted;
      masters.push_back(n.id);
    } else {
      n.flags = REPLICA;
      n.master_id = masters.back();
    }
    t.nodes.emplace(n.id, n);
  }
  const std::size_t ranges = masters.size() * 10;
  for (std::size_t s = 0; s < SLOTS; ++s) t.slots[s] = masters[(s * ranges / SLOTS) % masters.size()];
  return t;
}

void BM_Render(benchmark::State& state) {
  const Topology t = topology(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(persist::render(t.nodes, t.slots, 200, 199));
}
BENCHMARK(BM_Render)->ArgName("nodes")->Arg(6)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_RenderAndReadBack(benchmark::State& state) {
  const Topology t = topology(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const std::string text = persist::render(t.nodes, t.slots, 200, 199);
    benchmark::DoNotOptimize(persist::misread(text, t.nodes, t.slots, 200, 199));
  }
}
BENCHMARK(BM_RenderAndReadBack)->ArgName("nodes")->Arg(6)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
