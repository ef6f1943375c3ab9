// What a search-schema command came to, as its handler says: the value the
// cluster spreads it by. Replies that read alike may mean different things
// (an index missing here is in place for a drop, a failure for an alter, a
// refusal when the name is another database's), and the words a client
// chose never decide.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/search/search.h"
#include "family_harness.h"

namespace {

using test_support::FamilyHarness;
using velmor::command_context::SchemaOutcome;
namespace cs = velmor::commands::search;

struct Case {
  std::vector<std::string> command;
  SchemaOutcome outcome;
  std::string reply;  // its start
  uint64_t db = 0;
};

TEST(SchemaOutcome, EachCommandSaysWhatItCameToWhateverItsReplyReads) {
  const std::vector<Case> cases = {
      {{"FT.CREATE", "new", "ON", "HASH", "SCHEMA", "t", "TEXT"}, SchemaOutcome::done, "+OK"},
      {{"FT.CREATE", "idx", "ON", "HASH", "SCHEMA", "t", "TEXT"}, SchemaOutcome::in_place, "-Index already exists"},
      {{"FT.CREATE", "n", "ON", "HASH", "already exists", "SCHEMA", "t", "TEXT"}, SchemaOutcome::refused,
       "-Unknown argument `already exists`"},
      {{"FT.ALTER", "idx", "SCHEMA", "ADD", "g", "TAG"}, SchemaOutcome::done, "+OK"},
      // An index this master lacks is not altered "already".
      {{"FT.ALTER", "x does not exist", "SCHEMA", "ADD", "g", "TAG"}, SchemaOutcome::failed,
       "-SEARCH_INDEX_NOT_FOUND"},
      {{"FT.ALTER", "idx", "SCHEMA", "ADD", "t", "TEXT"}, SchemaOutcome::failed, "-Duplicate field"},
      {{"FT.DROPINDEX", "x does not exist"}, SchemaOutcome::in_place, "-SEARCH_INDEX_NOT_FOUND"},
      // Nothing was judged that another master could be asked to delete.
      {{"FT.DROPINDEX", "x does not exist", "DD"}, SchemaOutcome::failed, "-SEARCH_INDEX_NOT_FOUND"},
      {{"FT.DROPINDEX", "al", "DD"}, SchemaOutcome::done, "+OK"},
      {{"FT.DROPINDEX", "idx", "already exists"}, SchemaOutcome::refused, "-SEARCH_ARG_UNRECOGNIZED"},
      {{"FT.ALIASADD", "al", "idx"}, SchemaOutcome::in_place, "-ERR Alias already exists"},
      {{"FT.ALIASADD", "new", "idx"}, SchemaOutcome::done, "+OK"},
      {{"FT.ALIASADD", "x", "my unknown index"}, SchemaOutcome::failed, "-SEARCH_INDEX_NOT_FOUND"},
      {{"FT.ALIASUPDATE", "idx", "idx"}, SchemaOutcome::failed, "-ERR Alias already exists as an index name"},
      {{"FT.ALIASDEL", "SEARCH_INDEX_NOT_FOUND x"}, SchemaOutcome::in_place, "-ERR Alias does not exist"},
      {{"FT.ALIASDEL", "al"}, SchemaOutcome::done, "+OK"},
      {{"FT.DICTADD", "d", "w"}, SchemaOutcome::done, ":1"},
      {{"FT.DICTDEL", "d", "w"}, SchemaOutcome::done, ":0"},
      {{"FT.SYNUPDATE", "idx", "g", "w"}, SchemaOutcome::done, "+OK"},
      {{"FT.SYNUPDATE", "no such index", "g", "w"}, SchemaOutcome::failed, "-SEARCH_INDEX_NOT_FOUND"},
      // The names of another database are refused before any handler runs,
      // in the words a handler uses for what is in place.
      {{"FT.DROPINDEX", "idx"}, SchemaOutcome::refused, "-SEARCH_INDEX_NOT_FOUND", 1},
      {{"FT.ALIASDEL", "al"}, SchemaOutcome::refused, "-ERR Alias does not exist", 1},
  };
  for (const Case& c : cases) {
    FamilyHarness h({&cs::handle}, 2);
    ASSERT_EQ(h.run({"FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "app:", "SCHEMA", "t", "TEXT"}), "+OK\r\n");
    ASSERT_EQ(h.run({"FT.ALIASADD", "al", "idx"}), "+OK\r\n");
    h.schema_outcome.store(SchemaOutcome::refused);
    h.db = c.db;
    const std::string reply = h.run(c.command);
    EXPECT_TRUE(reply.starts_with(c.reply)) << c.command[0] << " " << c.command[1] << ": " << reply;
    EXPECT_EQ(h.schema_outcome.load(), c.outcome) << c.command[0] << " " << c.command[1] << ": " << reply;
  }
}

}  // namespace
