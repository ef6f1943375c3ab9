// RDB start-up load: a file of 1 M small string keys, one of 100,000
// 10-field hashes (plain encoding) and one of 100,000 10-element lists (a
// quicklist of one listpack each), read and installed into an empty store.
// Two roads over the same file: the key maps first and the install after
// them (load_rdb_file, restore_into_store), and the keys installed while the
// file is read (load_rdb_file_into, the start-up road). Keys/s and the ratio
// between the two come from one run.
//
// Run: build/release/bench/rdb_load_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "persistence/rdb/loader.h"
#include "persistence/rdb/primitives.h"
#include "persistence/snapshot/files.h"
#include "store/expiry_hooks.h"
#include "store/store.h"

using namespace velmor;
namespace rdb = persistence::rdb;
namespace snapshot = persistence::snapshot;

namespace {

void put_string(std::string& out, std::string_view s) {
  // Lengths below 16,384: the 6-bit or the 14-bit form.
  if (s.size() < 64) {
    out.push_back(static_cast<char>(s.size()));
  } else {
    out.push_back(static_cast<char>(0x40 | (s.size() >> 8)));
    out.push_back(static_cast<char>(s.size() & 0xFF));
  }
  out.append(s);
}

// The generated files go when the run ends.
struct Files {
  std::vector<std::string> paths;
  ~Files() {
    for (const std::string& p : paths) ::unlink(p.c_str());
  }
};
Files FILES;

std::string write_file(const std::string& body) {
  std::string bytes = "REDIS0011";
  bytes += body;
  bytes.push_back(static_cast<char>(0xFF));
  const uint64_t crc = rdb::crc64_update(0, bytes);
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(crc >> (8 * i)));
  char path[] = "/tmp/velmor-rdb-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
  FILES.paths.push_back(path);
  return path;
}

const std::string& strings_file() {
  static const std::string path = [] {
    std::string body;
    char k[32];
    for (int i = 0; i < 1000000; ++i) {
      std::snprintf(k, sizeof k, "key:%012d", i);
      body.push_back(0);
      put_string(body, k);
      put_string(body, "value:0000000000");
    }
    return write_file(body);
  }();
  return path;
}

const std::string& hashes_file() {
  static const std::string path = [] {
    std::string body;
    char k[32];
    for (int i = 0; i < 100000; ++i) {
      std::snprintf(k, sizeof k, "hash:%011d", i);
      body.push_back(4);
      put_string(body, k);
      body.push_back(10);
      for (int f = 0; f < 10; ++f) {
        put_string(body, "field:" + std::to_string(f));
        put_string(body, "value:0000000000");
      }
    }
    return write_file(body);
  }();
  return path;
}

// A listpack of short strings (each below 64 bytes).
std::string listpack_of(const std::vector<std::string>& items) {
  std::string entries;
  for (const std::string& it : items) {
    entries.push_back(static_cast<char>(0x80 | it.size()));
    entries += it;
    entries.push_back(static_cast<char>(1 + it.size()));  // the entry's length, read backwards
  }
  std::string lp;
  const uint32_t total = static_cast<uint32_t>(6 + entries.size() + 1);
  for (int i = 0; i < 4; ++i) lp.push_back(static_cast<char>(total >> (8 * i)));
  lp.push_back(static_cast<char>(items.size() & 0xFF));
  lp.push_back(static_cast<char>(items.size() >> 8));
  lp += entries;
  lp.push_back(static_cast<char>(0xFF));
  return lp;
}

const std::string& lists_file() {
  static const std::string path = [] {
    std::vector<std::string> items;
    for (int e = 0; e < 10; ++e) items.push_back("value:000000000" + std::to_string(e));
    const std::string lp = listpack_of(items);
    std::string body;
    char k[32];
    for (int i = 0; i < 100000; ++i) {
      std::snprintf(k, sizeof k, "list:%011d", i);
      body.push_back(18);  // quicklist: one node, a listpack
      put_string(body, k);
      body.push_back(1);
      body.push_back(2);
      put_string(body, lp);
    }
    return write_file(body);
  }();
  return path;
}

template <bool Direct>
void load(benchmark::State& state, const std::string& path, uint64_t keys) {
  snapshot::SNAPSHOT_DATABASES.store(16);
  ++store::lazy_expiry::HELD;
  for (auto _ : state) {
    store::Store fresh = store::new_store(16);
    rdb::Error err;
    snapshot::Installed n;
    if constexpr (Direct) {
      if (!rdb::load_rdb_file_into(path, err, fresh, n)) std::abort();
    } else {
      auto snap = rdb::load_rdb_file(path, err);
      if (!snap) std::abort();
      n = snapshot::restore_into_store(*snap, fresh);
    }
    if (n.keys != keys) std::abort();
    state.PauseTiming();
    fresh = store::Store();
    state.ResumeTiming();
  }
  --store::lazy_expiry::HELD;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys));
}

void BM_RdbStringsMapsThenInstall(benchmark::State& s) { load<false>(s, strings_file(), 1000000); }
void BM_RdbStringsInstalledWhileRead(benchmark::State& s) { load<true>(s, strings_file(), 1000000); }
void BM_RdbHashesMapsThenInstall(benchmark::State& s) { load<false>(s, hashes_file(), 100000); }
void BM_RdbHashesInstalledWhileRead(benchmark::State& s) { load<true>(s, hashes_file(), 100000); }
void BM_RdbListsInstalledWhileRead(benchmark::State& s) { load<true>(s, lists_file(), 100000); }

BENCHMARK(BM_RdbStringsMapsThenInstall)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RdbStringsInstalledWhileRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RdbHashesMapsThenInstall)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RdbHashesInstalledWhileRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RdbListsInstalledWhileRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
