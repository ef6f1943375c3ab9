// A connection's login follows its user across changes of the users table:
// a user changed keeps its connections, one deleted and made again under the
// same name does not inherit them.
#include <gtest/gtest.h>

#include "acl/log.h"
#include "acl/rules.h"
#include "acl/users.h"
#include "clients/registry.h"
#include "commands/login/login.h"

namespace velmor::commands::login {
namespace {

acl::AclUser bob(std::string_view password) {
  acl::AclUser u = acl::AclUser::make("bob");
  for (std::string rule : {std::string("on"), ">" + std::string(password), std::string("~bob:*"), std::string("+get")})
    EXPECT_FALSE(acl::apply_rule(u, rule)) << rule;
  return u;
}

void users_changed() { acl::ACL_EPOCH.fetch_add(1, std::memory_order_acq_rel); }

TEST(LoginState, AUserMadeAgainUnderItsNameEndsTheOldLogins) {
  acl::Users users;
  users.set(bob("old"));
  clients::ClientRegistry registry = clients::new_client_registry();
  acl::AclLog log;
  LoginState state;
  state.start(users);
  Login login{users, log, *registry, "127.0.0.1:1", 7, state};
  ASSERT_TRUE(login.log_in("AUTH", "bob", "old"));
  EXPECT_TRUE(state.refresh(users));

  // Changed in place: the login goes on.
  users.edit([](acl::UserMap& m) { EXPECT_FALSE(acl::apply_rule(m.at("bob"), "+set")); });
  users_changed();
  EXPECT_TRUE(state.refresh(users));

  // Deleted, then made again before the connection's next command.
  users.remove("bob");
  users.set(bob("new"));
  users_changed();
  EXPECT_FALSE(state.refresh(users));

  // A login as the new user goes on.
  LoginState fresh;
  fresh.start(users);
  Login again{users, log, *registry, "127.0.0.1:2", 8, fresh};
  EXPECT_FALSE(again.log_in("AUTH", "bob", "old"));
  ASSERT_TRUE(again.log_in("AUTH", "bob", "new"));
  users_changed();
  EXPECT_TRUE(fresh.refresh(users));

  // A users file that keeps the name keeps the user.
  acl::UserMap loaded;
  loaded.emplace("default", acl::AclUser::default_user(""));
  loaded.emplace("bob", bob("new"));
  EXPECT_TRUE(users.replace_all(std::move(loaded)).empty());
  EXPECT_TRUE(fresh.refresh(users));
  // One without it, then one with it again: another user.
  acl::UserMap without;
  without.emplace("default", acl::AclUser::default_user(""));
  EXPECT_EQ(users.replace_all(std::move(without)), std::vector<std::string>{"bob"});
  acl::UserMap with;
  with.emplace("default", acl::AclUser::default_user(""));
  with.emplace("bob", bob("new"));
  users.replace_all(std::move(with));
  EXPECT_FALSE(fresh.refresh(users));
  state.release();
  fresh.release();
}

}  // namespace
}  // namespace velmor::commands::login
