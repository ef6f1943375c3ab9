// FT.PROFILE's figures: the total read from the inner reply in either
// protocol, the millisecond texts, and the iterator description of a tree.
#include <cstdint>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "commands/search/profile.h"
#include "search/query/parser.h"

namespace profile_test {
namespace {

namespace cs = velmor::commands::search;
namespace q = velmor::search::query;

TEST(Profile, TheCountIsTheTotalTheInnerReplyReports) {
  struct Case {
    const char* name;
    std::string reply;
    int64_t total;
  };
  // An integer in first place is the total; otherwise the value after the name total_results is
  // taken, so the 9 that follows "name" is passed over. A cursor reply wraps the page in a pair,
  // and the count comes from the inner page, not from the trailing 77. Cut or malformed bytes give
  // 0 and must not be read past their end.
  const Case cases[] = {
      {"RESP2 search: the first element", "*3\r\n:2\r\n$5\r\nd:1:7\r\n$5\r\nd:1:8\r\n", 2},
      {"RESP2 search with no hits", "*1\r\n:0\r\n", 0},
      // A key holding ":7" ahead of the total must not be read as the count.
      {"RESP3 search: total_results after the results",
       "%5\r\n$10\r\nattributes\r\n*0\r\n$6\r\nformat\r\n$6\r\nSTRING\r\n$7\r\nresults\r\n*1\r\n%2\r\n$2\r\nid\r\n"
       "$5\r\nd:1:7\r\n$6\r\nvalues\r\n*0\r\n$13\r\ntotal_results\r\n:1\r\n$7\r\nwarning\r\n*0\r\n",
       1},
      {"RESP3 with a double and a null before the total",
       "%3\r\n+score\r\n,1.5\r\n$1\r\nn\r\n_\r\n$13\r\ntotal_results\r\n:12\r\n", 12},
      {"RESP2 pairs naming total_results", "*4\r\n$4\r\nname\r\n:9\r\n$13\r\ntotal_results\r\n:4\r\n", 4},
      {"RESP2 cursor reply: the page's total, not the cursor id", "*2\r\n*2\r\n:3\r\n*0\r\n:77\r\n", 3},
      {"RESP3 cursor reply", "*2\r\n%2\r\n$7\r\nresults\r\n*0\r\n$13\r\ntotal_results\r\n:4\r\n:77\r\n", 4},
      {"an array that starts with no integer and names no total", "*2\r\n$3\r\nabc\r\n:5\r\n", 0},
      {"a cut reply", "%2\r\n$13\r\ntotal_results\r\n", 0},
      {"a bulk longer than the bytes", "*2\r\n$90\r\nabc\r\n:5\r\n", 0},
      {"not a container", "+OK\r\n", 0},
      {"nothing", "", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(cs::total_of(c.reply), c.total) << c.name;
}

TEST(Profile, MillisecondsHaveThreeDecimals) {
  // The input is in nanoseconds: 42000 / 1000000 = 0.042. Trailing zeros stay, so 12.5 prints as
  // 12.500.
  EXPECT_EQ(cs::millis(42000), "0.042");
  EXPECT_EQ(cs::millis(12500000), "12.500");
  EXPECT_EQ(cs::millis(0), "0.000");
}

// Parses the query against a small schema of three fields and describes the filter part of the
// result. The 3 passed along is the reading count that leaf expects in each node.
std::string describe(const std::string& query) {
  velmor::search::IndexSchema idx;
  for (auto [name, type] : {std::pair{"title", velmor::search::FieldType::Text},
                            std::pair{"price", velmor::search::FieldType::Numeric},
                            std::pair{"tags", velmor::search::FieldType::Tag}}) {
    velmor::search::SchemaField f;
    f.identifier = name;
    f.type = type;
    idx.fields.push_back(f);
  }
  // Verbatim is on, so words get no stem variants and a bare word remains a single TEXT leaf.
  auto parsed = q::parse_query(query, {}, idx, {true, std::nullopt});
  if (const auto* e = std::get_if<std::string>(&parsed)) return "error: " + *e;
  return cs::iterator_profile(std::get<q::Query>(parsed).filter, 3);
}

std::string bulk(const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }
// Builds the expected reply of a node without children. Type, Time and the reading count are three
// name and value pairs, hence 6 elements; a term adds a pair and makes 8. The wildcard has no
// term.
std::string leaf(const std::string& type, const std::string& term) {
  std::string out = "*" + std::string(term.empty() ? "6" : "8") + "\r\n" + bulk("Type") + bulk(type);
  if (!term.empty()) out += bulk("Term") + bulk(term);
  return out + bulk("Time") + bulk("0") + bulk("Number of reading operations") + ":3\r\n";
}

TEST(Profile, IteratorsDescribeTheTree) {
  EXPECT_EQ(describe("@tags:{red | gr*}"), leaf("TAG", "red | gr*"));
  // The exclusive bound (1 prints as a plain 1.000000, so this text does not tell it from an
  // inclusive one.
  EXPECT_EQ(describe("@price:[(1 +inf]"), leaf("NUMERIC", "1.000000 - inf"));
  // The negated range is folded into one NUMERIC leaf, unlike the negated word below, which gets a
  // NOT node with a child.
  EXPECT_EQ(describe("@price!=2"), leaf("NUMERIC", "!= 2.000000"));
  EXPECT_EQ(describe("\"quiet night\""), leaf("TEXT", "quiet night"));
  EXPECT_EQ(describe("*"), leaf("WILDCARD", ""));
  // A node with children has 8 elements too, its fourth pair being the child list. The
  // intersection lists two children, and the second is a NOT with a list of one. The count 3 is
  // repeated at each level, not divided among the children.
  EXPECT_EQ(describe("hel* -night"),
            "*8\r\n" + bulk("Type") + bulk("INTERSECT") + bulk("Time") + bulk("0") +
                bulk("Number of reading operations") + ":3\r\n" + bulk("Child iterators") + "*2\r\n" +
                leaf("TEXT", "PREFIX{hel*}") + "*8\r\n" + bulk("Type") + bulk("NOT") + bulk("Time") + bulk("0") +
                bulk("Number of reading operations") + ":3\r\n" + bulk("Child iterators") + "*1\r\n" +
                leaf("TEXT", "night"));
}

}  // namespace
}  // namespace profile_test
