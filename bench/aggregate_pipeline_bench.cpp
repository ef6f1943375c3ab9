// The aggregation pipeline over 1 M rows (a key, one of 16 tags, a decimal
// price): GROUPBY 1 @tag with COUNT and SUM, SORTBY @price DESC MAX 10 and a
// full SORTBY, against a plain pass that reads both fields of every row and
// parses the price (the least any step over the rows does). Each step
// consumes its rows, as in a command, so the "plain pass + release" figure
// also frees them; fresh rows are copied in outside the timing.
// Also a cursor READ of 1,000 rows of three fields (key, tag, price) from a
// cursor holding 100,000, reply built (goal: at most 2 ms).
//
// Run alone and pinned, under the machine's benchmark lock:
//   flock /tmp/velmor-bench.lock taskset -c 4 build/release/bench/aggregate_pipeline_bench
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "search/aggregate/cursors.h"
#include "search/aggregate/pipeline.h"

namespace {

namespace a = velmor::search::aggregate;

constexpr std::size_t ROWS = 1'000'000;

const a::Rows& source_rows() {
  static const a::Rows rows = [] {
    std::mt19937_64 gen(7);
    a::Rows out;
    out.reserve(ROWS);
    for (std::size_t i = 0; i < ROWS; ++i) {
      a::Row r;
      r.emplace("__key", "doc:" + std::to_string(i));
      r.emplace("tag", "tag" + std::to_string(gen() % 16));
      r.emplace("price", std::to_string(gen() % 100000) + "." + std::to_string(gen() % 100));
      out.push_back(std::move(r));
    }
    return out;
  }();
  return rows;
}

std::vector<std::string_view> words(std::initializer_list<std::string_view> w) { return w; }

double plain_pass(const a::Rows& rows) {
  double sum = 0;
  for (const a::Row& r : rows) {
    const auto tag = r.find("tag");
    const auto price = r.find("price");
    if (tag != r.end()) benchmark::DoNotOptimize(tag->second.data());
    if (price != r.end()) sum += a::read_float_text(price->second).value_or(0);
  }
  return sum;
}

void BM_PlainPass(benchmark::State& state) {
  const a::Rows& rows = source_rows();
  for (auto _ : state) benchmark::DoNotOptimize(plain_pass(rows));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ROWS));
}

void BM_PlainPassAndRelease(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    a::Rows rows = source_rows();
    state.ResumeTiming();
    benchmark::DoNotOptimize(plain_pass(rows));
    a::Rows().swap(rows);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ROWS));
}

void run_steps(benchmark::State& state, const std::vector<std::string_view>& args) {
  for (auto _ : state) {
    state.PauseTiming();
    a::Rows rows = source_rows();
    state.ResumeTiming();
    a::RunResult r = a::run_within(std::move(rows), args, 3, std::nullopt);
    benchmark::DoNotOptimize(r.rows.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ROWS));
}

void BM_GroupbyCountSum(benchmark::State& state) {
  run_steps(state, words({"FT.AGGREGATE", "idx", "*", "GROUPBY", "1", "@tag", "REDUCE", "COUNT", "0", "REDUCE",
                          "SUM", "1", "@price"}));
}

void BM_SortbyMax10(benchmark::State& state) {
  run_steps(state, words({"FT.AGGREGATE", "idx", "*", "SORTBY", "2", "@price", "DESC", "MAX", "10"}));
}

void BM_SortbyAll(benchmark::State& state) {
  run_steps(state, words({"FT.AGGREGATE", "idx", "*", "SORTBY", "2", "@price", "DESC"}));
}

// A fixed clock: no cursor ever goes idle during the run.
int64_t frozen_clock() { return 1; }

void BM_CursorRead1000(benchmark::State& state) {
  constexpr std::size_t CURSOR_ROWS = 100'000;
  static const std::vector<a::PairList> lists = [] {
    std::vector<a::PairList> out;
    for (const a::Row& r : source_rows()) {
      if (out.size() == CURSOR_ROWS) break;
      a::PairList l;
      for (const char* f : {"__key", "tag", "price"}) l.emplace_back(f, r.find(f)->second);
      out.push_back(std::move(l));
    }
    return out;
  }();
  a::CursorTable table(&frozen_clock);
  uint64_t id = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (id == 0) {
      state.PauseTiming();
      const velmor::resp::write::Frame first = table.open(2, "idx", lists, 1000, 300000, false);
      // The reply ends with the cursor's id: ":<id>\r\n".
      const std::size_t colon = first.rfind(':');
      id = std::stoull(first.substr(colon + 1));
      state.ResumeTiming();
    }
    const velmor::resp::write::Frame page = table.read(2, "idx", id, {});
    bytes += page.size();
    const std::size_t colon = page.rfind(':');
    if (page.compare(colon, 4, ":0\r\n") == 0) id = 0;
    benchmark::DoNotOptimize(page.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 1000));
  state.counters["reply_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_PlainPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPassAndRelease)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupbyCountSum)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortbyMax10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortbyAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CursorRead1000)->Unit(benchmark::kMicrosecond);

}  // namespace
