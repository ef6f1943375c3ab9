// libFuzzer target: the FT.HYBRID request reader.
//
// The input is a command line, one argument per line (any bytes but a line
// feed), after "FT.HYBRID". Each run checks that the reader answers with a
// request or an "ERR " text and never crashes, and that an accepted request
// holds what its final checks promise: a query, a vector field, the vector
// parameter among the parameters, and a pipeline start that points at a
// GROUPBY, APPLY or FILTER word of the line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/names.h"
#include "search/aggregate/hybrid_request.h"

using namespace velmor;

namespace {

[[noreturn]] void broken(const char* what, int line) {
  std::fprintf(stderr, "hybrid_request_fuzz: broken invariant at line %d: %s\n", line, what);
  std::abort();
}
#define CHECK(cond)                       \
  do {                                    \
    if (!(cond)) broken(#cond, __LINE__); \
  } while (0)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args = {"FT.HYBRID"};
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = input.find('\n', start);
    args.push_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const auto r = search::aggregate::parse_hybrid(args);
  if (const auto* e = std::get_if<std::string>(&r)) {
    CHECK(e->starts_with("ERR "));
    return 0;
  }
  const auto& q = std::get<search::aggregate::HybridQuery>(r);
  CHECK(args.size() >= 6);
  CHECK(!q.query.empty());
  CHECK(!q.vector_field.empty());
  CHECK(q.params.contains(q.vector_param));
  if (q.pipeline_start) {
    CHECK(*q.pipeline_start >= 2 && *q.pipeline_start < args.size());
    const std::string_view w = args[*q.pipeline_start];
    CHECK(base::is_word(w, "GROUPBY") || base::is_word(w, "APPLY") || base::is_word(w, "FILTER"));
  }
  return 0;
}
