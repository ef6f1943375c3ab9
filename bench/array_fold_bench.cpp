// Hot array paths: AROP SUM over 1,000,000 numeric elements (integers and
// decimals) through the family handle, the numeric-element reading alone, and
// an ascending ARSET fill of 1,000,000 elements in runs of 1,000.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands/arrays/arrays.h"
#include "commands/arrays/arrays_internal.h"
#include "command_context/context.h"
#include "store/store.h"
#include "process/services.h"

using namespace velmor;

namespace {

// Each Handle makes its own store, so a benchmark that builds one starts without keys left by
// another.
struct Handle {
  std::shared_ptr<command_context::Services> services = process::new_services(store::new_store(1, 64));
  uint64_t db = 0;
  std::string run(const std::vector<std::string_view>& argv, std::string_view name) {
    command_context::CommandContext ctx{.argv = argv, .db = db, .user = "default", .peer_addr = "", .services = *services};
    return *commands::arrays::handle(ctx, name);
  }
};

// Runs from -3000000 at index 0 to 3999993 at index 999999, so a sum over the full range meets
// both signs.
std::string integer_text(int i) { return std::to_string(i * 7 - 3000000); }
// Index 0 gives "-2500.000" and index 2501 gives "1.501"; for indexes from 0 up the text is at
// most nine characters, well within buf.
std::string decimal_text(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d.%03d", i % 5000 - 2500, i % 1000);
  return buf;
}

// Fills `key` with 1,000,000 elements made by `make`, in ARSET runs of 1,000.
template <class Make>
void fill(Handle& h, std::string_view key, Make make) {
  // Sized once and never resized: argv holds views into these strings, so each is assigned before
  // its view is taken and left alone until run returns.
  std::vector<std::string> values(1000);
  for (int start = 0; start < 1000000; start += 1000) {
    std::string at = std::to_string(start);
    std::vector<std::string_view> argv{"ARSET", key, at};
    for (int i = 0; i < 1000; ++i) {
      values[i] = make(start + i);
      argv.push_back(values[i]);
    }
    h.run(argv, "ARSET");
  }
}

template <std::string (*Make)(int)>
void BM_AropSum(benchmark::State& state) {
  Handle h;
  fill(h, "k", Make);
  std::vector<std::string_view> arop{"AROP", "k", "0", "999999", "SUM"};
  for (auto _ : state) benchmark::DoNotOptimize(h.run(arop, "AROP"));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000000);
}
BENCHMARK(BM_AropSum<integer_text>)->Name("BM_AropSum/integers")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AropSum<decimal_text>)->Name("BM_AropSum/decimals")->Unit(benchmark::kMillisecond);

void BM_NumericElement(benchmark::State& state) {
  std::vector<std::string> texts;
  // Odd indexes are integers, even ones decimals. The count is a power of two, so the mask below
  // wraps: counter 4096 reads text 0 again.
  for (int i = 0; i < 4096; ++i) texts.push_back(i % 2 ? integer_text(i) : decimal_text(i));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(commands::arrays::detail::numeric_element(texts[i++ & 4095]));
  }
}
BENCHMARK(BM_NumericElement);

void BM_ArsetFillMillion(benchmark::State& state) {
  for (auto _ : state) {
    // Built inside the timed loop so that each pass fills an empty array instead of overwriting
    // one; the time therefore includes creating and destroying the store.
    Handle h;
    fill(h, "k", [](int) { return std::string(16, 'v'); });
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000000);
}
BENCHMARK(BM_ArsetFillMillion)->Unit(benchmark::kMillisecond);

}  // namespace
