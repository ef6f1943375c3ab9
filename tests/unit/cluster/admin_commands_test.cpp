// The CLUSTER subcommands that report per-slot figures and change membership,
// run straight through the family's handle over an in-memory cluster state,
// and the runner that gives their write cut to a thread of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cluster/slot.h"
#include "commands/cluster/cluster.h"
#include "commands/cluster/cut.h"
#include "commands/strings/strings.h"
#include "family_harness.h"
#include "pipeline/handler.h"
#include "state_fixture.h"
#include "sync/write_gate.h"

namespace {

namespace cl = velmor::cluster;
using cluster_fixture::NodeSpec;
using test_support::FamilyHarness;

// Forty hex digits is the form a node id must have; the FORGET cases below show a shorter id and
// one with a g being refused.
const std::string SELF_ID(40, 'a');
const std::string PEER_ID(40, 'b');
const std::string FOLLOWER_ID(40, 'c');
const std::string BOTH_ID(40, 'd');  // flagged master and replica at once

std::string err(std::string_view text) { return "-" + std::string(text) + "\r\n"; }

// A key of `slot` not used before by this test.
std::string key_in(uint16_t slot, int nth = 0) {
  // The search restarts at k0 on each call, so the same slot and nth give the same key, and
  // callers vary nth to get different ones. nth drops only on a match: with nth 1 the first match
  // lowers it to 0 and the second is returned.
  for (int i = 0;; ++i) {
    std::string k = "k" + std::to_string(i);
    if (cl::key_hash_slot(k) == slot && nth-- == 0) return k;
  }
}

// A row is the slot number and a flat array of four names with their values, hence *8. Only
// key-count varies; the other three figures are expected to be zero.
std::string row(uint16_t slot, uint64_t keys) {
  return "*2\r\n:" + std::to_string(slot) + "\r\n*8\r\n$9\r\nkey-count\r\n:" + std::to_string(keys) +
         "\r\n$8\r\ncpu-usec\r\n:0\r\n$16\r\nnetwork-bytes-in\r\n:0\r\n$17\r\nnetwork-bytes-out\r\n:0\r\n";
}

std::string rows(const std::vector<std::pair<uint16_t, uint64_t>>& list) {
  // An empty list gives *0, the reply expected when no slot qualifies.
  std::string out = "*" + std::to_string(list.size()) + "\r\n";
  for (const auto& [slot, keys] : list) out += row(slot, keys);
  return out;
}

// This node owns slots 0-5 and 100; the peer owns 200. Keys: three in slot
// 2, one in 5, one in 100, and one in the peer's 200 (never counted).
class SlotStats : public ::testing::Test {
 protected:
  // The strings family is registered beside the cluster one so that the keys can be stored through
  // real SET commands.
  SlotStats() : h({&velmor::commands::cluster::handle, &velmor::commands::strings::handle}, 16) {
    h.services->cluster = cluster_fixture::state_with(SELF_ID, {{SELF_ID, cl::MYSELF | cl::MASTER, std::nullopt}, {PEER_ID, cl::MASTER, std::nullopt}});
    auto& s = *h.services->cluster;
    {
      // The inner block ends the write lock before the SET commands below run.
      cl::lock_order::Write w(s.slots_lock);
      for (uint16_t slot : {0, 1, 2, 3, 4, 5, 100}) (*s.slots)[slot] = cl::NodeId::from_valid(SELF_ID);
      (*s.slots)[200] = cl::NodeId::from_valid(PEER_ID);
    }
    for (int i = 0; i < 3; ++i) set(key_in(2, i));
    set(key_in(5));
    set(key_in(100));
    set(key_in(200));
  }
  // ASSERT_EQ returns from its function on failure, which a constructor does not allow, so it sits
  // in this void helper. A failed SET leaves only the helper, and the constructor carries on. The
  // key goes to whichever database h.db selects.
  void set(const std::string& key) { ASSERT_EQ(h.run({"SET", key, "v"}), "+OK\r\n"); }
  std::string stats(std::vector<std::string> args) {
    args.insert(args.begin(), {"CLUSTER", "SLOT-STATS"});
    return h.run(args);
  }
  FamilyHarness h;
};

TEST_F(SlotStats, RefusesBadArgumentsWithTheirOwnWords) {
  // Unknown words are echoed in upper case and an unsupported metric in lower case, whatever the
  // client typed. Bytes that are not valid UTF-8 are not echoed at all. The range 100 to 50 has
  // two valid slots and fails only on their order, and 18446744073709551616 is 2^64, one more than
  // an unsigned 64-bit limit can hold.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"\xff"}, "ERR syntax error"},
      {{"foo"}, "ERR Unknown subcommand 'FOO'"},
      {{"SLOTSRANGE", "1"}, "ERR syntax: CLUSTER SLOT-STATS SLOTSRANGE start-slot end-slot"},
      {{"SLOTSRANGE", "1", "2", "3"}, "ERR syntax: CLUSTER SLOT-STATS SLOTSRANGE start-slot end-slot"},
      {{"SLOTSRANGE", "100", "50"}, "ERR Invalid range 100-50"},
      {{"SLOTSRANGE", "0", "16384"}, "ERR Invalid slot 16384, must be between 0 and 16383"},
      {{"SLOTSRANGE", "x", "1"}, "ERR value is not an integer or out of range"},
      {{"ORDERBY"}, "ERR syntax: CLUSTER SLOT-STATS ORDERBY metric [LIMIT n] [ASC | DESC]"},
      {{"ORDERBY", "\xfe"}, "ERR invalid metric"},
      {{"ORDERBY", "CPU-USEC"}, "ERR ORDERBY metric 'cpu-usec' not supported (use 'key-count')"},
      {{"ORDERBY", "key-count", "LIMIT"}, "ERR LIMIT requires a value"},
      {{"ORDERBY", "key-count", "LIMIT", "-1"}, "ERR invalid LIMIT"},
      {{"ORDERBY", "key-count", "LIMIT", "1x"}, "ERR invalid LIMIT"},
      {{"ORDERBY", "key-count", "LIMIT", "18446744073709551616"}, "ERR invalid LIMIT"},
      {{"ORDERBY", "key-count", "sideways"}, "ERR unexpected token 'SIDEWAYS'"},
      {{"ORDERBY", "key-count", "\xff"}, "ERR syntax error"},
  };
  for (const auto& [args, error] : cases) EXPECT_EQ(stats(args), err(error)) << args[0];
  // Kept out of the table because the loop prints args[0], which needs at least one argument.
  EXPECT_EQ(h.run({"CLUSTER", "SLOT-STATS"}), err("ERR wrong number of arguments for 'cluster|slot-stats' command"));
}

TEST_F(SlotStats, CountsTheOwnedSlotsInRankOrSlotOrder) {
  // Without ASC the highest count comes first, and equal counts go by rising slot in both
  // directions: 5 before 100 at one key each, 0 before 1 at none. A repeated option overrides the
  // earlier one, so asc desc with LIMIT 9 and LIMIT 1 gives the single top slot. Slots this node
  // does not own are left out, not reported as zero: 4 to 6 yields two rows, and 150 to 300 yields
  // none although the peer's slot 200 holds a key.
  const std::pair<std::vector<std::string>, std::vector<std::pair<uint16_t, uint64_t>>> cases[] = {
      {{"ORDERBY", "key-count", "LIMIT", "3"}, {{2, 3}, {5, 1}, {100, 1}}},
      {{"ORDERBY", "KEY-COUNT", "ASC", "LIMIT", "+2"}, {{0, 0}, {1, 0}}},
      {{"ORDERBY", "key-count", "asc", "desc", "LIMIT", "9", "LIMIT", "1"}, {{2, 3}}},
      {{"ORDERBY", "key-count", "LIMIT", "0"}, {}},
      {{"ORDERBY", "key-count"}, {{2, 3}, {5, 1}, {100, 1}, {0, 0}, {1, 0}, {3, 0}, {4, 0}}},
      {{"SLOTSRANGE", "4", "6"}, {{4, 0}, {5, 1}}},
      {{"slotsrange", "0", "16383"}, {{0, 0}, {1, 0}, {2, 3}, {3, 0}, {4, 0}, {5, 1}, {100, 1}}},
      {{"SLOTSRANGE", "150", "300"}, {}},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(stats(args), rows(expected)) << args[0] << " " << args[1];
  // The shape is the same in both protocols.
  h.protocol = 3;
  EXPECT_EQ(stats({"SLOTSRANGE", "2", "2"}), rows({{2, 3}}));
}

TEST_F(SlotStats, KeyListingsStopAtTheirCount) {
  EXPECT_EQ(h.run({"CLUSTER", "COUNTKEYSINSLOT", "2"}), ":3\r\n");
  // Slot 2 holds three keys, so the listed number is the smaller of count and 3; a count of 10 is
  // no error.
  for (const auto& [count, listed] : {std::pair{"2", 2}, {"3", 3}, {"10", 3}, {"0", 0}}) {
    const std::string reply = h.run({"CLUSTER", "GETKEYSINSLOT", "2", count});
    // Only the array header is compared, so the test does not depend on the order in which keys
    // are listed.
    EXPECT_TRUE(reply.starts_with("*" + std::to_string(listed) + "\r\n")) << count << ": " << reply;
  }
}

TEST_F(SlotStats, CountsOnlyTheSelectedDatabase) {
  // Slot ownership is shared by the databases but keys are not: slot 2 has three keys in the first
  // database and reads 0 here, and slot 5 reads 1, not 2.
  h.db = 1;
  set(key_in(5, 1));
  EXPECT_EQ(stats({"SLOTSRANGE", "2", "5"}), rows({{2, 0}, {3, 0}, {4, 0}, {5, 1}}));
}

// Membership refusals, each tested before anything changes.
TEST(ClusterMembership, ForgetAndReplicateRefuseWithTheirOwnWords) {
  FamilyHarness h({&velmor::commands::cluster::handle}, 1);
  // Each node serves a different refusal: the follower is a replica only, while the double-flagged
  // one passes the master test and is stopped by the replica test after it.
  h.services->cluster = cluster_fixture::state_with(
      SELF_ID, {{SELF_ID, cl::MYSELF | cl::MASTER, std::nullopt}, {PEER_ID, cl::MASTER, std::nullopt}, {FOLLOWER_ID, cl::REPLICA, PEER_ID},
           {BOTH_ID, cl::MASTER | cl::REPLICA, std::nullopt}});
  {
    cl::lock_order::Write w(h.services->cluster->slots_lock);
    for (uint16_t slot : {7, 8, 9}) (*h.services->cluster->slots)[slot] = cl::NodeId::from_valid(SELF_ID);
  }
  // The id ending in g has the right length, so only its last digit is at fault. Forty capital A's
  // reach the refusal for the node itself, which shows that ids match in either case. REPLICATE
  // with the peer passes every check on the target and stops at the slots 7, 8 and 9 owned here.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"FORGET"}, "ERR wrong number of arguments for 'cluster|forget' command"},
      {{"FORGET", PEER_ID, "x"}, "ERR wrong number of arguments for 'cluster|forget' command"},
      {{"FORGET", PEER_ID.substr(1)}, "ERR Invalid node id"},
      {{"FORGET", std::string(39, 'b') + "g"}, "ERR Invalid node id"},
      {{"FORGET", std::string(40, 'A')}, "ERR I tried hard but I can't forget myself..."},
      {{"FORGET", std::string(40, 'e')}, "ERR Unknown node"},
      {{"REPLICATE"}, "ERR wrong number of arguments for 'cluster|replicate' command"},
      {{"REPLICATE", "xyz"}, "ERR Invalid node id"},
      {{"REPLICATE", SELF_ID}, "ERR Can't replicate myself"},
      {{"REPLICATE", std::string(40, 'e')}, "ERR Unknown node"},
      {{"REPLICATE", FOLLOWER_ID}, "ERR Target node is not a master"},
      {{"REPLICATE", BOTH_ID}, "ERR Target node is itself a replica"},
      {{"REPLICATE", PEER_ID}, "ERR To set a master as replica it must be empty of slots (3 owned)"},
  };
  for (const auto& [args, error] : cases) {
    std::vector<std::string> argv{"CLUSTER"};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(h.run(argv), err(error)) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  }
  // After all the refusals this node still has no master and all four nodes are known, so no case
  // changed the membership on its way to the error.
  EXPECT_EQ(h.services->cluster->my_master(), std::nullopt);
  cl::lock_order::Read r(h.services->cluster->nodes_lock);
  EXPECT_EQ(h.services->cluster->nodes.size(), 4u);
}

TEST(ClusterMembership, AReplicaDoesNotForgetItsMaster) {
  FamilyHarness h({&velmor::commands::cluster::handle}, 1);
  // The peer is a known node with a valid id, so the only ground left for refusing is that this
  // node's own entry names it as master.
  h.services->cluster =
      cluster_fixture::state_with(FOLLOWER_ID, {{FOLLOWER_ID, cl::MYSELF | cl::REPLICA, PEER_ID}, {PEER_ID, cl::MASTER, std::nullopt}});
  EXPECT_EQ(h.run({"CLUSTER", "FORGET", PEER_ID}), err("ERR Can't forget my master!"));
}

TEST(ClusterMembership, ForgetDropsTheNodeItsSlotsAndItsReportsAndBansIt) {
  FamilyHarness h({&velmor::commands::cluster::handle}, 1);
  h.services->cluster = cluster_fixture::state_with(SELF_ID, {{SELF_ID, cl::MYSELF | cl::MASTER, std::nullopt}, {PEER_ID, cl::MASTER, std::nullopt}});
  auto& s = *h.services->cluster;
  {
    cl::lock_order::Write w(s.slots_lock);
    (*s.slots)[1] = cl::NodeId::from_valid(SELF_ID);
    // Slot 1 stays with this node and must survive, while 2 and 3 must end up with no owner.
    for (uint16_t slot : {2, 3}) (*s.slots)[slot] = cl::NodeId::from_valid(PEER_ID);
  }
  const cl::NodeId peer = cl::NodeId::from_valid(PEER_ID);
  // A report is filed first, so that the zero count checked later shows a removal.
  s.add_failure_report(peer, cl::NodeId::from_valid(SELF_ID), cl::now_ms());
  // The ban's end is computed inside the command, at a moment the test cannot see. Readings from
  // before and after it, each plus 60000, bracket the stored value.
  const uint64_t before = cl::now_ms();
  // Either case names the node.
  std::string upper = PEER_ID;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(h.run({"CLUSTER", "FORGET", upper}), "+OK\r\n");
  EXPECT_EQ(s.owner_of(1), cl::NodeId::from_valid(SELF_ID));
  EXPECT_EQ(s.owner_of(2), std::nullopt);
  EXPECT_EQ(s.owner_of(3), std::nullopt);
  EXPECT_EQ(s.failure_report_count(peer), 0u);
  {
    cl::lock_order::Read r(s.nodes_lock);
    EXPECT_FALSE(s.nodes.contains(peer));
  }
  cl::lock_order::Read f(s.forgotten_lock);
  // ASSERT rather than EXPECT, because at() below would throw if the entry were absent.
  ASSERT_TRUE(s.forgotten.contains(peer));
  EXPECT_GE(s.forgotten.at(peer), before + 60000);
  EXPECT_LE(s.forgotten.at(peer), cl::now_ms() + 60000);
}

// ---- the cut runner --------------------------------------------------------------------------

using velmor::commands::cluster::collect_cut;
using velmor::commands::cluster::CutWork;
using velmor::commands::cluster::run_with_cut;
namespace write_gate = velmor::sync::write_gate;

// A command context together with the storage it is built from. ctx must stay the last member:
// members are initialised in declaration order, and ctx uses argv, db and the address of parking.
// The worker flag decides whether the context gets a parking place; without one, run_with_cut has
// to finish in place.
struct Request {
  explicit Request(FamilyHarness& h, bool worker)
      : ctx{.argv = argv,
            .db = db,
            .client_id = 7,
            .user = "default",
            .peer_addr = "127.0.0.1:1",
            .services = *h.services,
            .parking = worker ? &parking : nullptr} {}
  std::vector<std::string_view> argv{"CLUSTER", "RESET"};
  uint64_t db = 0;
  velmor::command_context::Parking parking;
  velmor::command_context::CommandContext ctx;
};

const std::string HELD(velmor::pipeline::HELD_MARKER);

// Follows one job from start to collection: the call returns HELD while the cut waits, re-runs see
// HELD until the job is done, then one of them gets the reply.
TEST(ClusterCut, AWorkerLeavesTheCutToAThreadAndCollectsItsReplyOnAReRun) {
  FamilyHarness h({&velmor::commands::cluster::handle}, 1);
  Request req(h, true);
  // A write in flight on another thread keeps the cut out.
  std::promise<void> entered;
  std::promise<void> release;
  std::thread writer([&] {
    write_gate::WriteGuard g = write_gate::enter();
    entered.set_value();
    release.get_future().wait();
  });
  // Without this wait the cut could start before the writer is inside the gate, and the checks for
  // HELD would depend on timing.
  entered.get_future().wait();
  // Atomic because the cut's thread sets these flags while the test thread reads them.
  std::atomic<bool> under{false};
  std::atomic<bool> after{false};
  // The first function runs under the cut, and an empty optional from it means carry on; the
  // second then supplies the reply.
  EXPECT_EQ(run_with_cut(req.ctx, CutWork{[&] {
                                             under = true;
                                             return std::optional<std::string>();
                                           },
                                           [&] {
                                             after = true;
                                             return std::string("+OK\r\n");
                                           }}),
            HELD);
  EXPECT_EQ(collect_cut(req.ctx), HELD);
  // The writer is still inside the gate, so the work under the cut cannot have begun yet.
  EXPECT_FALSE(under.load());
  release.set_value();
  writer.join();
  std::optional<std::string> reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The job ends on another thread at an unknown time, so it is polled; the deadline turns a stuck
  // cut into a failed check instead of an endless loop.
  while ((reply = collect_cut(req.ctx)) == HELD && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(reply, "+OK\r\n");
  EXPECT_TRUE(under.load() && after.load());
  // Collected once: the next request of the client starts afresh.
  EXPECT_EQ(collect_cut(req.ctx), std::nullopt);
}

TEST(ClusterCut, AReplyGoesOnlyToTheRequestThatStartedIt) {
  FamilyHarness h({&velmor::commands::cluster::handle}, 1);
  Request req(h, true);
  // Both requests carry client id 7, so the check below shows that a job is not handed out on the
  // client id alone.
  Request other(h, true);
  other.argv = {"CLUSTER", "INFO"};
  // ctx took its argv at construction, so it is set again once the words have changed.
  other.ctx.argv = other.argv;
  // The job stays unfinished until the other command has looked: a finished
  // job whose client has moved on is dropped, which is not what this checks.
  std::promise<void> looked;
  // A shared_future can be copied, so the job's function holds its own handle on the signal.
  std::shared_future<void> looked_done = looked.get_future().share();
  EXPECT_EQ(run_with_cut(req.ctx, CutWork{[looked_done] {
                                            looked_done.wait();
                                            return std::optional<std::string>();
                                          },
                                          [] { return std::string("+OK\r\n"); }}),
            HELD);
  // Another command of the same client is not answered with it.
  EXPECT_EQ(collect_cut(other.ctx), std::nullopt);
  // Lets the job finish; until here it is blocked inside its first function, under the cut.
  looked.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<std::string> seen;
  while ((seen = collect_cut(req.ctx)) == HELD && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(seen, "+OK\r\n");
}

TEST(ClusterCut, RunsInPlaceWhereTheCutCannotWaitOrMayWait) {
  FamilyHarness h({&velmor::commands::cluster::handle}, 1);
  // The first pass has no parking place and a free gate; the second has one, but this thread is
  // already in the gate. Waiting for another thread's cut there would never end, since that cut
  // would wait for this thread to leave.
  for (const bool worker : {false, true}) {
    Request req(h, worker);
    // A worker inside the gate (a transaction) gets an empty cut at once.
    std::optional<write_gate::WriteGuard> inside;
    // The optional lets only the worker pass enter the gate, and its destructor leaves the gate at
    // the end of that pass.
    if (worker) inside = write_gate::enter();
    bool after = false;
    // A reply from under the cut ends the command.
    EXPECT_EQ(run_with_cut(req.ctx, CutWork{[] { return std::optional<std::string>("-ERR no\r\n"); },
                                            [&] {
                                              after = true;
                                              return std::string("+OK\r\n");
                                            }}),
              "-ERR no\r\n");
    // A reply from the first function ends the command, so the second must not run. A plain bool
    // is enough here because the work runs on this thread.
    EXPECT_FALSE(after);
    // Work done in place returns its reply directly and leaves no job behind to collect.
    EXPECT_EQ(collect_cut(req.ctx), std::nullopt);
  }
}

}  // namespace
