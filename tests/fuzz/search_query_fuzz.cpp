// libFuzzer target: the search query language.
//
// The input is one query text, parsed against a fixed schema with every kind
// of field and a few parameters, with and without stem expansion. Each run
// checks that the parser answers with a tree or an error and never crashes;
// that a syntax error's offset lies inside the text or at its end; and that
// the tree stays within the clause and nesting bounds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "search/query/parser.h"

using namespace velmor;

namespace {

[[noreturn]] void broken(const char* what, int line) {
  std::fprintf(stderr, "search_query_fuzz: broken invariant at line %d: %s\n", line, what);
  std::abort();
}
#define CHECK(cond)                       \
  do {                                    \
    if (!(cond)) broken(#cond, __LINE__); \
  } while (0)

const search::IndexSchema& schema() {
  static const search::IndexSchema idx = [] {
    search::IndexSchema idx;
    auto add = [&](const char* name, search::FieldType type) -> search::SchemaField& {
      search::SchemaField f;
      f.identifier = name;
      f.type = type;
      idx.fields.push_back(f);
      return idx.fields.back();
    };
    add("title", search::FieldType::Text);
    add("body", search::FieldType::Text).options.nostem = true;
    add("price", search::FieldType::Numeric);
    add("tags", search::FieldType::Tag);
    add("v", search::FieldType::Vector).dim = 2;
    idx.synonyms["g"] = {"car", "automobile"};
    return idx;
  }();
  return idx;
}

const search::query::Params& params() {
  static const search::query::Params p = [] {
    search::query::Params p;
    p["b"] = std::string(8, '\0');
    p["k"] = "3";
    p["t"] = "Word";
    p["bin"] = "\xff";
    return p;
  }();
  return p;
}

// Clauses nested below `f`, counting `f` itself; bounded by the parser's guard.
std::size_t depth(const search::query::Filter& f) {
  namespace q = search::query;
  if (const auto* a = f.as<q::And>()) return 1 + std::max(depth(*a->left), depth(*a->right));
  if (const auto* o = f.as<q::Or>()) return 1 + std::max(depth(*o->left), depth(*o->right));
  if (const auto* n = f.as<q::Not>()) return 1 + depth(*n->child);
  if (const auto* n = f.as<q::Optional>()) return 1 + depth(*n->child);
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool verbatim = data[0] & 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto r = search::query::parse_query(text, params(), schema(), {verbatim, std::nullopt});
  if (const auto* err = std::get_if<std::string>(&r)) {
    CHECK(!err->empty());
    constexpr std::string_view AT = "Syntax error at offset ";
    if (err->rfind(AT, 0) == 0 && err->find(':') == std::string::npos) {
      const std::size_t offset = std::strtoull(err->c_str() + AT.size(), nullptr, 10);
      CHECK(offset <= text.size());
    }
    return 0;
  }
  // Every AND, OR, NOT and optional node costs a clause; only a word's few
  // synonym and stem alternatives come on top.
  CHECK(depth(std::get<search::query::Query>(r).filter) <= search::query::MAX_CLAUSES + 8);
  return 0;
}
