/*
 * Checks the command table and the argument-count check built on it. The first tests read rows
 * back through the exact-name lookups and go over the whole table to see that its order, the known
 * names and the containers agree. The later ones pass whole requests to the check, which looks at
 * the command's own count and then at that of its subcommand, and compare the refusal text. A
 * count includes the command name itself: a positive one is exact, a negative one is a minimum. A
 * refusal also adds to the process-wide error statistics, which one test measures as a difference.
 */
#include "command_table/arity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stats/stats.h"

using namespace velmor;

namespace {

namespace arity = command_table::arity;

// A subcommand's name is written "CONTAINER|SUB", and its count includes both words: CONFIG|GET
// with -3 needs CONFIG, GET and at least one more.
struct RowCase {
  std::string_view name;
  int16_t arity;
};

// Rows picked across the table: every initial used by plain names, negative and
// exact counts, names of 1..8 bytes and longer, and subcommands of several
// containers.
constexpr RowCase ROWS_READ_BACK[] = {
    {"ACL", -2},           {"APPEND", 3},          {"ASKING", 1},         {"BGSAVE", -1},
    {"BITFIELD", -2},      {"BLMOVE", 6},          {"BZPOPMIN", -3},      {"COMMAND", -1},
    {"COPY", -3},          {"DEL", -2},            {"ECHO", 2},           {"EVALSHA_RO", -3},
    {"EXPIRETIME", 2},     {"FLUSHALL", -1},       {"GEORADIUSBYMEMBER_RO", -5},
    {"GEOSEARCHSTORE", -8}, {"GET", 2},            {"HELLO", -1},         {"HINCRBYFLOAT", 4},
    {"HPEXPIRE", -6},      {"INFO", -1},           {"KEYS", 2},           {"LINSERT", 5},
    {"LMPOP", -4},         {"MIGRATE", -6},        {"MSET", -3},          {"OBJECT", -2},
    {"PFSELFTEST", 1},     {"PUNSUBSCRIBE", -1},   {"QUIT", -1},          {"RESTORE-ASKING", -4},
    {"REPLICAOF", 3},      {"SET", -3},            {"SUBSTR", 4},         {"SWAPDB", 3},
    {"TIME", 1},           {"UNWATCH", 1},         {"WAITAOF", 4},        {"XIDMPRECORD", 5},
    {"XREADGROUP", -7},    {"ZADD", -4},           {"ZUNIONSTORE", -4},   {"ZREMRANGEBYSCORE", 4},
    {"ACL|CAT", -2},       {"ACL|WHOAMI", 2},      {"CLIENT|KILL", -3},   {"CLIENT|NO-EVICT", 3},
    {"CLIENT|SETINFO", 4}, {"CLUSTER|COUNT-FAILURE-REPORTS", 3},          {"CLUSTER|SETSLOT", -4},
    {"COMMAND|GETKEYSANDFLAGS", -3},              {"CONFIG|GET", -3},    {"CONFIG|SET", -4},
    {"FUNCTION|RESTORE", -3}, {"LATENCY|HISTOGRAM", -2},                  {"MEMORY|USAGE", -3},
    {"MODULE|UNLOAD", 3},  {"OBJECT|FREQ", 3},     {"PUBSUB|SHARDNUMSUB", -2},
    {"SCRIPT|DEBUG", 3},   {"SENTINEL|IS-MASTER-DOWN-BY-ADDR", 6},        {"SENTINEL|SET", -5},
    {"SLOWLOG|GET", -2},   {"XGROUP|CREATECONSUMER", 5},                  {"XINFO|STREAM", -3},
};

TEST(ArityTable, RowsReadBackThroughTheLookups) {
  // Each row is looked up in two ways, by its count alone and as a whole row, and both must give
  // the number written above.
  for (const RowCase& c : ROWS_READ_BACK) {
    EXPECT_EQ(command_table::arity::of(c.name), std::optional<int16_t>(c.arity)) << c.name;
    const command_table::CommandRow* row = command_table::find(c.name);
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(row->arity, c.arity) << c.name;
  }
}

TEST(ArityTable, RowsAreByteSortedAndEveryDerivedLookupAgrees) {
  const auto& rows = command_table::ROWS;
  // The order is by bytes, so '|' (0x7C) sorts after all letters, digits, '-' and '_'. A new row
  // goes where that order puts it, not at the end of its family.
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; }));
  std::size_t plain = 0;
  for (const command_table::CommandRow& r : rows) {
    if (r.arity == 0) {
      // A row without a count: the lookups know no count for it.
      EXPECT_EQ(command_table::arity::of(r.name), std::nullopt) << r.name;
      EXPECT_FALSE(command_table::arity::is_known(r.name)) << r.name;
      continue;
    }
    // Only the bar tells a subcommand row from a plain one. of() answers for both, while
    // is_known() is true for plain names alone.
    const bool sub = r.name.find('|') != std::string_view::npos;
    // Counted before HSETEX is skipped, so that row is part of the total below; rows with a count
    // of 0 have already been passed over.
    plain += !sub;
    if (r.name == "HSETEX") continue;
    EXPECT_EQ(command_table::arity::of(r.name), std::optional<int16_t>(r.arity)) << r.name;
    EXPECT_EQ(command_table::arity::is_known(r.name), !sub) << r.name;
  }
  // Adding or removing a plain command that has a count changes this total, and the number has to
  // be changed with it.
  EXPECT_EQ(plain, 255u);
}

TEST(ArityTable, KnownContainerAndSkippedNames) {
  EXPECT_EQ(command_table::arity::of("CONFIG|GET"), std::optional<int16_t>(-3));
  EXPECT_FALSE(command_table::arity::is_known("CONFIG|GET"));
  EXPECT_TRUE(command_table::arity::is_container("CONFIG"));
  EXPECT_FALSE(command_table::arity::is_container("GET"));
  EXPECT_FALSE(command_table::arity::is_container("CONFIG|GET"));
  // HSETEX's count is its family's business.
  EXPECT_FALSE(command_table::arity::is_known("HSETEX"));
  // The table has a row for HSETEX with a count, but of() withholds it, which is why the loop over
  // the rows skips that name.
  EXPECT_EQ(command_table::arity::of("HSETEX"), std::nullopt);
  // Names are compared exactly: the pipeline upper-cases them first.
  EXPECT_FALSE(command_table::arity::is_known("get"));
  EXPECT_FALSE(command_table::arity::is_known(""));
  EXPECT_EQ(command_table::arity::of("NOSUCHCOMMAND"), std::nullopt);

  const std::vector<std::string_view> containers = {"ACL",    "CLIENT", "CLUSTER", "COMMAND", "CONFIG",  "FUNCTION",
                                                    "LATENCY", "MEMORY", "MODULE",  "OBJECT",  "PUBSUB",  "SCRIPT",
                                                    "SENTINEL", "SLOWLOG", "XGROUP", "XINFO"};
  std::size_t flagged = 0;
  // The total catches a container that is flagged but not listed; the loop after it catches one
  // that is listed but not flagged.
  for (const command_table::CommandRow& r : command_table::ROWS) flagged += command_table::arity::is_container(r.name);
  EXPECT_EQ(flagged, containers.size());
  for (std::string_view c : containers) EXPECT_TRUE(command_table::arity::is_container(c)) << c;
}

// The reply field holds just the lower-cased name expected inside the error, and wrong() builds
// the full text around it. With nullopt the request must pass.
struct CheckCase {
  std::string_view what;
  std::string_view name;  // upper-cased, as the pipeline passes it
  std::vector<std::string_view> argv;
  std::optional<std::string_view> reply;
};

// Spelled out here instead of calling wrong_number(), so that a change to the reply's text fails
// the tests.
std::string wrong(std::string_view lower) {
  return "-ERR wrong number of arguments for '" + std::string(lower) + "' command\r\n";
}

TEST(ArityCheck, RefusesWrongCountsAndPassesTheRest) {
  // Traced for CLIENT KILL: two words satisfy CLIENT's -2, then the row CLIENT|KILL asks for at
  // least three, so the error names "client|kill". CLIENT alone fails its own count and is named
  // "client". COMMAND alone passes, as its count is -1. A subcommand with no row, whether unknown,
  // too long or not ASCII, is not refused here.
  const std::vector<CheckCase> cases = {
      {"exact arity, one too many", "GET", {"get", "k", "extra"}, "get"},
      {"exact arity, one too few", "GET", {"GET"}, "get"},
      {"exact arity fits", "GET", {"GET", "k"}, std::nullopt},
      {"at-least arity fits with more", "DEL", {"DEL", "a", "b", "c"}, std::nullopt},
      {"at-least arity, too few", "MSET", {"MSET", "k"}, "mset"},
      {"arity -1 alone", "PING", {"PING"}, std::nullopt},
      {"container alone", "CLIENT", {"CLIENT"}, "client"},
      {"subcommand too few", "CLIENT", {"CLIENT", "KILL"}, "client|kill"},
      {"subcommand in lower case", "CLIENT", {"client", "kill"}, "client|kill"},
      {"subcommand fits", "CLIENT", {"CLIENT", "KILL", "ID", "7"}, std::nullopt},
      {"unknown subcommand passes", "CLIENT", {"CLIENT", "FOO"}, std::nullopt},
      {"exact subcommand with one too many", "CLIENT", {"CLIENT", "GETNAME", "x"}, "client|getname"},
      {"container with arity -1 alone", "COMMAND", {"COMMAND"}, std::nullopt},
      {"config get without a pattern", "CONFIG", {"CONFIG", "get"}, "config|get"},
      {"container of 8 bytes", "SENTINEL", {"SENTINEL", "is-master-down-by-addr", "a"},
       "sentinel|is-master-down-by-addr"},
      {"subcommand not ASCII passes", "CLIENT", {"CLIENT", "K\xC3\x8FLL"}, std::nullopt},
      {"subcommand not UTF-8 passes", "CLIENT", {"CLIENT", "\xFF\xFE"}, std::nullopt},
      {"over-long subcommand passes", "CLIENT", {"CLIENT", std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ")},
       std::nullopt},
      {"eight-byte name", "BITFIELD", {"BITFIELD"}, "bitfield"},
      {"long name, too few", "XREADGROUP", {"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s"},
       "xreadgroup"},
      {"long name fits", "XREADGROUP", {"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">"}, std::nullopt},
      {"twenty-byte name", "GEORADIUSBYMEMBER_RO", {"GEORADIUSBYMEMBER_RO", "k"}, "georadiusbymember_ro"},
      {"long container subcommand", "FUNCTION", {"FUNCTION", "restore"}, "function|restore"},
      {"punctuation kept in the name", "RESTORE-ASKING", {"RESTORE-ASKING", "k"}, "restore-asking"},
      {"HSETEX is left to its family", "HSETEX", {"HSETEX", "k"}, std::nullopt},
      {"a row without a count passes", "JSON.SET", {"JSON.SET"}, std::nullopt},
      {"a subcommand row sent as a name passes", "CLIENT|KILL", {"CLIENT|KILL"}, std::nullopt},
      {"a long name sharing its first 8 bytes with rows", "CLUSTER|NOPE", {"CLUSTER|NOPE"}, std::nullopt},
      {"unknown short name passes", "FOOBAR", {"FOOBAR"}, std::nullopt},
      {"unknown long name passes", "NOSUCHCOMMAND", {"NOSUCHCOMMAND", "x"}, std::nullopt},
      {"empty name passes", "", {""}, std::nullopt},
  };
  for (const CheckCase& c : cases) {
    // The command is looked up by the upper-cased name, not by argv[0], which may be in lower
    // case. The subcommand is taken from argv as sent, so the check itself has to ignore its case.
    const std::optional<std::string> got = command_table::arity::check(c.name, c.argv);
    if (c.reply) {
      EXPECT_EQ(got, std::optional<std::string>(wrong(*c.reply))) << c.what;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.what;
    }
  }
}

TEST(ArityRefusal, WrongNumberTextAndErrorStatistics) {
  // The name comes in upper case and is lowered for the reply; the bar and the hyphen stay as they
  // are, and so do bytes outside ASCII.
  EXPECT_EQ(command_table::arity::wrong_number("GET"), "-ERR wrong number of arguments for 'get' command\r\n");
  EXPECT_EQ(command_table::arity::wrong_number("CLIENT|NO-EVICT"),
            "-ERR wrong number of arguments for 'client|no-evict' command\r\n");
  // Only A-Z are lowered.
  EXPECT_EQ(command_table::arity::wrong_number("EVAL_RO\xC3\x89"), "-ERR wrong number of arguments for 'eval_ro\xC3\x89' command\r\n");

  // A code that has not been counted yet may be missing from the list, which reads as 0. The
  // literal is a uint64_t because both returns of the lambda must deduce the same type.
  auto err_count = [] {
    for (const auto& [code, n] : stats::error_reply_counts())
      if (code == "ERR") return n;
    return uint64_t{0};
  };
  // Earlier tests in the same process may already have raised this count, so the test compares
  // with the value before the call and not with a fixed number.
  const uint64_t before = err_count();
  std::vector<std::string_view> argv = {"GET"};
  // One word against GET's exact count of 2 is refused, and that single refusal must add exactly
  // one ERR.
  ASSERT_TRUE(command_table::arity::check("GET", argv).has_value());
  EXPECT_EQ(err_count(), before + 1);
}

TEST(ArityRefusal, RefusalPassesWhenTheCountFitsAndNoSubcommandRowObjects) {
  std::vector<std::string_view> argv = {"CONFIG", "GET", "maxmemory"};
  // refusal() is given the count to test against. Three words meet -2, and the row CONFIG|GET,
  // which asks for at least three, has no objection either.
  EXPECT_EQ(command_table::arity::refusal("CONFIG", argv, -2), std::nullopt);
  argv = {"CONFIG"};
  // One word is below the minimum of two. The same single word passes with a count of 1, so it is
  // the argument that decides and not CONFIG's row.
  EXPECT_EQ(command_table::arity::refusal("CONFIG", argv, -2), std::optional<std::string>(wrong("config")));
  // Asked with an arity the count fits but no subcommand given: passes.
  EXPECT_EQ(command_table::arity::refusal("CONFIG", argv, 1), std::nullopt);
}

}  // namespace
