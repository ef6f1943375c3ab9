// The FT.HYBRID request reader: the error texts in reading order, the
// defaults, clause replacement and the aggregation tail.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "search/aggregate/hybrid_request.h"

namespace hybrid_request_test {
namespace {

namespace a = velmor::search::aggregate;

// Splits on spaces; "~" stands for an empty argument and "\xff" bytes pass
// through as they are.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) out.push_back(w == "~" ? std::string() : w);
  return out;
}

std::variant<a::HybridQuery, std::string> parse(std::string_view line) {
  // The views in args point into these strings, so they need a named owner that lasts through the
  // call. The returned query outlives both, so it must not keep views into the arguments.
  const std::vector<std::string> owned = words(line);
  std::vector<std::string_view> args(owned.begin(), owned.end());
  return a::parse_hybrid(args);
}

// For lines that must parse. An error is reported with the line and its text, and a default query
// is returned, so the caller's checks run on instead of ending in an exception from std::get.
a::HybridQuery ok(std::string_view line) {
  auto r = parse(line);
  if (auto* e = std::get_if<std::string>(&r)) {
    ADD_FAILURE() << line << " -> " << *e;
    return {};
  }
  return std::get<a::HybridQuery>(std::move(r));
}

// A complete request of 11 words, so a clause appended to it starts at index 11, and an error in
// the longer line comes from that clause.
constexpr std::string_view BASE = "FT.HYBRID idx SEARCH hello VSIM @v $b PARAMS 2 b Z";

// Clause words and method names are upper-cased in the messages (foo becomes FOO), but parameter
// names keep their case, so $B does not match a parameter b. In LIMIT +2 -1 the signed offset is
// accepted and the negative count is what fails. The checks for missing clauses run only after the
// whole line was read without an error.
TEST(HybridRequest, ErrorsAreTheFirstMetReadingLeftToRight) {
  struct Case {
    std::string line;
    std::string error;
  };
  const std::string base(BASE);
  const std::vector<Case> cases = {
      {"FT.HYBRID idx SEARCH hello VSIM", "ERR wrong number of arguments for 'ft.hybrid' command"},
      // Six arguments pass the count, yet VSIM lacks its parameter.
      {"FT.HYBRID idx SEARCH hello VSIM @v", "ERR VSIM requires field and param"},
      {"FT.HYBRID idx \xff hello VSIM @v", "ERR argument must be valid UTF-8"},
      {"FT.HYBRID \xff SEARCH hello VSIM @v $b", "ERR argument must be valid UTF-8"},
      {base + " foo", "ERR unknown FT.HYBRID token 'FOO'"},
      {base + " ~", "ERR unknown FT.HYBRID token ''"},
      {base + " SEARCH", "ERR SEARCH requires a query"},
      {base + " VSIM @v b", "ERR VSIM param must start with $"},
      {base + " VSIM @v ~", "ERR VSIM param must start with $"},
      {base + " VSIM @v $b KNN x", "ERR KNN count must be an integer"},
      {base + " VSIM @v $b KNN", "ERR KNN count must be an integer"},
      {base + " VSIM @v $b KNN 2 K -1", "ERR K must be an integer"},
      {base + " VSIM @v $b KNN 2 K", "ERR K must be an integer"},
      {base + " VSIM @v $b KNN 2 EF_RUNTIME 1.5", "ERR EF_RUNTIME must be integer"},
      {base + " VSIM @v $b YIELD_SCORE_AS", "ERR YIELD_SCORE_AS requires a name"},
      {"FT.HYBRID idx VSIM @v $b SEARCH hello YIELD_SCORE_AS", "ERR YIELD_SCORE_AS requires a name"},
      {base + " COMBINE RRF 2 YIELD_SCORE_AS", "ERR YIELD_SCORE_AS requires a name"},
      {base + " COMBINE RRF x", "ERR COMBINE count must be an integer"},
      {base + " COMBINE RRF", "ERR COMBINE count must be an integer"},
      {base + " COMBINE", "ERR COMBINE requires a method"},
      {base + " COMBINE sum 0", "ERR unknown COMBINE method 'SUM'"},
      {base + " COMBINE RRF 2 WINDOW -3", "ERR WINDOW must be integer"},
      {base + " COMBINE LINEAR 2 WINDOW", "ERR WINDOW must be integer"},
      {base + " COMBINE RRF 2 CONSTANT abc", "ERR CONSTANT must be a number"},
      {base + " COMBINE LINEAR 2 ALPHA 1e", "ERR ALPHA must be a number"},
      {base + " COMBINE LINEAR 2 BETA x", "ERR BETA must be a number"},
      // CONSTANT is no LINEAR option, ALPHA no RRF one: each ends the options.
      {base + " COMBINE LINEAR 2 CONSTANT 3", "ERR unknown FT.HYBRID token 'CONSTANT'"},
      {base + " COMBINE RRF 2 ALPHA 3", "ERR unknown FT.HYBRID token 'ALPHA'"},
      {base + " LIMIT x 1", "ERR LIMIT offset must be integer"},
      {base + " LIMIT +2 -1", "ERR LIMIT count must be integer"},
      {base + " LIMIT 0", "ERR LIMIT count must be integer"},
      {base + " LOAD", "ERR LOAD requires count or *"},
      {base + " LOAD two a b", "ERR LOAD count must be * or integer"},
      {base + " LOAD 3 a b", "ERR LOAD truncated"},
      {base + " SORTBY x @a", "ERR SORTBY count must be integer"},
      {base + " SORTBY 1", "ERR SORTBY requires a field"},
      {base + " PARAMS two a b", "ERR PARAMS nargs must be integer"},
      {base + " PARAMS 3 a b c", "ERR PARAMS nargs must be even"},
      {base + " PARAMS 4 a b c", "ERR PARAMS truncated"},
      {base + " PARAMS 2 \xff b", "ERR argument must be valid UTF-8"},
      // The tail's words must be text up to its PARAMS, and its PARAMS is read.
      {base + " APPLY \xff AS x", "ERR argument must be valid UTF-8"},
      {base + " FILTER @x>1 PARAMS 3 a", "ERR PARAMS nargs must be even"},
      // The final checks, after the whole line.
      {"FT.HYBRID idx VSIM @v $b PARAMS 2 b Z", "ERR FT.HYBRID requires SEARCH"},
      {"FT.HYBRID idx SEARCH ~ VSIM @v $b PARAMS 2 b Z", "ERR FT.HYBRID requires SEARCH"},
      {"FT.HYBRID idx SEARCH hello LIMIT 0 1 PARAMS 2 b Z", "ERR FT.HYBRID requires VSIM"},
      {"FT.HYBRID idx SEARCH hello VSIM @ $b PARAMS 2 b Z", "ERR FT.HYBRID requires VSIM"},
      {"FT.HYBRID idx SEARCH hello VSIM @v $c PARAMS 2 b Z", "ERR PARAMS does not contain VSIM param 'c'"},
      {"FT.HYBRID idx SEARCH hello VSIM @v $B PARAMS 2 b Z", "ERR PARAMS does not contain VSIM param 'B'"},
      // A reading error wins over the final checks.
      {"FT.HYBRID idx VSIM @v $b LIMIT 1 x", "ERR LIMIT count must be integer"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.line);
    // Must stop the test for a line that parsed, because std::get on the next line would throw.
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.line;
    EXPECT_EQ(std::get<std::string>(r), c.error) << c.line;
  }
}

// Pins each default, so a change to one shows up here first. The at sign of the field and the
// dollar of the parameter are not part of the stored names.
TEST(HybridRequest, DefaultsWhenOnlySearchAndVsimAreGiven) {
  const a::HybridQuery q = ok(BASE);
  EXPECT_EQ(q.index, "idx");
  EXPECT_EQ(q.query, "hello");
  EXPECT_EQ(q.vector_field, "v");
  EXPECT_EQ(q.vector_param, "b");
  EXPECT_EQ(q.k, 10u);
  // Stays unset rather than getting a number, so a request that gave no EF_RUNTIME can be told
  // apart.
  EXPECT_FALSE(q.ef_runtime);
  EXPECT_EQ(q.fusion, a::Fusion(a::RrfFusion{20, 60.0}));
  EXPECT_EQ(q.fused_name(), "hybrid_score");
  EXPECT_EQ(q.text_name(), "text_score");
  EXPECT_EQ(q.vector_name(), "vsim_score");
  // No sort clause is a state of its own, distinct from an explicit NOSORT, which is stored as a
  // NoSort value.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(q.sort));
  // Likewise for LOAD: nothing given, a list of names (possibly empty) and all fields are three
  // different states.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(q.load));
  EXPECT_EQ(q.offset, 0u);
  EXPECT_EQ(q.count, 10u);
  EXPECT_FALSE(q.pipeline_start);
  EXPECT_EQ(q.params.at("b"), "Z");
}

// One long line gives most clauses twice, in mixed case, and the later one has to win: LIMIT +2 3
// gives way to LIMIT 1 4, k 3 to K 4 and the value V to W. The count 99 after knn and rrf is far
// more than the words that follow, and it is not an error.
TEST(HybridRequest, ClausesInAnyCaseAndLaterOnesReplaceEarlier) {
  const a::HybridQuery q = ok(
      "FT.HYBRID idx search hi yield_score_as ts Vsim v $$x knn 99 k 3 ef_runtime 7 K 4 YIELD_SCORE_AS vs "
      "combine rrf 99 window 5 COMBINE LINEAR 0 ALPHA 0.7 YIELD_SCORE_AS fs LIMIT +2 3 LIMIT 1 4 "
      "SORTBY 1 @title DESC SORTBY 5 price NOSORT LOAD 0 params 2 $x V PARAMS 2 $x W");
  EXPECT_EQ(q.query, "hi");
  EXPECT_EQ(q.text_name(), "ts");
  EXPECT_EQ(q.vector_field, "v");
  // Only the first dollar is removed from $$x. The PARAMS clause takes its names as written, so
  // the two meet at $x.
  EXPECT_EQ(q.vector_param, "$x");
  EXPECT_EQ(q.k, 4u);
  EXPECT_EQ(q.ef_runtime, 7u);
  EXPECT_EQ(q.vector_name(), "vs");
  // The LINEAR clause keeps nothing of the RRF one; unset options default.
  EXPECT_EQ(q.fusion, a::Fusion(a::LinearFusion{0.7, 0.5, 20}));
  EXPECT_EQ(q.fused_name(), "fs");
  EXPECT_EQ(q.offset, 1u);
  EXPECT_EQ(q.count, 4u);
  // NOSORT replaces the sort by price, just as a second SORTBY would.
  EXPECT_TRUE(std::holds_alternative<a::NoSort>(q.sort));
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(q.load));
  // LOAD 0 is an explicit request for no fields and must not fall back to the state of a missing
  // LOAD.
  EXPECT_TRUE(std::get<std::vector<std::string>>(q.load).empty());
  EXPECT_EQ(q.params.at("$x"), "W");
}

// Forms that are easy to break when tightening the reader: counts that are read but not enforced,
// names with or without an at sign, and an empty parameter name.
TEST(HybridRequest, SortbyLoadAndOddForms) {
  struct Case {
    std::string clause;
    a::SortState sort;
  };
  const std::string base(BASE);
  const std::vector<Case> cases = {
      {" SORTBY 1 @title DESC", a::HybridSort{"title", true}},
      {" SORTBY 1 @title asc", a::HybridSort{"title", false}},
      // The count is not used: one field, and the next word is a clause word.
      {" SORTBY 5 title LIMIT 0 1", a::HybridSort{"title", false}},
      {" NOSORT", a::NoSort{}},
  };
  // The clause is put behind a full request, so the parse succeeds and only the sort differs
  // between cases.
  for (const Case& c : cases) EXPECT_EQ(ok(base + c.clause).sort, c.sort) << c.clause;

  EXPECT_TRUE(std::holds_alternative<a::LoadAll>(ok(base + " LOAD *").load));
  EXPECT_EQ(std::get<std::vector<std::string>>(ok(base + " LOAD 2 @a b").load), (std::vector<std::string>{"a", "b"}));
  // "$" alone names the empty parameter; it must then be a PARAMS name.
  EXPECT_EQ(ok("FT.HYBRID idx SEARCH hello VSIM v $ PARAMS 2 ~ Z").vector_param, "");
  // A RRF count is not compared with the options that follow.
  EXPECT_EQ(ok(base + " COMBINE RRF 99 WINDOW 5").fusion, a::Fusion(a::RrfFusion{5, 60.0}));
  // Switching the method starts from fresh defaults: the window of 5 from the RRF clause does not
  // carry over.
  EXPECT_EQ(ok(base + " COMBINE RRF 2 WINDOW 5 COMBINE LINEAR 0").fusion, a::Fusion(a::LinearFusion{}));
  // The number reader accepts inf, so code that uses the constant has to cope with an infinite
  // value.
  EXPECT_EQ(ok(base + " COMBINE RRF 1 CONSTANT inf").fusion, a::Fusion(a::RrfFusion{20, INFINITY}));
  // A count of 0 is kept as given and is not taken for a missing one, which would be 10.
  EXPECT_EQ(ok(base + " LIMIT 0 0").count, 0u);
}

// Only values are exempt from the text check; a PARAMS name with such bytes is refused, as the
// error table shows. The arguments are built by hand because the blob contains a zero byte, which
// would cut short a line given as a plain literal.
TEST(HybridRequest, ParamsValuesAreRawBytes) {
  std::vector<std::string_view> args = {"FT.HYBRID", "idx", "SEARCH", "hi", "VSIM", "@v", "$b", "PARAMS", "2", "b"};
  // The length is passed explicitly, since the constructor would otherwise stop at the zero byte
  // after the first character. The string must outlive args, which holds only a view of it.
  const std::string blob("\xff\x00\x80\x01", 4);
  args.push_back(blob);
  auto r = a::parse_hybrid(args);
  // The message is evaluated only when the check fails, so std::get finds the error text there and
  // does not throw on success.
  ASSERT_TRUE(std::holds_alternative<a::HybridQuery>(r)) << std::get<std::string>(r);
  EXPECT_EQ(std::get<a::HybridQuery>(r).params.at("b"), blob);
}

// APPLY is word 10, counting the command as 0, and from there on the words belong to the pipeline.
// LIMIT x y would be an error before that point, but here it is left alone, while the PARAMS in
// the tail still supplies the vector that VSIM names.
TEST(HybridRequest, TailStartsAtTheFirstPipelineWordAndOnlyItsParamsAreRead) {
  const a::HybridQuery q = ok(
      "FT.HYBRID idx SEARCH hello VSIM @v $v LIMIT 0 3 APPLY upper(@t) AS T SORTBY 2 @T DESC PARAMS 2 v BLOB "
      "LIMIT x y");
  // Stops the test before the dereference below if no tail was found.
  ASSERT_TRUE(q.pipeline_start);
  EXPECT_EQ(*q.pipeline_start, 10u);
  EXPECT_EQ(q.params.at("v"), "BLOB");
  // SORTBY and LIMIT of the tail are pipeline steps, not clauses.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(q.sort));
  // Comes from the LIMIT 0 3 that stands before APPLY.
  EXPECT_EQ(q.count, 3u);
  // The base request has 11 words, so the appended step is at index 11. The lower-case word shows
  // that case does not matter for starting the tail.
  EXPECT_EQ(*ok(std::string(BASE) + " groupby 1 @x").pipeline_start, 11u);
}

}  // namespace
}  // namespace hybrid_request_test
