// The command pipeline: execute_command for PING and for a GET of an existing
// small string on a warm store, next to the GET family called directly, so the
// pipeline's own share (checks, gate, side effects) shows as the difference;
// and the same GETs in shards that also hold hashes with field deadlines.
// The string family does not exist yet; a GET of the same shape as the real one
// (shard read lock, live lookup, bulk reply) stands in for it.
//
// Counters: heap bytes allocated per command (jemalloc's thread.allocated; 0
// means no allocation at all: both replies fit a string's inline storage) and
// the net change of the memory_use figure per command.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_util.h"
#include "command_context/context.h"
#include "pipeline/dispatch.h"
#include "pipeline/handler.h"
#include "resp/write.h"
#include "store/store.h"
#include "process/services.h"
#include "types/hash.h"

using namespace velmor;

namespace {

command_context::MaybeReply bench_strings(command_context::CommandContext& ctx, std::string_view name) {
  if (name != "GET") return std::nullopt;
  const std::string_view key = ctx.argv[1];
  const store::ShardRead r = store::shard_for(ctx.services.store, ctx.db, key).read();
  const auto v = r.map().get(key);
  if (!v) return resp::write::resp_null_bulk();
  return resp::write::resp_bulk(v->as_str().view());
}

struct Setup {
  std::shared_ptr<command_context::Services> services = process::new_services(store::new_store(16));
  pipeline::testing::FamilyOverride strings{pipeline::Family::strings, &bench_strings};
  command_context::Parking parking;
  uint64_t db = 0;

  // `with_deadlines`: every key expires an hour from now. `field_hashes`:
  // every shard also holds hashes whose one field expires an hour from now.
  explicit Setup(bool with_deadlines = false, bool field_hashes = false) {
    const uint64_t later = store::shard_map::wall_ms() + 3'600'000;
    for (int i = 0; i < 10000; ++i) {
      const std::string key = "key:" + std::to_string(i);
      auto w = store::shard_for(services->store, 0, key).write();
      if (with_deadlines) {
        w.map().set_str_expiring(key, "value", later);
      } else {
        w.map().set_str(key, "value");
      }
      if (field_hashes && i % 10 == 0) {
        types::HashInner h;
        h.fields.insert("f", types::ElemBytes("v"));
        h.expiries.insert("f", later);
        w.map().insert("hash:" + key, types::VelmorValue::from_expiring_hash(std::move(h)));
      }
    }
  }

  command_context::CommandContext context(command_context::Argv argv) {
    return command_context::CommandContext{
        .argv = argv,
        .db = db,
        .client_id = 1,
        .user = "default",
        .peer_addr = "127.0.0.1:6000",
        .protocol = 2,
        .blocking = nullptr,
        .services = *services,
        .watch = nullptr,
        .aof = nullptr,
        .parking = &parking,
        .aof_on = false,
        .skip_routing = false,
        .replicated = false,
        .left_unchanged = false,
    };
  }
};

template <class Body>
void measure(benchmark::State& state, Body body) {
  const bench_util::HeapTraffic heap;
  for (auto _ : state) body();
  const double n = static_cast<double>(state.iterations());
  state.counters["heap_alloc_B/cmd"] = heap.alloc_per(n);
  state.counters["net_B/cmd"] = heap.net_per(n);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// GETs of 1024 of the keys Setup writes, spread over the store; `answer`
// serves each.
template <class Answer>
void measure_gets(benchmark::State& state, Answer answer, bool with_deadlines = false, bool field_hashes = false) {
  Setup s(with_deadlines, field_hashes);
  std::vector<std::string> keys;
  for (int i = 0; i < 1024; ++i) keys.push_back("key:" + std::to_string(i * 7));
  std::size_t i = 0;
  measure(state, [&] {
    const std::string_view argv[2] = {"GET", keys[i++ & 1023]};
    command_context::CommandContext ctx = s.context(argv);
    answer(ctx);
  });
}

void BM_ExecutePing(benchmark::State& state) {
  Setup s;
  const std::vector<std::string_view> argv = {"PING"};
  measure(state, [&] {
    command_context::CommandContext ctx = s.context(argv);
    pipeline::Outcome out = pipeline::execute_command(ctx);
    benchmark::DoNotOptimize(out.reply.data());
  });
}
BENCHMARK(BM_ExecutePing);

void execute(command_context::CommandContext& ctx) {
  pipeline::Outcome out = pipeline::execute_command(ctx);
  benchmark::DoNotOptimize(out.reply.data());
}

void BM_ExecuteGet(benchmark::State& state) { measure_gets(state, execute); }
BENCHMARK(BM_ExecuteGet);

// The same GETs of keys that carry a deadline: the deadline test uses the
// command's own time, so this should cost about what BM_ExecuteGet does.
void BM_ExecuteGetWithDeadline(benchmark::State& state) { measure_gets(state, execute, true); }
BENCHMARK(BM_ExecuteGetWithDeadline);

// The same GETs in shards that also hold hashes with field deadlines: the
// lookup tells those apart by a flag of the entry it has read anyway, so this
// should cost what BM_ExecuteGet does.
void BM_ExecuteGetBesideFieldHashes(benchmark::State& state) { measure_gets(state, execute, false, true); }
BENCHMARK(BM_ExecuteGetBesideFieldHashes);

// The family alone: what a GET costs without the pipeline around it.
void BM_GetFamilyOnly(benchmark::State& state) {
  measure_gets(state, [](command_context::CommandContext& ctx) {
    command_context::MaybeReply r = bench_strings(ctx, "GET");
    benchmark::DoNotOptimize(r->data());
  });
}
BENCHMARK(BM_GetFamilyOnly);

// execute_command reads the monotonic clock once per command when its caller
// passes the previous command's end reading (twice here, where nobody does);
// this is the fixed share of one reading.
void BM_MonotonicClock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_MonotonicClock);

}  // namespace
