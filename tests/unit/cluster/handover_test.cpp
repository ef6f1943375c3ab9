// Slot hand-over of an atomic migration: when the source may still hand its
// slots over, what it gives, and the destination's take-over written to
// nodes.conf before it takes effect.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "client_pause/client_pause.h"
#include "cluster/state.h"
#include "state_fixture.h"

namespace handover_test {
namespace {

using namespace velmor;
namespace lock_order = cluster::lock_order;
using cluster::MASTER;
using cluster::MYSELF;
using cluster::NodeId;
using cluster_fixture::own;

// Both names are 40 characters long, the form in which a cluster node ID is written out in
// nodes.conf; the take-over tests below look for ME in that file's text.
constexpr std::string_view ME = "1111111111111111111111111111111111111111";
constexpr std::string_view DEST = "2222222222222222222222222222222222222222";
constexpr int64_t SECOND_US = 1'000'000;

// Builds the giving side: ME is this node, a master at config epoch 1, and DEST is another master
// at epoch 2. The default timeout of 15000 ms makes the failover window 30 s, which the tests that
// set no timeout rely on.
std::shared_ptr<cluster::ClusterState> source(uint64_t node_timeout_ms = 15000) {
  return cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER, std::nullopt, 1}, {DEST, MASTER, std::nullopt, 2}},
                                     {.node_timeout_ms = node_timeout_ms});
}

// Reads the count of hand-overs in progress under handoff_guard. A successful begin_handover
// raises it and end_handover lowers it, so 0 after a refusal shows that the refusal left nothing
// behind.
uint64_t handovers(cluster::ClusterState& s) {
  lock_order::Hold g(s.handoff_guard);
  return s.handoff.handovers;
}

TEST(BeginHandover, RefusesWhileAFailoverMayBeUnderWay) {
  const std::string recent_suffix = " ms ago, and a replica of it may still be elected";
  // A failover began before the migration started: it blocks the hand-over
  // for the largest of twice the node timeout, the timeout plus 10 s, 12 s.
  struct Case {
    uint64_t node_timeout_ms;
    int64_t window_s;
  };
  // Each case makes a different term the largest: 15000 ms gives max(30, 25, 12) = 30 s, 5000 ms
  // gives max(10, 15, 12) = 15 s, and 1000 ms gives max(2, 11, 12) = 12 s.
  for (const Case c : {Case{15000, 30}, Case{5000, 15}, Case{1000, 12}}) {
    auto s = source(c.node_timeout_ms);
    // The count is read before the time is set by hand and stays the same, so the refusal below
    // can only come from the age of the last failover, not from the counter.
    const uint64_t seen = s->fence_count.load();
    {
      lock_order::Hold g(s->last_fence_mu);
      // One second inside the window, for example 29 s ago for a window of 30 s. The margin of a
      // second keeps the time the test itself takes from deciding the result.
      s->last_fence_at = cluster::mono_us() - (c.window_s - 1) * SECOND_US;
    }
    const std::optional<std::string> refused = s->begin_handover(seen, {});
    ASSERT_TRUE(refused.has_value()) << c.node_timeout_ms;
    EXPECT_TRUE(refused->starts_with("a failover of this node began ")) << *refused;
    EXPECT_TRUE(refused->ends_with(recent_suffix)) << *refused;
    {
      lock_order::Hold g(s->last_fence_mu);
      s->last_fence_at = cluster::mono_us() - (c.window_s + 1) * SECOND_US;
    }
    // This call succeeds and is not followed by end_handover, so the hand-over stays open. That is
    // harmless only because each round builds a state of its own.
    EXPECT_EQ(s->begin_handover(seen, {}), std::nullopt) << c.node_timeout_ms;
  }

  // Five seconds ago with a 15 s timeout: the text names the time.
  auto s = source();
  const uint64_t seen = s->fence_count.load();
  {
    lock_order::Hold g(s->last_fence_mu);
    s->last_fence_at = cluster::mono_us() - 5 * SECOND_US;
  }
  const std::string refused = s->begin_handover(seen, {}).value_or("");
  // Five seconds are 5000 ms, so the prefix "50" accepts 5000 to 5099 ms and leaves the call 99 ms
  // to run. An unexpected success becomes an empty string through value_or and fails here too.
  EXPECT_TRUE(refused.starts_with("a failover of this node began 50")) << refused;

  // A failover (or write hold) begun during the migration: the counter moved.
  auto t = source();
  const uint64_t at_start = t->fence_count.load();
  // Starting the hold moves fence_count past at_start. The full text expected next shows that the
  // moved counter is what gets reported.
  t->hold_writes_until_confirmed(cluster::HoldReason::marked_fail, 0);
  EXPECT_EQ(t->begin_handover(at_start, {}),
            "a failover of this node began during the migration (CLUSTER FAILOVER on a replica of it, a vote for "
            "one, or a FAIL verdict)");
  // Seen after the hold started, the hold itself still refuses (once the
  // window has passed).
  {
    lock_order::Hold g(t->last_fence_mu);
    // 60 s lies outside the 30 s window, and the call below reads the counter afresh, so both
    // earlier reasons are gone and only the unconfirmed hold is left to refuse.
    t->last_fence_at = cluster::mono_us() - 60 * SECOND_US;
  }
  EXPECT_EQ(t->begin_handover(t->fence_count.load(), {}),
            "this node does not know yet whether a replica of it has taken its slots over");
  EXPECT_EQ(handovers(*s) + handovers(*t), 0u);
  t->release_held_writes("test");
}

TEST(BeginHandover, TheCallersCheckDecidesLastAndSuccessCountsTheHandOver) {
  auto s = source();
  const uint64_t seen = s->fence_count.load();
  // Every other condition is met here, so the caller's check is reached and its text comes back
  // unchanged as the refusal. An empty optional from the check, as in the second call, means
  // agreement.
  EXPECT_EQ(s->begin_handover(seen, [] { return std::optional<std::string>("slot 7 is no longer this node's"); }),
            "slot 7 is no longer this node's");
  EXPECT_EQ(handovers(*s), 0u);
  EXPECT_EQ(s->begin_handover(seen, [] { return std::optional<std::string>(); }), std::nullopt);
  EXPECT_EQ(handovers(*s), 1u);
  // While it is in progress, no failover of this node may begin; once it
  // ended, not for three seconds either.
  EXPECT_EQ(s->failover_may_begin(), "an atomic slot migration away from this node is handing its slots over");
  // Ending takes the count back to 0, yet failover_may_begin still refuses, now with a different
  // text because it goes by the time of the end.
  s->end_handover();
  EXPECT_EQ(handovers(*s), 0u);
  const std::string refused = s->failover_may_begin().value_or("");
  EXPECT_TRUE(refused.starts_with("an atomic slot migration away from this node ended ")) << refused;
}

TEST(HandOverSlots, GivesOnlyWhatIsStillOwnedAndEndsEveryMigrationEntry) {
  auto s = source();
  own(*s, 0, 9, ME);
  // Must follow the line above, which gave ME the whole range: slot 5 now belongs to DEST and
  // leaves a hole in the middle of what is handed over.
  own(*s, 5, 5, DEST);
  for (uint16_t slot = 0; slot < 10; ++slot)
    if (slot != 5) { ASSERT_FALSE(s->set_migrating(slot, NodeId::from_valid(DEST)).has_value()); }
  {
    lock_order::Write m(s->migrations_lock);
    // Slot 5 gets its entry directly in the table, under the write lock, so that a migration entry
    // exists for a slot this node does not own.
    s->migrations[5] = cluster::MigrationState{cluster::MigrationState::Kind::Migrating, NodeId::from_valid(DEST)};
  }
  // The counter lives outside the state object, so the test compares the difference with this
  // starting value and not an absolute number.
  const uint64_t before = client_pause::HANDOFF.load();
  const cluster::migration::Range range{0, 9};
  const std::vector<uint16_t> given = s->hand_over_slots({&range, 1}, NodeId::from_valid(DEST));
  // Both ends of the range are included. Slot 5 is missing from the result, since it was not this
  // node's to give, but its migration entry must be gone like the others.
  EXPECT_EQ(given, (std::vector<uint16_t>{0, 1, 2, 3, 4, 6, 7, 8, 9}));
  for (uint16_t slot = 0; slot < 10; ++slot) {
    EXPECT_EQ(s->owner_of(slot), NodeId::from_valid(DEST)) << slot;
    EXPECT_FALSE(s->migration_state(slot).has_value()) << slot;
  }
  EXPECT_GE(client_pause::HANDOFF.load() - before, 8u);
}

TEST(TakeOverSlots, AnUnwritableFileRefusesTheTakeOverButKeepsTheNewEpoch) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "handover_test_no_such_dir";
  // Clears what an earlier run may have left. With the directory missing, nodes.conf cannot be
  // created in it, and the last check makes sure the take-over did not create the directory
  // either.
  std::filesystem::remove_all(dir);
  auto s = cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER, std::nullopt, 1}, {DEST, MASTER, std::nullopt, 2}},
                                       {.config_file = (dir / "nodes.conf").string(), .current_epoch = 2});
  own(*s, 100, 109, DEST);
  ASSERT_FALSE(s->set_importing(100, NodeId::from_valid(DEST)).has_value());
  const cluster::migration::Range range{100, 109};
  const std::optional<std::string> error = s->take_over_slots({&range, 1});
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());
  for (uint16_t slot = 100; slot < 110; ++slot) EXPECT_EQ(s->owner_of(slot), NodeId::from_valid(DEST)) << slot;
  // The importing entry survives the refusal, so the slot is still marked as being imported while
  // DEST owns it.
  EXPECT_TRUE(s->migration_state(100).has_value());
  // The epoch goes from 2 to 3 and this node's own config epoch from 1 to 3, although no slot
  // changed owner.
  EXPECT_EQ(s->current_epoch.load(), 3u);
  EXPECT_EQ(s->my_config_epoch(), 3u);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(TakeOverSlots, TheOwnersGrantComesWithTheSlots) {
  // DEST (the source here) was elected at 6; this node, never elected, takes
  // slots of it over at a new epoch without a vote: above the source, and
  // still below any node elected after 6.
  auto s = cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER, std::nullopt, 1}, {DEST, MASTER, std::nullopt, 6}},
                                       {.current_epoch = 6});
  cluster_fixture::set_rank(*s, DEST, {6, 6, cluster::EpochBasis::voted});
  own(*s, 100, 109, DEST);
  const cluster::migration::Range range{100, 109};
  ASSERT_EQ(s->take_over_slots({&range, 1}), std::nullopt);
  // The 6 is taken over from DEST's rank, while 7 is the current epoch 6 plus one. The basis tells
  // this apart from a rank won by votes.
  EXPECT_EQ(cluster_fixture::rank_of(*s, ME), (cluster::Rank{6, 7, cluster::EpochBasis::handed_over}));
}

TEST(TakeOverSlots, WithAFileTheTakeOverIsWrittenFirstWithoutOneItAppliesAtOnce) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "handover_test_dir";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // Both rounds must end with the same state in memory. Only the second has a config_file, so the
  // text read after the loop comes from that round.
  for (const bool with_file : {false, true}) {
    cluster_fixture::Settings settings{.current_epoch = 2};
    if (with_file) settings.config_file = (dir / "nodes.conf").string();
    auto s = cluster_fixture::state_with(
        ME, {{ME, MYSELF | MASTER, std::nullopt, 1}, {DEST, MASTER, std::nullopt, 2}}, settings);
    own(*s, 100, 109, DEST);
    ASSERT_FALSE(s->set_importing(100, NodeId::from_valid(DEST)).has_value());
    const cluster::migration::Range range{100, 109};
    EXPECT_EQ(s->take_over_slots({&range, 1}), std::nullopt) << with_file;
    for (uint16_t slot = 100; slot < 110; ++slot) EXPECT_EQ(s->owner_of(slot), NodeId::from_valid(ME)) << slot;
    EXPECT_FALSE(s->migration_state(100).has_value());
    EXPECT_EQ(s->my_config_epoch(), 3u);
  }
  std::ifstream f(dir / "nodes.conf");
  std::stringstream text;
  text << f.rdbuf();
  // The line must already show the result: config epoch 3 and slots 100-109 under ME. The grant is
  // 0 here, where DEST was given no rank, unlike the 6 in the test above.
  EXPECT_NE(text.str().find(std::string(ME) + " :0@0 myself,master,grant=0,by=handover - 0 0 3 connected 100-109"), std::string::npos)
      << text.str();
  // The hand-over epoch is stored per slot range, here 3 for all ten slots. lastVoteEpoch stays 0
  // because the take-over casts no vote.
  EXPECT_NE(text.str().find("vars currentEpoch 3 lastVoteEpoch 0 handoverEpochs 100-109:3\n"), std::string::npos)
      << text.str();
  std::filesystem::remove_all(dir);
}

TEST(TakeOverSlots, TheSlotsHandedOverTakeTheNewEpochAsTheirLastHandOverAndSlotsClaimedBackKeepTheirs) {
  for (const bool handed_over : {true, false}) {
    auto s = cluster_fixture::state_with(
        ME, {{ME, MYSELF | MASTER, std::nullopt, 1}, {DEST, MASTER, std::nullopt, 2}}, {.current_epoch = 2});
    own(*s, 100, 109, handed_over ? DEST : ME);
    // Only the first half has an earlier hand-over, at epoch 1; slots 105 to 109 have none, which
    // reads as 0.
    cluster_fixture::handed_over_at(*s, 100, 104, 1);
    const cluster::migration::Range range{100, 109};
    // The second argument tells a hand-over from a claim back. The calls above leave it out and
    // record the new epoch, as true does here.
    ASSERT_EQ(s->take_over_slots({&range, 1}, handed_over), std::nullopt);
    EXPECT_EQ(s->my_config_epoch(), 3u) << handed_over;
    // Slot 100 goes from 1 to 3 when handed over and stays at 1 when claimed back; slot 109 goes
    // from 0 to 3 or stays at 0. The node's config epoch rises to 3 either way.
    EXPECT_EQ(cluster_fixture::handover_epoch_of(*s, 100), handed_over ? 3u : 1u) << handed_over;
    EXPECT_EQ(cluster_fixture::handover_epoch_of(*s, 109), handed_over ? 3u : 0u) << handed_over;
  }
}

}  // namespace
}  // namespace handover_test
