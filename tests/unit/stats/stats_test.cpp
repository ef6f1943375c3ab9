// Statistics counters, per-command statistics and the command-name registry.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "stats/cmdstats/cmdstats.h"
#include "commands/server/server.h"
#include "stats/stats.h"

using namespace velmor;

namespace {

// Exercises the counters behind the server's statistics: per-thread sums, error codes, sampled
// rates, per-command totals and the table of command names. The error, rate and per-command
// counters belong to the whole process, so those tests reset them or take a first sample before
// they assert. The per-thread test uses a registry of its own. The small helper here builds
// argument lists for the per-command recorder.
std::vector<std::string_view> args(std::initializer_list<std::string_view> a) { return a; }

TEST(PerThreadStats, EndedThreadsStillCountAndResetMovesTheBaseline) {
  stats::PerThread reg;
  // The counter object is destroyed with its thread before the total is read, so its 5 must have
  // been handed over to the registry.
  std::thread([&] {
    stats::ThreadCounter c(reg);
    for (int i = 0; i < 5; ++i) ++c;
  }).join();
  EXPECT_EQ(reg.total(), 5u);
  reg.reset();
  EXPECT_EQ(reg.total(), 0u);
  std::thread([&] {
    stats::ThreadCounter c(reg);
    // The raw sum is now 6 against a baseline of 5, which gives 1.
    ++c;
  }).join();
  EXPECT_EQ(reg.total(), 1u);
  // The raw sum falls below the baseline of 5 taken by the earlier reset; an unsigned 0 - 5 would
  // wrap to a huge total.
  reg.zero_all();
  EXPECT_EQ(reg.raw_sum(), 0u);
  EXPECT_EQ(reg.total(), 0u);  // never below 0
}

TEST(ErrorStats, CodesAreTheFirstWordWithErrFolded) {
  stats::reset_error_reply_counts();
  // ERR reaches 4 from "Err a", "ERR b", the empty text and the blank one. Other codes keep their
  // case, and wrongtype sorts last because lower case follows upper case in byte order.
  for (std::string_view t : {"wrongtype x", "Err a", "ERR b", "", "   ", "NOPERM no", "BUSYKEY k"})
    stats::record_error_reply_stats(t);
  EXPECT_EQ(stats::format_info_errorstats(),
            "# Errorstats\r\nerrorstat_BUSYKEY:count=1\r\nerrorstat_ERR:count=4\r\nerrorstat_NOPERM:count=1\r\n"
            "errorstat_wrongtype:count=1\r\n\r\n");
  stats::reset_error_reply_stats();
  EXPECT_EQ(stats::format_info_errorstats(), "# Errorstats\r\n\r\n");
}

TEST(RunId, FortyHexDigitsFixedForTheProcess) {
  EXPECT_TRUE(std::regex_match(stats::run_id(), std::regex("[0-9a-f]{40}")));
  EXPECT_EQ(stats::run_id(), stats::run_id());
}

TEST(Sampler, RatesAreDifferencesSinceTheLastSample) {
  uint64_t in = 0, out = 0;
  // The first sample absorbs whatever ran earlier in the process and leaves the byte totals in the
  // two variables; the second then has nothing to report.
  stats::sample_rates(in, out);
  stats::sample_rates(in, out);
  EXPECT_EQ(stats::INSTANTANEOUS_OPS.load(), 0u);  // nothing ran in between
  stats::TOTAL_NET_INPUT_BYTES += 100;
  ++stats::TL_COMMANDS;
  stats::sample_rates(in, out);
  EXPECT_EQ(stats::INSTANTANEOUS_INPUT_BPS.load(), 100u);
  EXPECT_EQ(stats::INSTANTANEOUS_OPS.load(), 1u);
}

// The pointer refers into the given vector and is null for an unknown name, so the vector must
// outlive it.
const stats::cmdstats::Totals* find(const std::vector<std::pair<std::string, stats::cmdstats::Totals>>& all, std::string_view n) {
  for (const auto& [name, t] : all)
    if (name == n) return &t;
  return nullptr;
}

TEST(CmdStats, BucketsAreBitLengthsCappedAt31) {
  struct Case {
    uint64_t usec;
    unsigned bucket;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {1000, 10}, {(1ull << 30) - 1, 30}, {1ull << 30, 31}, {UINT64_MAX, 31}};
  // 1000 lies between 512 and 1023 and so needs 10 bits. 2^30 needs 31 bits, and everything larger
  // shares that last bucket.
  for (const auto& c : cases) EXPECT_EQ(stats::cmdstats::bucket_of(c.usec), c.bucket) << c.usec;
}

TEST(CmdStats, NamesOutcomesMergingAndReset) {
  stats::cmdstats::reset();
  using namespace std::chrono_literals;
  auto a = args({"config", "get", "x"});
  // With a subcommand the call is booked as "config|get"; the bare CONFIG below is booked as
  // "config".
  stats::cmdstats::record("CONFIG", a, "*0\r\n", 0ns);
  auto b = args({"CONFIG"});
  stats::cmdstats::record("CONFIG", b, "-ERR wrong number of arguments for 'config' command\r\n", 0ns);
  auto g = args({"GET", "k"});
  // Three calls here and three on the main thread must merge: 6 x 1000 us = 6000 us, all in bucket
  // 10. The three error replies below bring calls to 9, so rejected calls count as calls too.
  std::thread t([&] {
    for (int i = 0; i < 3; ++i) stats::cmdstats::record("GET", g, "$-1\r\n", 1000us);
  });
  for (int i = 0; i < 3; ++i) stats::cmdstats::record("GET", g, "$-1\r\n", 1000us);
  t.join();
  stats::cmdstats::record("GET", g, "-WRONGTYPE Operation\r\n", 0ns);
  stats::cmdstats::record("GET", g, "-OOM command not allowed\r\n", 0ns);
  stats::cmdstats::record("GET", g, "-BUSYKEY Target key name already exists.\r\n", 0ns);
  auto u = args({"NOSUCH"});
  // An unknown command must leave no row, which is why only three names are expected.
  stats::cmdstats::record("NOSUCH", u, "-ERR unknown command 'NOSUCH'\r\n", 0ns);

  const auto all = stats::cmdstats::totals();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].first, "config");
  EXPECT_EQ(all[1].first, "config|get");
  EXPECT_EQ(all[2].first, "get");
  EXPECT_EQ(find(all, "config")->rejected_calls, 1u);
  const stats::cmdstats::Totals& get = *find(all, "get");
  EXPECT_EQ(get.calls, 9u);
  EXPECT_EQ(get.usec, 6000u);
  EXPECT_EQ(get.histogram[10], 6u);
  EXPECT_EQ(get.failed_calls, 1u);
  EXPECT_EQ(get.rejected_calls, 2u);  // OOM, and BUSYKEY by its "-BUSY" prefix

  stats::cmdstats::reset();
  EXPECT_TRUE(stats::cmdstats::totals().empty());
  stats::cmdstats::record("GET", g, "+OK\r\n", 0ns);
  ASSERT_EQ(stats::cmdstats::totals().size(), 1u);
  EXPECT_EQ(stats::cmdstats::totals()[0].second.calls, 1u);
}

TEST(CommandRegistry, LookupsAndPrefixes) {
  using namespace commands::server;
  // The set drops duplicates, so the figure counts distinct names. Adding or removing a command
  // means changing it.
  std::set<std::string_view> unique(REGISTERED_COMMANDS.begin(), REGISTERED_COMMANDS.end());
  EXPECT_EQ(unique.size(), 369u);
  EXPECT_FALSE(is_command("get"));
  EXPECT_TRUE(is_command("GET"));
  for (std::string_view n : {"CLIENT|KILL", "RESTORE-ASKING", "SENTINEL", "JSON.SET", "VADD"})
    EXPECT_TRUE(is_command(n)) << n;
  // This lookup ignores case, unlike the one above, and refuses the subcommand and special names
  // that the other accepts.
  for (std::string_view n : {"get", "Get", "GET"}) EXPECT_TRUE(is_registered_command(n)) << n;
  for (std::string_view n : {"CLIENT|KILL", "RESTORE-ASKING", "SENTINEL", ""})
    EXPECT_FALSE(is_registered_command(n)) << n;
  const auto json = commands_with_prefix("JSON.");
  EXPECT_EQ(json.size(), 24u);
  EXPECT_EQ(json.back(), "JSON.FORGET");
  EXPECT_TRUE(commands_with_prefix("json.").empty());
  const auto ts = commands_with_prefix("TS.");
  ASSERT_EQ(ts.size(), 21u);
  EXPECT_EQ(ts.front(), "TS.CREATE");
  EXPECT_EQ(ts.back(), "TS.READ");
}

}  // namespace
