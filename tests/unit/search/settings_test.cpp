/*
 * Tests the search settings: which values each accepts, what they default to, and what happens
 * after a change. The settings are reached through free functions and shared by the whole process,
 * so the fixture resets them around each test. The rule table only asks config_value_ok for a
 * verdict, while later tests write through set_config or set_from_command. They read the result
 * back as text, as a number, or from the stemmer and scorer that use it.
 */
#include "search/settings/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/score/score.h"
#include "search/text/stem.h"

namespace velmor::search::settings {
namespace {

class SearchSettings : public ::testing::Test {
 protected:
  void SetUp() override { reset_for_tests(); }
  // Resetting afterwards as well keeps a changed value from leaking out: a DEFAULT_SCORER left at
  // tfidf would change what score::default_scorer() returns to later code in the same process.
  void TearDown() override { reset_for_tests(); }
};

// One row of the table: ok is the verdict expected for value under the setting name.
struct Rule {
  const char* name;
  const char* value;
  bool ok;
};

TEST_F(SearchSettings, ValueRules) {
  // Limits are tested on both sides. 18446744073709551615 is 2^64 - 1, and one more must be
  // refused, not wrapped to 0; TIMEOUT is signed, so it ends at 2^63 - 1.
  const Rule rules[] = {
      // unsigned decimals
      {"MAXSEARCHRESULTS", "0", true},
      {"MAXSEARCHRESULTS", "+10", true},
      {"MAXSEARCHRESULTS", "18446744073709551615", true},
      {"MAXSEARCHRESULTS", "18446744073709551616", false},
      {"MAXSEARCHRESULTS", "", false},
      {"MAXSEARCHRESULTS", "+", false},
      {"MAXSEARCHRESULTS", "-", false},
      {"MAXSEARCHRESULTS", "-1", false},
      {"MAXSEARCHRESULTS", " 1", false},
      {"MAXSEARCHRESULTS", "1x", false},
      {"BM25STD_TANH_FACTOR", "0", true},
      // TIMEOUT: a signed decimal that is not negative
      {"TIMEOUT", "100", true},
      {"TIMEOUT", "-0", true},
      {"TIMEOUT", "+5", true},
      {"TIMEOUT", "-1", false},
      {"TIMEOUT", "9223372036854775807", true},
      {"TIMEOUT", "9223372036854775808", false},
      // MINSTEMLEN: at least 2
      {"MINSTEMLEN", "2", true},
      {"MINSTEMLEN", "1", false},
      {"MINSTEMLEN", "abc", false},
      // one character 1 to 4
      {"DEFAULT_DIALECT", "4", true},
      {"DEFAULT_DIALECT", "5", false},
      {"DEFAULT_DIALECT", "0", false},
      {"DEFAULT_DIALECT", "01", false},
      // "unlimited" in lower case only, or a number
      {"MAXAGGREGATERESULTS", "unlimited", true},
      {"MAXAGGREGATERESULTS", "UNLIMITED", false},
      {"MAXAGGREGATERESULTS", "+10", true},
      // words in any ASCII case
      {"ON_TIMEOUT", "FAIL", true},
      {"ON_TIMEOUT", "Return_Strict", true},
      {"ON_TIMEOUT", "abort", false},
      {"NOGC", "TRUE", true},
      {"PARTIAL_INDEXED_DOCS", "False", true},
      {"NOGC", "1", false},
      // scorer names
      {"DEFAULT_SCORER", "tfidf.docnorm", true},
      {"DEFAULT_SCORER", "BM25STD.TANH", true},
      {"DEFAULT_SCORER", "HAMMING", true},
      {"DEFAULT_SCORER", "BM26", false},
      {"DEFAULT_SCORER", "", false},
  };
  // The quotes in the message make an empty value or a leading space visible, and EXPECT lets the
  // remaining rows run after a mismatch.
  for (const Rule& r : rules) EXPECT_EQ(config_value_ok(r.name, r.value), r.ok) << r.name << " = '" << r.value << "'";
}

TEST_F(SearchSettings, EveryScorerNameIsOneTheScorersKnow) {
  for (std::string_view name : SCORER_NAMES) {
    // ASSERT, because the next line dereferences the optional. Parsing ignores case, so only the
    // round trip through scorer_name pins the exact spelling.
    ASSERT_TRUE(score::parse_scorer(name)) << name;
    EXPECT_EQ(score::scorer_name(*score::parse_scorer(name)), name);
  }
}

TEST_F(SearchSettings, DefaultsInTableOrder) {
  // Rows are gathered in visiting order, so adding, renaming or moving a setting, or changing a
  // default, means updating the list below.
  std::vector<std::string> rows;
  visit([&](const Setting& s, const std::string& v) { rows.push_back(std::string(s.name) + "=" + v); });
  const std::vector<std::string> want = {
      "CURSOR_MAX_IDLE=300000", "TIMEOUT=0",          "ON_TIMEOUT=return",        "MAXSEARCHRESULTS=1000000",
      "MAXAGGREGATERESULTS=unlimited", "DEFAULT_DIALECT=1", "MINPREFIX=2",       "MINSTEMLEN=4",
      "MAXPREFIXEXPANSIONS=200", "MAXEXPANSIONS=200",  "MAXDOCTABLESIZE=1000000",  "MIN_PHONETIC_TERM_LEN=3",
      "DEFAULT_SCORER=BM25STD",  "WORKERS=0",          "NOGC=false",               "FORK_GC_RUN_INTERVAL=30",
      "FORK_GC_CLEAN_THRESHOLD=100", "PARTIAL_INDEXED_DOCS=false", "UNION_ITERATOR_HEAP=20", "VSS_MAX_RESIZE=0",
      "INDEX_CURSOR_LIMIT=128",  "MULTI_TEXT_SLOP=100", "BM25STD_TANH_FACTOR=4"};
  EXPECT_EQ(rows, want);
}

TEST_F(SearchSettings, SetConfigStoresOnlyAcceptedValuesUnderExactNames) {
  EXPECT_FALSE(set_config("timeout", "100"));  // names are not folded
  EXPECT_EQ(config_value("TIMEOUT"), "0");
  EXPECT_FALSE(set_config("TIMEOUT", "-1"));
  EXPECT_EQ(config_value("TIMEOUT"), "0");
  EXPECT_TRUE(set_config("TIMEOUT", "100"));
  EXPECT_EQ(config_value("TIMEOUT"), "100");
  EXPECT_TRUE(set_config("NOGC", "TRUE"));
  EXPECT_EQ(config_value("NOGC"), "TRUE");  // stored as given
  EXPECT_EQ(config_value("NOSUCH"), "");
}

TEST_F(SearchSettings, ConfigNumberFallsBackWhereTheValueIsNoNumber) {
  // The fallbacks here differ from the stored defaults, so each result shows whether it came from
  // the setting or from the fallback.
  EXPECT_EQ(config_number("MAXAGGREGATERESULTS", 7), 7u);  // "unlimited"
  EXPECT_EQ(config_number("NOSUCH", 9), 9u);
  EXPECT_TRUE(set_config("CURSOR_MAX_IDLE", "+5000"));
  EXPECT_EQ(config_number("CURSOR_MAX_IDLE", 1), 5000u);
  EXPECT_EQ(config_number("BM25STD_TANH_FACTOR", 1), 4u);
}

TEST_F(SearchSettings, MinStemLenReachesTheStemmer) {
  // 3 differs from the default of 4, so the check on the stemmer cannot pass unless the value was
  // handed on.
  EXPECT_TRUE(set_config("MINSTEMLEN", "3"));
  EXPECT_EQ(text::MIN_STEM_LEN.load(), 3u);
  // Refused values leave the stemmer alone.
  EXPECT_EQ(set_from_command("MINSTEMLEN", "1"), SetOutcome::StemLenTooSmall);
  // Text that is no number gets a different outcome from a number below the minimum, such as the 1
  // above.
  EXPECT_EQ(set_from_command("MINSTEMLEN", "abc"), SetOutcome::BadValue);
  EXPECT_EQ(text::MIN_STEM_LEN.load(), 3u);
  EXPECT_EQ(config_value("MINSTEMLEN"), "3");
  EXPECT_EQ(set_from_command("MINSTEMLEN", "+6"), SetOutcome::Ok);
  EXPECT_EQ(text::MIN_STEM_LEN.load(), 6u);
}

TEST_F(SearchSettings, CommandSetFoldsOnTimeoutOnly) {
  EXPECT_EQ(set_from_command("ON_TIMEOUT", "FAIL"), SetOutcome::Ok);
  EXPECT_EQ(config_value("ON_TIMEOUT"), "fail");
  EXPECT_EQ(set_from_command("DEFAULT_SCORER", "tfidf"), SetOutcome::Ok);
  // Kept in the case it was given, unlike ON_TIMEOUT; the scorer is still found because its names
  // are parsed without regard to case.
  EXPECT_EQ(config_value("DEFAULT_SCORER"), "tfidf");
  EXPECT_EQ(score::default_scorer(), score::Scorer::Tfidf);
  EXPECT_EQ(set_from_command("NOSUCH", "1"), SetOutcome::NoSuchSetting);
  // A known name with a refused value is reported differently from an unknown name.
  EXPECT_EQ(set_from_command("DEFAULT_DIALECT", "5"), SetOutcome::BadValue);
}

}  // namespace
}  // namespace velmor::search::settings
