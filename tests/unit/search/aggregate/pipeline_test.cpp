// The pipeline runner: the count reader, clause boundaries, LIMIT, SORTBY
// with MAX, stepping over the command's own clauses, and what a run out of
// time still does.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rows_fixture.h"
#include "search/aggregate/pipeline.h"

namespace aggregate_pipeline_test {
namespace {

namespace a = velmor::search::aggregate;
using aggregate_fixture::column;
using aggregate_fixture::rows_of;
using aggregate_fixture::Words;
using Strings = std::vector<std::string>;

TEST(AggregatePipeline, CountReader) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-0", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"++1", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(a::read_count(c.text), c.want) << "'" << c.text << "'";
}

TEST(AggregatePipeline, ClauseEnds) {
  struct Case {
    const char* line;
    std::size_t at;
    std::size_t want;
  } cases[] = {
      {"LOAD * x", 0, 2},
      {"load 2 @a @b x", 0, 4},
      {"LOAD x", 0, 2},
      {"APPLY e AS n x", 0, 4},
      {"APPLY e as", 0, 4},  // may lie past the end
      {"APPLY e x", 0, 2},
      {"LIMIT 0 1 x", 0, 3},
      {"PARAMS 4 a 1 b 2 x", 0, 6},
      {"FILTER e x", 0, 2},
      {"TIMEOUT 5 x", 0, 2},
      {"SORTBY 2 @a DESC MAX 3 x", 0, 6},
      {"SORTBY 2 @a DESC x", 0, 4},
      {"GROUPBY 1 @a REDUCE COUNT 0 REDUCE SUM 1 @x AS s x", 0, 12},
      {"GROUPBY 0 reduce count 0 as c", 0, 7},
      {"WITHCURSOR COUNT 1 MAXIDLE 5 x", 0, 5},
      {"WITHCURSOR x", 0, 1},
      {"NONSENSE 3 x", 0, 1},
      {"PARAMS 18446744073709551615 a", 0, SIZE_MAX},  // no wrap-around
  };
  for (const Case& c : cases) EXPECT_EQ(a::clause_end(Words(c.line).args(), c.at), c.want) << c.line;
}

struct RunCase {
  const char* line;  // the words after the command, index and query
  Strings want;      // column x after the run
};

void run_cases(const std::vector<RunCase>& cases, const std::vector<std::optional<std::string>>& input) {
  for (const RunCase& c : cases) {
    const Words w(std::string("FT.AGGREGATE idx * ") + c.line);
    const a::RunResult r = a::run_within(rows_of("x", input), w.args(), 3, std::nullopt);
    EXPECT_EQ(column(r.rows, "x"), c.want) << c.line;
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(AggregatePipeline, LimitAndSortbySteps) {
  run_cases(
      {
          {"LIMIT 2", {"1", "4", "1", "2"}},  // count missing: no bound
          {"LIMIT 0 0", {}},
          {"LIMIT x 2", {"3", "5"}},  // bad offset reads as 0
          {"LIMIT 9 1", {}},
          {"LIMIT 1 2 LIMIT 1 1", {"1"}},
          {"SORTBY 1 @x", {"1", "1", "2", "3", "4", "5"}},
          {"SORTBY 2 @x DESC", {"5", "4", "3", "2", "1", "1"}},
          {"SORTBY 2 @x DESC MAX 0", {}},
          {"SORTBY 2 @x DESC MAX 2", {"5", "4"}},
          {"SORTBY 2 @x DESC MAX x", {"5", "4", "3", "2", "1", "1"}},  // bad MAX: no bound
          {"SORTBY 1 @x DESC", {"1", "1", "2", "3", "4", "5"}},       // DESC lies outside the count
          {"SORTBY 0 MAX 3", {"3", "5", "1"}},         // no keys: order kept, cut still made
          {"SORTBY 2 @x ASC LIMIT 1 2", {"1", "2"}},
      },
      {"3", "5", "1", "4", "1", "2"});
}

TEST(AggregatePipeline, ApplyAndFilterSteps) {
  struct Case {
    Words words;
    const char* field;  // the column read after the run
    Strings want;
  } cases[] = {
      {{"APPLY", "@x+1"}, "@x+1", {"2", "5", "3"}},  // no AS: named by the expression text
      {{"APPLY", "@x*2", "AS", "d"}, "d", {"2", "8", "4"}},
      {{"APPLY", "@x*2", "as"}, "value", {"2", "8", "4"}},  // AS without a name
      {{"APPLY", "1/0", "AS", "z"}, "z", {"", "", ""}},
      {{"APPLY", "@x", "AS", "x", "APPLY", "@x+10", "AS", "x"}, "x", {"11", "14", "12"}},  // replaces
      {{"APPLY", "", "LIMIT", "0", "1"}, "x", {"1"}},  // not an expression: skipped, two words on
      {{"APPLY", "\xff", "AS", "n"}, "n", {"<none>", "<none>", "<none>"}},
      {{"FILTER", "@x>1"}, "x", {"4", "2"}},
      {{"FILTER", "@x - 4"}, "x", {"1", "2"}},  // zero drops, other numbers keep
      {{"FILTER", "@nope"}, "x", {}},        // null drops
      {{"FILTER", "\"0\""}, "x", {"1", "4", "2"}},  // a non-empty text keeps
      {{"FILTER", "", "LIMIT", "0", "1"}, "x", {"1"}},
      {{"FILTER"}, "x", {"1", "4", "2"}},
      {{"APPLY"}, "x", {"1", "4", "2"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> args{"FT.AGGREGATE", "idx", "*"};
    for (std::string_view w : c.words.args()) args.push_back(w);
    const a::RunResult r = a::run_within(rows_of("x", {"1", "4", "2"}), args, 3, std::nullopt);
    EXPECT_EQ(column(r.rows, c.field), c.want) << c.words.args()[0] << " " << (c.words.args().size() > 1 ? c.words.args()[1] : "");
  }
}

TEST(AggregatePipeline, CommandClausesAndUnknownWordsAreSteppedOver) {
  run_cases(
      {
          {"LOAD * LIMIT 0 1", {"b"}},
          {"LOAD 2 @a @b LIMIT 0 1", {"b"}},
          {"LOAD 2 LIMIT 0 LIMIT 0 1", {"b"}},  // the count covers two words
          {"PARAMS 2 LIMIT 0 LIMIT 1 1", {"a"}},
          {"WITHCURSOR COUNT 1 MAXIDLE 5 LIMIT 0 1", {"b"}},
          {"TIMEOUT LIMIT LIMIT 0 1", {"b"}},
          {"VERBATIM ADDSCORES LIMIT 0 1", {"b"}},
          {"DIALECT 2 SCORER x LANGUAGE english SORTBY 1 @x", {"a", "b", "c"}},
      },
      {"b", "a", "c"});
}

TEST(AggregatePipeline, GroupbyWithoutValidCountMakesOneGroup) {
  // "x" is no count: no grouping fields, and the REDUCE clause follows.
  const Words w("FT.AGGREGATE idx * GROUPBY x REDUCE COUNT 0 AS n");
  const a::RunResult r = a::run_within(rows_of("x", {"1", "2", "3"}), w.args(), 3, std::nullopt);
  EXPECT_EQ(column(r.rows, "n"), Strings{"3"});
  // A GROUPBY that ends the command: one group, no field.
  const Words bare("FT.AGGREGATE idx * GROUPBY");
  const a::RunResult one = a::run_within(rows_of("x", {"1", "2"}), bare.args(), 3, std::nullopt);
  ASSERT_EQ(one.rows.size(), 1u);
  EXPECT_TRUE(one.rows[0].empty());
}

TEST(AggregatePipeline, OutOfTimeSkipsLaterStepsButLimit) {
  std::vector<std::optional<std::string>> many;
  for (int i = 0; i < 2048; ++i) many.push_back(std::to_string(i));
  const a::Deadline past = 0;  // every monotonic reading is after it

  // Grouping reads the clock at its 1024th row and keeps the 1023 before it;
  // the SORTBY after it is skipped and the LIMIT still cuts.
  {
    const Words w("FT.AGGREGATE idx * GROUPBY 0 REDUCE COUNT 0 AS n SORTBY 2 @n DESC LIMIT 0 5");
    const a::RunResult r = a::run_within(rows_of("x", many), w.args(), 3, past);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(column(r.rows, "n"), Strings{"1023"});
  }
  // SORTBY of 1024 rows or more reads the clock once, skips the sort and
  // still applies MAX; a later LIMIT runs, a later GROUPBY does not.
  {
    const Words w("FT.AGGREGATE idx * SORTBY 2 @x DESC MAX 4 GROUPBY 0 REDUCE COUNT 0 AS n LIMIT 1 2");
    const a::RunResult r = a::run_within(rows_of("x", many), w.args(), 3, past);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(column(r.rows, "x"), (Strings{"1", "2"}));
  }
  // APPLY writes the rows before its 1024th and drops that row and the rest.
  {
    const Words w("FT.AGGREGATE idx * APPLY @x+1 AS y LIMIT 1020 9");
    const a::RunResult r = a::run_within(rows_of("x", many), w.args(), 3, past);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(column(r.rows, "y"), (Strings{"1021", "1022", "1023"}));
  }
  // FILTER likewise keeps only what it judged before the time was up.
  {
    const Words w("FT.AGGREGATE idx * FILTER @x>=1000 APPLY 1 AS never");
    const a::RunResult r = a::run_within(rows_of("x", many), w.args(), 3, past);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.rows.size(), 23u);
    EXPECT_EQ(column(r.rows, "never")[0], "<none>");
  }
  // Fewer rows than one clock period: no reading, no flag.
  {
    const Words w("FT.AGGREGATE idx * SORTBY 2 @x DESC MAX 2");
    const a::RunResult r = a::run_within(rows_of("x", {"1", "3", "2"}), w.args(), 3, past);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(column(r.rows, "x"), (Strings{"3", "2"}));
  }
}

}  // namespace
}  // namespace aggregate_pipeline_test
