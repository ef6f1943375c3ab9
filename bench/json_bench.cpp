// JSON documents: the strict reader and the compact writer on a 10 MB mixed
// document, JSON.SET of one member in an object of 10,000 members (the cost
// of the linear member lookup), a filter over 100,000 array elements and a
// pathological pattern over a 10 KB string (both must stay linear).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "command_context/context.h"
#include "commands/json/json.h"
#include "json_path/json_path.h"
#include "store/store.h"
#include "types/json_text.h"
#include "process/services.h"

using namespace velmor;

namespace {

// About 10 MB of objects, arrays, strings with escapes, integers and doubles.
const std::string& mixed_text() {
  static const std::string text = [] {
    std::string t = "[";
    for (int i = 0; t.size() < (10u << 20); ++i) {
      if (i) t += ",";
      t += R"({"id":)" + std::to_string(i) + R"(,"name":"user \")" + std::to_string(i) +
           R"(\" é","score":)" + std::to_string(i * 0.37) +
           R"(,"tags":["a","bb","ccc"],"ok":true,"none":null,"nested":{"x":-12345,"y":[1.5,2.25,1e-7]}})";
    }
    return t + "]";
  }();
  return text;
}

// Reading only: each document is freed outside the timed part (a stored
// document is freed when it is overwritten or deleted, not by the read).
void BM_ReadMixed10MB(benchmark::State& state) {
  const std::string& text = mixed_text();
  for (auto _ : state) {
    std::optional<types::JsonDoc> doc = types::json_text::read(text);
    benchmark::DoNotOptimize(doc);
    state.PauseTiming();
    doc.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadMixed10MB)->Unit(benchmark::kMillisecond);

void BM_WriteCompact10MB(benchmark::State& state) {
  const types::JsonDoc doc = *types::json_text::read(mixed_text());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = types::json_text::to_compact(doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteCompact10MB)->Unit(benchmark::kMillisecond);

struct Handle {
  std::shared_ptr<command_context::Services> services = process::new_services(store::new_store(1, 64));
  uint64_t db = 0;
  std::string run(const std::vector<std::string_view>& argv) {
    std::string name(argv[0]);
    command_context::CommandContext ctx{.argv = argv, .db = db, .user = "default", .peer_addr = "", .services = *services};
    return *commands::json::handle(ctx, name);
  }
};

// The last member of a 10,000-member object is overwritten, then a new one
// is added and removed: each walks the whole member list.
void BM_SetMemberIn10kObject(benchmark::State& state) {
  Handle h;
  std::string obj = "{";
  for (int i = 0; i < 10000; ++i) obj += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
  obj += "}";
  h.run({"JSON.SET", "k", "$", obj});
  for (auto _ : state) {
    benchmark::DoNotOptimize(h.run({"JSON.SET", "k", "$.m9999", "1"}));
    benchmark::DoNotOptimize(h.run({"JSON.SET", "k", "$.fresh", "1"}));
    benchmark::DoNotOptimize(h.run({"JSON.DEL", "k", "$.fresh"}));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 3);
}
BENCHMARK(BM_SetMemberIn10kObject)->Unit(benchmark::kMicrosecond);

void BM_GetSetSmallDocument(benchmark::State& state) {
  Handle h;
  std::string doc = R"({"a":{"b":"x"},"pad":")" + std::string(1000, 'p') + "\"}";
  h.run({"JSON.SET", "k", "$", doc});
  for (auto _ : state) {
    benchmark::DoNotOptimize(h.run({"JSON.GET", "k", "$.a.b"}));
    benchmark::DoNotOptimize(h.run({"JSON.SET", "k", "$.a.b", "\"y\""}));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
}
BENCHMARK(BM_GetSetSmallDocument);

void BM_FilterOver100kElements(benchmark::State& state) {
  std::string text = "[";
  for (int i = 0; i < 100000; ++i) text += (i ? ",{\"v\":" : "{\"v\":") + std::to_string(i) + "}";
  text += "]";
  const types::JsonDoc doc = *types::json_text::read(text);
  auto q = std::get<json_path::Query>(json_path::Query::parse("$[?@.v % 7 == 3 && @.v > 10]"));
  for (auto _ : state) benchmark::DoNotOptimize(q.values(doc));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100000);
}
BENCHMARK(BM_FilterOver100kElements)->Unit(benchmark::kMillisecond);

void BM_NestedQuantifierOn10KB(benchmark::State& state) {
  const types::JsonDoc doc = *types::json_text::read(R"({"s":")" + std::string(10240, 'a') + R"(!"})");
  auto q = std::get<json_path::Query>(json_path::Query::parse("$[?@ =~ '(a+)+$']"));
  for (auto _ : state) benchmark::DoNotOptimize(q.values(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 10240);
}
BENCHMARK(BM_NestedQuantifierOn10KB)->Unit(benchmark::kMicrosecond);

}  // namespace
