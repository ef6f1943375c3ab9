// libFuzzer target: the aggregation expression language.
//
// The input is one expression text. Each run parses it, and when it parses,
// renders the tree and evaluates it on a fixed row. Checks: nothing crashes;
// a white-space-only text never parses; the tree stays within the bounds the
// token limit implies; and a valid UTF-8 expression evaluates to a value
// whose text form is valid UTF-8 (quoted texts, functions and formatters cut
// texts only at character boundaries).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "search/aggregate/expr.h"

using namespace velmor;

namespace {

[[noreturn]] void broken(const char* what, int line) {
  std::fprintf(stderr, "agg_expr_fuzz: broken invariant at line %d: %s\n", line, what);
  std::abort();
}
#define CHECK(cond)                       \
  do {                                    \
    if (!(cond)) broken(#cond, __LINE__); \
  } while (0)

namespace a = search::aggregate;

const a::Row& row() {
  static const a::Row r{{"price", "10"}, {"name", "Stra\xc3\x9f" "e \xce\xa3"}, {"e", ""},  {"n", "nan"},
                        {"t", "1709190309"}, {"csv", "a,b,\xc3\xa9"},          {"neg", "-0"}, {"big", "1e308"}};
  return r;
}

std::size_t nodes(const a::Expr& e) {
  std::size_t n = 1;
  if (e.left) n += nodes(*e.left);
  if (e.right) n += nodes(*e.right);
  for (const a::Expr& arg : e.args) n += nodes(arg);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto e = a::parse(text);
  if (!e) return 0;
  CHECK(!base::trim_unicode_space(text).empty());
  // Every token makes at most one node and one missing operand beside it.
  CHECK(nodes(*e) <= 2 * a::MAX_TOKENS + 1);
  CHECK(!a::describe(*e).empty());
  const a::Value v = a::eval(*e, row());
  if (base::is_valid_utf8(text)) CHECK(base::is_valid_utf8(v.as_str()));
  return 0;
}
