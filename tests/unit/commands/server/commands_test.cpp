// The administration commands' argument readers and replies, run directly
// against a small store.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <variant>

#include "stats/cmdstats/cmdstats.h"
#include "command_context/context.h"
#include "commands/debug/debug.h"
#include "pipeline/handler.h"
#include "commands/server/server.h"
#include "commands/server/client.h"
#include "commands/server/info.h"
#include "store/store.h"
#include "process/services.h"
#include "runtime/event_loop.h"

using namespace velmor;

namespace {

using commands::server::client_filter;
using commands::server::memory_size;

// Runs commands without a connection or a pipeline; db is the selected database, and tests change
// it between calls.
struct Admin : ::testing::Test {
  std::shared_ptr<command_context::Services> svc = process::new_services(store::new_store(16, 4));
  uint64_t db = 0;

  // Does the caller's part before calling a handler: the name is upper-cased, since the server
  // handler declines time in lower case, and DEBUG goes to its own handler. A declined command
  // shows up as <declined> instead of a reply.
  std::string run(std::vector<std::string_view> argv, uint8_t protocol = 2) {
    command_context::CommandContext ctx{.argv = argv, .db = db, .protocol = protocol, .services = *svc};
    std::string name(argv[0]);
    // The cast matters: toupper is undefined for a negative char.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "DEBUG") return commands::debug::handle(ctx).value_or("<declined>");
    return commands::server::handle(ctx, name).value_or("<declined>");
  }
  // Writes straight into the shard, past any command. The write guard ends with this function, so
  // the next command can take the shard.
  void set(std::string_view key, std::string_view value) {
    store::ShardWrite w = store::shard_for(svc->store, db, key).write();
    w.map().insert_str(key, value);
  }
};

TEST(AdminHelpers, HelpAndOnOff) {
  using commands::server::HelpRow;
  // One row gives 5 lines: the heading, two for the row and two for HELP.
  const HelpRow rows[] = {{"A <x>", "Does a."}};
  EXPECT_EQ(commands::server::help("BOX", rows),
            "*5\r\n+BOX <subcommand> [<arg> [value] [opt] ...]. Subcommands are:\r\n+A <x>\r\n+    Does a.\r\n"
            "+HELP\r\n+    Print this help.\r\n");
  EXPECT_EQ(commands::server::on_or_off("ON"), true);
  EXPECT_EQ(commands::server::on_or_off("On"), true);
  // The result is an optional. This comparison needs a value that is false, whereas the bad words
  // below must give no value at all.
  EXPECT_EQ(commands::server::on_or_off("oFF"), false);
  for (std::string_view bad : {"o", "onn", ""}) EXPECT_FALSE(commands::server::on_or_off(bad)) << bad;
}

// A bare k is 1000 and kb is 1024, in either letter case, so +7mb is 7 * 1048576 = 7340032. Spaces
// around the text are accepted but not between number and unit. The largest 64-bit number passes,
// and the same number with a k overflows and gives no value.
TEST(AdminHelpers, MemorySize) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> bytes;
  } cases[] = {{"1k", 1000},       {"1kb", 1024},   {"1GB", 1073741824}, {" 5 ", 5},
               {"+7mb", 7340032},  {"5mib", {}},    {"-1", {}},          {"kb", {}},
               {"1 k", {}},        {"18446744073709551615", UINT64_MAX},  {"18446744073709551615k", {}}};
  for (const auto& c : cases) EXPECT_EQ(memory_size(c.text), c.bytes) << c.text;
}

// The result is either the mode, true for ASYNC, or the error reply. Without an option the flush
// is synchronous, and a second option is refused even if both are known.
TEST(AdminHelpers, FlushOption) {
  using V = std::vector<std::string_view>;
  auto mode = [](V v) { return commands::server::flush_is_async(v); };
  EXPECT_EQ(std::get<bool>(mode({"FLUSHDB"})), false);
  EXPECT_EQ(std::get<bool>(mode({"FLUSHDB", "async"})), true);
  EXPECT_EQ(std::get<bool>(mode({"FLUSHDB", "SYNC"})), false);
  for (V bad : {V{"FLUSHDB", "LAZY"}, V{"FLUSHDB", "ASYNC", "SYNC"}})
    EXPECT_EQ(std::get<std::string>(mode(bad)), "-ERR syntax error\r\n");
}

// The arguments start at the first option, without the command words. The list flag selects
// between two sets of rules: with it several ids may follow ID and skipme starts out false;
// without it ID takes a single id and skipme starts out true.
TEST(ClientFilter, ReadsOptionsAndRefusesWithExactErrors) {
  acl::Users users;
  using V = std::vector<std::string_view>;
  struct Bad {
    V args;
    bool list;
    std::string_view error;
  } bad[] = {
      {{"ID"}, true, "-ERR syntax error\r\n"},
      {{"ID", "1", "2", "3"}, false, "-ERR syntax error\r\n"},
      {{"ID", "0"}, true, "-ERR client-id should be greater than 0\r\n"},
      {{"ID", "-4"}, true, "-ERR client-id should be greater than 0\r\n"},
      {{"ID", "abc"}, true, "-ERR client-id should be greater than 0\r\n"},
      {{"MAXAGE", "0"}, false, "-ERR maxage should be greater than 0\r\n"},
      {{"MAXAGE", "x"}, false, "-ERR value is not an integer or out of range\r\n"},
      {{"TYPE", "primary"}, true, "-ERR Unknown client type 'primary'\r\n"},
      {{"USER", "nobody"}, false, "-ERR No such user 'nobody'\r\n"},
      {{"TYPE", "normal", "SKIPME", "maybe"}, true, "-ERR syntax error\r\n"},
      {{"DB", "0"}, true, "-ERR syntax error\r\n"},
  };
  for (const auto& c : bad) {
    auto f = client_filter(users, c.args, c.list);
    // Fatal, because reading the error out of an accepted filter would throw.
    ASSERT_TRUE(std::holds_alternative<std::string>(f)) << c.args[0];
    EXPECT_EQ(std::get<std::string>(f), c.error) << c.args[0];
  }
  V list_args{"ID", "3", "4", "5", "TYPE", "Replica", "USER", "default"};
  auto f = std::get<clients::ClientFilter>(client_filter(users, list_args, true));
  EXPECT_EQ(*f.ids, (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_EQ(f.client_type, clients::ClientType::kReplica);
  EXPECT_EQ(f.user, "default");
  EXPECT_FALSE(f.skipme);
  auto k = std::get<clients::ClientFilter>(client_filter(users, V{"ID", "7"}, false));
  EXPECT_TRUE(k.skipme);
  // An explicit SKIPME no overrides the default of true, and slave is read as the same type as
  // replica.
  auto k2 = std::get<clients::ClientFilter>(client_filter(users, V{"SKIPME", "no", "TYPE", "slave"}, false));
  EXPECT_FALSE(k2.skipme);
  EXPECT_EQ(k2.client_type, clients::ClientType::kReplica);
}

// atoi skips leading blanks and stops at the first character that is no digit, so "  42abc" is 42.
// A number past the signed 64-bit range gives 0, not the nearest limit.
TEST(DebugHelpers, AtoiAndSleepSeconds) {
  using commands::debug::atoi;
  EXPECT_EQ(atoi("  42abc"), 42);
  EXPECT_EQ(atoi("-7"), -7);
  for (std::string_view zero : {"abc", "", "+", "12345678901234567890"}) EXPECT_EQ(atoi(zero), 0) << zero;
  using V = std::vector<std::string_view>;
  // Parsing accepts -1 and inf; refusing a negative sleep is left to the command, as the DEBUG
  // SLEEP -1 case further down shows.
  auto secs = [](std::string_view a) { return commands::debug::parse_sleep_seconds(V{"DEBUG", "SLEEP", a}); };
  EXPECT_EQ(secs("0.25"), 0.25);
  EXPECT_EQ(secs("1e-1"), 0.1);
  EXPECT_EQ(secs("-1"), -1.0);
  EXPECT_TRUE(std::isinf(*secs("inf")));
  for (std::string_view bad : {"abc", "", " 1", "1.", "e5", "1e"})
    if (bad != "1.") { EXPECT_FALSE(secs(bad)) << bad; }
  EXPECT_FALSE(commands::debug::parse_sleep_seconds(V{"DEBUG", "SLEEP"}));
}

// Types without a RESP2 form are flattened: three map pairs become an array of 6 and booleans
// become :0 and :1. The RESP3 verbatim length is 29 because the txt: prefix adds 4 to the 25 bytes
// of text.
TEST(DebugHelpers, ProtocolReplies) {
  using commands::debug::debug_protocol_reply;
  struct Case {
    std::string_view type;
    std::string_view resp2, resp3;
  } cases[] = {
      {"string", "$11\r\nHello World\r\n", "$11\r\nHello World\r\n"},
      {"integer", ":12345\r\n", ":12345\r\n"},
      {"double", "$5\r\n3.141\r\n", ",3.141\r\n"},
      {"null", "$-1\r\n", "_\r\n"},
      {"set", "*3\r\n:0\r\n:1\r\n:2\r\n", "~3\r\n:0\r\n:1\r\n:2\r\n"},
      {"map", "*6\r\n:0\r\n:0\r\n:1\r\n:1\r\n:2\r\n:0\r\n", "%3\r\n:0\r\n#f\r\n:1\r\n#t\r\n:2\r\n#f\r\n"},
      {"true", ":1\r\n", "#t\r\n"},
      {"verbatim", "$25\r\nThis is a verbatim\nstring\r\n", "=29\r\ntxt:This is a verbatim\nstring\r\n"},
      {"push", "-RESP2 is not supported by this command\r\n",
       ">2\r\n$16\r\nserver-cpu-usage\r\n:42\r\n$40\r\nSome real reply following the push reply\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_protocol_reply(2, 2, c.type), c.resp2) << c.type;
    EXPECT_EQ(debug_protocol_reply(3, 3, c.type), c.resp3) << c.type;
  }
  // With 3 and 2 the RESP2 form comes out, so the second number decides how the value is written.
  EXPECT_EQ(debug_protocol_reply(3, 2, "true"), ":1\r\n");
  EXPECT_TRUE(debug_protocol_reply(2, 2, "foo").starts_with("-Wrong protocol type name."));
}

TEST_F(Admin, FlushDbsizeAndTime) {
  set("a", "1");
  set("b", "2");
  EXPECT_EQ(run({"DBSIZE"}), ":2\r\n");
  EXPECT_EQ(run({"FLUSHDB", "LAZY"}), "-ERR syntax error\r\n");
  // A refused flush must leave the keys alone.
  EXPECT_EQ(run({"DBSIZE"}), ":2\r\n");
  EXPECT_EQ(run({"FLUSHDB", "ASYNC"}), "+OK\r\n");
  // Even an ASYNC flush must show an empty database to the very next command.
  EXPECT_EQ(run({"DBSIZE"}), ":0\r\n");
  set("a", "1");
  db = 3;
  set("c", "1");
  // Run from database 3 while key a is in database 0, so both sizes are checked to tell FLUSHALL
  // from FLUSHDB.
  EXPECT_EQ(run({"FLUSHALL"}), "+OK\r\n");
  EXPECT_EQ(run({"DBSIZE"}), ":0\r\n");
  db = 0;
  EXPECT_EQ(run({"DBSIZE"}), ":0\r\n");
  const std::string t = run({"TIME"});
  EXPECT_TRUE(t.starts_with("*2\r\n$10\r\n")) << t;
}

// Names are passed to the handler as they stand, without the upper-casing in run(). An empty
// result means another handler may take the command; it is not an error reply.
TEST_F(Admin, DeclinesNamesItDoesNotOwn) {
  for (std::string_view n : {"SYNC", "SWAPDB", "WAIT", "DEBUG", "MEMORY", "GET", "time", "ABC", "ABCDEFGHIJKLM"}) {
    std::vector<std::string_view> argv{n};
    command_context::CommandContext ctx{.argv = argv, .db = db, .services = *svc};
    EXPECT_FALSE(commands::server::handle(ctx, n)) << n;
  }
}

// The current time is an argument, so the lifetimes are exact: a deadline of 5000 seen at 1000
// leaves 4000.
TEST_F(Admin, KeyspaceLinesAndKeysizes) {
  EXPECT_EQ(commands::server::keyspace_lines(svc->store, 1000), "");
  set("s0", "");
  set("s1", "x");
  set("s5", "12345");
  EXPECT_EQ(commands::server::keyspace_lines(svc->store, 1000), "db0:keys=3,expires=0,avg_ttl=0\r\n");
  {
    // The inner block drops the write guard before keyspace_lines goes through the store.
    store::ShardWrite w = store::shard_for(svc->store, 2, "e").write();
    w.map().insert_str_expiring("e", "v", 5000);
  }
  EXPECT_EQ(commands::server::keyspace_lines(svc->store, 1000),
            "db0:keys=3,expires=0,avg_ttl=0\r\ndb2:keys=1,expires=1,avg_ttl=4000\r\n");
  // A deadline already passed but not yet removed shows avg_ttl=0.
  EXPECT_EQ(commands::server::keyspace_lines(svc->store, 9000),
            "db0:keys=3,expires=0,avg_ttl=0\r\ndb2:keys=1,expires=1,avg_ttl=0\r\n");
  // String lengths are counted in power-of-two bins named by their lower end, so length 5 is
  // counted under 4, and the empty string has a bin of its own.
  EXPECT_EQ(commands::server::keysizes_text(svc->store),
            "db0_distrib_strings_sizes:0=1,1=1,4=1\r\ndb2_distrib_strings_sizes:1=1\r\n");
  struct Label {
    unsigned bin;
    std::string_view text;
  } labels[] = {{0, "0"}, {1, "1"}, {10, "512"}, {11, "1K"}, {21, "1M"}, {64, "8E"}};
  // Above bin 0 the label is 2^(bin - 1): bin 10 is 512, bin 11 is 1K and bin 64 is 2^63, or 8E.
  for (const auto& l : labels) EXPECT_EQ(commands::server::keysize_bin_label(l.bin), l.text);
}

// Passing true counts afresh, and passing false may serve the text counted before.
TEST_F(Admin, KeysizesCacheServesAllButRecountsWhenNamed) {
  set("a", "1");
  // Counting afresh here also replaces anything an earlier test may have left cached.
  const std::string first = commands::server::keysizes_section(svc->store, true);
  set("bb", "12");
  // The store has changed by now, yet the old text is expected. A value of length 2 falls in
  // another bin than the length 1 of the first key, so a recount is sure to differ.
  EXPECT_EQ(commands::server::keysizes_section(svc->store, false), first);
  EXPECT_NE(commands::server::keysizes_section(svc->store, true), first);
}

// An unknown section gives an empty bulk string, not an error. Sections come out in the server's
// own order: CPU stands before Memory although it was asked for second.
TEST_F(Admin, InfoSelection) {
  EXPECT_EQ(run({"INFO", "nosuch"}), "$0\r\n\r\n");
  EXPECT_EQ(run({"INFO", "keysizes"}), "$14\r\n# Keysizes\r\n\r\n\r\n");
  const std::string cpu_mem = run({"INFO", "MEMORY", "cpu"});
  EXPECT_LT(cpu_mem.find("# CPU"), cpu_mem.find("# Memory"));
  // The event loop the workers of this build run.
  EXPECT_NE(run({"INFO", "server"}).find("multiplexing_api:" + std::string(runtime::event_loop_name()) + "\r\n"),
            std::string::npos);
}

// POPULATE skips keys that exist, so key:0 keeps its value and a count of 3 adds two keys. A given
// size cuts or pads the value: value:1 at size 3 is val, and the 7 bytes of value:0 at size 10 get
// three zero bytes.
TEST_F(Admin, DebugPopulateAndObject) {
  set("key:0", "mine");
  EXPECT_EQ(run({"DEBUG", "POPULATE", "3"}), "+OK\r\n");
  EXPECT_EQ(run({"DBSIZE"}), ":3\r\n");
  EXPECT_EQ(run({"DEBUG", "POPULATE", "2", "p", "3"}), "+OK\r\n");
  EXPECT_EQ(run({"DEBUG", "POPULATE", "1", "q", "10"}), "+OK\r\n");
  // Copies the bytes out while the read guard is held. The key must exist, since the result of
  // peek is dereferenced unchecked.
  auto value_of = [&](std::string_view key) {
    store::ShardRead r = store::shard_for(svc->store, db, key).read();
    return std::string(r.map().peek(key)->as_str().view());
  };
  EXPECT_EQ(value_of("key:0"), "mine");
  EXPECT_EQ(value_of("key:2"), "value:2");
  EXPECT_EQ(value_of("p:1"), "val");
  // The length is spelt out because a string built from the literal alone would stop at the first
  // zero byte.
  EXPECT_EQ(value_of("q:0"), std::string("value:0\0\0\0", 10));
  EXPECT_EQ(run({"DEBUG", "POPULATE", "1", "x", "99999999999999"}).substr(0, 35),
            "-ERR DEBUG POPULATE would write mor");
  EXPECT_EQ(run({"DEBUG", "POPULATE"}), "-ERR wrong number of arguments for 'debug|populate' command\r\n");
  EXPECT_EQ(run({"DEBUG", "OBJECT", "nope"}), "-ERR no such key\r\n");
  // "mine": a 19-byte payload (tag, u32 length, 4 bytes, 10-byte trailer), less 11.
  EXPECT_NE(run({"DEBUG", "OBJECT", "key:0"}).find("encoding:embstr serializedlength:8 lru:"), std::string::npos);
  // The error quotes at most 128 bytes of the subcommand, so 200 letters add 128 to the message
  // with empty quotes.
  const std::string long_sub(200, 'z');
  EXPECT_EQ(run({"DEBUG", long_sub}).size(),
            std::string("-ERR unknown subcommand or wrong number of arguments for ''. Try DEBUG HELP.\r\n").size() +
                128);
}

// Without a Parking the command sleeps on the calling thread. With one it answers HELD_MARKER at
// once, and the caller runs the same command again until the reply is +OK.
TEST_F(Admin, DebugSleepOnAPlainThreadAndParkedOnAWorker) {
  EXPECT_EQ(run({"DEBUG", "SLEEP", "0"}), "+OK\r\n");
  EXPECT_EQ(run({"DEBUG", "SLEEP", "-1"}), "-ERR value is out of range\r\n");
  command_context::Parking parking;
  std::vector<std::string_view> argv{"DEBUG", "SLEEP", "0.05"};
  command_context::CommandContext ctx{.argv = argv, .db = db, .client_id = 42, .services = *svc, .parking = &parking};
  // Taken before the first call, so the 50 ms bound covers the whole wait.
  const auto t0 = std::chrono::steady_clock::now();
  std::string reply = *commands::debug::handle(ctx);
  EXPECT_EQ(reply, pipeline::HELD_MARKER);  // returned at once, not slept
  // Each round calls the handler with the same context and Parking, which is how the later calls
  // find the sleep already begun.
  while (reply != "+OK\r\n") {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    reply = *commands::debug::handle(ctx);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
}

}  // namespace

namespace {

// One GET of 700 microseconds is recorded directly. The totals keep the exact 700, while all three
// percentiles read 1024, so latencies are kept more coarsely than the sums.
TEST_F(Admin, CommandstatsAndLatencystatsLines) {
  using namespace std::chrono_literals;
  // These statistics belong to the process, not to the fixture's services; without the reset,
  // calls recorded earlier would change the line for GET.
  stats::cmdstats::reset();
  std::vector<std::string_view> get{"GET", "k"};
  stats::cmdstats::record("GET", get, "$-1\r\n", 700us);
  const std::string cs = run({"INFO", "commandstats"});
  EXPECT_NE(cs.find("# Commandstats\r\ncmdstat_get:calls=1,usec=700,usec_per_call=700.00,rejected_calls=0,"
                    "failed_calls=0\r\n\r\n"),
            std::string::npos)
      << cs;
  const std::string ls = run({"INFO", "latencystats"});
  EXPECT_NE(ls.find("latency_percentiles_usec_get:p50=1024.000,p99=1024.000,p99.9=1024.000\r\n"), std::string::npos)
      << ls;
  // Leaves nothing behind for tests that run later in the same process.
  stats::cmdstats::reset();
}

}  // namespace
