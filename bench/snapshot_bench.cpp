// The native snapshot: the write-cut time of a freeze (goal: at most 100 ms
// for 1 M 16-byte string keys), the image writer's MB/s, the load rate (goal:
// at least 1 M small keys/s), the same for 100,000 10-field hashes, and
// DUMP/RESTORE of a 10,000-element list (µs per call); the load of 100,000
// 10-element lists.
//
// Run: build/release/bench/snapshot_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <variant>

#include <unistd.h>

#include "persistence/snapshot/files.h"
#include "persistence/snapshot/freeze.h"
#include "persistence/snapshot/image.h"
#include "persistence/payload/payload.h"
#include "store/store.h"
#include "sync/write_gate.h"
#include "types/hash.h"
#include "types/list.h"

using namespace velmor;
namespace snapshot = persistence::snapshot;
namespace payload = persistence::payload;

namespace {

// Built on the first call, before the caller's timed loop starts, and kept until the process ends,
// so every strings benchmark works on the same 1,000,000 keys and only the first one waits for the
// fill.
store::Store strings_store() {
  static store::Store s = [] {
    store::Store st = store::new_store(16);
    char k[32];
    for (int i = 0; i < 1000000; ++i) {
      std::snprintf(k, sizeof k, "key:%012d", i);  // 16 bytes
      // The shard depends on the key, so the write handle is taken anew for each key and dropped
      // at the end of the turn.
      auto w = store::shard_for(st, 0, k).write();
      w.map().insert_str(std::string_view(k), std::string_view("value:0000000000"));
    }
    return st;
  }();
  return s;
}

// 100,000 hashes of 10 fields make 1,000,000 field values of 16 bytes, as many values as the
// strings store has but under a tenth of the keys. Rates from this store count hashes, not fields.
store::Store hashes_store() {
  static store::Store s = [] {
    store::Store st = store::new_store(16);
    char k[32];
    for (int i = 0; i < 100000; ++i) {
      std::snprintf(k, sizeof k, "hash:%011d", i);
      types::FieldMap m;
      for (int f = 0; f < 10; ++f) m.insert("field:" + std::to_string(f), types::ElemBytes("value:0000000000"));
      auto w = store::shard_for(st, 0, k).write();
      w.map().insert(std::string_view(k), types::VelmorValue::from_hash(std::move(m)));
    }
    return st;
  }();
  return s;
}

// Each element is 16 bytes: "value:" (6), nine zeros and the digit e, so list 0 holds
// value:0000000000 to value:0000000009.
store::Store lists_store() {
  static store::Store s = [] {
    store::Store st = store::new_store(16);
    char k[32];
    for (int i = 0; i < 100000; ++i) {
      std::snprintf(k, sizeof k, "list:%011d", i);
      types::ListInner l;
      for (int e = 0; e < 10; ++e) l.items.emplace_back("value:000000000" + std::to_string(e));
      auto w = store::shard_for(st, 0, k).write();
      w.map().insert(std::string_view(k), types::VelmorValue::from_list(std::move(l)));
    }
    return st;
  }();
  return s;
}

// Freezes the store under a write cut. The guard is a named local, so it outlives the freeze and
// the move into the return value, and is released only as the function returns.
snapshot::FrozenDataset frozen(const store::Store& s) {
  snapshot::Error err;
  sync::write_gate::CutGuard cut = sync::write_gate::cut();
  return std::move(*snapshot::freeze(s, err, true));
}

// Times taking the cut, the freeze and the release of the cut together.
void freeze_bench(benchmark::State& state, const store::Store& s) {
  for (auto _ : state) {
    snapshot::FrozenDataset d = frozen(s);
    benchmark::DoNotOptimize(d.databases.size());
    // The frozen data is moved into a local that dies at its closing brace while the clock is
    // stopped; left in d, it would be torn down after ResumeTiming and counted as freeze time.
    state.PauseTiming();
    { snapshot::FrozenDataset gone(std::move(d)); }
    state.ResumeTiming();
  }
}

// Times only the encoding of a frozen dataset into an in-memory image; the freeze runs with the
// clock stopped. into_image consumes the dataset, so each round needs a fresh one.
void write_bench(benchmark::State& state, const store::Store& s) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    snapshot::FrozenDataset d = frozen(s);
    state.ResumeTiming();
    snapshot::Error err;
    auto img = std::move(d).into_image(err);
    bytes += img->first.size();
    // The amount handed back with the image is taken off the shared counter in every round, so the
    // rounds don't add up there.
    mem::memory_use::NOT_COUNTED.bytes.fetch_sub(img->second);
  }
  // bytes is already the sum over all iterations, so it isn't multiplied by their number.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Encodes the image once, untimed, then decodes it from memory in each round: no file and no
// target store take part. The result dies inside the loop, so freeing it is part of the measured
// time.
void load_bench(benchmark::State& state, const store::Store& s, int64_t keys) {
  snapshot::Error err;
  auto img = std::move(*frozen(s).into_image(err));
  // Matches the 16 passed to new_store when the stores were built.
  snapshot::SNAPSHOT_DATABASES.store(16);
  for (auto _ : state) {
    snapshot::ImageResult r = snapshot::load_snapshot_bytes(img.first);
    benchmark::DoNotOptimize(r.snapshot->key_records);
  }
  state.SetItemsProcessed(state.iterations() * keys);
  state.counters["image_MB"] = static_cast<double>(img.first.size()) / 1e6;
}

// dump.vmr read from a file and installed into an empty store (keys/s of the
// whole load; the store is dropped untimed): `Direct` installs the keys while
// the file is read (the start-up road), else the key maps are built first and
// installed after them.
template <bool Direct>
void load_install_bench(benchmark::State& state, const store::Store& s, int64_t keys) {
  snapshot::Error err;
  char path[] = "/tmp/velmor-snapshot-bench-XXXXXX";
  // mkstemp overwrites the X's in place, hence the writable array. Only the name is needed
  // afterwards, as write_file and the opener both work by path.
  const int fd = ::mkstemp(path);
  if (fd < 0) std::abort();
  ::close(fd);
  // A true result means the write failed.
  if (frozen(s).write_file(path)) std::abort();
  snapshot::SNAPSHOT_DATABASES.store(16);
  // Each call opens the file anew from its start. It holds path by reference, so it must not
  // outlive this function; a failed open fills in e and returns null.
  const snapshot::Opener open = [&](snapshot::Error& e) -> std::unique_ptr<snapshot::Source> {
    std::string why;
    std::unique_ptr<snapshot::FileSource> f = snapshot::FileSource::open(path, why);
    if (!f) e = snapshot::Error{snapshot::ErrorKind::Io, why, snapshot::ErrorPayload::None};
    return f;
  };
  for (auto _ : state) {
    store::Store fresh = store::new_store(16);
    snapshot::Installed n;
    snapshot::ImageResult r;
    if constexpr (Direct) {
      r = snapshot::load_image_into_store(open, true, fresh, n);
    } else {
      r = snapshot::load_image(open, true);
      n = snapshot::restore_into_store(*r.snapshot, fresh);
    }
    // One count per key, whatever it holds: 100,000 for the hashes store, not 1,000,000. A short
    // load ends the run instead of reporting too high a rate.
    if (n.keys != static_cast<uint64_t>(keys)) std::abort();
    // Both the filled store and the load result are emptied here, as either would otherwise be
    // freed on the clock.
    state.PauseTiming();
    fresh = store::Store();
    r = snapshot::ImageResult{};
    state.ResumeTiming();
  }
  ::unlink(path);
  state.SetItemsProcessed(state.iterations() * keys);
}

// The key count given to the load benchmarks must equal what the store function inserts:
// load_install_bench aborts on a mismatch, while load_bench would just report a wrong rate.
void BM_FreezeStrings(benchmark::State& state) { freeze_bench(state, strings_store()); }
void BM_WriteStrings(benchmark::State& state) { write_bench(state, strings_store()); }
void BM_LoadStrings(benchmark::State& state) { load_bench(state, strings_store(), 1000000); }
void BM_LoadInstallStrings(benchmark::State& state) { load_install_bench<false>(state, strings_store(), 1000000); }
void BM_LoadInstallHashes(benchmark::State& state) { load_install_bench<false>(state, hashes_store(), 100000); }
void BM_LoadIntoStoreStrings(benchmark::State& state) { load_install_bench<true>(state, strings_store(), 1000000); }
void BM_LoadIntoStoreHashes(benchmark::State& state) { load_install_bench<true>(state, hashes_store(), 100000); }
void BM_LoadIntoStoreLists(benchmark::State& state) { load_install_bench<true>(state, lists_store(), 100000); }
void BM_FreezeHashes(benchmark::State& state) { freeze_bench(state, hashes_store()); }
void BM_WriteHashes(benchmark::State& state) { write_bench(state, hashes_store()); }
void BM_LoadHashes(benchmark::State& state) { load_bench(state, hashes_store(), 100000); }

// One iteration is a dump plus a restore, including the freeing of the payload and the rebuilt
// list, so the time shown is for the pair. The list itself is built once, outside the loop.
void BM_DumpRestoreList(benchmark::State& state) {
  types::ListInner l;
  for (int i = 0; i < 10000; ++i) l.items.emplace_back("element:" + std::to_string(i));
  const types::VelmorValue v = types::VelmorValue::from_list(std::move(l));
  for (auto _ : state) {
    std::string p = payload::dump_payload(v);
    auto back = payload::restore_payload_checked(p);
    benchmark::DoNotOptimize(std::get_if<types::VelmorValue>(&back));
  }
}

BENCHMARK(BM_FreezeStrings)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WriteStrings)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadStrings)->Unit(benchmark::kMillisecond)->Iterations(3);
// With UseRealTime the keys/s come from wall time, so waiting for the file or for other threads
// counts; the default would use the main thread's CPU time.
BENCHMARK(BM_LoadInstallStrings)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LoadInstallHashes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LoadIntoStoreStrings)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LoadIntoStoreHashes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LoadIntoStoreLists)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FreezeHashes)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WriteHashes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadHashes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DumpRestoreList)->Unit(benchmark::kMicrosecond);

}  // namespace
