// PING, ECHO and SELECT through the pipeline, and the RESP3 null rewrite.
#include <gtest/gtest.h>

#include "fixture.h"

using namespace velmor;

namespace pipeline_test {
namespace {

TEST_F(PipelineTest, PingAndEchoReplyTheSameInBothProtocols) {
  struct Case {
    std::vector<std::string> args;
    std::string reply;
  };
  // An argument that is present but empty still selects the bulk form: PING with "" answers a
  // zero-length string, not PONG.
  const std::vector<Case> cases = {
      {{"PING"}, "+PONG\r\n"},
      {{"ping", "hello"}, "$5\r\nhello\r\n"},  // a bulk string, not a status
      {{"PING", ""}, "$0\r\n\r\n"},
      {{"ECHO", "a b"}, "$3\r\na b\r\n"},
      {{"echo", ""}, "$0\r\n\r\n"},
  };
  for (uint8_t proto : {uint8_t{2}, uint8_t{3}}) {
    client.protocol = proto;
    // The cast to int makes a failure print the protocol as a number, since a uint8_t is streamed
    // as a character.
    for (const Case& c : cases) EXPECT_EQ(reply(c.args), c.reply) << c.args[0] << " RESP" << int(proto);
  }
}

TEST_F(PipelineTest, SelectChecksTheIndexBeforeChangingIt) {
  struct Case {
    std::string index;
    std::string reply;
    uint64_t db_after;
  };
  // Parsing is judged before range: 18446744073709551615 still fits 64 bits and is out of range,
  // while one more overflows and is invalid. One leading plus is accepted, but not a plus alone.
  const std::vector<Case> cases = {
      {"3", "+OK\r\n", 3},
      {"+3", "+OK\r\n", 3},
      {"15", "+OK\r\n", 15},
      {"16", "-ERR DB index is out of range\r\n", 5},
      {"18446744073709551615", "-ERR DB index is out of range\r\n", 5},
      {"18446744073709551616", "-ERR invalid DB index\r\n", 5},
      {"-1", "-ERR invalid DB index\r\n", 5},
      {"", "-ERR invalid DB index\r\n", 5},
      {"+", "-ERR invalid DB index\r\n", 5},
      {"3 ", "-ERR invalid DB index\r\n", 5},
      {"0x3", "-ERR invalid DB index\r\n", 5},
  };
  for (const Case& c : cases) {
    // No accepted row selects 5, so finding 5 afterwards shows that a refused SELECT left the
    // database alone.
    client.db = 5;
    EXPECT_EQ(reply({"SELECT", c.index}), c.reply) << c.index;
    EXPECT_EQ(client.db, c.db_after) << c.index;
  }
}

TEST_F(PipelineTest, SelectChangesTheDatabaseOfTheNextCommandOfThisConnectionOnly) {
  Client other;
  ASSERT_EQ(reply({"SET", "k", "zero"}), "+OK\r\n");
  ASSERT_EQ(reply({"SELECT", "2"}), "+OK\r\n");
  EXPECT_EQ(reply({"GET", "k"}), "$-1\r\n");
  ASSERT_EQ(reply({"SET", "k", "two"}), "+OK\r\n");
  // The other connection still reads "zero" from database 0, although both share the same
  // services.
  EXPECT_EQ(other.run(*services, {"GET", "k"}).reply, "$4\r\nzero\r\n");
  EXPECT_TRUE(services->repl->database_selected.load());
}

TEST_F(PipelineTest, Resp3ClientsGetTheNullType) {
  EXPECT_EQ(reply({"GET", "missing"}), "$-1\r\n");
  client.protocol = 3;
  EXPECT_EQ(reply({"GET", "missing"}), "_\r\n");
  // Only an exact null is rewritten.
  ASSERT_EQ(reply({"SET", "k", "-1"}), "+OK\r\n");
  // The bulk reply contains "-1" as its payload, so a rewrite that matched on part of the reply
  // would damage it.
  EXPECT_EQ(reply({"GET", "k"}), "$2\r\n-1\r\n");
}

}  // namespace
}  // namespace pipeline_test
