// libFuzzer target: the JSONPath compiler and evaluator, and the strict JSON
// reader and compact writer they work on.
//
// The input is a path text, then a NUL byte, then a JSON text (no NUL: the
// whole input is the path and the document is {"a":[1,"x",{"b":null}]}).
// Each run checks:
// - Query::parse takes any bytes and either compiles or answers a message
//   that begins "invalid path: ";
// - the reader takes any bytes; what it reads is written compactly, and that
//   text reads back to a value written the same way;
// - on a document that reads, values, locations and new_member run to the
//   end; every location leads to a value, no location is listed twice, and a
//   path yields at least as many values as locations.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "json_path/json_path.h"
#include "types/json_text.h"

using namespace velmor;
using json_path::Query;

namespace {

[[noreturn]] void broken(const char* what, int line) {
  std::fprintf(stderr, "json_path_fuzz: broken invariant at line %d: %s\n", line, what);
  std::abort();
}
#define CHECK(cond)                       \
  do {                                    \
    if (!(cond)) broken(#cond, __LINE__); \
  } while (0)

const char* const DEFAULT_DOC = R"({"a":[1,"x",{"b":null}],"c":{"a":2.5}})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view path = input.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? std::string_view(DEFAULT_DOC) : input.substr(nul + 1);

  std::optional<types::JsonDoc> doc = types::json_text::read(text);
  if (doc) {
    const std::string once = types::json_text::to_compact(*doc);
    std::optional<types::JsonDoc> again = types::json_text::read(once);
    CHECK(again.has_value());
    CHECK(types::json_text::to_compact(*again) == once);
  }

  auto parsed = Query::parse(path);
  if (auto* e = std::get_if<std::string>(&parsed)) {
    CHECK(e->rfind("invalid path: ", 0) == 0);
    return 0;
  }
  const Query& q = std::get<Query>(parsed);
  if (!doc) return 0;
  const json_path::Values vs = q.values(*doc);
  for (std::size_t i = 0; i < vs.size(); ++i) CHECK(vs.items[i] != nullptr);
  bool incomplete = false;
  const std::vector<json_path::Location> locs = q.locations(*doc, &incomplete);
  std::set<json_path::Location> seen;
  for (const auto& loc : locs) {
    CHECK(json_path::walk(*doc, loc) != nullptr);
    CHECK(seen.insert(loc).second);
  }
  if (q.is_path() && !incomplete && !vs.incomplete) CHECK(vs.size() >= locs.size());
  if (auto nm = q.new_member(*doc)) {
    const types::JsonDoc* parent = json_path::walk(*doc, nm->parent);
    CHECK(parent != nullptr && parent->is_object());
  }
  return 0;
}
