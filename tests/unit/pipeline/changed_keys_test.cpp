// Which watchers a successful write dirties: the changed-key walk (single
// keys, the popped key of multi-key pops, read-only sources left alone,
// consumer-group-only stream commands) and the MOVE, COPY ... DB and SWAPDB
// rules.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "pipeline/changed_keys.h"
#include "pipeline/side_effects.h"
#include "store/store.h"
#include "txn/watch.h"
#include "process/services.h"

namespace pipeline_test {
namespace {

using Watched = std::pair<uint64_t, std::string>;

// No command is executed: argv and the canned reply are handed to the notification directly. The
// watchers of a case are dirtied plus clean, so a key listed in neither is simply not checked.
struct Case {
  const char* behaviour;
  std::vector<std::string> argv;
  // The reply decides as much as the arguments do: MOVE k 3 dirties nobody with ":0" but both
  // databases with ":1", and LMPOP names the popped key, b, only here.
  std::string reply;
  std::vector<Watched> dirtied;
  std::vector<Watched> clean;
};

TEST(ChangedKeys, WritesDirtyExactlyTheWatchersOfTheKeysTheyChanged) {
  const std::vector<Case> cases = {
      {"a single-key write dirties its key", {"SET", "k", "v"}, "+OK\r\n", {{0, "k"}}, {{1, "k"}, {0, "j"}}},
      {"a write that changed nothing dirties nobody", {"DEL", "k"}, ":0\r\n", {}, {{0, "k"}}},
      {"a store command dirties its destination, not its sources",
       {"SUNIONSTORE", "dest", "a", "b"}, ":1\r\n", {{0, "dest"}}, {{0, "a"}, {0, "b"}}},
      {"a multi-key pop dirties only the key it popped from",
       {"LMPOP", "2", "a", "b", "LEFT"}, "*2\r\n$1\r\nb\r\n*1\r\n$1\r\nx\r\n", {{0, "b"}}, {{0, "a"}}},
      {"MOVE that moved nothing dirties nobody", {"MOVE", "k", "3"}, ":0\r\n", {}, {{0, "k"}, {3, "k"}}},
      {"MOVE that moved dirties both databases", {"MOVE", "k", "3"}, ":1\r\n", {{0, "k"}, {3, "k"}}, {}},
      {"COPY ... DB dirties the destination in the target database",
       {"COPY", "a", "b", "DB", "2"}, ":1\r\n", {{2, "b"}}, {{0, "b"}, {0, "a"}}},
      {"consumer-group-only commands leave the stream's watchers alone",
       {"XACK", "s", "g", "1-1"}, ":1\r\n", {}, {{0, "s"}}},
      {"XGROUP CREATE without MKSTREAM leaves the stream alone",
       {"XGROUP", "CREATE", "s", "g", "$"}, "+OK\r\n", {}, {{0, "s"}}},
      {"XGROUP CREATE with MKSTREAM dirties the stream",
       {"XGROUP", "CREATE", "s", "g", "$", "MKSTREAM"}, "+OK\r\n", {{0, "s"}}, {}},
      {"a write the key table does not know dirties its first argument",
       {"NOSUCHWRITE", "k", "x"}, "+OK\r\n", {{0, "k"}}, {}},
      {"a write whose row names no key dirties nobody by its first argument",
       {"DEBUG", "POPULATE", "1"}, "+OK\r\n", {}, {{0, "POPULATE"}}},
      {"nor by its subcommand's", {"FUNCTION", "LOAD", "code"}, "$3\r\nlib\r\n", {}, {{0, "LOAD"}}},
  };
  // The cases can share one store because none of them writes to it. It stays empty, so these
  // outcomes come from the arguments and the reply, not from stored keys.
  auto services = process::new_services(store::new_store(16, 8));
  for (const Case& c : cases) {
    // A new registry for each case keeps the watchers of one row from being dirtied by the next.
    txn::watch::WatchRegistryInner registry;
    std::vector<std::pair<Watched, txn::watch::Flag>> flags;
    // The dirtied keys go in first, so the position in flags later tells what to expect. For
    // SUNIONSTORE, index 0 (dest) must be set and indexes 1 and 2 (a and b) must stay clear.
    for (const auto* list : {&c.dirtied, &c.clean}) {
      for (const Watched& w : *list) {
        flags.emplace_back(w, txn::watch::new_flag());
        registry.watch(w.first, w.second, flags.back().second);
      }
    }
    std::vector<std::string_view> argv(c.argv.begin(), c.argv.end());
    // Every case runs in database 0, so a watcher elsewhere, such as {2, "b"} for COPY, can only
    // be reached through the command's own arguments.
    uint64_t db = 0;
    command_context::CommandContext ctx = bare_context(argv, db, *services);
    ctx.watch = &registry;
    pipeline::notify_watchers_of_changed_keys(ctx, c.argv[0], c.reply);
    for (std::size_t i = 0; i < flags.size(); ++i) {
      const bool want = i < c.dirtied.size();
      EXPECT_EQ(flags[i].second->load(), want)
          << c.behaviour << ": db " << flags[i].first.first << " key " << flags[i].first.second;
    }
    std::vector<txn::watch::Flag> all;
    for (auto& [w, f] : flags) all.push_back(f);
    registry.unwatch_all(all);
  }
}

// The key in1 exists in database 1 while its watcher sits in database 0, so the swap makes it
// appear there and must dirty it. A name absent from both sides sees no change.
TEST(ChangedKeys, SwapdbDirtiesWatchedKeysThatExistOnEitherSide) {
  auto services = process::new_services(store::new_store(16, 8));
  {
    store::ShardWrite w = store::shard_for(services->store, 1, "in1").write();
    (void)w.map().set_str("in1", "v");
  }
  txn::watch::WatchRegistryInner registry;
  txn::watch::Flag in_other = txn::watch::new_flag(), nowhere = txn::watch::new_flag(),
                   third_db = txn::watch::new_flag();
  registry.watch(0, "in1", in_other);
  registry.watch(0, "nowhere", nowhere);
  registry.watch(2, "in1", third_db);
  // Nothing clears the flags between rounds, so the swap of 0 with itself has to come first: once
  // "0 1" has set in_other, the expectation of false could no longer hold.
  for (const char* second : {"0", "1"}) {
    std::vector<std::string_view> argv = {"SWAPDB", "0", second};
    uint64_t db = 0;
    command_context::CommandContext ctx = bare_context(argv, db, *services);
    ctx.watch = &registry;
    pipeline::notify_watchers_of_changed_keys(ctx, "SWAPDB", "+OK\r\n");
    // SWAPDB 0 0 swaps nothing.
    EXPECT_EQ(in_other->load(), std::string_view(second) == "1");
  }
  // Checked after both rounds, so neither swap may have touched a key that exists nowhere or the
  // same name in database 2.
  EXPECT_FALSE(nowhere->load());
  EXPECT_FALSE(third_db->load());
  const txn::watch::Flag all[3] = {in_other, nowhere, third_db};
  registry.unwatch_all(all);
}

TEST(ChangedKeys, KeysReportedUnchangedAreNotVisited) {
  auto services = process::new_services(store::new_store(16, 8));
  std::vector<std::string_view> argv = {"SMOVE", "src", "dst", "m"};
  uint64_t db = 0;
  command_context::CommandContext ctx = bare_context(argv, db, *services);
  // UNCHANGED outlives a single test, so it is emptied before use against leftover marks and again
  // afterwards so that the mark on dst does not reach later tests.
  txn::watch::UNCHANGED.clear();
  // The mark carries the database as well as the key, and 0 matches the context's db. SMOVE would
  // otherwise count both src and dst as changed.
  txn::watch::unchanged(0, "dst");
  std::vector<std::string> seen;
  EXPECT_TRUE(pipeline::for_each_changed_key(ctx, "SMOVE", ":1\r\n", [&](std::string_view k) { seen.emplace_back(k); }));
  txn::watch::UNCHANGED.clear();
  EXPECT_EQ(seen, std::vector<std::string>{"src"});
}

}  // namespace
}  // namespace pipeline_test
