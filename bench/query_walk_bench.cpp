// The query side's per-search work over an index of 20,000 hashes: the
// per-document evaluation of common tree shapes, planning a tag or range
// against the postings, the candidate walk (exact answers taken unread,
// and a superset evaluated per document), and the first page in key order
// and in numeric order.
//
// Run alone and pinned, under the machine's benchmark lock:
//   flock /tmp/velmor-bench.lock taskset -c 4 build/release/bench/query_walk_bench
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "commands/helpers/helpers.h"
#include "search/catalogue/catalogue.h"
#include "search/catalogue/project.h"
#include "search/query/eval.h"
#include "search/query/filter_walk.h"
#include "search/query/first_pages.h"
#include "search/query/parser.h"
#include "search/query/plan.h"
#include "store/store.h"
#include "types/hash.h"

namespace {

namespace s = velmor::search;
namespace q = velmor::search::query;
namespace p = velmor::search::postings;

// The count fixes the sizes below: every fourth document is red (5,000), and prices run 0 to 999,
// each shared by 20 documents, so [100 200] covers 101 prices and 2,020 documents.
constexpr int DOCS = 20000;

struct World {
  velmor::store::Store store = velmor::store::new_store(1, 16);
  s::IndexSchema schema;
  s::IndexDef def;

  World() {
    auto add = [&](const char* name, s::FieldType type) {
      s::SchemaField f;
      f.identifier = name;
      f.type = type;
      schema.fields.push_back(f);
    };
    add("title", s::FieldType::Text);
    add("tags", s::FieldType::Tag);
    add("price", s::FieldType::Numeric);
    schema.name = "idx";
    schema.prefixes = {"doc:"};
    // Comes after the fields, name and prefixes are set, since the definition is derived from
    // them. The schema itself stays in use, because parse() reads it.
    def = s::into_def(schema);
    static const char* COLOURS[] = {"red", "green", "blue", "black"};
    for (int i = 0; i < DOCS; ++i) {
      const std::string key = "doc:" + std::to_string(i);
      const std::vector<std::pair<std::string, std::string>> pairs = {
          {"title", i % 3 ? "quick brown fox" : "lazy dog sleeps"},
          {"tags", COLOURS[i % 4]},
          {"price", std::to_string(i % 1000)}};
      velmor::types::FieldMap map;
      // Store and postings are filled from the same pairs under the same key, so a walk that reads
      // a document finds the values it was indexed with.
      for (const auto& [n, v] : pairs) map.insert(n, velmor::types::ElemBytes(v));
      velmor::commands::helpers::store_value(store, 0, key, velmor::types::VelmorValue::from_hash(std::move(map)));
      std::vector<std::pair<std::string_view, std::string_view>> views;
      // The views borrow the strings in pairs, which live until the end of this turn. Binding by
      // reference matters: with a copy, each view would dangle after its own step.
      for (const auto& [n, v] : pairs) views.emplace_back(n, v);
      s::index_fields(def, key, views, s::IndexMode::Whole);
    }
  }
  // Parses with stemming off (VERBATIM) and no parameters. A refused query makes std::get throw,
  // so a mistyped benchmark query ends the run instead of timing nothing.
  q::Filter parse(const char* text) const {
    return std::move(std::get<q::Query>(q::parse_query(text, q::Params{}, schema, {true, std::nullopt})).filter);
  }
};

// Built on the first call and then shared by all benchmarks here. They call it before their timed
// loop, so filling the index is not measured.
World& world() {
  static World w;
  return w;
}

const char* SHAPES[] = {"@tags:{red}", "@price:[100 200]", "brown", "%brwn%", "\"brown fox\"",
                        "@tags:{red} @price:[100 200] -fox"};

// Evaluates against a document built by hand; the world only supplies the schema for parsing. Its
// title contains fox, the word the last shape negates.
void BM_Eval(benchmark::State& state) {
  const q::Filter f = world().parse(SHAPES[state.range(0)]);
  const q::FieldList doc({{"title", "The quick brown fox jumps"}, {"tags", "Red, blue"}, {"price", "150"}});
  for (auto _ : state) benchmark::DoNotOptimize(q::eval(f, doc));
  state.SetLabel(SHAPES[state.range(0)]);
}
// The bounds are indexes into SHAPES, so they have to change with its length.
BENCHMARK(BM_Eval)->DenseRange(0, 5);

void BM_Plan(benchmark::State& state) {
  World& w = world();
  const q::Filter f = w.parse(state.range(0) ? "@price:[100 200]" : "@tags:{red}");
  for (auto _ : state) benchmark::DoNotOptimize(q::plan(w.store, 0, w.def, f, nullptr));
  state.SetLabel(state.range(0) ? "range" : "tag");
}
BENCHMARK(BM_Plan)->Arg(0)->Arg(1);

void BM_FilterEach(benchmark::State& state) {
  World& w = world();
  // Exact: every candidate taken unread; superset: each one evaluated.
  const q::Filter f = w.parse(state.range(0) ? "@tags:{red} %brwn%" : "@tags:{red}");
  // Counting in the callback gives each visit a visible effect. Of the 5,000 red documents, 3,333
  // have brown in the title; those with i % 12 == 0 do not.
  uint64_t n = 0;
  for (auto _ : state) {
    q::filter_each(w.store, 0, w.def, f, nullptr, std::nullopt,
                   [&](std::string_view, const q::DocFields&, const nlohmann::ordered_json*) { ++n; });
  }
  benchmark::DoNotOptimize(n);
  state.SetLabel(state.range(0) ? "superset, evaluated" : "exact, unread");
}
BENCHMARK(BM_FilterEach)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FirstPage(benchmark::State& state) {
  World& w = world();
  // Planned and counted once, outside the loop, so only cutting the page of 10 is timed. The query
  // must be one that yields a plan, as the result is dereferenced directly.
  const std::optional<q::QueryPlan> plan = q::plan(w.store, 0, w.def, w.parse("@tags:{red}"), nullptr);
  const uint64_t total = plan->ids.count();
  for (auto _ : state) {
    // A fresh read guard per pass, as a search would take; it must outlive the page call, which
    // reads the postings through it.
    auto g = w.def.postings->read();
    p::Deadline d;
    if (state.range(0)) {
      benchmark::DoNotOptimize(q::first_by_number(*g, "price", plan->ids, 10, true, d));
    } else {
      benchmark::DoNotOptimize(q::first_by_key(*g, plan->ids, 10, total, d));
    }
  }
  state.SetLabel(state.range(0) ? "by price" : "by key");
}
BENCHMARK(BM_FirstPage)->Arg(0)->Arg(1);

}  // namespace
