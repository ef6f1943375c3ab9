// FT.SEARCH's option words and the shared VERBATIM/LANGUAGE/PARAMS readers.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "commands/search/search_args.h"

namespace {

using velmor::commands::search::parse_search_args;
using velmor::commands::search::SearchArgs;
namespace cs = velmor::commands::search;

// Puts the command, an index and a query in front of the options, so the first option is word 3.
// The positions in the error texts and in the options list count from the command name.
std::vector<std::string_view> with_head(std::vector<std::string_view> options) {
  std::vector<std::string_view> w{"FT.SEARCH", "idx", "*"};
  w.insert(w.end(), options.begin(), options.end());
  return w;
}

// The word vector dies when this returns, so a result must not refer to it. The words themselves
// are literals in these tests and live on.
std::variant<SearchArgs, std::string> parse(std::vector<std::string_view> options) {
  const std::vector<std::string_view> w = with_head(std::move(options));
  return parse_search_args(w);
}

// For options that must be accepted. A refusal is recorded as a failure and a default SearchArgs
// comes back, so the calling test goes on to its next check.
SearchArgs ok(std::vector<std::string_view> options) {
  auto r = parse(std::move(options));
  // The streamed std::get runs just when the expectation fails, which is when the variant does
  // hold the error text; on success it would throw.
  EXPECT_TRUE(std::holds_alternative<SearchArgs>(r)) << std::get<std::string>(r);
  return std::holds_alternative<SearchArgs>(r) ? std::get<SearchArgs>(r) : SearchArgs{};
}

// The whole text is compared, so a row also pins which check fires first. DIALECT 5 is a number
// out of range and DIALECT two is no number, and they are refused in different words.
TEST(SearchArgs, RefusesEachMalformedOptionWithItsOwnText) {
  struct Case {
    std::vector<std::string_view> options;
    std::string error;
  };
  // Positions count accepted options too: FOO is word 3, but after NOCONTENT the stray bar is word
  // 4. 18446744073709551616 is 2^64, one more than an unsigned 64-bit number holds, and gets the
  // same refusal as a word that is no number. The count after RETURN includes AS, so a count of 2
  // over title AS leaves no room for the name.
  const std::vector<Case> cases = {
      {{"FOO"}, "Unknown argument `FOO` at position 3 for <main>"},
      {{"NOCONTENT", "bar"}, "Unknown argument `bar` at position 4 for <main>"},
      {{"LIMIT", "5", "1000001"}, "LIMIT exceeds maximum of 1000000"},
      {{"LIMIT", "-1", "10"}, "Bad arguments for LIMIT: expected a non-negative integer"},
      {{"LIMIT", "1"}, "Bad arguments for LIMIT: expected an argument, but none provided"},
      {{"LIMIT", "+", "1"}, "Bad arguments for LIMIT: expected a non-negative integer"},
      {{"LIMIT", "0", "18446744073709551616"}, "Bad arguments for LIMIT: expected a non-negative integer"},
      {{"TIMEOUT"}, "Bad arguments for TIMEOUT: expected an argument, but none provided"},
      {{"DIALECT", "0"}, "DIALECT requires a non negative integer >=1 and <= 4"},
      {{"DIALECT", "5"}, "DIALECT requires a non negative integer >=1 and <= 4"},
      {{"DIALECT", "two"}, "Bad arguments for DIALECT: expected a non-negative integer"},
      {{"LANGUAGE", "klingon"}, "No such language"},
      {{"SCORER", "bm42"}, "No such scorer bm42"},
      {{"RETURN", "2", "title", "AS"}, "Bad arguments for RETURN: AS needs a name"},
      {{"RETURN", "4", "a", "b"}, "Bad arguments for RETURN: not enough fields"},
      {{"INKEYS", "3", "a"}, "Bad arguments for INKEYS: not enough keys"},
      {{"PARAMS", "3", "a", "1", "b"}, "Parameters must be specified in PARAM VALUE pairs"},
      {{"PARAMS", "4", "a", "1"}, "Bad arguments for PARAMS: not enough values"},
      {{"FILTER", "price", "1"}, "Bad arguments for FILTER: expected an argument, but none provided"},
      {{"HIGHLIGHT", "FIELDS", "3", "a"}, "Bad arguments for HIGHLIGHT: not enough fields"},
      {{"HIGHLIGHT", "FIELDS", "x"}, "Bad arguments for HIGHLIGHT FIELDS: expected a non-negative integer"},
      {{"HIGHLIGHT", "TAGS", "<i>"}, "Bad arguments for HIGHLIGHT TAGS: expected an argument, but none provided"},
      {{"SUMMARIZE", "LEN"}, "Bad arguments for SUMMARIZE: expected an argument, but none provided"},
      {{"SUMMARIZE", "FIELDS", "-2"}, "Bad arguments for SUMMARIZE FIELDS: expected a non-negative integer"},
      {{"SLOP"}, "Bad arguments for SLOP: expected an argument, but none provided"},
      {{"geofilter"}, "GEOFILTER is not supported"},
      {{"INFIELDS", "1", "t"}, "INFIELDS is not supported"},
      {{"explainscore"}, "EXPLAINSCORE is not supported"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.options);
    // Fatal, because std::get on the next line would throw if the options had been accepted.
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.error;
    EXPECT_EQ(std::get<std::string>(r), c.error);
  }
}

TEST(SearchArgs, DefaultsWithoutOptions) {
  const std::vector<std::string_view> w{"FT.SEARCH", "idx", "*"};
  // std::get throws if the bare command is refused, which ends the test as a failure.
  const SearchArgs a = std::get<SearchArgs>(parse_search_args(w));
  EXPECT_EQ(a.offset, 0u);
  EXPECT_EQ(a.limit, 10u);
  // Each of these is an optional, so this checks that nothing was set, not that a value is zero or
  // empty.
  EXPECT_FALSE(a.return_fields || a.sort_by || a.highlight || a.in_keys || a.timeout_ms || a.scorer);
  EXPECT_FALSE(a.no_content || a.with_scores || a.verbatim);
}

// Covers values and repeated options together. A later LIMIT, RETURN or PARAMS value replaces the
// earlier one, while FILTER adds to a list.
TEST(SearchArgs, ReadsValuesAndRepeats) {
  // The offset of 5000000 is accepted although a count above 1000000 is refused: the maximum bears
  // on the second number of LIMIT. A leading plus is accepted as well.
  SearchArgs a = ok({"limit", "+2", "+3", "LIMIT", "5000000", "10", "TIMEOUT", "0", "DIALECT", "2"});
  EXPECT_EQ(a.offset, 5000000u);
  EXPECT_EQ(a.limit, 10u);
  // A timeout of 0 is a value that was given, distinct from no TIMEOUT at all; an empty optional
  // would not compare equal to 0.
  EXPECT_EQ(a.timeout_ms, 0u);

  // The first RETURN spends its count of 3 on @@title, AS and t. The second replaces the whole
  // list, alias included, which is why title is its own alias again. Both @ signs are taken off
  // the field name.
  a = ok({"RETURN", "3", "@@title", "AS", "t", "RETURN", "2", "title", "body"});
  ASSERT_TRUE(a.return_fields);
  ASSERT_EQ(a.return_fields->size(), 2u);
  EXPECT_EQ((*a.return_fields)[0].field, "title");
  EXPECT_EQ((*a.return_fields)[0].alias, "title");
  EXPECT_EQ((*a.return_fields)[1].alias, "body");
  a = ok({"RETURN", "3", "@@title", "AS", "t"});
  EXPECT_EQ((*a.return_fields)[0].field, "title");
  EXPECT_EQ((*a.return_fields)[0].alias, "t");
  // RETURN 0 gives a list that is present and empty, which a caller must tell apart from no
  // RETURN.
  a = ok({"RETURN", "0"});
  ASSERT_TRUE(a.return_fields);
  EXPECT_TRUE(a.return_fields->empty());

  a = ok({"SORTBY", "@price", "desc", "WITHSCORES"});
  EXPECT_EQ(a.sort_by->field, "price");
  EXPECT_FALSE(a.sort_by->ascending);
  EXPECT_TRUE(a.with_scores);
  // The direction is optional. WITHSCORES is not a direction, so it is left to be read as the next
  // option and the order falls back to ascending.
  a = ok({"SORTBY", "price", "WITHSCORES"});
  EXPECT_TRUE(a.sort_by->ascending);
  EXPECT_TRUE(a.with_scores);

  // The second PARAMS overwrites a, while both FILTERs are kept in the order given. The bounds
  // stay text at this stage, so +inf is stored as written.
  a = ok({"PARAMS", "2", "a", "1", "PARAMS", "2", "a", "2", "FILTER", "price", "10", "20", "FILTER", "qty", "1", "+inf"});
  EXPECT_EQ(a.params.at("a"), "2");
  ASSERT_EQ(a.filters.size(), 2u);
  EXPECT_EQ(a.filters[1].field, "qty");
  EXPECT_EQ(a.filters[1].max, "+inf");

  // HIGHLIGHT alone is complete: a word that is neither FIELDS nor TAGS ends it and is read as an
  // option of its own.
  a = ok({"HIGHLIGHT", "WITHSCORES"});
  EXPECT_EQ(a.highlight->open, "<b>");
  EXPECT_EQ(a.highlight->close, "</b>");
  EXPECT_TRUE(a.highlight->fields.empty());
  EXPECT_TRUE(a.with_scores);
  // Inside one HIGHLIGHT a repeated FIELDS replaces the earlier list rather than adding to it.
  a = ok({"HIGHLIGHT", "fields", "1", "a", "FIELDS", "1", "b", "tags", "[", "]"});
  EXPECT_EQ(a.highlight->fields, std::vector<std::string>{"b"});
  EXPECT_EQ(a.highlight->open, "[");

  // LEN must take its number along; otherwise 20 would be left over as an unknown argument before
  // NOCONTENT is reached.
  a = ok({"SUMMARIZE", "FIELDS", "1", "body", "LEN", "20", "NOCONTENT"});
  EXPECT_TRUE(a.no_content);
  ok({"SUMMARIZE", "FIELDS", "9", "body"});  // the count may run past the end

  a = ok({"INKEYS", "2", "doc:1", "doc:1", "LANGUAGE", "German", "SCORER", "tfidf", "VERBATIM"});
  // The same key given twice counts once.
  EXPECT_EQ(a.in_keys->size(), 1u);
  EXPECT_EQ(a.language, velmor::search::text::Language::German);
  EXPECT_EQ(a.scorer, velmor::search::score::Scorer::Tfidf);
  EXPECT_TRUE(a.verbatim);
}

// The cluster request builder drops options by where they stood, so a field
// or value spelt like an option must not be listed as one.
TEST(SearchArgs, ListsWhereEachOptionStood) {
  // Counted from the command name, the words are RETURN 3, its count 4, limit 5, WITHSCORES 6,
  // PARAMS 7, its count 8, x 9, WITHSCORES 10 and LIMIT 11. Those at 5 and 10 are a field and a
  // value, so they must not appear in the list.
  const SearchArgs a = ok({"RETURN", "1", "limit", "WITHSCORES", "PARAMS", "2", "x", "WITHSCORES", "LIMIT", "0", "5"});
  struct Want {
    std::string name;
    // words includes the option word itself: LIMIT with its two numbers is 3.
    std::size_t at, words;
  };
  const std::vector<Want> want = {{"RETURN", 3, 3}, {"WITHSCORES", 6, 1}, {"PARAMS", 7, 4}, {"LIMIT", 11, 3}};
  // Fatal, because the loop below indexes a.options by the size of want.
  ASSERT_EQ(a.options.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(a.options[i].name, want[i].name);
    EXPECT_EQ(a.options[i].at, want[i].at) << want[i].name;
    EXPECT_EQ(a.options[i].words, want[i].words) << want[i].name;
  }
}

// This reader is looser than parse_search_args. It looks from word 3 on, so VERBATIM in the
// query's place is no option, and it does not skip over PARAMS values, so a value spelt VERBATIM
// does count.
TEST(QueryOptions, ReadsVerbatimAndTheFirstLanguage) {
  struct Case {
    std::vector<std::string_view> args;
    bool verbatim;
    std::optional<velmor::search::text::Language> language;
    bool fails;
  };
  using L = velmor::search::text::Language;
  // The first LANGUAGE decides and a later one is not even checked: ENGLISH followed by klingon
  // gives English without an error.
  const std::vector<Case> cases = {
      {{"FT.EXPLAIN", "idx", "VERBATIM"}, false, std::nullopt, false},
      {{"FT.EXPLAIN", "idx", "q", "verbatim"}, true, std::nullopt, false},
      {{"FT.EXPLAIN", "idx", "q", "LANGUAGE", "English"}, false, L::English, false},
      {{"FT.EXPLAIN", "idx", "q", "LANGUAGE", "ENGLISH", "LANGUAGE", "klingon"}, false, L::English, false},
      {{"FT.EXPLAIN", "idx", "q", "PARAMS", "2", "a", "VERBATIM"}, true, std::nullopt, false},
      {{"FT.EXPLAIN", "idx", "q", "LANGUAGE", "klingon"}, false, std::nullopt, true},
      {{"FT.EXPLAIN", "idx", "q", "LANGUAGE"}, false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    auto r = cs::query_options(c.args);
    // A LANGUAGE with nothing after it is refused in the same words as an unknown language.
    if (c.fails) {
      ASSERT_TRUE(std::holds_alternative<std::string>(r));
      EXPECT_EQ(std::get<std::string>(r), "No such language");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<cs::QueryOptions>(r));
    EXPECT_EQ(std::get<cs::QueryOptions>(r).verbatim, c.verbatim);
    EXPECT_EQ(std::get<cs::QueryOptions>(r).language, c.language);
  }
}

// Unlike parse_search_args, this reader never refuses. A count of 10 over one pair yields that
// pair, an odd count drops the name left without a value, and a count that is no number yields no
// parameters. A name given twice keeps its last value, but a second PARAMS block is not read.
TEST(ParamsOf, ReadsTheFirstBlockLeniently) {
  using P = velmor::search::query::Params;
  struct Case {
    std::vector<std::string_view> args;
    P want;
  };
  const std::vector<Case> cases = {
      {{"FT.X", "i", "q", "PARAMS", "4", "a", "1", "b", "2"}, {{"a", "1"}, {"b", "2"}}},
      {{"FT.X", "i", "q", "PARAMS", "3", "a", "1", "b"}, {{"a", "1"}}},
      {{"FT.X", "i", "q", "PARAMS", "x", "a", "1"}, {}},
      {{"FT.X", "i", "q", "PARAMS", "10", "a", "1"}, {{"a", "1"}}},
      {{"FT.X", "i", "q", "PARAMS", "4", "a", "1", "a", "2"}, {{"a", "2"}}},
      {{"FT.X", "i", "q", "params", "2", "a", "1", "PARAMS", "2", "b", "2"}, {{"a", "1"}}},
      {{"FT.X", "i", "PARAMS", "2", "a", "1"}, {{"a", "1"}}},
      {{"FT.X", "i", "q", "PARAMS"}, {}},
      {{"FT.X", "i", "q", "PARAMS", "2", "\xff", "v"}, {{"", "v"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(cs::params_of(c.args), c.want);
}

}  // namespace
