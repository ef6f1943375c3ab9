// What another master is given of an index a coordinator judged: the words
// that recreate it, and its reach, which every master must compute alike
// from an equal definition and differently for one over other keys.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/search_fanout.h"
#include "commands/search/search.h"
#include "family_harness.h"
#include "search/catalogue/catalogue.h"

namespace {

using test_support::FamilyHarness;
namespace cs = velmor::commands::search;

std::string reach(FamilyHarness& h, std::string_view name) {
  const std::optional<velmor::search::IndexDef> d = h.services->search->copy_of(name);
  EXPECT_TRUE(d.has_value()) << name;
  return d ? cs::reach_of(*d) : std::string();
}

TEST(IndexReach, AnEqualDefinitionElsewhereHasTheSameReachAndOtherKeysAnother) {
  FamilyHarness h({&cs::handle}, 1);
  ASSERT_EQ(h.run({"FT.CREATE", "idx", "ON", "HASH", "PREFIX", "2", "app:", "doc:", "SCHEMA", "t", "TEXT"}), "+OK\r\n");
  const std::optional<velmor::search::IndexDef> d = h.services->search->copy_of("idx");
  ASSERT_TRUE(d.has_value());
  const velmor::cluster::search::JudgedIndex judged = cs::judged_for_peers(*d);
  EXPECT_EQ(judged.reach, cs::reach_of(*d));

  // A master that lacks the index is given words that make one of the same
  // reach there.
  FamilyHarness elsewhere({&cs::handle}, 1);
  ASSERT_EQ(elsewhere.run(judged.definition), "+OK\r\n");
  EXPECT_EQ(reach(elsewhere, "idx"), judged.reach);

  // Fields added later change nothing about which keys are documents.
  ASSERT_EQ(h.run({"FT.ALTER", "idx", "SCHEMA", "ADD", "g", "TAG"}), "+OK\r\n");
  EXPECT_EQ(reach(h, "idx"), judged.reach);

  // Other keys, another reach: each differs from the judged index in one way.
  struct Case {
    std::vector<std::string> create;
  };
  const std::vector<Case> others = {
      {{"FT.CREATE", "a", "ON", "HASH", "PREFIX", "2", "app:", "secret:", "SCHEMA", "t", "TEXT"}},
      {{"FT.CREATE", "b", "ON", "HASH", "PREFIX", "1", "app:", "SCHEMA", "t", "TEXT"}},
      {{"FT.CREATE", "c", "ON", "HASH", "PREFIX", "3", "app:", "doc:", "x", "SCHEMA", "t", "TEXT"}},
      {{"FT.CREATE", "d", "ON", "HASH", "SCHEMA", "t", "TEXT"}},
      {{"FT.CREATE", "e", "ON", "JSON", "PREFIX", "2", "app:", "doc:", "SCHEMA", "$.t", "AS", "t", "TEXT"}},
      // The prefixes' bytes run together alike: "ap" + "p:doc:" against "app:" + "doc:".
      {{"FT.CREATE", "f", "ON", "HASH", "PREFIX", "2", "ap", "p:doc:", "SCHEMA", "t", "TEXT"}},
  };
  for (const Case& c : others) {
    ASSERT_EQ(h.run(c.create), "+OK\r\n") << c.create[1];
    EXPECT_NE(reach(h, c.create[1]), judged.reach) << c.create[1];
  }
}

}  // namespace
