// The search query parser: short queries per second per thread, one query
// text each for the common shapes (a word with its stem alternatives, a
// VERBATIM word, a tag, a numeric range, tag AND range, a fuzzy term, a
// KNN tail with a tag filter) and a mix cycling through all of them.
//
// Run alone and pinned, under the machine's benchmark lock:
//   flock /tmp/velmor-bench.lock taskset -c 4 build/release/bench/query_parse_bench
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "search/query/parser.h"

namespace {

namespace s = velmor::search;
namespace q = velmor::search::query;

const s::IndexSchema& schema() {
  static const s::IndexSchema idx = [] {
    s::IndexSchema idx;
    auto add = [&](const char* name, s::FieldType type) -> s::SchemaField& {
      s::SchemaField f;
      f.identifier = name;
      f.type = type;
      idx.fields.push_back(f);
      return idx.fields.back();
    };
    add("title", s::FieldType::Text);
    add("body", s::FieldType::Text);
    add("price", s::FieldType::Numeric);
    add("tags", s::FieldType::Tag);
    add("v", s::FieldType::Vector).dim = 4;
    return idx;
  }();
  return idx;
}

const q::Params& params() {
  static const q::Params p = [] {
    q::Params p;
    p["b"] = std::string(16, '\0');
    return p;
  }();
  return p;
}

struct Shape {
  const char* query;
  bool verbatim;
};
const Shape SHAPES[] = {
    {"hello", false},
    {"hello", true},
    {"@tags:{red}", false},
    {"@price:[10 20]", false},
    {"@tags:{red | blue} @price:[(10 +inf]", false},
    {"%helo%", false},
    {"@tags:{red}=>[KNN 10 @v $b]", false},
    {"hello world -quiet", true},
};

void parse_one(benchmark::State& state, const Shape& shape) {
  const q::ParseOptions options{shape.verbatim, std::nullopt};
  for (auto _ : state) {
    auto r = q::parse_query(shape.query, params(), schema(), options);
    benchmark::DoNotOptimize(r);
    if (r.index() != 0) state.SkipWithError("query refused");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ParseShape(benchmark::State& state) {
  const Shape& shape = SHAPES[state.range(0)];
  state.SetLabel(std::string(shape.query) + (shape.verbatim ? " VERBATIM" : ""));
  parse_one(state, shape);
}
BENCHMARK(BM_ParseShape)->DenseRange(0, sizeof SHAPES / sizeof SHAPES[0] - 1);

void BM_ParseMix(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    const Shape& shape = SHAPES[i++ % (sizeof SHAPES / sizeof SHAPES[0])];
    auto r = q::parse_query(shape.query, params(), schema(), {shape.verbatim, std::nullopt});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseMix);

}  // namespace
