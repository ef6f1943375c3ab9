// The check sequence of execute_command: each refusal with its exact bytes,
// and the order in which they apply.
#include <gtest/gtest.h>

#include <algorithm>

#include "stats/cmdstats/cmdstats.h"
#include "stats/stats.h"
#include "pipeline/handler.h"
#include "config/config.h"
#include "fixture.h"
#include "acl/rules.h"
#include "acl/users.h"
#include "stats/latency.h"
#include "search/catalogue/hooks.h"

using namespace velmor;

namespace pipeline_test {
namespace {

using Args = std::vector<std::string>;

// A user built from rule words.
acl::AclUser user_with(std::string name, std::initializer_list<std::string_view> rules) {
  acl::AclUser u = acl::AclUser::make(std::move(name));
  for (std::string_view r : rules) EXPECT_FALSE(acl::apply_rule(u, r)) << r;
  return u;
}

TEST_F(PipelineTest, EmptyCommandIsRefusedAndNotCounted) {
  const uint64_t before = stats::TL_COMMANDS;
  const uint64_t recorded = stats::cmdstats::RECORDED;
  EXPECT_EQ(reply({}), "-ERR empty command\r\n");
  EXPECT_EQ(stats::TL_COMMANDS, before);
  EXPECT_EQ(stats::cmdstats::RECORDED, recorded);
}

TEST_F(PipelineTest, ArityRefusalsNameTheCommandInLowerCase) {
  struct Case {
    Args args;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {{"get"}, "-ERR wrong number of arguments for 'get' command\r\n"},
      {{"GET", "a", "b"}, "-ERR wrong number of arguments for 'get' command\r\n"},
      {{"Ping", "a", "b"}, "-ERR wrong number of arguments for 'ping' command\r\n"},
      {{"echo"}, "-ERR wrong number of arguments for 'echo' command\r\n"},
      {{"select"}, "-ERR wrong number of arguments for 'select' command\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(reply(c.args), c.reply) << c.args[0];
}

TEST_F(PipelineTest, UnknownCommandsAreRefusedWithTheirArguments) {
  struct Case {
    Args args;
    std::string reply;
  };
  const std::string a300(300, 'x');
  const std::string b300(300, 'y');
  const std::vector<Case> cases = {
      {{"FOO", "a", "b"}, "-ERR unknown command 'FOO', with args beginning with: 'a' 'b' \r\n"},
      {{"foo"}, "-ERR unknown command 'foo', with args beginning with: \r\n"},
      // 128 characters of the first argument, nothing of the next.
      {{"foo", a300, "z"},
       "-ERR unknown command 'foo', with args beginning with: '" + std::string(128, 'x') + "' \r\n"},
      // 13 bytes used, so the second argument keeps 115 characters.
      {{"foo", "0123456789", b300},
       "-ERR unknown command 'foo', with args beginning with: '0123456789' '" + std::string(115, 'y') + "' \r\n"},
      {{"foo", "a\r\nb"}, "-ERR unknown command 'foo', with args beginning with: 'a  b' \r\n"},
      {{"foo", "\xff"}, "-ERR unknown command 'foo', with args beginning with: '\xEF\xBF\xBD' \r\n"},
      // A short name with a byte of 0x80 or above is no name; it stays quoted as sent (made valid).
      {{"G\xc3\x89T", "k"}, "-ERR unknown command 'G\xc3\x89T', with args beginning with: 'k' \r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(reply(c.args), c.reply) << c.args[0];

  // Multi-byte characters: 64 two-byte characters fill 128 bytes but only 64
  // of the 128 characters, so all of them are kept.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xc3\xa9";
  const std::string got = reply({"foo", wide});
  std::string kept;
  for (int i = 0; i < 64; ++i) kept += "\xc3\xa9";
  EXPECT_EQ(got, "-ERR unknown command 'foo', with args beginning with: '" + kept + "' \r\n");
}

TEST_F(PipelineTest, TheFirstRefusalThatAppliesWins) {
  // Every refusal applies at first; lifting them one by one shows their order.
  services->repl->is_replica = true;
  services->repl->min_replicas_to_write = 1;
  ::velmor::search::SNAPSHOT_INDEX_REBUILD = true;
  acl::RESTRICTED_CMD_CLIENTS = 1;
  services->users->set(user_with("carol", {"on", "+@all", "-set", "~*", "&*"}));
  client.user = "carol";
  RUNTIME_MAXMEMORY = 1;

  EXPECT_EQ(reply({"SET", "k"}), "-ERR wrong number of arguments for 'set' command\r\n");
  EXPECT_EQ(reply({"SET", "k", "v"}), "-READONLY You can't write against a read only replica.\r\n");
  services->repl->is_replica = false;
  EXPECT_EQ(reply({"SET", "k", "v"}), "-NOREPLICAS Not enough good replicas to write.\r\n");
  services->repl->register_replica_at(1, "10.0.0.1", 7001, 0, 0, 2);  // one online replica
  EXPECT_EQ(reply({"SET", "k", "v"}), "-LOADING Velmor is loading the dataset into memory\r\n");
  ::velmor::search::SNAPSHOT_INDEX_REBUILD = false;
  EXPECT_EQ(reply({"SET", "k", "v"}), "-NOPERM User carol has no permissions to run the 'set' command\r\n");
  services->users->set(user_with("carol", {"on", "+@all", "~*", "&*"}));
  EXPECT_EQ(reply({"SET", "k", "v"}), "-OOM command not allowed when used memory > 'maxmemory'.\r\n");
  RUNTIME_MAXMEMORY = 0;
  EXPECT_EQ(reply({"SET", "k", "v"}), "+OK\r\n");
}

TEST_F(PipelineTest, ScriptsGetTheScriptingRefusalInsteadOfUnknown) {
  // The administration family refuses every scripting command with one text.
  const std::string refusal =
      "-ERR this server has no scripting engine: EVAL, SCRIPT, FUNCTION and FCALL are not available\r\n";
  EXPECT_EQ(reply({"EVAL", "return 1", "0"}), refusal);
  EXPECT_EQ(reply({"FCALL", "f", "0"}), refusal);
  EXPECT_EQ(reply({"SCRIPT", "LOAD", "x"}), refusal);
}

TEST_F(PipelineTest, ReadOnlyReplicaRefusesWritesButNotReadsOrReplicatedWrites) {
  services->repl->is_replica = true;
  EXPECT_EQ(reply({"SET", "k", "v"}), "-READONLY You can't write against a read only replica.\r\n");
  EXPECT_EQ(reply({"GET", "k"}), "$-1\r\n");
  EXPECT_EQ(reply({"SELECT", "1"}), "+OK\r\n");
  EXPECT_EQ(client.db, 1u);
  client.db = 0;

  // The master's stream writes through.
  uint64_t db = 0;
  std::vector<std::string_view> argv = {"SET", "k", "v"};
  command_context::CommandContext ctx = bare_context(argv, db, *services);
  ctx.replicated = true;
  ctx.skip_routing = true;
  EXPECT_EQ(pipeline::execute_command(ctx).reply, "+OK\r\n");
  EXPECT_EQ(reply({"GET", "k"}), "$1\r\nv\r\n");
}

TEST_F(PipelineTest, TooFewGoodReplicasRefuseWritesButNotSelectOrEval) {
  services->repl->min_replicas_to_write = 1;
  EXPECT_EQ(reply({"SET", "k", "v"}), "-NOREPLICAS Not enough good replicas to write.\r\n");
  EXPECT_EQ(reply({"SELECT", "0"}), "+OK\r\n");
  EXPECT_NE(reply({"EVAL", "return 1", "0"}).substr(0, 11), "-NOREPLICAS");
  services->repl->register_replica_at(1, "10.0.0.1", 7001, 0, 0, 2);  // one online replica
  EXPECT_EQ(reply({"SET", "k", "v"}), "+OK\r\n");
}

TEST_F(PipelineTest, WhileLoadingOnlyTheAllowListRuns) {
  ::velmor::search::SNAPSHOT_INDEX_REBUILD = true;
  EXPECT_EQ(reply({"PING"}), "+PONG\r\n");
  EXPECT_EQ(reply({"GET", "k"}), "-LOADING Velmor is loading the dataset into memory\r\n");
  // The arity check comes first.
  EXPECT_EQ(reply({"GET"}), "-ERR wrong number of arguments for 'get' command\r\n");
}

TEST_F(PipelineTest, AccessControlRefusalsAndTheirOrder) {
  acl::RESTRICTED_CMD_CLIENTS = 1;
  services->users->set(user_with("alice", {"on", "+@all", "-get", "~*", "&*"}));
  client.user = "alice";

  EXPECT_EQ(reply({"GET", "k"}), "-NOPERM User alice has no permissions to run the 'get' command\r\n");
  const auto log = services->acl_log->get(10);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].reason, "command");
  EXPECT_EQ(log[0].object, "get");
  EXPECT_EQ(log[0].username, "alice");

  // Arity before access rights; an unknown command is unknown, not denied.
  EXPECT_EQ(reply({"GET"}), "-ERR wrong number of arguments for 'get' command\r\n");
  EXPECT_EQ(reply({"NOSUCHCMD"}), "-ERR unknown command 'NOSUCHCMD', with args beginning with: \r\n");
  EXPECT_EQ(reply({"PING"}), "+PONG\r\n");
}

// A login whose user was deleted, or deleted and made again with other
// rights, runs nothing more: the connection ends without an answer, and the
// command is neither run nor counted.
TEST_F(PipelineTest, ALoginWhoseUserIsGoneOrMadeAgainEndsTheConnectionUnanswered) {
  struct Case {
    const char* what;
    std::vector<std::string_view> made_again;  // empty: only deleted
  } cases[] = {
      {"deleted", {}},
      {"made again with the key", {"on", "+@all", "~secret:*", "&*"}},
  };
  acl::RESTRICTED_KEY_CLIENTS = 1;
  for (const Case& c : cases) {
    const acl::AclUser bob = user_with("bob", {"on", "+@all", "~app:*", "&*"});
    services->users->set(bob);
    client.user = "bob";
    client.user_incarnation = bob.incarnation.value;
    EXPECT_EQ(reply({"SET", "secret:w", "x"}), "-NOPERM User bob has no permissions to access the 'secret:w' key\r\n");

    services->users->remove("bob");
    if (!c.made_again.empty()) {
      acl::AclUser again = acl::AclUser::make("bob");
      for (std::string_view r : c.made_again) EXPECT_FALSE(acl::apply_rule(again, r)) << r;
      services->users->set(again);
    }
    const uint64_t counted = stats::TL_COMMANDS;
    const Outcome out = run({"SET", "secret:w", "x"});
    EXPECT_TRUE(out.login_gone) << c.what;
    EXPECT_TRUE(out.close_after_write) << c.what;
    EXPECT_EQ(out.reply, "") << c.what;
    EXPECT_FALSE(out.held()) << c.what;
    EXPECT_EQ(stats::TL_COMMANDS, counted) << c.what;

    client.user = "default";
    client.user_incarnation = 0;
    EXPECT_EQ(reply({"GET", "secret:w"}), "$-1\r\n") << c.what;
    services->users->remove("bob");
  }
}

TEST_F(PipelineTest, OverTheMemoryLimitWritesAreRefusedUnlessTheyFreeMemory) {
  ASSERT_EQ(reply({"SET", "k", "v"}), "+OK\r\n");
  RUNTIME_MAXMEMORY = 1;
  EXPECT_EQ(reply({"SET", "k", "w"}), "-OOM command not allowed when used memory > 'maxmemory'.\r\n");
  EXPECT_EQ(reply({"INCR", "n"}), "-OOM command not allowed when used memory > 'maxmemory'.\r\n");
  // Reads, and writes that free memory, still run.
  EXPECT_EQ(reply({"GET", "k"}), "$1\r\nv\r\n");
  EXPECT_EQ(reply({"PING"}), "+PONG\r\n");
  EXPECT_EQ(reply({"DEL", "k"}), ":1\r\n");
  // The refused write left no stripe behind: a later write of the key runs.
  RUNTIME_MAXMEMORY = 0;
  EXPECT_EQ(reply({"SET", "k", "x"}), "+OK\r\n");
}

TEST_F(PipelineTest, CommandsAreCountedAndTimedOncePerRun) {
  const uint64_t before = stats::TL_COMMANDS;
  const uint64_t recorded = stats::cmdstats::RECORDED;
  reply({"PING"});
  reply({"NOSUCH"});
  EXPECT_EQ(stats::TL_COMMANDS, before + 2);
  EXPECT_EQ(stats::cmdstats::RECORDED, recorded + 2);
}

TEST_F(PipelineTest, ASlowCommandIsALatencyEventNamedByTheFastList) {
  stats::latency::THRESHOLD_MS = 1;
  std::thread releaser([] {
    HOLD.wait_entered();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    HOLD.release();
  });
  EXPECT_EQ(reply({"HOLD"}), "+OK\r\n");
  releaser.join();
  // A fast command is an event of its own name, when a loaded machine
  // makes it slow too.
  reply({"GET", "k"});
  const auto latest = services->latency->latest();
  const auto slow = std::find_if(latest.begin(), latest.end(), [](const auto& e) { return e.event == "command"; });
  ASSERT_NE(slow, latest.end());
  EXPECT_GE(slow->latency_ms, 5u);
  for (const auto& e : latest) EXPECT_TRUE(e.event == "command" || e.event == "fast-command") << e.event;
  EXPECT_TRUE(pipeline::is_fast_command("GET"));
  EXPECT_FALSE(pipeline::is_fast_command("SET"));
}

}  // namespace
}  // namespace pipeline_test
