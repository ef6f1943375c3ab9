// libFuzzer target: the option words of FT.SEARCH and the option readers the
// query commands share.
//
// The input is one command: words separated by NUL bytes, the first three
// standing for the command name, the index and the query. Each run checks
// that the option parser answers with a record or an error and never
// crashes; that a record's LIMIT count stays within MAXSEARCHRESULTS and its
// listed options lie inside the command, in order, without overlapping; and
// that the VERBATIM/LANGUAGE and PARAMS readers never crash either.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/search/search_args.h"

using namespace velmor;

namespace {

[[noreturn]] void broken(const char* what, int line) {
  std::fprintf(stderr, "search_args_fuzz: broken invariant at line %d: %s\n", line, what);
  std::abort();
}
#define CHECK(cond)                       \
  do {                                    \
    if (!(cond)) broken(#cond, __LINE__); \
  } while (0)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> words{"FT.SEARCH", "idx", "*"};
  std::size_t start = 0;
  while (start <= input.size() && words.size() < 4096) {
    const std::size_t end = input.find('\0', start);
    words.push_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  auto r = commands::search::parse_search_args(words);
  if (const auto* err = std::get_if<std::string>(&r)) {
    CHECK(!err->empty());
  } else {
    const commands::search::SearchArgs& a = std::get<commands::search::SearchArgs>(r);
    CHECK(a.limit <= 1000000);
    std::size_t next = 3;
    for (const commands::search::OptionAt& o : a.options) {
      CHECK(o.at >= next);
      CHECK(o.words >= 1);
      CHECK(o.at + o.words <= words.size());
      next = o.at + o.words;
    }
  }
  (void)commands::search::query_options(words);
  (void)commands::search::params_of(words);
  return 0;
}
