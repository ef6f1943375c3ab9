// Epochs, votes and promotion: a new epoch is above every known one, only
// masters owning slots vote (once each, for the running election's epoch),
// and a promoted replica takes its old master's slots.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/state.h"
#include "log_lines.h"
#include "state_fixture.h"

namespace epochs_test {
namespace {

using namespace velmor;
namespace lock_order = cluster::lock_order;
using cluster::MASTER;
using cluster::MYSELF;
using cluster::NodeId;
using cluster::REPLICA;
using cluster_fixture::own;

// The ids are 40 characters each and differ in every character, so a mix-up shows in a failed
// expectation. GONE is left out of each node table built here, which makes it the id of a node
// this one does not know.
constexpr std::string_view ME = "1111111111111111111111111111111111111111";
constexpr std::string_view OLD = "2222222222222222222222222222222222222222";  // the master ME follows
constexpr std::string_view VOTER = "3333333333333333333333333333333333333333";
constexpr std::string_view SLOTLESS = "4444444444444444444444444444444444444444";
constexpr std::string_view FOLLOWER = "5555555555555555555555555555555555555555";
constexpr std::string_view GONE = "9999999999999999999999999999999999999999";

// Builds the state most tests start from: ME replicates OLD, OLD owns slots 0 to 99 and VOTER owns
// the rest. The fourth value of an entry is its config epoch, so the highest epoch known is OLD's
// 7 while the current epoch is 0. Later numbers rest on this: the first new epoch is 8, and a
// promotion moves 100 slots.
std::shared_ptr<cluster::ClusterState> replica_in_cluster() {
  auto s = cluster_fixture::state_with(ME, {{ME, MYSELF | REPLICA, OLD},
                                            {OLD, MASTER, std::nullopt, 7},
                                            {VOTER, MASTER, std::nullopt, 2},
                                            {SLOTLESS, MASTER},
                                            {FOLLOWER, REPLICA, VOTER}});
  own(*s, 0, 99, OLD);
  own(*s, 100, 16383, VOTER);
  return s;
}

TEST(Epochs, ANewEpochIsAboveTheCurrentOneAndEveryConfigEpoch) {
  // With no nodes in the table only the current epoch counts, so 4 gives 5 and then 6.
  auto empty = cluster_fixture::state_with(ME, {}, {.current_epoch = 4});
  EXPECT_EQ(empty->bump_epoch(), 5u);
  EXPECT_EQ(empty->bump_epoch(), 6u);
  auto s = replica_in_cluster();  // current epoch 0, OLD's config epoch 7
  // The new epoch is one above the larger of the two, max(0, 7) + 1 = 8, and it is stored as the
  // current epoch as well as returned.
  EXPECT_EQ(s->bump_epoch(), 8u);
  EXPECT_EQ(s->current_epoch.load(), 8u);
}

TEST(Epochs, NoEpochIsTakenThatCouldNotBeRaisedInTurn) {
  // 2^64-3 gives the last epoch there is to give; past it nothing changes.
  auto s = cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER}}, {.current_epoch = UINT64_MAX - 2});
  EXPECT_FALSE(s->epochs_exhausted());
  EXPECT_EQ(s->bump_epoch(), UINT64_MAX - 1);
  EXPECT_TRUE(s->epochs_exhausted());
  EXPECT_EQ(s->bump_epoch(), std::nullopt);
  // An election needs an epoch of its own, so with none left it must not start: it returns nothing
  // and leaves the current epoch where it was.
  EXPECT_EQ(s->start_election(NodeId::from_valid(OLD), true, std::nullopt), std::nullopt);
  EXPECT_EQ(s->current_epoch.load(), UINT64_MAX - 1);
  {
    // The election record is read under its own mutex. It must be empty, since a record left
    // behind by the refused start would look like a running election to later votes.
    lock_order::Hold g(s->election_mu);
    EXPECT_FALSE(s->election.has_value());
  }
  // A config epoch known at the last epoch leaves none to take either, and
  // one that no epoch could follow (never read, but held) does not wrap.
  for (const uint64_t known : {UINT64_MAX - 1, UINT64_MAX}) {
    auto t = cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER}, {OLD, MASTER, std::nullopt, known}});
    EXPECT_TRUE(t->epochs_exhausted()) << known;
    EXPECT_EQ(t->bump_epoch(), std::nullopt) << known;
    // The state was built without a current epoch, yet it reads as the known one here: the config
    // epoch was taken in, but not passed. A plain increment of UINT64_MAX would have wrapped to 0.
    EXPECT_EQ(t->current_epoch.load(), known);
    std::vector<cluster::migration::Range> one{{5, 5}};
    // Both ways of claiming a slot need a fresh epoch, so both report exhaustion. Success is an
    // empty optional, which value_or turns into an empty text that cannot match the error.
    EXPECT_EQ(t->take_over_slots(one).value_or(""), cluster::EPOCHS_EXHAUSTED);
    EXPECT_EQ(t->finalize_slot(5, NodeId::from_valid(ME)).value_or(""), cluster::EPOCHS_EXHAUSTED);
    // The refusals must come before any change of ownership, so slot 5 is still not this node's.
    EXPECT_FALSE(t->owns_slot(5));
  }
}

TEST(Votes, OnlyMastersOwningSlotsAreCountedOnceForTheRunningEpoch) {
  testing_support::LogLines log("epochs_test");
  auto s = replica_in_cluster();
  const NodeId voter = NodeId::from_valid(VOTER);
  // No election has been started yet, so the vote is dropped with a log line and the tally
  // returned is 0.
  EXPECT_EQ(s->record_vote(voter, 1), 0u);
  EXPECT_NE(log.text().find("Cluster: Vote from " + std::string(VOTER) +
                            " for epoch 1 not counted: the election here is over"),
            std::string::npos);

  const uint64_t epoch = s->start_election(NodeId::from_valid(OLD), false, std::nullopt).value();
  EXPECT_EQ(epoch, 8u);
  // The return value is the tally after the call. It stays at 1 when the same master votes again,
  // so a repeated message cannot bring a quorum nearer.
  EXPECT_EQ(s->record_vote(voter, epoch), 1u);
  EXPECT_EQ(s->record_vote(voter, epoch), 1u);  // the same master twice
  // One case for each reason a sender has no vote: a master without slots, a replica, and an id
  // missing from the node table. The tally returned is still 1, VOTER's vote from before.
  for (const std::string_view not_counted : {SLOTLESS, FOLLOWER, GONE}) {
    EXPECT_EQ(s->record_vote(NodeId::from_valid(not_counted), epoch), 1u) << not_counted;
    EXPECT_NE(log.text().find("Cluster: Vote from " + std::string(not_counted) + " for epoch 8 not counted: it is "
                              "not a master owning slots here"),
              std::string::npos)
        << not_counted;
  }
  // A late vote for an older election, after a new one began.
  const uint64_t next = s->start_election(NodeId::from_valid(OLD), true, std::nullopt).value();
  // The second election starts with an empty tally. A vote carrying epoch 8 no longer matches the
  // running epoch, so it returns 0 although VOTER may vote.
  EXPECT_EQ(s->record_vote(voter, epoch), 0u);
  EXPECT_NE(log.text().find("Cluster: Vote from " + std::string(VOTER) + " for epoch 8 not counted: the election "
                            "here is at epoch " + std::to_string(next) + ", completed false"),
            std::string::npos)
      << log.text();
}

TEST(Votes, TheElectorateIsTheSetOfSlotOwners) {
  auto s = cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER}, {OLD, MASTER}});
  // Both nodes carry the master flag, but neither owns a slot, so neither is counted.
  EXPECT_EQ(s->voting_master_count(), 0u);  // a quorum of 0/2+1 = 1
  own(*s, 0, 10, OLD);
  own(*s, 11, 20, GONE);  // known or not, an owner votes
  // The 21 slots have two distinct owners, which gives 2: owners are counted, not slots. ME owns
  // none and stays out.
  EXPECT_EQ(s->voting_master_count(), 2u);
}

TEST(Promotion, TakesTheOldMastersSlotsEvenWhenItIsNoLongerKnown) {
  auto s = replica_in_cluster();
  {
    // The block releases the write lock before promote_self is called, which works on the same
    // node table.
    lock_order::Write n(s->nodes_lock);
    s->nodes.erase(NodeId::from_valid(OLD));
  }
  const std::vector<uint16_t> taken = s->promote_self(NodeId::from_valid(OLD), 9, cluster::EpochBasis::voted).value();
  // The slots are found by their owner id alone, so the missing table entry costs nothing. They
  // come back in ascending order, 0 first and 99 last, and VOTER's slot 100 stays where it was.
  ASSERT_EQ(taken.size(), 100u);
  EXPECT_EQ(taken.front(), 0);
  EXPECT_EQ(taken.back(), 99);
  EXPECT_EQ(s->owner_of(50), NodeId::from_valid(ME));
  EXPECT_EQ(s->owner_of(100), NodeId::from_valid(VOTER));
  EXPECT_EQ(s->my_master_id(), std::nullopt);
  EXPECT_EQ(s->my_config_epoch(), 9u);
  lock_order::Read n(s->nodes_lock);
  const cluster::ClusterNode& me = s->nodes.at(NodeId::from_valid(ME));
  EXPECT_TRUE(me.has(MASTER));
  EXPECT_FALSE(me.has(REPLICA));
}

TEST(Promotion, TheOldMasterLosesItsMasterFlagOnly) {
  auto s = replica_in_cluster();
  s->promote_self(NodeId::from_valid(OLD), 9, cluster::EpochBasis::voted);
  lock_order::Read n(s->nodes_lock);
  const cluster::ClusterNode& old = s->nodes.at(NodeId::from_valid(OLD));
  EXPECT_FALSE(old.has(MASTER));
  // Epoch 9 goes to ME alone. The old master's entry stays in the table with its config epoch 7.
  EXPECT_EQ(old.config_epoch, 7u);
}

// Traces the rank through both kinds of promotion. OLD starts at {4, 7, voted} and ME is promoted
// at epoch 9. A won election puts 9 in both numbers, while a takeover carries over OLD's 4 as the
// first number and sets just the second to 9. The basis is recorded in each case.
TEST(Promotion, AnElectionGrantsItsEpochATakeOverKeepsItsOldMastersGrant) {
  using cluster::EpochBasis;
  using cluster::Rank;
  struct Case {
    const char* what;
    EpochBasis basis;
    Rank after;
  };
  const Case cases[] = {
      {"won election", EpochBasis::voted, {9, 9, EpochBasis::voted}},
      {"FAILOVER TAKEOVER", EpochBasis::took_over, {4, 9, EpochBasis::took_over}},
  };
  for (const Case& c : cases) {
    auto s = replica_in_cluster();
    cluster_fixture::set_rank(*s, OLD, {4, 7, EpochBasis::voted});
    s->promote_self(NodeId::from_valid(OLD), 9, c.basis);
    EXPECT_EQ(cluster_fixture::rank_of(*s, ME), c.after) << c.what;
  }
}

TEST(Promotion, WithoutClusterModeNothingChanges) {
  auto s = cluster::ClusterState::new_disabled();
  // A disabled state answers with an empty optional, the same refusal as for a node that is no
  // longer a replica of the given master.
  EXPECT_FALSE(s->promote_self(NodeId::from_valid(OLD), 9, cluster::EpochBasis::voted).has_value());
}

TEST(Promotion, OnlyAReplicaOfTheOldMasterStillTakesOver) {
  // The caller read the master before; since, this node followed another
  // (its shard's last slot taken) or was promoted by the other of an
  // election and a TAKEOVER.
  struct Case {
    const char* what;
    uint32_t flags;
    std::optional<std::string_view> master;
  };
  const Case cases[] = {
      {"follows another master now", MYSELF | REPLICA, VOTER},
      {"promoted already", MYSELF | MASTER, std::nullopt},
  };
  for (const Case& c : cases) {
    auto s = replica_in_cluster();
    {
      lock_order::Write n(s->nodes_lock);
      cluster::ClusterNode& me = s->nodes.at(NodeId::from_valid(ME));
      me.flags = c.flags;
      me.master_id = c.master ? std::optional<NodeId>(NodeId::from_valid(*c.master)) : std::nullopt;
    }
    // Both bases are tried, since neither a vote nor a takeover may move slots once ME has stopped
    // following OLD.
    for (const cluster::EpochBasis basis : {cluster::EpochBasis::voted, cluster::EpochBasis::took_over})
      EXPECT_FALSE(s->promote_self(NodeId::from_valid(OLD), 9, basis).has_value()) << c.what;
    EXPECT_EQ(s->owner_of(50), NodeId::from_valid(OLD)) << c.what;
    // A refusal must be complete: owner, config epoch and OLD's master flag are all as before. A
    // half-done promotion would leave slots and roles in disagreement.
    EXPECT_NE(s->my_config_epoch(), 9u) << c.what;
    lock_order::Read n(s->nodes_lock);
    EXPECT_TRUE(s->nodes.at(NodeId::from_valid(OLD)).has(MASTER)) << c.what;
  }
}

TEST(FailoverMayBegin, RefusedForThreeSecondsAfterAMigrationAwayEnded) {
  auto s = replica_in_cluster();
  const uint64_t fences = s->fence_count.load();
  {
    lock_order::Hold g(s->last_migration_away_mu);
    // The clock counts in microseconds, so this is 2.5 seconds ago, inside the three-second wait.
    // The message gives milliseconds, and matching just the leading 25 accepts 2500 to 2599, which
    // leaves room for time passing before the call.
    s->last_migration_away = cluster::mono_us() - 2'500'000;
  }
  const std::string refused = s->failover_may_begin().value_or("");
  EXPECT_TRUE(refused.starts_with("an atomic slot migration away from this node ended 25")) << refused;
  EXPECT_TRUE(refused.ends_with(" ms ago: its replicas may not have heard yet which slots moved; ask again in a few "
                                "seconds"))
      << refused;
  // A refused failover must not fence this node, so the count is unchanged.
  EXPECT_EQ(s->fence_count.load(), fences);
  {
    lock_order::Hold g(s->last_migration_away_mu);
    // Exactly three seconds ago when stored, and no less when checked, so the wait is over and the
    // failover may begin.
    s->last_migration_away = cluster::mono_us() - 3'000'000;
  }
  EXPECT_EQ(s->failover_may_begin(), std::nullopt);
  // Permission and fence come together: the successful call raises the count by one and records
  // when the fence was set.
  EXPECT_EQ(s->fence_count.load(), fences + 1);
  lock_order::Hold g(s->last_fence_mu);
  EXPECT_TRUE(s->last_fence_at.has_value());
}

}  // namespace
}  // namespace epochs_test
