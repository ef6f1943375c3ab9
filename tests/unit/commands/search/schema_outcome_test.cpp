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
      {{"FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "app:", "SCHEMA", "t", "TEXT"}, SchemaOutcome::in_place,
       "-Index already exists"},
      // An index of the name over other keys is no change here or elsewhere.
      {{"FT.CREATE", "idx", "ON", "HASH", "SCHEMA", "t", "TEXT"}, SchemaOutcome::failed, "-Index already exists"},
      {{"FT.CREATE", "al", "ON", "HASH", "PREFIX", "1", "app:", "SCHEMA", "t", "TEXT"}, SchemaOutcome::failed,
       "-Index already exists"},
      {{"FT.CREATE", "n", "ON", "HASH", "already exists", "SCHEMA", "t", "TEXT"}, SchemaOutcome::refused,
       "-Unknown argument `already exists`"},
      {{"FT.ALTER", "idx", "SCHEMA", "ADD", "g", "TAG"}, SchemaOutcome::done, "+OK"},
      // An index this master lacks is not altered "already".
      {{"FT.ALTER", "x does not exist", "SCHEMA", "ADD", "g", "TAG"}, SchemaOutcome::failed,
       "-SEARCH_INDEX_NOT_FOUND"},
      // Every field already there as it would be added: a repeat after a
      // spread that failed elsewhere.
      {{"FT.ALTER", "idx", "SCHEMA", "ADD", "t", "TEXT"}, SchemaOutcome::in_place, "-Duplicate field"},
      {{"FT.ALTER", "idx", "SCHEMA", "ADD", "t", "TAG"}, SchemaOutcome::failed, "-Duplicate field"},
      {{"FT.ALTER", "idx", "SCHEMA", "ADD", "t", "TEXT", "g", "TAG"}, SchemaOutcome::failed, "-Duplicate field"},
      {{"FT.DROPINDEX", "x does not exist"}, SchemaOutcome::in_place, "-SEARCH_INDEX_NOT_FOUND"},
      // Nothing was judged that another master could be asked to delete.
      {{"FT.DROPINDEX", "x does not exist", "DD"}, SchemaOutcome::failed, "-SEARCH_INDEX_NOT_FOUND"},
      {{"FT.DROPINDEX", "al", "DD"}, SchemaOutcome::done, "+OK"},
      {{"FT.DROPINDEX", "idx", "already exists"}, SchemaOutcome::refused, "-SEARCH_ARG_UNRECOGNIZED"},
      {{"FT.ALIASADD", "al", "idx"}, SchemaOutcome::in_place, "-ERR Alias already exists"},
      {{"FT.ALIASADD", "new", "idx"}, SchemaOutcome::done, "+OK"},
      // An alias naming another index is no change here or elsewhere.
      {{"FT.ALIASADD", "al", "other"}, SchemaOutcome::failed, "-ERR Alias already exists"},
      {{"FT.ALIASUPDATE", "al", "idx"}, SchemaOutcome::in_place, "+OK"},
      {{"FT.ALIASUPDATE", "al", "other"}, SchemaOutcome::done, "+OK"},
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
    ASSERT_EQ(h.run({"FT.CREATE", "other", "ON", "HASH", "PREFIX", "1", "app:", "SCHEMA", "t", "TEXT"}), "+OK\r\n");
    h.schema_outcome.store(SchemaOutcome::refused);
    h.db = c.db;
    const std::string reply = h.run(c.command);
    EXPECT_TRUE(reply.starts_with(c.reply)) << c.command[0] << " " << c.command[1] << ": " << reply;
    EXPECT_EQ(h.schema_outcome.load(), c.outcome) << c.command[0] << " " << c.command[1] << ": " << reply;
  }
}

// What a command made, looked at again once its spread is over: still so
// (in place) until a change from elsewhere undoes it; the look changes
// nothing.
TEST(SchemaOutcome, TheLookAfterASpreadSaysWhetherTheChangeIsStillSo) {
  using Words = std::vector<std::string>;
  struct ProbeCase {
    Words command;
    Words undo;  // a change from elsewhere that undoes it
  };
  const std::vector<ProbeCase> cases = {
      {{"FT.CREATE", "z", "ON", "HASH", "PREFIX", "1", "a:", "SCHEMA", "t", "TEXT"},
       {"FT.DROPINDEX", "z"}},
      {{"FT.CREATE", "z", "ON", "HASH", "PREFIX", "1", "a:", "SCHEMA", "t", "TEXT"},
       {"FT.ALTER", "z", "SCHEMA", "ADD", "g", "TAG"}},
      {{"FT.ALTER", "idx", "SCHEMA", "ADD", "g", "TAG"}, {"FT.DROPINDEX", "idx"}},
      {{"FT.DROPINDEX", "idx"}, {"FT.CREATE", "idx", "ON", "HASH", "SCHEMA", "t", "TEXT"}},
      {{"FT.DROPINDEX", "al", "DD"}, {"FT.CREATE", "al", "ON", "HASH", "SCHEMA", "t", "TEXT"}},
      {{"FT.ALIASADD", "al2", "idx"}, {"FT.ALIASUPDATE", "al2", "other"}},
      {{"FT.ALIASUPDATE", "al", "other"}, {"FT.ALIASUPDATE", "al", "idx"}},
      {{"FT.ALIASDEL", "al"}, {"FT.ALIASADD", "al", "other"}},
      {{"FT.DICTADD", "d", "w", "v"}, {"FT.DICTDEL", "d", "v"}},
      {{"FT.DICTDEL", "d", "w"}, {"FT.DICTADD", "d", "w"}},
      {{"FT.SYNUPDATE", "idx", "g", "hello", "hi"}, {"FT.DROPINDEX", "idx"}},
  };
  for (const ProbeCase& c : cases) {
    const std::string what = c.command[0] + " " + c.command[1] + " then " + c.undo[0];
    FamilyHarness h({&cs::handle}, 1);
    ASSERT_EQ(h.run({"FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "app:", "SCHEMA", "t", "TEXT"}), "+OK\r\n");
    ASSERT_EQ(h.run({"FT.CREATE", "other", "ON", "HASH", "SCHEMA", "t", "TEXT"}), "+OK\r\n");
    ASSERT_EQ(h.run({"FT.ALIASADD", "al", "idx"}), "+OK\r\n");
    ASSERT_EQ(h.run({"FT.DICTADD", "d", "w"}), ":1\r\n");
    h.run(c.command);
    const auto look = [&] {
      const Words lists = {"FT._LIST"};
      const std::string before = h.run(lists) + h.run({"FT.DICTDUMP", "d"}) + h.run({"FT.ALIASLIST", "idx"});
      h.schema_probe = true;
      h.schema_outcome.store(SchemaOutcome::refused);
      h.run(c.command);
      h.schema_probe = false;
      const SchemaOutcome said = h.schema_outcome.load();
      EXPECT_EQ(h.run(lists) + h.run({"FT.DICTDUMP", "d"}) + h.run({"FT.ALIASLIST", "idx"}), before) << what;
      return said;
    };
    EXPECT_EQ(look(), SchemaOutcome::in_place) << what;
    h.run(c.undo);
    EXPECT_NE(look(), SchemaOutcome::in_place) << what;
  }
}

}  // namespace
