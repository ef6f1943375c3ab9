// Per-document evaluation of a query tree: tags, numbers, words and their
// matchers, stemming by the document's language, phrases, vector ranges and
// the logic nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "search/query/doc_fields.h"
#include "search/query/eval.h"
#include "search/query/tree.h"
#include "search/text/stem.h"

namespace eval_test {
namespace {

namespace q = velmor::search::query;
namespace t = velmor::search::text;

q::FieldList doc(std::vector<std::pair<std::string, std::string>> pairs) { return q::FieldList(std::move(pairs)); }

q::Filter tag(std::vector<std::string> values, std::vector<std::string> prefixes = {}, std::string sep = ",",
              bool case_sensitive = false) {
  return q::Filter{q::Tag{"t", std::move(values), std::move(prefixes), std::move(sep), case_sensitive}};
}
q::Filter text(q::TextMatch m, std::vector<std::string> fields = {"body"}) {
  return q::Filter{q::Text{std::move(fields), std::move(m)}};
}
q::Filter range(double min, double max, bool min_ex = false, bool max_ex = false) {
  return q::Filter{q::Numeric{"n", min, max, min_ex, max_ex}};
}
q::Filter not_(q::Filter f) { return q::Filter{q::Not{q::box(std::move(f))}}; }

std::string floats(std::vector<float> v) {
  std::string out(v.size() * 4, '\0');
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

struct Case {
  const char* name;
  q::Filter filter;
  std::vector<std::pair<std::string, std::string>> fields;
  bool match;
};

void run(std::vector<Case>& cases) {
  for (Case& c : cases) EXPECT_EQ(q::eval(c.filter, doc(c.fields)), c.match) << c.name;
}

TEST(Eval, TagPiecesAreSplitTrimmedAndFolded) {
  std::vector<Case> cases;
  cases.push_back({"value in the middle", tag({"blue"}), {{"t", "Red , blue,,green"}}, true});
  cases.push_back({"prefix", tag({}, {"gr"}), {{"t", "Red , blue,,green"}}, true});
  cases.push_back({"folded value", tag({"red"}), {{"t", "Red , blue,,green"}}, true});
  cases.push_back({"case-sensitive keeps case", tag({"red"}, {}, ",", true), {{"t", "Red , blue"}}, false});
  cases.push_back({"only separators and blanks", tag({""}, {""}), {{"t", " , ,, "}}, false});
  cases.push_back({"prefix longer than the piece", tag({}, {"greener"}), {{"t", "green"}}, false});
  cases.push_back({"multi-byte separator", tag({"b"}, {}, "\xE2\x82\xAC"), {{"t", "a\xE2\x82\xAC b"}}, true});
  cases.push_back(
      {"a character sharing its lead bytes does not split", tag({"b"}, {}, "\xE2\x82\xAC"), {{"t", "a\xE2\x82\xAD" "b"}}, false});
  cases.push_back({"missing field", tag({"red"}), {{"other", "red"}}, false});
  cases.push_back({"invalid UTF-8 is missing", tag({"red"}), {{"t", "red,\xFF"}}, false});
  run(cases);
}

TEST(Eval, NumbersParseStrictlyAndCompareByIeee) {
  const struct {
    const char* text;
    std::optional<double> value;
  } parsed[] = {{" 42 ", 42.0}, {"4.2e1", 42.0}, {"-1.5", -1.5}, {"0x2A", std::nullopt},
                {"42abc", std::nullopt}, {"", std::nullopt}, {"1,000", std::nullopt}, {"\xFF", std::nullopt}};
  for (const auto& p : parsed) EXPECT_EQ(q::numeric_value(doc({{"n", p.text}}), "n"), p.value) << p.text;
  EXPECT_EQ(q::numeric_value(doc({}), "n"), std::nullopt);

  std::vector<Case> cases;
  cases.push_back({"exclusive minimum excludes it", range(10, 20, true, false), {{"n", "10"}}, false});
  cases.push_back({"inclusive maximum includes it", range(10, 20, true, false), {{"n", "20"}}, true});
  cases.push_back({"not a number fails a range", range(-1e300, 1e300), {{"n", "42abc"}}, false});
  cases.push_back({"not equal: other value", q::Filter{q::NumericNot{"n", 5}}, {{"n", "6"}}, true});
  cases.push_back({"not equal: same value", q::Filter{q::NumericNot{"n", 5}}, {{"n", "5"}}, false});
  cases.push_back({"not equal: nan differs", q::Filter{q::NumericNot{"n", 5}}, {{"n", "nan"}}, true});
  cases.push_back({"not equal: no number", q::Filter{q::NumericNot{"n", 5}}, {{"n", ""}}, false});
  cases.push_back({"nan fails every range", range(-INFINITY, INFINITY), {{"n", "NaN"}}, false});
  run(cases);
}

TEST(Eval, WordMatchersAgainstLowerCasedTokens) {
  const std::vector<std::pair<std::string, std::string>> hello = {{"body", "Hello World"}};
  std::vector<Case> cases;
  cases.push_back({"infix", text(q::Infix{"orl"}), hello, true});
  cases.push_back({"suffix", text(q::Suffix{"ld"}), hello, true});
  cases.push_back({"prefix", text(q::Prefix{"wor"}), hello, true});
  cases.push_back({"exact is compared as stored", text(q::Exact{"World"}), hello, false});
  cases.push_back({"exact", text(q::Exact{"world"}), hello, true});
  cases.push_back({"field not listed", text(q::Exact{"world"}, {"title"}), hello, false});
  cases.push_back({"no field listed", text(q::Exact{"world"}, {}), hello, false});
  cases.push_back({"invalid UTF-8 field is missing", text(q::Exact{"world"}), {{"body", "world \xFF"}}, false});
  cases.push_back({"fuzzy one replacement", text(q::Fuzzy{"hello", 1}), {{"body", "hallo"}}, true});
  cases.push_back({"fuzzy one deletion", text(q::Fuzzy{"hello", 1}), {{"body", "hell"}}, true});
  cases.push_back({"fuzzy swap is two edits", text(q::Fuzzy{"hello", 1}), {{"body", "ehllo"}}, false});
  cases.push_back({"fuzzy length gap", text(q::Fuzzy{"ab", 1}), {{"body", "abcd"}}, false});
  cases.push_back({"fuzzy counts characters", text(q::Fuzzy{"\xC3\xA9t\xC3\xA9", 1}), {{"body", "ete"}}, false});
  cases.push_back({"fuzzy counts characters, near", text(q::Fuzzy{"\xC3\xA9t\xC3\xA9", 2}), {{"body", "ete"}}, true});
  run(cases);
}

TEST(Eval, StemmedTermsUseTheDocumentLanguage) {
  const std::optional<std::string> german = t::index_stem_of(t::Language::German, "katzen");
  ASSERT_TRUE(german);
  ASSERT_FALSE(t::index_stem_of(t::Language::English, "katzen"));  // English leaves it alone
  const std::optional<std::string> run_stem = t::index_stem_of(t::Language::English, "running");
  ASSERT_TRUE(run_stem);

  auto stemmed = [](std::string stem, std::vector<std::string> nostem = {}) {
    q::Stemmed s;
    s.stem = std::move(stem);
    s.unstemmed_fields = std::move(nostem);
    s.language_field = "lang";
    return text(s, {"body", "title"});
  };
  std::vector<Case> cases;
  cases.push_back({"named language", stemmed(*german), {{"lang", "GERMAN"}, {"body", "Katzen"}}, true});
  cases.push_back({"unknown language falls back", stemmed(*german), {{"lang", "klingon"}, {"body", "katzen"}}, false});
  cases.push_back({"language name is not trimmed", stemmed(*german), {{"lang", " german"}, {"body", "katzen"}}, false});
  cases.push_back({"default language", stemmed(*run_stem), {{"body", "Running"}}, true});
  cases.push_back({"a token equal to its stem", stemmed(*run_stem), {{"body", *run_stem}}, false});
  cases.push_back({"NOSTEM field skipped", stemmed(*run_stem, {"body"}), {{"body", "running"}}, false});
  cases.push_back({"other field still stemmed", stemmed(*run_stem, {"body"}), {{"title", "running"}}, true});
  run(cases);

  const uint64_t saved = t::MIN_STEM_LEN.load();
  t::set_min_stem_len(8);  // "running" has 7 bytes
  EXPECT_FALSE(q::eval(stemmed(*run_stem), doc({{"body", "running"}})));
  t::MIN_STEM_LEN.store(saved);
}

TEST(Eval, PhrasesAreConsecutiveTokensInOrder) {
  const q::Filter phrase{q::Phrase{{"body"}, {"quick", "brown"}}};
  const struct {
    const char* body;
    bool match;
  } cases[] = {{"The quick, brown fox", true}, {"brown quick", false}, {"quick red brown", false},
               {"quick", false}, {"a quick brown", true}};
  for (const auto& c : cases) EXPECT_EQ(q::eval(phrase, doc({{"body", c.body}})), c.match) << c.body;
}

TEST(Eval, VectorRangeIncludesItsRadius) {
  q::VectorRange vr;
  vr.field = "v";
  vr.vector = {0.0f, 0.0f};
  vr.radius = 0.25;  // squared L2: (0.5, 0) lies exactly on it
  const q::Filter f{vr};
  std::string exact = floats({0.5f, 0.0f});
  std::string short_blob = exact.substr(0, 7);
  std::vector<Case> cases;
  cases.push_back({"on the radius", q::Filter{vr}, {{"v", exact}}, true});
  cases.push_back({"outside", q::Filter{vr}, {{"v", floats({0.6f, 0.0f})}}, false});
  cases.push_back({"one byte short", q::Filter{vr}, {{"v", short_blob}}, false});
  cases.push_back({"missing", q::Filter{vr}, {}, false});
  cases.push_back({"nan distance", q::Filter{vr}, {{"v", floats({NAN, 0.0f})}}, false});
  run(cases);
  EXPECT_EQ(q::range_distance(f, doc({{"v", exact}})), 0.25f);
  EXPECT_EQ(q::range_distance(q::Filter{q::All{}}, doc({{"v", exact}})), std::nullopt);
}

// Records the fields a test reads, to see what a node did not look at.
class Watching final : public q::DocFields {
 public:
  explicit Watching(q::FieldList inner) : inner_(std::move(inner)) {}
  std::optional<std::string_view> value(std::string_view name) const override {
    read.insert(std::string(name));
    return inner_.value(name);
  }
  mutable std::set<std::string> read;

 private:
  q::FieldList inner_;
};

TEST(Eval, LogicNodesShortCircuitAndFoldNegation) {
  auto a = [] { return q::Filter{q::Numeric{"a", 1, 1}}; };
  auto b = [] { return q::Filter{q::Numeric{"b", 1, 1}}; };
  auto and_ = [](q::Filter l, q::Filter r) { return q::Filter{q::And{q::box(std::move(l)), q::box(std::move(r))}}; };
  auto or_ = [](q::Filter l, q::Filter r) { return q::Filter{q::Or{q::box(std::move(l)), q::box(std::move(r))}}; };
  auto optional = [](q::Filter f) { return q::Filter{q::Optional{q::box(std::move(f))}}; };

  const struct {
    const char* name;
    q::Filter filter;
    bool match;
    std::set<std::string> read;
  } cases[] = {
      {"and stops at a failing left", and_(b(), a()), false, {"b"}},
      {"or stops at a matching left", or_(a(), b()), true, {"a"}},
      {"or reads on", or_(b(), a()), true, {"a", "b"}},
      {"optional matches what its child fails", optional(b()), true, {}},
      {"not over optional", not_(optional(a())), false, {}},
      {"not not", not_(not_(a())), true, {"a"}},
      {"not over and", not_(and_(a(), b())), true, {"a", "b"}},
      {"all", q::Filter{q::All{}}, true, {}},
      {"nothing", q::Filter{q::Nothing{}}, false, {}},
  };
  for (const auto& c : cases) {
    Watching d(doc({{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(q::eval(c.filter, d), c.match) << c.name;
    EXPECT_EQ(d.read, c.read) << c.name;
  }
}

}  // namespace
}  // namespace eval_test
