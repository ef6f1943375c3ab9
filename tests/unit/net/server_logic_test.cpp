// Pure rules of the connection layer: protected mode, connection-level names,
// the reply batch and the query-buffer limit.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "command_table/table.h"
#include "config/remembered.h"
#include "net/connection_level.h"
#include "persistence/aof/writer.h"
#include "net/protected_mode.h"
#include "net/reply_batch.h"

using namespace velmor;

namespace {

TEST(ProtectedMode, LoopbackPeersByAddressForm) {
  struct Case {
    std::string_view peer;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", true},
      {"127.255.3.9:1", true},
      {"128.0.0.1:5000", false},
      {"10.0.0.127:5000", false},
      {"[::1]:5000", true},
      {"[::2]:5000", false},
      // What a dual-stack listener shows for a local IPv4 client.
      {"[::ffff:127.0.0.1]:5000", true},
      {"[::ffff:10.0.0.1]:5000", false},
      {"localhost:5000", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(net::protected_mode::is_loopback_peer(c.peer), c.loopback) << c.peer;
}

// The first check is the refused case. Each later one changes a single condition (the password
// flag passed as second argument, a loopback peer, an explicit bind, the mode switched off) to
// show that it lifts the refusal alone. Both switches are process-wide, and the test leaves ON
// true and BIND_EXPLICIT false.
TEST(ProtectedMode, RefusesStrangersOnlyWhileOnWithoutExplicitBindAndPassword) {
  net::protected_mode::ON.store(true);
  net::protected_mode::BIND_EXPLICIT.store(false);
  EXPECT_TRUE(net::protected_mode::refuses("10.1.2.3:4000", false));
  EXPECT_FALSE(net::protected_mode::refuses("10.1.2.3:4000", true));
  EXPECT_FALSE(net::protected_mode::refuses("127.0.0.1:4000", false));
  net::protected_mode::BIND_EXPLICIT.store(true);
  EXPECT_FALSE(net::protected_mode::refuses("10.1.2.3:4000", false));
  // Restored before ON is cleared; otherwise the next check would pass because of the bind and
  // prove nothing about ON.
  net::protected_mode::BIND_EXPLICIT.store(false);
  net::protected_mode::ON.store(false);
  EXPECT_FALSE(net::protected_mode::refuses("10.1.2.3:4000", false));
  net::protected_mode::ON.store(true);
  // The exact length catches text added or dropped in the middle, which the prefix and suffix
  // checks would miss. Rewording the reply means updating this number.
  EXPECT_EQ(net::protected_mode::DENIED_REPLY.size(), 608u);
  EXPECT_TRUE(net::protected_mode::DENIED_REPLY.starts_with("-DENIED Velmor is running in protected mode"));
  EXPECT_TRUE(net::protected_mode::DENIED_REPLY.ends_with("choose 2, 3 or 4.\r\n"));
}

TEST(ConnectionLevel, NamesAnyCaseAndNothingElse) {
  for (std::string_view n : {"SYNC", "exec", "Auth", "wait", "PSYNC", "multi", "watch", "reset", "hello",
                             "discard", "unwatch", "waitaof", "monitor", "subscribe", "psubscribe",
                             "SSUBSCRIBE", "unsubscribe", "punsubscribe", "SunSubscribe"}) {
    EXPECT_TRUE(net::is_connection_level_name(n)) << n;
  }
  // Near misses guard against prefix matching: exe is too short, execs and sunsubscribex are too
  // long. QUIT is not in the set either; it has its own predicate, checked below.
  for (std::string_view n : {"get", "set", "ping", "execs", "exe", "publish", "sunsubscribex", "", "quit",
                             "client", "select"}) {
    EXPECT_FALSE(net::is_connection_level_name(n)) << n;
  }
  EXPECT_TRUE(net::is_quit("QuIt"));
  EXPECT_FALSE(net::is_quit("quit2"));
  EXPECT_TRUE(net::allowed_before_login("auth"));
  EXPECT_TRUE(net::allowed_before_login("HELLO"));
  EXPECT_TRUE(net::allowed_before_login("Reset"));
  EXPECT_FALSE(net::allowed_before_login("ping"));
}

// A row marked as served by the connection that no handler serves would
// reach the pipeline, which knows no family for it.
TEST(ConnectionLevel, EveryConnectionRowHasItsFamilysHandler) {
  for (const command_table::CommandRow& row : command_table::ROWS) {
    if (!row.has(command_table::flag::CONN)) continue;
    // The family's numeric value is the index into HANDLERS, so the enum and the table must stay
    // in step when a family is added.
    EXPECT_NE(net::connection_level::HANDLERS[static_cast<std::size_t>(row.family)], nullptr) << row.name;
  }
}

namespace rb = net::reply_batch;

// 300 KiB is past the limit, so the buffer shrinks back to the initial capacity; 200 KiB is under
// it, so the memory is kept for the next batch. Both end up empty.
TEST(ReplyBatch, GivesBackOnlyBuffersPast256KiB) {
  std::string batch;
  batch.assign(300 * 1024, 'x');
  rb::after_write(batch);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.capacity(), rb::INITIAL_CAPACITY);

  batch.assign(200 * 1024, 'x');
  // Read back rather than assumed, since a string may reserve more than the length it was given.
  const std::size_t grown = batch.capacity();
  rb::after_write(batch);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.capacity(), grown);
}

// The answer comes from the request's words alone, before anything runs, so it tells what may be
// logged and not what will be. An empty request is accepted and answers false.
TEST(ReplyBatch, WhichRequestsMayWriteToTheLog) {
  using Args = std::vector<std::string_view>;
  EXPECT_TRUE(rb::may_log(Args{"set", "k", "v"}));
  EXPECT_TRUE(rb::may_log(Args{"DEL", "k"}));
  EXPECT_FALSE(rb::may_log(Args{"get", "k"}));
  EXPECT_FALSE(rb::may_log(Args{"ping"}));
  EXPECT_FALSE(rb::may_log(Args{}));
  // EXEC counts whatever the transaction holds; so do scripts.
  EXPECT_TRUE(rb::may_log(Args{"exec"}));
  EXPECT_TRUE(rb::may_log(Args{"EvalSha", "abc", "0"}));
  EXPECT_TRUE(rb::may_log(Args{"fcall", "f", "0"}));
  // A name past 32 bytes is never a write.
  EXPECT_FALSE(rb::may_log(Args{std::string_view("setsetsetsetsetsetsetsetsetsetsetset")}));
  // Subcommands that log records of their own (a hard reset's emptying, the
  // deletion of a slot's old keys before it is taken), in any case; the
  // others of their container do not.
  EXPECT_TRUE(rb::may_log(Args{"cluster", "reset", "hard"}));
  EXPECT_TRUE(rb::may_log(Args{"CLUSTER", "AddSlots", "5"}));
  EXPECT_TRUE(rb::may_log(Args{"cluster", "setslot", "5", "node", "x"}));
  EXPECT_FALSE(rb::may_log(Args{"cluster", "info"}));
  // A container without its subcommand must answer false without looking for a second word.
  EXPECT_FALSE(rb::may_log(Args{"cluster"}));
  EXPECT_FALSE(rb::may_log(Args{"cluster", std::string_view("resetresetresetresetresetresetreset")}));
  // The subcommand counts only under its own container: reset logs for cluster, not for config.
  EXPECT_FALSE(rb::may_log(Args{"config", "reset"}));
}

// The wait needs the log enabled and at least one of the two acknowledging flags. Each flag is
// tried with the other off, so neither can hide a failure of its partner. All three are false at
// the end, as they are shared by the whole process.
TEST(ReplyBatch, LogWaitOnlyUnderAnAcknowledgingPolicy) {
  persistence::aof::AOF_ENABLED.store(false);
  persistence::aof::ACK_AFTER_WRITE.store(true);
  EXPECT_FALSE(rb::log_wait_applies());
  persistence::aof::AOF_ENABLED.store(true);
  EXPECT_TRUE(rb::log_wait_applies());
  persistence::aof::ACK_AFTER_WRITE.store(false);
  persistence::aof::FSYNC_ALWAYS.store(false);
  EXPECT_FALSE(rb::log_wait_applies());
  persistence::aof::FSYNC_ALWAYS.store(true);
  EXPECT_TRUE(rb::log_wait_applies());
  persistence::aof::AOF_ENABLED.store(false);
  persistence::aof::FSYNC_ALWAYS.store(false);
}

// One leading plus is accepted. Text that is not a plain number, a minus sign or a unit suffix
// gives the default, and so does a number too big for 64 bits, which is not clamped to the
// maximum. The largest value that fits, 18446744073709551615, is still taken as it is.
TEST(ReplyBatch, QueryBufferLimitText) {
  struct Case {
    std::string_view text;
    uint64_t limit;
  };
  const Case cases[] = {
      {"2000000", 2000000},      {"+2000000", 2000000},  {"", rb::DEFAULT_QUERY_BUFFER_LIMIT},
      {"+", rb::DEFAULT_QUERY_BUFFER_LIMIT},             {"-", rb::DEFAULT_QUERY_BUFFER_LIMIT},
      {"-5", rb::DEFAULT_QUERY_BUFFER_LIMIT},            {"1mb", rb::DEFAULT_QUERY_BUFFER_LIMIT},
      {"99999999999999999999999", rb::DEFAULT_QUERY_BUFFER_LIMIT},
      {"18446744073709551615", UINT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(rb::query_buffer_limit_of(c.text), c.limit) << c.text;
}

TEST(ReplyBatch, CarriedTooMuchFollowsTheSetting) {
  // With nothing remembered the default applies, 1 GiB. The limit itself is still allowed and one
  // byte more is too much: 1073741824 passes, 1073741825 does not.
  config::forget_config("client-query-buffer-limit");
  EXPECT_FALSE(rb::carried_too_much(1073741824));
  EXPECT_TRUE(rb::carried_too_much(1073741825));
  config::remember_config("client-query-buffer-limit", "2000000");
  EXPECT_FALSE(rb::carried_too_much(2000000));
  EXPECT_TRUE(rb::carried_too_much(2000001));
  // Up to 1 MiB is always tolerated, whatever the setting.
  config::remember_config("client-query-buffer-limit", "10");
  EXPECT_FALSE(rb::carried_too_much(1048576));
  EXPECT_TRUE(rb::carried_too_much(1048577));
  // Remembered settings are global, so the tiny limit of 10 would otherwise carry over into later
  // tests.
  config::reset_remembered_for_tests();
}

}  // namespace
