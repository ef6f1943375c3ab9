// Aggregation expressions: APPLY and FILTER over rows, per thread.
//
// APPLY evaluates "@price * @qty + @tax / 2" (three operators over three
// fields read as float texts) on each row and stores the result's text form
// into the row, as the pipeline's APPLY step does; the row set is reused, so
// after the first pass the output field is overwritten in place. FILTER
// evaluates a comparison chain and counts the rows it keeps. Parse measures
// one expression text read into a tree.
//
// Run alone and pinned, under the machine's benchmark lock:
//   flock /tmp/velmor-bench.lock taskset -c 4 build/release/bench/agg_expr_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "search/aggregate/expr.h"

namespace {

namespace a = velmor::search::aggregate;

// Prices with cents, small integer quantities and taxes: the shapes of
// document fields.
std::vector<a::Row> rows(std::size_t n) {
  std::vector<a::Row> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i]["price"] = std::to_string(10 + i % 90) + "." + std::to_string(i % 100);
    out[i]["qty"] = std::to_string(1 + i % 7);
    out[i]["tax"] = std::to_string(i % 13);
    out[i]["name"] = "item" + std::to_string(i);
  }
  return out;
}

void apply(benchmark::State& state, const char* text) {
  const a::Expr e = *a::parse(text);
  std::vector<a::Row> rs = rows(4096);
  const std::string field = "total";
  for (auto _ : state) {
    for (a::Row& r : rs) {
      a::Value v = a::eval(e, r);
      auto it = r.find(field);
      if (it == r.end()) it = r.emplace(field, std::string()).first;
      it->second.clear();
      v.append_str(it->second);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rs.size()));
}

void BM_ApplyArithmetic(benchmark::State& state) { apply(state, "@price * @qty + @tax / 2"); }
BENCHMARK(BM_ApplyArithmetic);

void BM_ApplyIntegerResult(benchmark::State& state) { apply(state, "@qty * 3 + @tax - 1"); }
BENCHMARK(BM_ApplyIntegerResult);

void BM_ApplyFunction(benchmark::State& state) { apply(state, "upper(@name) + \"-\" + format(\"%d\", @qty)"); }
BENCHMARK(BM_ApplyFunction);

void BM_Filter(benchmark::State& state) {
  const a::Expr e = *a::parse("@price > 20 && @qty < 4 || @tax == 3");
  const std::vector<a::Row> rs = rows(4096);
  for (auto _ : state) {
    std::size_t kept = 0;
    for (const a::Row& r : rs) kept += a::eval(e, r).is_true();
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rs.size()));
}
BENCHMARK(BM_Filter);

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(a::parse("if(@price * @qty > 100, upper(@name), format(\"%g\", @tax / 2))"));
}
BENCHMARK(BM_Parse);

}  // namespace
