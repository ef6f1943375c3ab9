// The definition a master lacking an index is given: the FT.CREATE words of
// the index a name stands for, in the asking client's database only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "commands/search/search.h"
#include "family_harness.h"

namespace {

using test_support::FamilyHarness;
using Words = std::optional<std::vector<std::string>>;

Words definition(FamilyHarness& h, uint64_t db, std::string_view name) {
  std::vector<std::string_view> argv{"FT.SEARCH", name, "*"};
  velmor::command_context::CommandContext ctx{.argv = argv, .db = db, .services = *h.services};
  return velmor::commands::search::definition_for_peers(ctx, name);
}

TEST(DefinitionForPeers, NamesTheIndexBehindAnAliasInTheCallersDatabaseOnly) {
  FamilyHarness h({&velmor::commands::search::handle}, 2);
  ASSERT_EQ(h.run({"FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "doc:", "SCHEMA", "t", "TEXT"}), "+OK\r\n");
  ASSERT_EQ(h.run({"FT.ALIASADD", "al", "idx"}), "+OK\r\n");

  const Words by_name = definition(h, 0, "idx");
  ASSERT_TRUE(by_name.has_value());
  ASSERT_GE(by_name->size(), 2u);
  EXPECT_EQ((*by_name)[0], "FT.CREATE");
  EXPECT_EQ((*by_name)[1], "idx");
  EXPECT_EQ(definition(h, 0, "al"), by_name);

  // What recreates it is what created it: FT.CREATE of the words on a fresh
  // node gives the same definition back.
  FamilyHarness fresh({&velmor::commands::search::handle}, 1);
  ASSERT_EQ(fresh.run(*by_name), "+OK\r\n");
  EXPECT_EQ(definition(fresh, 0, "idx"), by_name);

  struct Case {
    uint64_t db;
    std::string_view name;
  };
  for (const Case c : {Case{1, "idx"}, Case{1, "al"}, Case{0, "nosuch"}, Case{0, ""}})
    EXPECT_EQ(definition(h, c.db, c.name), std::nullopt) << c.db << " " << c.name;
}

}  // namespace
