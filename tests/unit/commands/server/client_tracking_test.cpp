// CLIENT TRACKING's state changes as the tracking table and the registry see
// them: the connection count, the broadcast registration, and the refusal to
// send one user's key names to another user's connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients/registry.h"
#include "command_context/context.h"
#include "commands/server/server.h"
#include "store/store.h"
#include "tracking/tracking.h"
#include "process/services.h"

using namespace velmor;

namespace {

// Each test gets its own services, registry and tracking table. The client id counter and
// TRACKING_CLIENT_COUNT lie outside them and carry over from one test to the next.
struct ClientTracking : ::testing::Test {
  std::shared_ptr<command_context::Services> svc = process::new_services(store::new_store(1, 4));
  uint64_t db = 0;
  // Holds each client's kill receiver for as long as the fixture lives, so that it does not end
  // with add().
  std::vector<clients::KillReceiver> kills;

  // Registers a connection under the given user and returns its id. The user has to be set before
  // info is moved into the registry.
  uint64_t add(std::string user) {
    const uint64_t id = clients::NEXT_CLIENT_ID.fetch_add(1);
    auto [info, kill_rx] = clients::ClientInfo::create(id, "127.0.0.1:1");
    info.user = std::move(user);
    svc->registry->register_client(std::move(info));
    kills.push_back(std::move(kill_rx));
    return id;
  }
  // The context names the user default whichever client is passed, so callers act through
  // connections added under that name.
  std::string run(uint64_t client, std::vector<std::string_view> argv) {
    command_context::CommandContext ctx{.argv = argv, .db = db, .client_id = client, .user = "default", .services = *svc};
    return commands::server::handle(ctx, "CLIENT").value_or("<declined>");
  }
};

// Two connections of one user and one of another: the same command must succeed or fail by the
// target's user alone.
TEST_F(ClientTracking, RedirectOnlyToAConnectionOfTheSameUser) {
  const uint64_t me = add("default");
  const uint64_t mine = add("default");
  const uint64_t theirs = add("alice");
  const std::string other = std::to_string(theirs);
  EXPECT_EQ(run(me, {"CLIENT", "TRACKING", "ON", "REDIRECT", other}),
            "-ERR The client ID you want redirect to is logged in as another user\r\n");
  // A refusal must not leave tracking half switched on.
  EXPECT_FALSE(svc->registry->get(me)->tracking);
  EXPECT_EQ(run(me, {"CLIENT", "TRACKING", "ON", "REDIRECT", std::to_string(mine)}), "+OK\r\n");
  EXPECT_EQ(svc->registry->get(me)->redirect, mine);
  // A refused change leaves the earlier redirect in place.
  EXPECT_EQ(run(me, {"CLIENT", "TRACKING", "ON", "REDIRECT", other}),
            "-ERR The client ID you want redirect to is logged in as another user\r\n");
  EXPECT_EQ(svc->registry->get(me)->redirect, mine);
}

// A second ON from a client already tracking adds its prefix but must not raise the count again,
// and a second OFF must not lower it again. Either slip would leave the count wrong for the rest
// of the process.
TEST_F(ClientTracking, CountAndBroadcastRegistrationFollowOnAndOff) {
  // The count is shared by the whole process, so it is checked against this starting value rather
  // than against 0.
  const uint64_t before = clients::TRACKING_CLIENT_COUNT.load();
  const uint64_t me = add("default");
  EXPECT_EQ(run(me, {"CLIENT", "TRACKING", "ON", "BCAST", "PREFIX", "a"}), "+OK\r\n");
  EXPECT_EQ(run(me, {"CLIENT", "TRACKING", "on", "bcast", "prefix", "b"}), "+OK\r\n");
  EXPECT_EQ(clients::TRACKING_CLIENT_COUNT.load(), before + 1);
  EXPECT_EQ(svc->tracking_table->totals().prefixes, 2u);
  EXPECT_EQ(svc->registry->get(me)->tracking_prefixes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(run(me, {"CLIENT", "TRACKING", "OFF"}), "+OK\r\n");
  EXPECT_EQ(run(me, {"CLIENT", "TRACKING", "OFF"}), "+OK\r\n");
  EXPECT_EQ(clients::TRACKING_CLIENT_COUNT.load(), before);
  EXPECT_EQ(svc->tracking_table->totals().prefixes, 0u);
  // The registry gives the count back when a tracking client goes away.
  EXPECT_EQ(run(me, {"CLIENT", "TRACKING", "ON"}), "+OK\r\n");
  EXPECT_EQ(clients::TRACKING_CLIENT_COUNT.load(), before + 1);
  svc->registry->unregister(me);
  EXPECT_EQ(clients::TRACKING_CLIENT_COUNT.load(), before);
}

}  // namespace
