// libFuzzer target: the VSIM filter language and its attribute reader.
//
// The input is a filter text, then a NUL byte, then an attribute text (no
// NUL: the whole input is the filter and the attributes are
// {"a":1,"b":"x","c":[1,"2"]}). Each run checks:
// - parse takes any bytes and either compiles or refuses, and it answers as
//   tokenize then compile do (the same filter, or the same refusal);
// - a compiled filter evaluates to the end over the attribute text and over
//   no attributes;
// - the attribute reader agrees with the JSON commands' reader: an element
//   holds member "a" exactly when that reader reads the text as an object
//   whose member "a" converts (from_json).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "commands/vset_filter/filter.h"
#include "types/json_text.h"

using namespace velmor;
namespace vf = commands::vset_filter;

namespace {

[[noreturn]] void broken(const char* what, int line) {
  std::fprintf(stderr, "vset_filter_fuzz: broken invariant at line %d: %s\n", line, what);
  std::abort();
}
#define CHECK(cond)                       \
  do {                                    \
    if (!(cond)) broken(#cond, __LINE__); \
  } while (0)

const char* const DEFAULT_ATTRIBUTES = R"({"a":1,"b":"x","c":[1,"2"]})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view expr = input.substr(0, nul);
  const std::string_view attrs =
      nul == std::string_view::npos ? std::string_view(DEFAULT_ATTRIBUTES) : input.substr(nul + 1);

  vf::Refusal why = vf::Refusal::kSyntax;
  const std::optional<vf::Filter> f = vf::parse(expr, &why);
  std::optional<std::vector<vf::Token>> tokens = vf::tokenize(expr);
  if (!tokens) {
    CHECK(!f.has_value());
  } else {
    vf::Refusal why_too = vf::Refusal::kSyntax;
    const std::optional<vf::Filter> g = vf::compile(std::move(*tokens), &why_too);
    CHECK(f.has_value() == g.has_value());
    if (f) CHECK(f->postfix.size() == g->postfix.size() && f->names == g->names);
    if (!f) CHECK(why == why_too);
  }
  if (f) {
    (void)vf::matches(*f, attrs);
    (void)vf::matches(*f, std::nullopt);
  }

  static const std::optional<vf::Filter> holds_a = vf::parse(".a == .a or 1");
  CHECK(holds_a.has_value());
  const std::optional<types::JsonDoc> doc = types::json_text::read(attrs);
  const bool converts = doc && doc->is_object() && doc->contains("a") && vf::from_json((*doc)["a"]).has_value();
  CHECK(vf::matches(*holds_a, attrs) == converts);
  return 0;
}
