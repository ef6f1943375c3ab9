// Reply fields from the command's words, pair lists in field-list and
// whole-row mode, and the exact bytes of result and value replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rows_fixture.h"
#include "search/aggregate/output.h"
#include "search/aggregate/value_reply.h"
#include "types/json_text.h"

namespace aggregate_output_test {
namespace {

namespace a = velmor::search::aggregate;
using aggregate_fixture::Words;
using Field = a::OutputFields::Field;

// The three leading words stand for the command, index and query, so the clauses in line start at
// the fourth word. ADDSCORES is given as a flag here, not read from the words.
std::vector<a::PairList> lists_for(const std::string& line, a::Rows rows, bool addscores = false) {
  const Words w("FT.AGGREGATE idx * " + line);
  return a::pair_lists(std::move(rows), a::output_fields(w.args(), addscores));
}

// A LOAD count covers words, not fields, so AS and the new name are part of it: "LOAD 3 @title AS
// t" is one field. When the count ends right after AS, as in "LOAD 2 @title AS", no name is left
// for it and AS becomes a field of its own. SORTBY adds a field only for a word with @.
TEST(AggregateOutput, FieldListFromWords) {
  struct Case {
    const char* line;
    std::vector<Field> fields;
    bool whole_row;
  } cases[] = {
      {"LOAD 3 @title AS t", {{"title", "t"}}, false},
      {"LOAD 2 @title AS", {{"title", "title"}, {"AS", "AS"}}, false},
      {"LOAD 2 @a @@b", {{"a", "a"}, {"b", "b"}}, false},
      {"LOAD 9 @a", {{"a", "a"}}, false},  // cut at the end
      {"LOAD *", {}, true},
      {"APPLY upper(@name) AS up", {{"up", "up"}}, false},
      {"APPLY upper(@name)", {{"upper(@name)", "upper(@name)"}}, false},
      {"APPLY e AS", {{"", ""}}, false},
      {"SORTBY 2 @price DESC", {{"price", "price"}}, false},
      {"SORTBY 1 price", {}, false},
      {"GROUPBY 1 @t REDUCE COUNT 0", {}, true},
      {"FILTER GROUPBY", {}, true},  // words inside other clauses are read too
      {"PARAMS 2 x LOAD", {}, false},
  };
  for (const Case& c : cases) {
    const Words w(std::string("FT.AGGREGATE idx * ") + c.line);
    const a::OutputFields o = a::output_fields(w.args(), false);
    EXPECT_EQ(o.fields, c.fields) << c.line;
    EXPECT_EQ(o.whole_row, c.whole_row) << c.line;
  }
  // With the score flag on, __score goes ahead of the loaded fields.
  const Words scored("FT.AGGREGATE idx * LOAD 1 @a");
  EXPECT_EQ(a::output_fields(scored.args(), true).fields,
            (std::vector<Field>{{"__score", "__score"}, {"a", "a"}}));
}

// Whole-row mode leaves out __key, which appears only when loaded by name, and a field the row
// lacks gives no pair at all. In "LOAD 6 @a AS x @title AS x" both fields want the name x; the
// first one, with value 1, wins and the second is dropped.
TEST(AggregateOutput, PairListsFollowTheFieldList) {
  const a::Row row{{"title", "T"}, {"a", "1"}, {"__key", "k"}, {"__score", "2"}};
  struct Case {
    const char* line;
    bool addscores;
    a::PairList want;
  } cases[] = {
      {"", false, {}},
      {"LOAD 3 @title AS t", false, {{"t", "T"}}},
      {"LOAD 2 @a @a", false, {{"a", "1"}}},
      {"LOAD 2 @a @missing", false, {{"a", "1"}}},
      {"LOAD 6 @a AS x @title AS x", false, {{"x", "1"}}},  // an output name is written once
      {"LOAD 1 @__key", false, {{"__key", "k"}}},
      {"LOAD *", true, {{"__score", "2"}, {"a", "1"}, {"title", "T"}}},
      {"LOAD *", false, {{"a", "1"}, {"title", "T"}}},
      {"GROUPBY 0", true, {{"a", "1"}, {"title", "T"}}},  // GROUPBY never shows __score
  };
  for (const Case& c : cases) {
    const std::vector<a::PairList> got = lists_for(c.line, {row}, c.addscores);
    // One row must give one list even when that list is empty, as in the first case. The assert
    // also guards the got[0] below.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want) << c.line;
  }
}

TEST(AggregateOutput, Resp2AndResp3ResultReplies) {
  const std::vector<a::PairList> lists{{{"a", "1"}}, {}};
  // The header counts the total plus one item per list, so two lists give *3. The total, 7, is
  // passed in and need not match the number of lists. RESP2 shows no warning although the timeout
  // flag is set.
  EXPECT_EQ(a::rows_reply(2, 7, lists, true), "*3\r\n:7\r\n*2\r\n$1\r\na\r\n$1\r\n1\r\n*0\r\n");
  // The span covers just the first list, while the total stays 2.
  EXPECT_EQ(a::rows_reply(3, 2, {lists.data(), 1}, false),
            "%5\r\n$10\r\nattributes\r\n*0\r\n$6\r\nformat\r\n$6\r\nSTRING\r\n$7\r\nresults\r\n*1\r\n"
            "%2\r\n$16\r\nextra_attributes\r\n%1\r\n$1\r\na\r\n$1\r\n1\r\n$6\r\nvalues\r\n*0\r\n"
            "$13\r\ntotal_results\r\n:2\r\n$7\r\nwarning\r\n*0\r\n");
  EXPECT_TRUE(a::rows_reply(3, 0, {}, true).ends_with("$7\r\nwarning\r\n*1\r\n$25\r\nTimeout limit was reached\r\n"));
  // The cursor form wraps the row reply in a two-item array with the cursor id, 42, as the second
  // item.
  EXPECT_EQ(a::cursor_reply(2, lists, 42, false), "*2\r\n*3\r\n:2\r\n*2\r\n$1\r\na\r\n$1\r\n1\r\n*0\r\n:42\r\n");
}

// A value that starts with the NESTED byte is read as JSON and written as a nested reply. If the
// JSON does not parse, the value goes out as plain text with the marker still in front, hence
// length 6 for "[oops".
TEST(AggregateOutput, PairValueEncoding) {
  const std::string n(1, a::NESTED);
  struct Case {
    a::Pair pair;
    std::string resp2, resp3;  // the value's reply
  } cases[] = {
      {{"t", n + R"(["b","a"])"}, "*2\r\n$1\r\nb\r\n$1\r\na\r\n", "*2\r\n$1\r\nb\r\n$1\r\na\r\n"},
      {{"c", n + R"([{"x":"1"}])"}, "*1\r\n*2\r\n$1\r\nx\r\n$1\r\n1\r\n", "*1\r\n%1\r\n$1\r\nx\r\n$1\r\n1\r\n"},
      {{"bad", n + "[oops"}, "$6\r\n" + n + "[oops\r\n", "$6\r\n" + n + "[oops\r\n"},
      {{"__key", "k\xef\x9f\xbf"}, "$2\r\nk\xff\r\n", "$2\r\nk\xff\r\n"},  // U+F7FF is the byte 0xFF
      {{"plain", "v"}, "$1\r\nv\r\n", "$1\r\nv\r\n"},
  };
  for (const Case& c : cases) {
    const std::vector<a::PairList> one{{c.pair}};
    const std::string name = "$" + std::to_string(c.pair.first.size()) + "\r\n" + c.pair.first + "\r\n";
    EXPECT_EQ(a::rows_reply(2, 1, one, false), "*2\r\n:1\r\n*2\r\n" + name + c.resp2) << c.pair.first;
    // RESP3 surrounds the row with fixed sections, so only the one-pair map is searched for. The
    // RESP2 check above compares the entire reply.
    EXPECT_NE(a::rows_reply(3, 1, one, false).find("%1\r\n" + name + c.resp3), std::string::npos) << c.pair.first;
  }
}

TEST(AggregateOutput, ValueReplyScalarsAndObjects) {
  const auto doc = velmor::types::json_text::read(R"([null,true,false,1.5,-3,{"k":[1],"j":"s"}])");
  ASSERT_TRUE(doc);
  // Scalars are bulk strings in both protocols, null included, so both expectations share this
  // text. Only the object differs: *4 counts names and values, %2 counts pairs.
  const std::string scalars = "$4\r\nnull\r\n$4\r\ntrue\r\n$5\r\nfalse\r\n$3\r\n1.5\r\n$2\r\n-3\r\n";
  EXPECT_EQ(a::value_reply::write(*doc, 2),
            "*6\r\n" + scalars + "*4\r\n$1\r\nk\r\n*1\r\n$1\r\n1\r\n$1\r\nj\r\n$1\r\ns\r\n");
  EXPECT_EQ(a::value_reply::write(*doc, 3),
            "*6\r\n" + scalars + "%2\r\n$1\r\nk\r\n*1\r\n$1\r\n1\r\n$1\r\nj\r\n$1\r\ns\r\n");
}

}  // namespace
}  // namespace aggregate_output_test
