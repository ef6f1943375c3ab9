// Label filters: the text grammar, what each kind matches, and the index
// search with its per-database keys and the withdrawal of stale entries.
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/helpers/helpers.h"
#include "types/value.h"
#include "fixture.h"

namespace {

using commands::ts::LabelFilter;
using K = LabelFilter::Kind;
using ts_test::Family;
using ts_test::OK;

struct ParseCase {
  std::string_view text;
  bool is_filter;
  K kind;
  std::string name;
  std::vector<std::string> values;
};

TEST(LabelFilterParse, GrammarTable) {
  const ParseCase cases[] = {
      {"a=1", true, K::Equals, "a", {"1"}},
      {"a!=1", true, K::NotEquals, "a", {"1"}},
      {"a!=", true, K::Present, "a", {}},
      {"a=", true, K::Absent, "a", {}},
      {"a=(1,2)", true, K::OneOf, "a", {"1", "2"}},
      {"a!=(1,2)", true, K::NoneOf, "a", {"1", "2"}},
      // Closing parentheses are optional and any number of them goes.
      {"a=(1,2))", true, K::OneOf, "a", {"1", "2"}},
      {"a=(1,2", true, K::OneOf, "a", {"1", "2"}},
      // Pieces are taken exactly: spaces and empty pieces stay.
      {"a=( 1)", true, K::OneOf, "a", {" 1"}},
      {"a!=()", true, K::NoneOf, "a", {""}},
      {"a!=(x,)", true, K::NoneOf, "a", {"x", ""}},
      // The value may hold "="; "!=" is looked for before "=".
      {"a=b=c", true, K::Equals, "a", {"b=c"}},
      {"a=b!=c", true, K::NotEquals, "a=b", {"c"}},
      {"=x", true, K::Equals, "", {"x"}},
      {"abc", false, K::Equals, "", {}},
      {"", false, K::Equals, "", {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto f = LabelFilter::parse(c.text);
    ASSERT_EQ(f.has_value(), c.is_filter);
    if (!f) continue;
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_EQ(f->name, c.name);
    EXPECT_EQ(f->values, c.values);
  }
}

TEST(LabelFilterMatch, KindsAgainstLabelSets) {
  types::TsInner with1, with3, with_empty, without;
  with1.labels.emplace("a", "1");
  with3.labels.emplace("a", "3");
  with_empty.labels.emplace("a", "");
  without.labels.emplace("b", "1");
  struct Case {
    std::string_view filter;
    bool m1, m3, m_empty, m_without;
  };
  const Case cases[] = {
      {"a=1", true, false, false, false},
      {"a!=1", false, true, true, true},
      {"a!=", true, true, true, false},
      {"a=", false, false, false, true},
      {"a=(1,2)", true, false, false, false},
      {"a!=(1,2)", false, true, true, true},
      {"a=(,1)", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter));
    LabelFilter f = *LabelFilter::parse(c.filter);
    EXPECT_EQ(f.matches(with1.labels), c.m1);
    EXPECT_EQ(f.matches(with3.labels), c.m3);
    EXPECT_EQ(f.matches(with_empty.labels), c.m_empty);
    EXPECT_EQ(f.matches(without.labels), c.m_without);
  }
}

class LabelIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(f.run({"TS.CREATE", "s1", "LABELS", "a", "1", "b", "2"}), OK);
    ASSERT_EQ(f.run({"TS.CREATE", "s2", "LABELS", "a", "2"}), OK);
    ASSERT_EQ(f.run({"TS.CREATE", "s3", "LABELS", "a", "3", "c", "x"}), OK);
    ASSERT_EQ(f.run({"TS.CREATE", "s4", "LABELS", "c", "x"}), OK);
    f.put_string("plain");
  }
  Family f;
  using Keys = std::vector<std::string>;
};

TEST_F(LabelIndexTest, SeededAndScannedSearchesAgree) {
  EXPECT_EQ(f.query({"a=1", "b=2"}), (Keys{"s1"}));
  EXPECT_EQ(f.query({"b!=2", "a=1"}), Keys{});
  EXPECT_EQ(f.query({"a=(1,2)"}), (Keys{"s1", "s2"}));
  EXPECT_EQ(f.query({"a!=(1,2)"}), (Keys{"s3", "s4"}));
  EXPECT_EQ(f.query({"a="}), (Keys{"s4"}));
  EXPECT_EQ(f.query({"a!="}), (Keys{"s1", "s2", "s3"}));
  EXPECT_EQ(f.query({}), (Keys{"s1", "s2", "s3", "s4"}));
  EXPECT_EQ(f.query({"a=9"}), Keys{});
  EXPECT_EQ(f.query({"c=x", "a!=3"}), (Keys{"s4"}));
}

TEST_F(LabelIndexTest, AlterReplacesLabelsInTheIndex) {
  ASSERT_EQ(f.run({"TS.ALTER", "s1", "LABELS", "x", "1"}), OK);
  EXPECT_EQ(f.query({"x=1"}), (Keys{"s1"}));
  EXPECT_EQ(f.query({"a=1"}), Keys{});
  EXPECT_EQ(f.listed("a=1"), 0u);
  EXPECT_EQ(f.listed("b=2"), 0u);
}

TEST_F(LabelIndexTest, EachDatabaseSeesItsOwnSeries) {
  f.db = 1;
  ASSERT_EQ(f.run({"TS.CREATE", "s1", "LABELS", "a", "9"}), OK);
  EXPECT_EQ(f.query({"a=9"}), (Keys{"s1"}));
  EXPECT_EQ(f.query({"a=1"}), Keys{});
  // Relabelling in database 1 leaves database 0's entries alone.
  ASSERT_EQ(f.run({"TS.ALTER", "s1", "LABELS", "a", "1"}), OK);
  f.db = 0;
  EXPECT_EQ(f.query({"a=1"}), (Keys{"s1"}));
  EXPECT_EQ(f.query({"a=9"}), Keys{});
}

TEST_F(LabelIndexTest, DeletedSeriesLeaveTheIndex) {
  EXPECT_EQ(f.listed("c=x"), 2u);
  ASSERT_TRUE(commands::helpers::delete_key(f.services->store, 0, "s4"));
  // The dead series is withdrawn at the next search.
  EXPECT_EQ(f.query({"a=3"}), (Keys{"s3"}));
  EXPECT_EQ(f.listed("c=x"), 1u);
  // A new series under the same name is listed under its own labels only.
  ASSERT_EQ(f.run({"TS.CREATE", "s4", "LABELS", "c", "y"}), OK);
  EXPECT_EQ(f.query({"c=x"}), (Keys{"s3"}));
  EXPECT_EQ(f.query({"c=y"}), (Keys{"s4"}));
}

TEST_F(LabelIndexTest, StaleCandidatesAreWithdrawnBySearches) {
  // A plain value written over a series that stays alive elsewhere (a reader
  // still holds it), so nothing reports its end.
  auto held = commands::ts::series_named(f.services->store, 0, "s2");
  ASSERT_TRUE(held.has_value());
  f.put_string("s2");
  EXPECT_EQ(f.listed("a=2"), 1u);
  EXPECT_EQ(f.query({"a=2"}), Keys{});
  EXPECT_EQ(f.listed("a=2"), 0u);
}

}  // namespace
