// Bus codec costs: encode + decode of one heartbeat as every node sends to
// every peer each second (a PING carrying 3 gossip entries and 50 slot
// claims), the two halves alone, and the decode together with the check of
// the fields a node keeps (what a reader does with every message) and that
// check alone, in ns per message; argument 1 of the encode and decode: the
// claims with their hand-over epochs, as this version sends them, 0:
// without (an older peer's frame).
//
// Run pinned: taskset -c 7 build/release/bench/bus_codec_bench
#include <benchmark/benchmark.h>

#include <string>

#include "cluster/bus/codec.h"

namespace {

using namespace velmor::cluster;
using namespace velmor::cluster::bus::message;

Ping heartbeat(bool with_handovers) {
  Ping p;
  p.sender_id = NodeId::from_valid("1111111111111111111111111111111111111111");
  p.sender_ip = "10.20.30.40";
  p.sender_client_port = 6380;
  p.sender_cluster_port = 16380;
  p.sender_config_epoch = 42;
  p.sender_flags = node::flags::MASTER;
  p.sender_hostname = "node-1.example";
  for (int i = 0; i < 3; ++i) {
    GossipEntry g;
    g.id = NodeId::from_valid(std::string(40, static_cast<char>('a' + i)));
    g.ip = "10.20.30." + std::to_string(41 + i);
    g.client_port = 6380;
    g.cluster_port = 16380;
    g.config_epoch = 40 + i;
    g.flags = i == 2 ? node::flags::REPLICA : node::flags::MASTER;
    if (i == 2) g.master_id = p.sender_id;
    p.gossip.push_back(g);
  }
  // 50 ranges, as a master that took slots from many migrations holds them.
  for (uint16_t i = 0; i < 50; ++i)
    p.slot_claims.push_back({static_cast<uint16_t>(i * 300), static_cast<uint16_t>(i * 300 + 149), 42, i % 2 == 0 ? 0u : 30u + i});
  p.says_handover_epochs = with_handovers;
  return p;
}

void BM_EncodeDecodePing(benchmark::State& state) {
  const BusMessage msg = heartbeat(state.range(0) != 0);
  for (auto _ : state) {
    std::string wire = encode(msg);
    Decoded d = decode(wire);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeDecodePing)->Arg(0)->Arg(1);

void BM_EncodePing(benchmark::State& state) {
  const BusMessage msg = heartbeat(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(encode(msg));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodePing)->Arg(0)->Arg(1);

void BM_DecodePing(benchmark::State& state) {
  const std::string wire = encode(heartbeat(state.range(0) != 0));
  state.counters["frame_bytes"] = static_cast<double>(wire.size());
  for (auto _ : state) benchmark::DoNotOptimize(decode(wire));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodePing)->Arg(0)->Arg(1);

void BM_DecodeAndJudgePing(benchmark::State& state) {
  const std::string wire = encode(heartbeat());
  for (auto _ : state) {
    Decoded d = decode(wire);
    benchmark::DoNotOptimize(unfit_field(d.message));
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAndJudgePing);

void BM_JudgePing(benchmark::State& state) {
  const BusMessage msg = heartbeat();
  for (auto _ : state) benchmark::DoNotOptimize(unfit_field(msg));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JudgePing);

}  // namespace
