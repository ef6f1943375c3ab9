// The slow log: truncation, redaction of secrets, the entry limit and totals.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stats/slowlog.h"

using namespace velmor;
using stats::slowlog::SlowLog;

namespace {

// Checks the slow log from its two helpers, which cut a command down and hide its secrets, up to
// the log that applies both to each recorded command. The helper here turns "nothing to hide" into
// a one-word marker, so a missed redaction shows up as a plain mismatch instead of an empty
// optional. One table of secret-bearing commands serves twice: each is sent alone, then behind
// every carrier prefix. The log tests then follow ids, totals and the entry limit, including under
// four threads.
std::vector<std::string> redacted(std::vector<std::string_view> args) {
  auto r = stats::slowlog::redact(args);
  return r ? *r : std::vector<std::string>{"<none>"};
}

TEST(SlowLogTruncation, ArgumentsAndBytesAreCutWithMarkers) {
  std::vector<std::string_view> args(33, "x");
  // The marker takes the last of the 32 places, so 31 arguments stay and 33 - 31 = 2 are reported
  // as left out.
  auto cut = stats::slowlog::truncate_command(args, 32, 128);
  ASSERT_EQ(cut.size(), 32u);
  EXPECT_EQ(cut[30], "x");
  EXPECT_EQ(cut[31], "... (2 more arguments)");

  std::vector<std::string_view> exact(32, "x");
  EXPECT_EQ(stats::slowlog::truncate_command(exact, 32, 128).size(), 32u);

  const std::string long_arg(200, 'a');
  auto bytes = stats::slowlog::truncate_command(std::vector<std::string_view>{"SET", long_arg}, 32, 128);
  // The byte limit covers only the kept text: 200 - 128 = 72 bytes are cut, and the marker comes
  // on top, so the result is longer than 128.
  EXPECT_EQ(bytes[1], std::string(128, 'a') + "... (72 more bytes)");

  // A limit of 0 arguments counts as 1: only the marker is kept.
  auto one = stats::slowlog::truncate_command(std::vector<std::string_view>{"a", "b"}, 0, 128);
  EXPECT_EQ(one, std::vector<std::string>{"... (2 more arguments)"});
}

// The expected side spells out the whole line, so a case also fails when an argument that is not
// secret gets hidden or the letter case of a word changes.
struct RedactCase {
  std::vector<std::string_view> in;
  std::vector<std::string> out;
};

// Every command that has secret arguments of its own, sent alone.
const std::vector<RedactCase> OWN_SECRETS = {
    {{"AUTH", "pw"}, {"AUTH", "(redacted)"}},
    {{"auth", "user", "pw"}, {"auth", "(redacted)", "(redacted)"}},
    {{"ACL", "setuser", "bob", "on", ">pw"}, {"ACL", "setuser", "bob", "(redacted)", "(redacted)"}},
    {{"HELLO", "3", "AUTH", "bob", "pw", "SETNAME", "n"},
     {"HELLO", "3", "AUTH", "(redacted)", "(redacted)", "SETNAME", "n"}},
    // HELLO refuses a line without a valid version, but the password was sent:
    // it is found wherever AUTH stands.
    {{"HELLO", "AUTH", "bob", "pw"}, {"HELLO", "AUTH", "(redacted)", "(redacted)"}},
    {{"hello", "auth", "bob", "pw", "setname", "n"}, {"hello", "auth", "(redacted)", "(redacted)", "setname", "n"}},
    {{"HELLO", "AUTH", "bob"}, {"HELLO", "AUTH", "(redacted)"}},
    {{"HELLO", "x", "AUTH", "bob", "pw"}, {"HELLO", "x", "AUTH", "(redacted)", "(redacted)"}},
    {{"HELLO", "SETNAME", "n", "Auth", "bob", "pw"}, {"HELLO", "SETNAME", "n", "Auth", "(redacted)", "(redacted)"}},
    {{"CONFIG", "SET", "maxmemory", "1gb", "REQUIREPASS", "pw"},
     {"CONFIG", "SET", "maxmemory", "1gb", "REQUIREPASS", "(redacted)"}},
    {{"config", "set", "masterauth", "pw"}, {"config", "set", "masterauth", "(redacted)"}},
    {{"MIGRATE", "h", "1", "", "0", "5000", "AUTH2", "u", "p", "KEYS", "AUTH"},
     {"MIGRATE", "h", "1", "", "0", "5000", "AUTH2", "(redacted)", "(redacted)", "KEYS", "AUTH"}},
    {{"MIGRATE", "h", "1", "k", "0", "5000", "AUTH", "pw"},
     {"MIGRATE", "h", "1", "k", "0", "5000", "AUTH", "(redacted)"}},
    {{"CLUSTER", "SYNCSLOTS", "START", "task", "node", "0", "9", "TOKEN", "t"},
     {"CLUSTER", "SYNCSLOTS", "START", "task", "node", "0", "9", "TOKEN", "(redacted)"}},
    {{"cluster", "syncslots", "takeover", "task", "t"}, {"cluster", "syncslots", "takeover", "task", "(redacted)"}},
};

TEST(SlowLogRedaction, EveryCommandThatCarriesASecret) {
  for (const RedactCase& c : OWN_SECRETS) EXPECT_EQ(redacted(c.in), c.out) << c.in[0];
  // Nothing secret: no copy.
  EXPECT_FALSE(stats::slowlog::redact(std::vector<std::string_view>{"CONFIG", "SET", "maxmemory", "1gb"}));
  // A command that can carry a secret yields no copy while nothing stands where the secret would
  // be. The same holds for the ACL, HELLO and CLUSTER lines below.
  EXPECT_FALSE(stats::slowlog::redact(std::vector<std::string_view>{"AUTH"}));
  EXPECT_FALSE(stats::slowlog::redact(std::vector<std::string_view>{"ACL", "SETUSER", "bob"}));
  EXPECT_FALSE(stats::slowlog::redact(std::vector<std::string_view>{"HELLO", "3", "SETNAME", "n"}));
  EXPECT_FALSE(stats::slowlog::redact(std::vector<std::string_view>{"CLUSTER", "SYNCSLOTS", "TAKEOVER", "task"}));
  EXPECT_FALSE(
      stats::slowlog::redact(std::vector<std::string_view>{"CLUSTER", "SYNCSLOTS", "START", "task", "node", "0", "9"}));
}

// A command carried inside another one keeps its secrets hidden just as when
// it is sent alone, through any chain of carriers.
TEST(SlowLogRedaction, ACarriedCommandHidesTheSameArguments) {
  // Each row is a prefix to which a complete command is appended. In the last row AUTH fills the
  // place that "task" fills two rows above, so it must be read as an argument of APPLY and hiding
  // must start only after it.
  const std::vector<std::vector<std::string_view>> carriers = {
      {"ACL", "DRYRUN", "u"},
      {"acl", "dryrun", "AUTH"},  // the user's name is not a command
      {"COMMAND", "GETKEYS"},
      {"command", "getkeysandflags"},
      {"CLUSTER", "SYNCSLOTS", "APPLY", "task"},
      {"ACL", "DRYRUN", "u", "COMMAND", "GETKEYS"},
      {"COMMAND", "GETKEYS", "ACL", "DRYRUN", "u", "CLUSTER", "SYNCSLOTS", "APPLY", "AUTH"},
  };
  for (const std::vector<std::string_view>& carrier : carriers)
    for (const RedactCase& c : OWN_SECRETS) {
      std::vector<std::string_view> in = carrier;
      in.insert(in.end(), c.in.begin(), c.in.end());
      // The carrier's own words are expected back unchanged; only the carried part takes its
      // redacted form.
      std::vector<std::string> out(carrier.begin(), carrier.end());
      out.insert(out.end(), c.out.begin(), c.out.end());
      EXPECT_EQ(redacted(in), out) << carrier[0] << " " << carrier[1] << " " << c.in[0];
    }
  // A carrier with nothing secret inside, or nothing inside, is no secret.
  using Args = std::vector<std::string_view>;
  EXPECT_FALSE(stats::slowlog::redact(Args{"ACL", "DRYRUN", "u", "GET", "k"}));
  EXPECT_FALSE(stats::slowlog::redact(Args{"ACL", "DRYRUN", "u"}));
  EXPECT_FALSE(stats::slowlog::redact(Args{"COMMAND", "GETKEYS"}));
  EXPECT_FALSE(stats::slowlog::redact(Args{"COMMAND", "INFO", "AUTH", "pw"}));  // names, not a command line
  EXPECT_FALSE(stats::slowlog::redact(Args{"CLUSTER", "SYNCSLOTS", "APPLY", "task"}));
  // A chain as long as a request may be.
  std::vector<std::string_view> chain;
  // This makes 400,000 words of nesting before the AUTH. A search that called itself once per
  // carrier could run out of stack here, so the chain has to be followed without depth growing
  // with its length.
  for (int i = 0; i < 200000; ++i) chain.insert(chain.end(), {"COMMAND", "GETKEYS"});
  chain.insert(chain.end(), {"AUTH", "pw"});
  std::optional<std::vector<std::string>> hidden = stats::slowlog::redact(chain);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->back(), "(redacted)");
  EXPECT_EQ((*hidden)[hidden->size() - 2], "AUTH");
}

TEST(SlowLog, RedactsBeforeTruncatingAndKeepsIdsAcrossResetAndDrops) {
  SlowLog log(128, 0, 32, 4);
  // With a limit of 4 bytes, "(redacted)" is cut to "(red" and 6 more bytes. Cutting first would
  // keep the start of the password and give away its length.
  log.record(std::vector<std::string_view>{"AUTH", "secretpassword"}, 10, "1.2.3.4:5", "name");
  auto e = log.get(UINT64_MAX);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].args, (std::vector<std::string>{"AUTH", "(red... (6 more bytes)"}));
  EXPECT_EQ(e[0].client_addr, "1.2.3.4:5");
  EXPECT_EQ(e[0].client_name, "name");
  EXPECT_EQ(e[0].arg_count, 2u);

  // Reset removes the entries but not the id counter, the totals or the maximum; the checks below
  // still count this first command.
  log.reset();
  EXPECT_EQ(log.len(), 0u);
  // With room for no entries, a command is dropped at once yet still takes an id and counts in the
  // totals. The ids run 0 for AUTH, 1 for this one and 2 for the next.
  log.set_max_len(0);
  log.record(std::vector<std::string_view>{"get", "k"}, 5, "", "");
  EXPECT_EQ(log.len(), 0u);
  log.set_max_len(2);
  log.record(std::vector<std::string_view>{"GET", "k"}, 7, "", "");
  e = log.get(10);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].id, 2u);  // the dropped entry still took id 1
  EXPECT_EQ(log.total_count.load(), 3u);
  EXPECT_EQ(log.max_us.load(), 10u);
  // Totals are keyed by the lower-case name, so "get" and "GET" share a row: 5 + 7 = 12 us over
  // two calls, with 7 the larger.
  auto totals = log.per_command_totals();
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals[0].name, "auth");
  EXPECT_EQ(totals[1].name, "get");
  EXPECT_EQ(totals[1].count, 2u);
  EXPECT_EQ(totals[1].total_us, 12u);
  EXPECT_EQ(totals[1].max_us, 7u);
}

TEST(SlowLog, LoweringTheLimitDropsTheOldestAndGetIsNewestFirst) {
  SlowLog log(10, 0, 32, 128);
  // The ids are 0 to 4, so lowering the limit to 2 must leave 3 and 4, returned as 4, 3.
  for (int i = 0; i < 5; ++i) log.record(std::vector<std::string_view>{"PING"}, 1, "", "");
  log.set_max_len(2);
  auto e = log.get(UINT64_MAX);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].id, 4u);
  EXPECT_EQ(e[1].id, 3u);
  EXPECT_EQ(log.get(1).size(), 1u);
  EXPECT_EQ(log.get(0).size(), 0u);
}

TEST(SlowLog, ConcurrentRecordersGetUniqueIdsAndTheLimitHolds) {
  // Four threads of 500 records make 2000. An id handed out twice through a lost increment would
  // leave next_id below that, while the 64 entries kept show that trimming also holds under
  // contention.
  SlowLog log(64, 0, 32, 128);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) log.record(std::vector<std::string_view>{"SET", "k", "v"}, 3, "", "");
    });
  // The log is captured by reference, and the exact counts are final only once all recorders have
  // ended.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(log.len(), 64u);
  EXPECT_EQ(log.total_count.load(), 2000u);
  EXPECT_EQ(log.next_id.load(), 2000u);
  EXPECT_EQ(log.per_command_totals()[0].count, 2000u);
}

}  // namespace
