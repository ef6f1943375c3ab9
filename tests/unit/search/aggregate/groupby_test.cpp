// GROUPBY: reading the step, groups in first-row order, every reducer's
// value and name, and the number text reducers write.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rows_fixture.h"
#include "search/aggregate/groupby.h"

namespace aggregate_groupby_test {
namespace {

namespace a = velmor::search::aggregate;
using aggregate_fixture::column;
using aggregate_fixture::rows_of;
using aggregate_fixture::Words;
using Strings = std::vector<std::string>;
using Values = std::vector<std::optional<std::string>>;

// Runs "GROUPBY <line>" over the rows; the step must read to the end (an AS
// that ends the words reads one word past it).
a::Rows group(a::Rows rows, const std::string& line) {
  // The keyword goes in front because run_groupby gets the whole step, and the index it returns in
  // next counts from that word.
  const Words w("GROUPBY " + line);
  bool timed_out = false;
  a::GroupResult g = a::run_groupby(std::move(rows), w.args(), 0, std::nullopt, timed_out);
  // For a line ending in AS, the 7 words of GROUPBY 0 REDUCE SUM 1 @x AS give a next of 8, so
  // equality would be too strict.
  EXPECT_GE(g.next, w.args().size()) << line;
  EXPECT_FALSE(timed_out);
  // The explicit move is needed: a member of a local object is not moved from implicitly on
  // return, so the rows would be copied.
  return std::move(g.rows);
}

// With 0 grouping fields all rows form one group. The average is 35 / 3. The quantile sorts the
// values to 5, 10, 20 and takes index 0.5 * 2 = 1, which is 10; in row order that index would hold
// 20.
TEST(AggregateGroupby, SumAvgQuantileOverOneGroup) {
  const a::Rows out = group(rows_of("price", {"10", "20", "5"}),
                            "0 REDUCE SUM 1 @price AS s REDUCE AVG 1 @price AS a REDUCE QUANTILE 2 @price 0.5 AS q");
  ASSERT_EQ(out.size(), 1u);
  // Compares the whole row, so an extra output field would fail too.
  EXPECT_EQ(out[0], (a::Row{{"s", "35"}, {"a", "11.666667"}, {"q", "10"}}));
}

// COUNT counts rows, with or without the field, while COUNT_DISTINCT passes over missing values.
// STDDEV divides by n - 1: for 2 and 4 the squared deviations add up to 2, and the root of 2 / 1
// is 1.414214. In the COLLECT case with LIMIT 1 1 the sort comes first, giving c, b, a, and
// skipping one leaves b.
TEST(AggregateGroupby, ReducerValues) {
  // Reducers that return a list write JSON text behind this one marker byte, so expected lists
  // need it in front.
  const std::string nested = std::string(1, a::NESTED);
  struct Case {
    Values x;
    // The number after the function name counts the argument words that follow, keywords included:
    // FIRST_VALUE 4 covers @x, BY, @x and DESC.
    const char* reduce;  // the words after REDUCE, output named "r"
    std::string want;
  } cases[] = {
      {{"a", "b", std::nullopt, "c", "d", "e", "f", "g", "h", "i"}, "COUNT 0", "10"},
      {{"a", "b", "a", std::nullopt}, "COUNT_DISTINCT 1 @x", "2"},
      {{"a", "b", "a", std::nullopt}, "COUNT_DISTINCTISH 1 @x", "2"},
      {{"2", "4", std::nullopt}, "SUM 1 @x", "6"},
      {{"2", "4", std::nullopt}, "AVG 1 @x", "2"},  // the row without x still divides
      {{"1", "2"}, "AVG 1 @x", "1.500000"},
      {{"1e15"}, "SUM 1 @x", "1000000000000000.000000"},
      {{"abc"}, "SUM 1 @x", "0"},
      {{"-0"}, "SUM 1 @x", "0"},
      {{"abc"}, "MIN 1 @x", "0"},
      {{"3", "nan"}, "MAX 1 @x", "NaN"},
      {{"3", "-inf", "x"}, "MIN 1 @x", "-inf"},
      {{"0.5", "2"}, "MIN 1 @x", "0.500000"},
      {{"5"}, "STDDEV 1 @x", "0"},
      {{"2", "4"}, "STDDEV 1 @x", "1.414214"},
      {{"1", "2", "3", "4"}, "QUANTILE 2 @x 0.5", "3"},  // index 1.5 rounds away from zero
      {{"4", "1", "3", "2"}, "QUANTILE 2 @x 7", "4"},
      {{"4", "1", "3", "2"}, "QUANTILE 2 @x -1", "1"},
      {{"4", "1", "3", "2"}, "QUANTILE 1 @x", "3"},  // q missing: 0.5
      {{"4", "1", "3", "2"}, "QUANTILE 2 @x nan", "1"},
      {{}, "QUANTILE 2 @x 0.5", ""},  // no rows, no group
      {{"b", "a", "b"}, "TOLIST 1 @x", nested + R"(["b","a"])"},
      {{"q\"\\"}, "TOLIST 1 @x", nested + R"(["q\"\\"])"},
      {{"b", "a"}, "RANDOM_SAMPLE 2 @x 0", nested + "[]"},
      {{"b", "b"}, "RANDOM_SAMPLE 1 @x", nested + R"(["b"])"},  // size missing: 1
      {{std::nullopt, "b", "a"}, "FIRST_VALUE 1 @x", "b"},
      {{std::nullopt}, "FIRST_VALUE 1 @x", ""},
      {{"b", "c", "a"}, "FIRST_VALUE 4 @x BY @x DESC", "c"},
      {{"b", "c", "a"}, "FIRST_VALUE 3 @x BY @x", "a"},
      {{"a", "a", "b"}, "COLLECT 4 FIELDS 1 @x DISTINCT", nested + R"([{"x":"a"},{"x":"b"}])"},
      {{"a", std::nullopt}, "COLLECT 3 FIELDS 1 @x", nested + R"([{"x":"a"},{}])"},
      {{"b", "c", "a"}, "COLLECT 10 FIELDS 1 @x SORTBY 2 @x DESC LIMIT 1 1", nested + R"([{"x":"b"}])"},
      {{"b", "c", "a"}, "COLLECT 3 LIMIT 0 0", nested + "[]"},
      {{"b", "c", "a"}, "COLLECT 2 FIELDS *", nested + R"([{"x":"b"},{"x":"c"},{"x":"a"}])"},
      {{"a"}, "FOO 0", ""},
  };
  for (const Case& c : cases) {
    const a::Rows out = group(rows_of("x", c.x), std::string("0 REDUCE ") + c.reduce + " AS r");
    // No rows means no group, even with 0 grouping fields, so there is no output row to look at
    // and want is not compared.
    if (c.x.empty()) {
      EXPECT_TRUE(out.empty()) << c.reduce;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.reduce;
    EXPECT_EQ(column(out, "r"), Strings{c.want}) << c.reduce;
  }
}

// Without FIELDS each row contributes its own fields: those beginning with two underscores are
// left out, the rest are sorted by name, and a field that only another row has is not filled in.
TEST(AggregateGroupby, CollectWithoutFieldsTakesVisibleFieldsByName) {
  a::Rows rows{{{"b", "2"}, {"__key", "k1"}, {"a", "1"}}, {{"__score", "0.5"}, {"c", "3"}}};
  const a::Rows out = group(std::move(rows), "0 REDUCE COLLECT 0 AS r");
  EXPECT_EQ(column(out, "r"), Strings{std::string(1, a::NESTED) + R"([{"a":"1","b":"2"},{"c":"3"}])"});
}

// The draw is random, so a single run could miss a repeated position by luck; hence the loop.
TEST(AggregateGroupby, RandomSampleDrawsDistinctPositions) {
  Values five{"a", "b", "c", "d", "e"};
  for (int run = 0; run < 20; ++run) {
    const a::Rows out = group(rows_of("x", five), "0 REDUCE RANDOM_SAMPLE 2 @x 3 AS r");
    const std::string v = column(out, "r")[0];
    // The 13 bytes after the marker are two brackets, three quoted letters of 3 bytes each and two
    // commas. The letters therefore sit at 3, 7 and 11, and the check must stop the test before
    // those indexes are read from a shorter string.
    ASSERT_EQ(v.size(), 1 + 13u) << v;  // 0x01 ["?","?","?"]
    const std::set<char> drawn{v[3], v[7], v[11]};
    // The five inputs differ, so three different letters prove three different positions.
    EXPECT_EQ(drawn.size(), 3u) << v;
    for (char d : drawn) EXPECT_TRUE(d >= 'a' && d <= 'e') << v;
  }
}

// A row without t and a row with an empty t share one group, whose sum is 3 + 5 = 8. Groups keep
// the place of their first row, so the later red row adds to the first group.
TEST(AggregateGroupby, GroupsInFirstRowOrderWithMissingAsEmpty) {
  a::Rows rows;
  for (auto [t, p] : std::vector<std::pair<const char*, const char*>>{
           {"red", "1"}, {"blue", "2"}, {nullptr, "3"}, {"red", "4"}, {"", "5"}}) {
    a::Row r{{"p", p}};
    // A null pointer stands for a missing field; building a string from it would be undefined.
    if (t) r.emplace("t", t);
    rows.push_back(std::move(r));
  }
  const a::Rows out = group(std::move(rows), "1 @t REDUCE SUM 1 @p REDUCE COUNT 0");
  EXPECT_EQ(column(out, "t"), (Strings{"red", "blue", ""}));
  EXPECT_EQ(column(out, "sum(p)"), (Strings{"5", "2", "8"}));
  EXPECT_EQ(column(out, "count"), (Strings{"2", "1", "2"}));
}

// Keys simply joined together would both read abc and merge all three rows into one group.
TEST(AggregateGroupby, SeveralKeysDoNotRunTogether) {
  // ("ab", "c") and ("a", "bc") are different groups.
  a::Rows rows{{{"f", "ab"}, {"g", "c"}}, {{"f", "a"}, {"g", "bc"}}, {{"f", "ab"}, {"g", "c"}}};
  const a::Rows out = group(std::move(rows), "2 @f @g REDUCE COUNT 0 AS n");
  EXPECT_EQ(column(out, "f"), (Strings{"ab", "a"}));
  EXPECT_EQ(column(out, "n"), (Strings{"2", "1"}));
}

// The default name is the lower-cased function with its argument in parentheses, without any
// leading at signs, or the bare function name when there is no argument. An AS with no word after
// it gives the name value.
TEST(AggregateGroupby, OutputNames) {
  struct Case {
    const char* line;
    Strings names;  // the output row's fields, sorted
  } cases[] = {
      {"0 REDUCE SUM 1 @price", {"sum(price)"}},
      {"0 REDUCE COUNT 0", {"count"}},
      {"0 REDUCE count_distinct 1 @@x", {"count_distinct(x)"}},
      {"0 REDUCE SUM 1 @x AS", {"value"}},
      {"1 @x REDUCE COUNT 0 AS x", {"x"}},  // a reducer over a grouping field's name wins
      {"0 REDUCE COUNT 0 AS n REDUCE SUM 1 @x AS n", {"n"}},
  };
  for (const Case& c : cases) {
    const a::Rows out = group(rows_of("x", {"4"}), c.line);
    ASSERT_EQ(out.size(), 1u) << c.line;
    Strings names;
    for (const auto& [k, v] : out[0]) names.push_back(k);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names) << c.line;
  }
  // The names alone cannot show which value survived a clash. Here the count 1 replaces the
  // grouping value 4, and below the later sum 4 replaces the count 1.
  EXPECT_EQ(group(rows_of("x", {"4"}), "1 @x REDUCE COUNT 0 AS x")[0].at("x"), "1");
  EXPECT_EQ(group(rows_of("x", {"4"}), "0 REDUCE COUNT 0 AS n REDUCE SUM 1 @x AS n")[0].at("n"), "4");
}

// In the first case SORTBY is word 6, counting GROUPBY as 0. In the last, the arguments of SUM
// start at word 5 and 5 are announced, so next is 10 although there are only 6 words.
TEST(AggregateGroupby, StepEndsAtFirstWordThatIsNotReduce) {
  struct Case {
    const char* line;
    std::size_t next;
  } cases[] = {
      {"GROUPBY 1 @x REDUCE COUNT 0 SORTBY 1 @x", 6},
      {"GROUPBY 1 @x REDUCE", 4},         // no function word: stops after REDUCE
      {"GROUPBY 0 REDUCE SUM 5 @x", 10},  // past the end: the caller reads it as the end
  };
  for (const Case& c : cases) {
    // Does not go through group, which insists that the step reads to the end of the line.
    const Words w(c.line);
    bool timed_out = false;
    EXPECT_EQ(a::run_groupby(rows_of("x", {"1"}), w.args(), 0, std::nullopt, timed_out).next, c.next) << c.line;
  }
}

// Whole numbers print without a fraction up to 999999999999999; from 1e15 on, and for fractions,
// six decimals are written. Negative zero loses its sign, but a tiny negative number that rounds
// to zero keeps it.
TEST(AggregateGroupby, ReducerNumberText) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},       {-0.0, "0"},         {-7, "-7"},           {42, "42"},
      {2.5, "2.500000"}, {1e15, "1000000000000000.000000"}, {999999999999999, "999999999999999"},
      {1.0 / 3, "0.333333"}, {-0.0000001, "-0.000000"}, {inf, "inf"}, {-inf, "-inf"}, {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(a::reducer_number_text(c.v), c.text) << c.v;
}

}  // namespace
}  // namespace aggregate_groupby_test
