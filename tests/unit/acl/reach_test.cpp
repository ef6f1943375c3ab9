// The read right over keys a command reaches by their content: only the
// permission sets that allow the command lend it their key patterns, and only
// the user the login holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acl/check.h"
#include "built_user.h"
#include "command_table/table.h"

namespace velmor::acl {
namespace {

using test::built;

TEST(AclReach, OnlyTheSetsThatAllowTheCommandLendTheirKeys) {
  const std::vector<std::string_view> mget = {"TS.MGET", "FILTER", "t=1"};
  const std::vector<std::string_view> sort_store = {"SORT", "app:l", "GET", "x*", "STORE", "app:d"};
  const std::vector<std::string_view> sort_ro = {"SORT_RO", "app:l", "GET", "x*"};
  struct Case {
    const char* what;
    AclUser user;
    std::vector<std::string_view> argv;
    bool reads_all;
    bool app, secret;  // may read app:1, secret:1
  };
  const Case cases[] = {
      {"open default", built({"on", "+@all", "~*"}), mget, true, true, true},
      {"off", built({"+@all", "~*"}), mget, false, false, false},
      {"own patterns", built({"on", "+@all", "~app:*"}), mget, false, true, false},
      {"write-only pattern", built({"on", "+@all", "%W~*"}), mget, false, false, false},
      {"read-all pattern", built({"on", "+@all", "%R~*"}), mget, true, true, true},
      {"every key, no command", built({"on", "~*", "-@all", "(+@all ~app:*)"}), mget, false, true, false},
      {"selector of another command", built({"on", "+@all", "~app:*", "(+exists ~secret:*)"}), mget, false,
       true, false},
      {"selector that allows it", built({"on", "+@all", "~app:*", "(+ts.mget ~secret:*)"}), mget, false, true,
       true},
      {"selector with all keys", built({"on", "-@all", "(+@all ~*)"}), mget, true, true, true},
      // The keys the command names count: a set that may not write the
      // STORE destination does not allow this SORT.
      {"own set refused the destination", built({"on", "+@all", "%R~*", "(+sort ~app:*)"}), sort_store, false,
       true, false},
      {"selector reads all for SORT only", built({"on", "+@all", "~app:*", "(+sort ~app:* %R~*)"}), sort_store,
       true, true, true},
      {"and not for SORT_RO", built({"on", "+@all", "~app:*", "(+sort ~app:* %R~*)"}), sort_ro, false, true,
       false},
  };
  for (const Case& c : cases) {
    Users table;
    table.set(c.user);
    const ReachedKeys r = reached_keys(table, "u", c.user.incarnation.value, command_table::find_command(c.argv[0]),
                                       c.argv[0], c.argv);
    EXPECT_EQ(r.reads_all(), c.reads_all) << c.what;
    EXPECT_EQ(r.may_read("app:1"), c.app) << c.what;
    EXPECT_EQ(r.may_read("secret:1"), c.secret) << c.what;
  }
  EXPECT_FALSE(ReachedKeys().may_read("app:1"));
}

TEST(AclReach, ALoginReadsNothingThroughAUserMadeAgainUnderItsName) {
  const std::vector<std::string_view> mget = {"TS.MGET", "FILTER", "t=1"};
  const command_table::CommandRow* row = command_table::find_command("TS.MGET");
  Users table;
  const AclUser old_user = built({"on", "+@all", "~app:*"});
  table.set(old_user);
  EXPECT_TRUE(reached_keys(table, "u", old_user.incarnation.value, row, "TS.MGET", mget).may_read("app:1"));
  table.remove("u");
  table.set(built({"on", "+@all", "~*"}));
  const ReachedKeys r = reached_keys(table, "u", old_user.incarnation.value, row, "TS.MGET", mget);
  EXPECT_FALSE(r.may_read("app:1"));
  EXPECT_FALSE(r.may_read("secret:1"));
  // The server's own contexts take whichever user has the name.
  EXPECT_TRUE(reached_keys(table, "u", 0, row, "TS.MGET", mget).reads_all());
}

}  // namespace
}  // namespace velmor::acl
