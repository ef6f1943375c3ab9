// The printed form of query trees: parsed queries against a two-TEXT-field
// index print as the lines FT.EXPLAIN returns, and the bound and term texts
// FT.PROFILE shares read as written.
#include <cmath>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "commands/search/explain.h"
#include "search/query/parser.h"

namespace explain_test {
namespace {

namespace s = velmor::search;
namespace q = velmor::search::query;
using velmor::commands::search::bound;
using velmor::commands::search::explain_lines;
using velmor::commands::search::term_text;
using Lines = std::vector<std::string>;

// title TEXT, body TEXT, price NUMERIC, tags TAG, v VECTOR FLAT FLOAT32 DIM 2.
s::IndexSchema fixture() {
  s::IndexSchema idx;
  idx.name = "idx";
  auto add = [&](std::string name, s::FieldType type) {
    s::SchemaField f;
    f.identifier = std::move(name);
    f.type = type;
    // With dimension 2 and FLOAT32 elements a query vector has to be 2 * 4 = 8 bytes long; the
    // other field types have no dimension.
    f.dim = type == s::FieldType::Vector ? 2 : 0;
    idx.fields.push_back(f);
  };
  // Two TEXT fields are needed to tell a word scoped to one of them, printed with @title:, from a
  // word scoped to both, printed like an unscoped one.
  add("title", s::FieldType::Text);
  add("body", s::FieldType::Text);
  add("price", s::FieldType::Numeric);
  add("tags", s::FieldType::Tag);
  add("v", s::FieldType::Vector);
  return idx;
}

// Parses the text against the fixture and prints the tree. A parse error comes back as a single
// line, so it shows up as a mismatch next to the name of its case.
Lines explain(const std::string& text, bool verbatim) {
  // Eight bytes match the vector field's size. The count constructor is used because a string
  // built from a literal would end at the first zero byte. Queries that do not name $b are given
  // it too.
  const q::Params params{{"b", std::string(8, '\0')}};
  auto parsed = q::parse_query(text, params, fixture(), {verbatim, std::nullopt});
  if (const auto* error = std::get_if<std::string>(&parsed)) return {"error: " + *error};
  return explain_lines(std::get<q::Query>(parsed), 2);
}

// With verbatim set a word stands alone; without it the parser adds the stem variants, which is
// why "running" turns into a union of three lines.
struct Case {
  const char* name;
  std::string query;
  bool verbatim;
  Lines lines;
};

TEST(Explain, PrintsEachNodeKindAndNestsByTwoSpaces) {
  // Shared by both KNN cases, which differ in what stands before it. The queries name no distance
  // field, so the default made from the field name is printed.
  const std::string knn_tail =
      "{K=10 nearest vectors to the query vector in vector index associated with field @v, yields distance as "
      "`__v_score`}";
  // A bound written (10 prints with < and an inclusive one with <=, while != 5 becomes a NOT
  // around the range from 5 to 5. Chained words share one group, though a bracketed group on the
  // right keeps its own level. The three forms of an expanded word also stay together as one
  // operand, so the union around them does not absorb them.
  const Case cases[] = {
      {"the wildcard", "*", true, {"<WILDCARD>"}},
      {"an exclusive lower bound and an open upper one", "@price:[(10 +inf]", true,
       {"NUMERIC {10.000000 < @price <= inf}"}},
      {"a comparison that is not equal", "@price!=5", true,
       {"NOT{", "  NUMERIC {5.000000 <= @price <= 5.000000}", "}"}},
      {"a word scoped to one of two TEXT fields", "@title:hello", true, {"@title:hello"}},
      {"a word scoped to both TEXT fields", "@title|body:hello", true, {"hello"}},
      {"an unscoped word", "hello", true, {"hello"}},
      {"a left-leaning chain is one group", "hello quiet night", true,
       {"INTERSECT {", "  hello", "  quiet", "  night", "}"}},
      {"a group as a right operand nests", "hello (quiet | night)", true,
       {"INTERSECT {", "  hello", "  UNION {", "    quiet", "    night", "  }", "}"}},
      {"tag values then prefixes", "@tags:{red | gr*}", true, {"TAG:@tags {", "  red", "  PREFIX{gr*}", "}"}},
      {"negation and optional wrap their child", "-hello ~night", true,
       {"INTERSECT {", "  NOT{", "    hello", "  }", "  OPTIONAL{", "    night", "  }", "}"}},
      {"a phrase", "\"quiet night\"", true, {"EXACT {", "  quiet", "  night", "}"}},
      {"pattern terms", "hel* | *llo | *ell* | %helo%", true,
       {"UNION {", "  PREFIX{hel*}", "  SUFFIX{*llo}", "  INFIX{*ell*}", "  FUZZY{helo}", "}"}},
      {"an unscoped word with its expansions", "running", false,
       {"UNION {", "  running", "  +run(expanded)", "  run(expanded)", "}"}},
      {"a scoped word with its expansions names its scope once for the group", "@title:running", false,
       {"@title:UNION {", "  @title:running", "  @title:+run(expanded)", "  @title:run(expanded)", "}"}},
      {"expansions inside a union stay one operand", "running | @price:[1 2]", false,
       {"UNION {", "  UNION {", "    running", "    +run(expanded)", "    run(expanded)", "  }",
        "  NUMERIC {1.000000 <= @price <= 2.000000}", "}"}},
      {"a vector range without a distance field", "@v:[VECTOR_RANGE 0.5 $b]", true,
       {"VECTOR {Vectors that are within 0.5 distance radius from the query vector in vector index associated "
        "with field @v}"}},
      {"a vector range that yields its distance", "@v:[VECTOR_RANGE 2 $b]=>{$yield_distance_as: d}", true,
       {"VECTOR {Vectors that are within 2 distance radius from the query vector in vector index associated with "
        "field @v, yields distance as `d`}"}},
      {"KNN over the wildcard is one line", "*=>[KNN 10 @v $b]", true, {"VECTOR " + knn_tail}},
      {"KNN over a filter wraps it", "@tags:{red}=>[KNN 10 @v $b]", true,
       {"VECTOR {", "  TAG:@tags {", "    red", "  }", "} => " + knn_tail}},
      {"a clause on a field of the wrong kind", "@tags:[1 2]", true, {"<empty>"}},
  };
  for (const Case& c : cases) EXPECT_EQ(explain(c.query, c.verbatim), c.lines) << c.name;
}

TEST(Explain, BoundsAndTermTexts) {
  // The product 1e300 * 1e10 would be 1e310, beyond the largest double of about 1.8e308, so it
  // overflows to infinity. NaN and the infinities have fixed texts, whereas finite values print
  // with six decimals.
  const std::pair<double, const char*> bounds[] = {{1, "1.000000"},
                                                   {-2.5, "-2.500000"},
                                                   {1e300 * 1e10, "inf"},
                                                   {-1e300 * 1e10, "-inf"},
                                                   {std::nan(""), "NaN"}};
  for (const auto& [v, text] : bounds) EXPECT_EQ(bound(v), text) << text;
  // Built directly, without the parser. The 3 does not appear in the text, so fuzzy terms that
  // differ just in that number print alike.
  EXPECT_EQ(term_text(q::Fuzzy{"word", 3}), "FUZZY{word}");
  EXPECT_EQ(term_text(q::Stem{"run"}), "run(expanded)");
}

}  // namespace
}  // namespace explain_test
