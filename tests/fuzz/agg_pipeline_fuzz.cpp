// libFuzzer target: the aggregation pipeline's reading of command words.
//
// The input is split into words at newlines and run as the steps of an
// FT.AGGREGATE over a few fixed rows (numbers, texts, a missing field, a
// nested value, "__key" and "__score"), then turned into reply fields, pair
// lists, result replies in both protocols and a cursor that is read to its
// end. Each run checks that nothing crashes, that no step makes rows out of
// nothing (every step keeps, drops or groups rows), and that a cursor read
// to its end is gone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "search/aggregate/cursors.h"
#include "search/aggregate/output.h"
#include "search/aggregate/pipeline.h"

using namespace velmor::search::aggregate;

namespace {

[[noreturn]] void broken(const char* what, int line) {
  std::fprintf(stderr, "agg_pipeline_fuzz: broken invariant at line %d: %s\n", line, what);
  std::abort();
}
#define CHECK(cond)                       \
  do {                                    \
    if (!(cond)) broken(#cond, __LINE__); \
  } while (0)

Rows fixed_rows() {
  Rows rows;
  const char* prices[] = {"10", "20", "5", "abc", "-0"};
  const char* tags[] = {"red", "blue", "red", "", "nan"};
  for (int i = 0; i < 5; ++i) {
    Row r;
    r.emplace("__key", "doc:" + std::to_string(i));
    r.emplace("__score", std::to_string(i) + ".5");
    if (i != 3) r.emplace("price", prices[i]);
    r.emplace("t", tags[i]);
    if (i == 1) r.emplace("n", std::string(1, NESTED) + "[\"a\",{\"b\":[1,null]}]");
    rows.push_back(std::move(r));
  }
  return rows;
}

// A clock that never moves: no cursor goes idle.
int64_t fuzz_clock() { return 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> words{"FT.AGGREGATE", "idx", "*"};
  std::size_t from = 0;
  while (from <= text.size() && words.size() < 256) {
    const std::size_t nl = text.find('\n', from);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    words.push_back(text.substr(from, end - from));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  for (std::size_t i = 3; i < words.size(); ++i) CHECK(clause_end(words, i) > i);

  RunResult run = run_within(fixed_rows(), words, 3, std::nullopt);
  CHECK(run.rows.size() <= 5);
  CHECK(!run.timed_out);
  const OutputFields fields = output_fields(words, size % 2 == 1);
  std::vector<PairList> lists = pair_lists(std::move(run.rows), fields);
  for (uint8_t protocol : {2, 3}) CHECK(!rows_reply(protocol, lists.size(), lists, false).empty());

  // One row per batch: a read per remaining row, the last one answering id 0
  // and taking the cursor with it.
  CursorTable table(&fuzz_clock);
  const std::size_t rows = lists.size();
  std::string reply = table.open(3, CursorIndex{"idx", 1}, CursorOwner{"default", 1}, std::move(lists), 1, 1000, false);
  for (std::size_t reads = 0;; ++reads) {
    CHECK(reply.starts_with("*2\r\n") && reply.ends_with("\r\n"));
    const std::size_t colon = reply.rfind(':');
    const uint64_t id = std::strtoull(reply.c_str() + colon + 1, nullptr, 10);
    if (id == 0) {
      CHECK(reads + 1 >= rows);
      break;
    }
    CHECK(reads + 1 < rows);
    reply = table.read(3, CursorIndex{"idx", 1}, CursorOwner{"default", 1}, id, {});
  }
  CHECK(table.size() == 0);
  return 0;
}
