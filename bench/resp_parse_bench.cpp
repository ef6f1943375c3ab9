// Request parsing throughput on pipelined batches of 16 requests (short
// SET/GET, and long VADD requests of 133 arguments, also framed in reads of
// a connection's size), and the
// heap traffic per request once the argument vector is warm (expected 0).
//
// Counters: `heap_net_B/req` is the change of mem::memory_use::used() over the run
// per request (what the server's accounting sees); `heap_alloc_B/req` is the
// allocator's cumulative per-thread figure (jemalloc's thread.allocated), which
// also catches an allocation freed again within the request; -1 when the
// process runs on another allocator.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench_util.h"
#include "resp/input.h"
#include "resp/parse.h"

using namespace velmor;

namespace {

constexpr int BATCH = 16;

std::string key(int i) {
  char k[16];
  std::snprintf(k, sizeof k, "key:%06d", i);
  return k;
}

std::string bulk(const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

std::string set_batch() {
  std::string b;
  for (int i = 0; i < BATCH; ++i) b += "*3\r\n" + bulk("SET") + bulk(key(i)) + bulk("value");
  return b;
}

std::string get_batch() {
  std::string b;
  for (int i = 0; i < BATCH; ++i) b += "*2\r\n" + bulk("GET") + bulk(key(i));
  return b;
}

// Long requests: VADD with a 128-value VALUES vector, the way client
// libraries send embeddings (each value a short decimal argument).
std::string vadd_batch() {
  std::string b;
  for (int i = 0; i < BATCH; ++i) {
    b += "*133\r\n" + bulk("VADD") + bulk(key(i)) + bulk("VALUES") + bulk("128");
    for (int d = 0; d < 128; ++d) b += bulk(std::to_string((d * 7919 % 2001 - 1000) / 1000.0));
    b += bulk("e:" + std::to_string(i));
  }
  return b;
}

class HeapTraffic {
 public:
  void report(benchmark::State& state, int64_t requests) const {
    const double n = static_cast<double>(requests);
    state.counters["heap_net_B/req"] = heap_.net_per(n);
    state.counters["heap_alloc_B/req"] = heap_.alloc_per(n);
  }

 private:
  bench_util::HeapTraffic heap_;
};

// The parser alone: parse_request over the batch with one reused Request.
void parse_batch(benchmark::State& state, const std::string& batch) {
  resp::parse::Request req;
  auto once = [&] {
    std::string_view rest = batch;
    while (!rest.empty()) {
      resp::parse::Outcome o = resp::parse::parse_request(rest, req);
      if (!o.is_complete()) state.SkipWithError("batch did not parse");
      benchmark::DoNotOptimize(req.args.data());
      rest.remove_prefix(req.consumed);
    }
  };
  once();  // warm the argument vector
  HeapTraffic heap;
  for (auto _ : state) once();
  heap.report(state, static_cast<int64_t>(state.iterations()) * BATCH);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BATCH);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
}

// What a connection does per read: append, frame every request, compact.
void frame_batch(benchmark::State& state, const std::string& batch, bool authenticated) {
  resp::input::InputState in(30000, 0);
  resp::parse::Request req;
  auto once = [&] {
    in.after_read(batch, 0);
    for (;;) {
      resp::parse::Outcome o = in.next(req, authenticated);
      if (!o.is_complete()) break;
      benchmark::DoNotOptimize(req.args.data());
    }
    in.end_of_batch(0);
  };
  once();
  HeapTraffic heap;
  for (auto _ : state) once();
  heap.report(state, static_cast<int64_t>(state.iterations()) * BATCH);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BATCH);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
}

// The same, the batch arriving the way a connection reads it: at most
// READ_SCRATCH bytes a read, so long requests span reads and are framed
// across them.
void frame_in_reads(benchmark::State& state, const std::string& batch) {
  resp::input::InputState in(30000, 0);
  resp::parse::Request req;
  int64_t requests = 0;
  auto once = [&] {
    for (std::size_t at = 0; at < batch.size(); at += resp::input::READ_SCRATCH) {
      in.after_read(std::string_view(batch).substr(at, resp::input::READ_SCRATCH), 0);
      for (;;) {
        resp::parse::Outcome o = in.next(req, true);
        if (!o.is_complete()) break;
        ++requests;
        benchmark::DoNotOptimize(req.args.data());
      }
      in.end_of_batch(0);
    }
  };
  once();
  requests = 0;
  HeapTraffic heap;
  for (auto _ : state) once();
  if (requests != static_cast<int64_t>(state.iterations()) * BATCH) state.SkipWithError("batch did not frame");
  heap.report(state, requests);
  state.SetItemsProcessed(requests);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
}

void BM_ParseSetBatch(benchmark::State& state) { parse_batch(state, set_batch()); }
void BM_ParseGetBatch(benchmark::State& state) { parse_batch(state, get_batch()); }
void BM_ParseVaddBatch(benchmark::State& state) { parse_batch(state, vadd_batch()); }
void BM_FrameSetBatch(benchmark::State& state) { frame_batch(state, set_batch(), true); }
void BM_FrameGetBatch(benchmark::State& state) { frame_batch(state, get_batch(), true); }
void BM_FrameVaddBatchInReads(benchmark::State& state) { frame_in_reads(state, vadd_batch()); }
// Before login every multibulk is pre-scanned first.
void BM_FrameSetBatchBeforeLogin(benchmark::State& state) { frame_batch(state, set_batch(), false); }

}  // namespace

BENCHMARK(BM_ParseSetBatch);
BENCHMARK(BM_ParseGetBatch);
BENCHMARK(BM_ParseVaddBatch);
BENCHMARK(BM_FrameSetBatch);
BENCHMARK(BM_FrameGetBatch);
BENCHMARK(BM_FrameVaddBatchInReads);
BENCHMARK(BM_FrameSetBatchBeforeLogin);
