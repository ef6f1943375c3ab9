// What a peer's heartbeat does to this node's view: the slot ranges a master
// claims (epochs decide, recent local changes and imports are kept), a shard
// that lost its last slot following the new owner, and the gossip sample a
// heartbeat carries.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cluster/bus/apply.h"
#include "cluster/migration_records.h"
#include "cluster/state.h"
#include "state_fixture.h"

namespace heartbeat_apply_test {
namespace {

using namespace velmor;
using cluster::FAIL;
using cluster::HANDSHAKE;
using cluster::MASTER;
using cluster::MYSELF;
using cluster::NodeId;
using cluster::PFAIL;
using cluster::REPLICA;
using cluster_fixture::own;

constexpr std::string_view ME = "1111111111111111111111111111111111111111";
constexpr std::string_view N2 = "2222222222222222222222222222222222222222";  // the sender, config epoch 2
constexpr std::string_view N3 = "3333333333333333333333333333333333333333";  // config epoch 5

NodeId id(std::string_view text) { return NodeId::from_valid(text); }

cluster::bus::HeartbeatFields from_n2(std::vector<cluster::SlotClaim> claims) {
  cluster::bus::HeartbeatFields hb;
  hb.sender_id = id(N2);
  hb.ip = "127.0.0.1";
  hb.client_port = 7002;
  hb.bus_port = 17002;
  hb.config_epoch = 2;
  hb.flags = MASTER;
  hb.slot_claims = std::move(claims);
  return hb;
}

std::optional<std::string> owner(const cluster::ClusterState& s, uint16_t slot) {
  const std::optional<NodeId> o = s.owner_of(slot);
  return o ? std::optional<std::string>(o->str()) : std::nullopt;
}

TEST(SlotClaims, EpochsDecideAndLocalChangesStay) {
  enum class Before { Unowned, OwnedByN3, ReleasedHereJustNow, ImportingHere };
  struct Case {
    std::string_view what;
    Before before;
    cluster::SlotClaim claim;
    std::optional<std::string_view> after;  // owner of slot 100
  };
  const Case cases[] = {
      {"an unowned slot goes to the claimant", Before::Unowned, {100, 100, 0}, N2},
      {"a higher epoch takes the slot", Before::OwnedByN3, {90, 110, 6}, N2},
      {"an equal epoch is ignored: ties keep the owner", Before::OwnedByN3, {100, 100, 5}, N3},
      {"a lower epoch is ignored", Before::OwnedByN3, {100, 100, 4}, N3},
      {"a slot released here within 5 s is not taken", Before::ReleasedHereJustNow, {100, 100, 9}, std::nullopt},
      {"a slot this node imports is not taken", Before::ImportingHere, {100, 100, 9}, std::nullopt},
      {"a range whose start is past its end claims nothing", Before::Unowned, {110, 100, 9}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto s = cluster_fixture::state_with(
        ME, {{ME, MYSELF | MASTER, std::nullopt, 1}, {N2, MASTER, std::nullopt, 2}, {N3, MASTER, std::nullopt, 5}});
    own(*s, 0, 0, ME);  // this node keeps a slot, so it never turns replica here
    switch (c.before) {
      case Before::Unowned:
        break;
      case Before::OwnedByN3:
        own(*s, 100, 100, N3);
        break;
      case Before::ReleasedHereJustNow: {
        own(*s, 100, 100, ME);
        const uint64_t slot[1] = {100};
        ASSERT_TRUE(std::holds_alternative<uint64_t>(s->release_slots(slot))) << c.what;
        break;
      }
      case Before::ImportingHere:
        ASSERT_EQ(s->set_importing(100, id(N3)), std::nullopt) << c.what;
        break;
    }
    cluster::bus::apply_heartbeat(s, from_n2({c.claim}));
    EXPECT_EQ(owner(*s, 100), c.after ? std::optional<std::string>(std::string(*c.after)) : std::nullopt) << c.what;
    EXPECT_EQ(owner(*s, 0), std::string(ME)) << c.what;
  }
}

TEST(SlotClaims, TheRankDecidesWhatTheIdNeverDoes) {
  using cluster::EpochBasis;
  using cluster::Rank;
  struct Case {
    std::string_view what;
    Rank owner;  // N3's, owner of slot 100
    Rank claim;  // N2's: its grant and basis, the claim's epoch
    std::string_view after;
  };
  const Case cases[] = {
      {"an elected node takes the slot from one whose epoch moved past its own without a vote",
       {4, 9, EpochBasis::moved}, {5, 5, EpochBasis::voted}, N2},
      {"an epoch moved without a vote takes nothing from a node elected since",
       {5, 5, EpochBasis::voted}, {4, 9, EpochBasis::handed_over}, N3},
      {"of one grant the higher config epoch takes it (a take-over of its own master)",
       {5, 5, EpochBasis::voted}, {5, 6, EpochBasis::took_over}, N2},
      {"of one grant and epoch, slots handed over with their data stay against a take-over",
       {0, 7, EpochBasis::handed_over}, {0, 7, EpochBasis::took_over}, N3},
      {"of one grant and epoch, a take-over gives way to slots handed over with their data",
       {0, 7, EpochBasis::took_over}, {0, 7, EpochBasis::handed_over}, N2},
      {"a full tie keeps the owner", {0, 7, EpochBasis::moved}, {0, 7, EpochBasis::moved}, N3},
  };
  for (const Case& c : cases) {
    // Both orders of the ids: the id never decides.
    for (const bool sender_below : {false, true}) {
      const std::string_view sender = sender_below ? ME : N2;
      const std::string_view me = sender_below ? N2 : ME;
      auto s = cluster_fixture::state_with(
          me, {{me, MYSELF | MASTER, std::nullopt, 1}, {sender, MASTER, std::nullopt, 2}, {N3, MASTER}});
      cluster_fixture::set_rank(*s, N3, c.owner);
      own(*s, 0, 0, me);
      own(*s, 100, 100, N3);
      cluster::bus::HeartbeatFields hb = from_n2({{100, 100, c.claim.config}});
      hb.sender_id = id(sender);
      hb.config_epoch = c.claim.config;
      hb.standing = {c.claim.grant, c.claim.basis, false};
      cluster::bus::apply_heartbeat(s, std::move(hb));
      EXPECT_EQ(owner(*s, 100), std::string(c.after == N2 ? sender : N3)) << c.what << (sender_below ? " (below)" : "");
    }
  }
}

TEST(SlotClaims, TheSlotsLastHandOverComesBeforeAnyRank) {
  // N3 holds slot 100 by its hand-over at epoch 3, with the rank an import's
  // take-over gives. N2 claims it from a view of its own.
  using cluster::EpochBasis;
  using cluster::Rank;
  struct Case {
    std::string_view what;
    Rank claim;
    std::optional<uint64_t> handover;  // none: an older peer, which says none
    std::string_view after;
    uint64_t known_after;  // the hand-over this node knows of then
  };
  const Case cases[] = {
      {"a take-over at a higher epoch from a view before the hand-over takes nothing",
       {0, 4, EpochBasis::took_over}, 0, N3, 3},
      {"an election from a view before the hand-over takes nothing", {9, 9, EpochBasis::voted}, 0, N3, 3},
      {"of one hand-over the higher rank takes it", {0, 4, EpochBasis::took_over}, 3, N2, 3},
      {"of one hand-over a lower rank takes nothing", {0, 2, EpochBasis::took_over}, 3, N3, 3},
      {"a claim that knows a later hand-over takes it, whatever its rank", {0, 2, EpochBasis::moved}, 5, N2, 5},
      {"an older peer's claim weighs by rank alone, as it always did", {9, 9, EpochBasis::voted}, std::nullopt, N2,
       3},
  };
  for (const Case& c : cases) {
    auto s = cluster_fixture::state_with(
        ME, {{ME, MYSELF | MASTER, std::nullopt, 1}, {N2, MASTER, std::nullopt, 2}, {N3, MASTER}});
    cluster_fixture::set_rank(*s, N3, {0, 3, EpochBasis::handed_over});
    own(*s, 0, 0, ME);
    own(*s, 100, 100, N3);
    cluster_fixture::handed_over_at(*s, 100, 100, 3);
    cluster::bus::HeartbeatFields hb = from_n2({{100, 100, c.claim.config, c.handover.value_or(0)}});
    hb.config_epoch = c.claim.config;
    hb.standing = {c.claim.grant, c.claim.basis, false};
    hb.says_handover_epochs = c.handover.has_value();
    cluster::bus::apply_heartbeat(s, std::move(hb));
    EXPECT_EQ(owner(*s, 100), std::string(c.after)) << c.what;
    EXPECT_EQ(cluster_fixture::handover_epoch_of(*s, 100), c.known_after) << c.what;
  }
}

TEST(SlotClaims, AHandOverHeardOnlyWithheldOrGivenUpByItsOwnerWeighsNothing) {
  // This node replicates N3, which took slot 100 over at epoch 3 (its rank an
  // import's take-over gives). N2, a source that never heard of it, claims
  // 100 with no hand-over, by a rank above N3's or below it. N3's own last
  // heartbeat claims 100, or leaves it out (as a master back with its data
  // or without).
  using cluster::EpochBasis;
  using cluster::Rank;
  enum class Said { claims_it, leaves_it_out, leaves_it_out_without_data };
  struct Case {
    std::string_view what;
    bool announced;  // how this node heard of the hand-over at 3
    Said n3;
    uint64_t n2_config;
    std::string_view after;
    uint64_t known_after;
  };
  const Case cases[] = {
      {"an announced hand-over outranks any claim from before it", true, Said::claims_it, 4, N3, 3},
      {"a withheld one weighs nothing: the higher config epoch takes it", false, Said::claims_it, 4, N2, 0},
      {"a withheld one weighs nothing: a lower config epoch takes nothing", false, Said::claims_it, 2, N3, 3},
      {"given up by its owner, any claim takes it, with the hand-over it knows", true, Said::leaves_it_out, 2, N2, 0},
      {"an owner back without its data gives up nothing to its replica's view", true,
       Said::leaves_it_out_without_data, 2, N3, 3},
  };
  for (const Case& c : cases) {
    auto s = cluster_fixture::state_with(
        ME, {{ME, MYSELF | REPLICA, N3, 0}, {N2, MASTER, std::nullopt, 2}, {N3, MASTER, std::nullopt, 3}});
    cluster_fixture::set_rank(*s, N3, {0, 3, EpochBasis::handed_over});
    own(*s, 100, 100, N2);
    own(*s, 200, 200, N3);
    cluster::SlotClaim from_n3{100, 100, 3, 3};
    from_n3.handover_announced = c.announced;
    cluster::bus::HeartbeatFields hb = from_n2({{200, 200, 3, 0}, from_n3});
    hb.sender_id = id(N3);
    hb.config_epoch = 3;
    hb.standing = {0, EpochBasis::handed_over, false};
    hb.says_handover_epochs = true;
    cluster::bus::apply_heartbeat(s, hb);
    ASSERT_EQ(owner(*s, 100), std::string(N3)) << c.what;
    if (c.n3 != Said::claims_it) {
      hb.slot_claims.pop_back();
      hb.standing.no_data = c.n3 == Said::leaves_it_out_without_data;
      cluster::bus::apply_heartbeat(s, hb);
    }
    cluster::bus::HeartbeatFields n2 = from_n2({{100, 100, c.n2_config, 0}});
    n2.config_epoch = c.n2_config;
    n2.standing = {0, EpochBasis::handed_over, false};
    n2.says_handover_epochs = true;
    cluster::bus::apply_heartbeat(s, std::move(n2));
    EXPECT_EQ(owner(*s, 100), std::string(c.after)) << c.what;
    EXPECT_EQ(cluster_fixture::handover_epoch_of(*s, 100), c.known_after) << c.what;
  }
}

TEST(SlotClaims, ASlotTakenFromAnOwnerThatHoldsItByNothingRestsOnTheHandOverOfTheClaimThatTookIt) {
  // Slot 100 was handed over to N3 at epoch 3; N3 follows a node now, and
  // N2 takes the slot by a claim that knows no hand-over. The replica elected
  // in N2's place knows none either: its claim takes the slot by its rank,
  // not lost to a hand-over its owner never held it by.
  using cluster::EpochBasis;
  auto s = cluster_fixture::state_with(
      ME, {{ME, MYSELF | MASTER, std::nullopt, 1}, {N2, MASTER, std::nullopt, 2}, {N3, REPLICA, N2, 3}});
  own(*s, 0, 0, ME);
  own(*s, 100, 100, N3);
  cluster_fixture::handed_over_at(*s, 100, 100, 3);
  cluster::bus::HeartbeatFields hb = from_n2({{100, 100, 2, 0}});
  hb.standing = {0, EpochBasis::moved, false};
  hb.says_handover_epochs = true;
  cluster::bus::apply_heartbeat(s, std::move(hb));
  EXPECT_EQ(owner(*s, 100), std::string(N2));
  EXPECT_EQ(cluster_fixture::handover_epoch_of(*s, 100), 0u);
  cluster::bus::HeartbeatFields elected = from_n2({{100, 100, 7, 0}});
  elected.sender_id = id(N3);
  elected.config_epoch = 7;
  elected.standing = {7, EpochBasis::voted, false};
  elected.says_handover_epochs = true;
  cluster::bus::apply_heartbeat(s, std::move(elected));
  EXPECT_EQ(owner(*s, 100), std::string(N3));
}

TEST(SlotClaims, ASlotHandedToThisNodeStaysAgainstATakeOverFromBeforeTheHandOver) {
  // ME takes slot 100 over from N2 in an import; N3, N2's replica, takes N2
  // over from a view that still gives N2 the slot, at an epoch above ME's.
  auto s = cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER, std::nullopt, 1},
                                            {N2, MASTER, std::nullopt, 2},
                                            {N3, REPLICA, N2, 0}},
                                       {.current_epoch = 2});
  own(*s, 0, 0, ME);
  own(*s, 100, 199, N2);
  const cluster::migration::Range range{100, 100};
  ASSERT_EQ(s->take_over_slots({&range, 1}), std::nullopt);
  const uint64_t taken_at = *s->my_config_epoch();
  EXPECT_EQ(cluster_fixture::handover_epoch_of(*s, 100), taken_at);

  cluster::bus::HeartbeatFields hb = from_n2({{100, 199, taken_at + 1, 0}});
  hb.sender_id = id(N3);
  hb.config_epoch = taken_at + 1;
  hb.standing = {0, cluster::EpochBasis::took_over, false};
  hb.says_handover_epochs = true;
  cluster::bus::apply_heartbeat(s, std::move(hb));
  EXPECT_EQ(owner(*s, 100), std::string(ME)) << "handed over to this node since the view it claims from";
  EXPECT_EQ(owner(*s, 101), std::string(N3)) << "still its master's when it took over";
  // And this node says which hand-over it holds the slot by.
  EXPECT_EQ(s->my_slot_claims(), (std::vector<cluster::SlotClaim>{{0, 0, taken_at, 0}, {100, 100, taken_at, taken_at}}));
}

TEST(SlotClaims, ATakeOverClaimsWhatItsMasterHeldWhenTheReplicaLastKnewIt) {
  // ME follows N2, which took slots 100-109 over at epoch 4 and claims them
  // so; ME promotes itself and claims them with that hand-over, no later one.
  auto s = cluster_fixture::state_with(
      ME, {{ME, MYSELF | REPLICA, N2}, {N2, MASTER, std::nullopt, 4}, {N3, MASTER, std::nullopt, 1}});
  own(*s, 100, 119, N3);
  const auto claim = [&](uint64_t handover) {
    cluster::bus::HeartbeatFields hb = from_n2({{100, 109, 4, handover}});
    hb.config_epoch = 4;
    hb.standing = {0, cluster::EpochBasis::handed_over, false};
    hb.says_handover_epochs = true;
    cluster::bus::apply_heartbeat(s, std::move(hb));
  };
  claim(4);
  ASSERT_EQ(owner(*s, 100), std::string(N2));
  // A claim of the master's own that says less (one sent before its
  // take-over, arriving late) forgets nothing.
  claim(0);
  EXPECT_EQ(cluster_fixture::handover_epoch_of(*s, 105), 4u);

  const uint64_t epoch = s->bump_epoch().value();
  EXPECT_EQ(s->promote_self(id(N2), epoch, cluster::EpochBasis::took_over).value().size(), 10u);
  EXPECT_EQ(s->my_slot_claims(), (std::vector<cluster::SlotClaim>{{100, 109, epoch, 4}}));
}

TEST(SlotClaims, APeerOfAnOlderVersionIsWeighedByConfigEpochsAlone) {
  // It says no rank: its claims, and claims on its slots, weigh by config
  // epoch as they always did, so a node of either version sees them alike.
  using cluster::EpochBasis;
  struct Case {
    const char* what;
    bool owner_ranked;
    bool claim_ranked;
    uint64_t claim_epoch;
    std::string_view after;
  };
  const Case cases[] = {
      {"an older claimant at a higher epoch takes the slot of an elected node", true, false, 9, N2},
      {"an older claimant at a lower epoch does not", true, false, 4, N3},
      {"a claim on an older owner's slot at a higher epoch takes it, whatever its grant", false, true, 9, N2},
      {"one at a lower epoch does not, whatever its grant", false, true, 4, N3},
  };
  for (const Case& c : cases) {
    auto s = cluster_fixture::state_with(
        ME, {{ME, MYSELF | MASTER, std::nullopt, 1}, {N2, MASTER, std::nullopt, 2}, {N3, MASTER, std::nullopt, 5}});
    if (c.owner_ranked) cluster_fixture::set_rank(*s, N3, {5, 5, EpochBasis::voted});
    own(*s, 0, 0, ME);
    own(*s, 100, 100, N3);
    cluster::bus::HeartbeatFields hb = from_n2({{100, 100, c.claim_epoch}});
    hb.config_epoch = c.claim_epoch;
    hb.standing = c.claim_ranked ? cluster::bus::message::Standing{8, EpochBasis::voted, false}
                                 : cluster::bus::message::UNRANKED;
    cluster::bus::apply_heartbeat(s, std::move(hb));
    EXPECT_EQ(owner(*s, 100), std::string(c.after)) << c.what;
  }
}

TEST(SlotClaims, ANodeThatSaysItIsAReplicaHoldsNoSlotAgainstAClaim) {
  // N3 won slot 100 by an election, then followed another master; a view
  // that has not heard the new owner's claim yet still gives it N3. Any
  // master's claim takes it, whatever N3's rank.
  auto s = cluster_fixture::state_with(
      ME, {{ME, MYSELF | MASTER, std::nullopt, 1}, {N2, MASTER, std::nullopt, 2}, {N3, REPLICA, ME}});
  cluster_fixture::set_rank(*s, N3, {9, 9, cluster::EpochBasis::voted});
  own(*s, 0, 0, ME);
  own(*s, 100, 100, N3);
  cluster::bus::apply_heartbeat(s, from_n2({{100, 100, 2}}));
  EXPECT_EQ(owner(*s, 100), std::string(N2));
}

TEST(SlotClaims, AMasterBackWithoutItsDatasetWinsNothingAndFollowsTheReplicaThatTookOver) {
  using cluster::EpochBasis;
  // ME came back without its dataset; N2 was its replica then and has taken
  // over since, by FAILOVER TAKEOVER at an epoch below the one ME moved to
  // without a vote before it crashed: N2's claims still take ME's slots, and
  // ME follows N2.
  auto s = cluster_fixture::state_with(
      ME, {{ME, MYSELF | MASTER, std::nullopt, 6}, {N2, REPLICA, ME, 0}, {N3, MASTER, std::nullopt, 5}});
  own(*s, 0, 99, ME);
  own(*s, 100, 16383, N3);
  s->raise_lost_dataset_fence(0, cluster::now_ms());
  ASSERT_TRUE(s->lost_dataset.load());
  cluster::bus::HeartbeatFields hb = from_n2({{0, 99, 5}});
  hb.config_epoch = 5;
  hb.standing = {0, EpochBasis::took_over, false};
  cluster::bus::apply_heartbeat(s, std::move(hb));
  EXPECT_EQ(owner(*s, 0), std::string(N2));
  EXPECT_EQ(owner(*s, 99), std::string(N2));
  EXPECT_EQ(s->my_master(), id(N2));
  EXPECT_FALSE(s->lost_dataset.load()) << "no slot is left to fence";
  // It never moved its epoch on the way, though N2's was its own at first.
  EXPECT_EQ(s->my_config_epoch(), 6u);

  // Its own claims, saying it holds no data, move no slot in a master's view,
  // and do in the view of its replica.
  struct Case {
    std::string_view what;
    bool replica_of_sender;
    std::optional<std::string_view> after;
  };
  const Case cases[] = {
      {"another master", false, N3},
      {"its replica, which may hold the data", true, N2},
  };
  for (const Case& c : cases) {
    auto t = c.replica_of_sender
                 ? cluster_fixture::state_with(
                       ME, {{ME, MYSELF | REPLICA, N2}, {N2, MASTER, std::nullopt, 2}, {N3, MASTER, std::nullopt, 1}})
                 : cluster_fixture::state_with(
                       ME, {{ME, MYSELF | MASTER, std::nullopt, 1}, {N2, MASTER, std::nullopt, 2}, {N3, MASTER, std::nullopt, 1}});
    if (!c.replica_of_sender) own(*t, 0, 0, ME);
    own(*t, 100, 100, N3);
    cluster::bus::HeartbeatFields nodata = from_n2({{100, 100, 2}});
    nodata.standing.no_data = true;
    cluster::bus::apply_heartbeat(t, std::move(nodata));
    EXPECT_EQ(owner(*t, 100), std::string(*c.after)) << c.what;
  }
}

TEST(SlotClaims, TheReplicaElectedInItsPlaceTakesWhatAMasterBackWithoutItsDatasetClaims) {
  using cluster::EpochBasis;
  // N2 took slots 200-209 over from N3 at epoch 5 and died before anyone
  // heard of it; ME, its replica, was elected in its place (at 5 too) without
  // them. N2 comes back without its dataset and claims them: ME takes them,
  // as the master of N2's shard, and so do its heartbeats to everyone after.
  // Slots 300-309, which N4 holds by an election since, stay N4's.
  constexpr std::string_view N4 = "4444444444444444444444444444444444444444";
  auto s = cluster_fixture::state_with(ME, {{ME, MYSELF | REPLICA, N2},
                                            {N2, MASTER, std::nullopt, 5},
                                            {N3, MASTER, std::nullopt, 3},
                                            {N4, MASTER}});
  own(*s, 0, 99, N2);
  own(*s, 100, 16383, N3);
  own(*s, 300, 309, N4);
  cluster_fixture::set_rank(*s, N4, {7, 7, EpochBasis::voted});
  s->promote_self(id(N2), 5, EpochBasis::voted);
  cluster::bus::HeartbeatFields hb = from_n2({{0, 99, 5}, {200, 209, 5}, {300, 309, 5}});
  hb.config_epoch = 5;
  hb.standing = {0, EpochBasis::handed_over, true};
  cluster::bus::apply_heartbeat(s, std::move(hb));
  for (const uint16_t slot : {0, 99, 200, 209}) EXPECT_EQ(owner(*s, slot), std::string(ME)) << slot;
  EXPECT_EQ(owner(*s, 300), std::string(N4));
  EXPECT_EQ(owner(*s, 210), std::string(N3));
  EXPECT_EQ(s->my_master(), std::nullopt) << "it stays master";
}

TEST(SlotClaims, WhatTheSourceTookBackIsNotTakenOnTheWordOfAMasterBackWithoutItsDataset) {
  using cluster::EpochBasis;
  // N2 took slots 200-209 over from N3 at epoch 5 and died before it
  // answered; N3 took them back, with their keys, at epoch 6 and claims them
  // since. ME, elected in N2's place, never heard of the take-over. N2 comes
  // back without its dataset and claims them from its files: they stay N3's.
  auto s = cluster_fixture::state_with(ME, {{ME, MYSELF | REPLICA, N2},
                                            {N2, MASTER, std::nullopt, 5},
                                            {N3, MASTER, std::nullopt, 6}});
  own(*s, 0, 99, N2);
  own(*s, 100, 16383, N3);
  s->promote_self(id(N2), 7, EpochBasis::voted);
  cluster::bus::HeartbeatFields source = from_n2({{100, 16383, 6}});
  source.sender_id = id(N3);
  source.bus_port = 17003;
  source.client_port = 7003;
  source.config_epoch = 6;
  cluster::bus::apply_heartbeat(s, std::move(source));
  cluster::bus::HeartbeatFields hb = from_n2({{0, 99, 5, 0}, {200, 209, 5, 5}});
  hb.config_epoch = 5;
  hb.standing = {0, EpochBasis::handed_over, true};
  hb.says_handover_epochs = true;
  cluster::bus::apply_heartbeat(s, std::move(hb));
  for (const uint16_t slot : {200, 209}) EXPECT_EQ(owner(*s, slot), std::string(N3)) << slot;
  EXPECT_EQ(owner(*s, 0), std::string(ME));
}

TEST(SlotClaims, SlotsPastTheLastAreIgnoredTheRestTaken) {
  auto s = cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER, std::nullopt, 1}, {N2, MASTER, std::nullopt, 2}});
  cluster::bus::apply_heartbeat(s, from_n2({{16380, 20000, 2}}));
  for (uint16_t slot = 16380; slot < 16384; ++slot) EXPECT_EQ(owner(*s, slot), std::string(N2)) << slot;
}

TEST(SlotClaims, AMasterThatLostItsLastSlotFollowsTheClaimant) {
  auto s = cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER, std::nullopt, 1}, {N2, MASTER, std::nullopt, 2}});
  own(*s, 100, 100, ME);
  {
    // It had taken its shard over from N3 once: as a replica it holds no
    // shard, and a master back empty later must not wait on N3 for its data.
    cluster::lock_order::Write w(s->nodes_lock);
    s->nodes.at(id(ME)).replaced_master = id(N3);
  }
  cluster::bus::apply_heartbeat(s, from_n2({{100, 100, 2}}));
  EXPECT_EQ(owner(*s, 100), std::string(N2));
  {
    cluster::lock_order::Read n(s->nodes_lock);
    const cluster::ClusterNode& me = s->nodes.at(id(ME));
    EXPECT_TRUE(me.has(REPLICA));
    EXPECT_FALSE(me.has(MASTER));
    EXPECT_EQ(me.master_id, id(N2));
    EXPECT_EQ(me.replaced_master, std::nullopt);
  }
}

TEST(SlotClaims, AMasterLeftWithNoSlotFollowsTheNodeThatTookMostOfItsShard) {
  // N3 (its replica, promoted) takes ten of ME's slots, then N2 (a migration's
  // destination) the last one: ME follows N3, whichever claim came last.
  auto s = cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER, std::nullopt, 1},
                                            {N2, MASTER, std::nullopt, 2},
                                            {N3, MASTER, std::nullopt, 5}});
  own(*s, 0, 9, ME);
  own(*s, 100, 100, ME);
  cluster::bus::HeartbeatFields hb = from_n2({{0, 9, 5}});
  hb.sender_id = id(N3);
  hb.config_epoch = 5;
  cluster::bus::apply_heartbeat(s, std::move(hb));
  EXPECT_EQ(s->my_master(), std::nullopt) << "ME still owns slot 100";
  cluster::bus::apply_heartbeat(s, from_n2({{100, 100, 2}}));
  EXPECT_EQ(owner(*s, 100), std::string(N2));
  EXPECT_EQ(s->my_master(), id(N3));
}

TEST(SlotClaims, AClaimThatGivesAnotherNodeASlotMakesALookForOrphanedKeysDue) {
  auto s = cluster_fixture::state_with(
      ME, {{ME, MYSELF | MASTER, std::nullopt, 1}, {N2, MASTER, std::nullopt, 2}, {N3, MASTER, std::nullopt, 1}});
  own(*s, 0, 0, ME);
  own(*s, 100, 100, N3);
  cluster::bus::apply_heartbeat(s, from_n2({{200, 200, 2}}));
  EXPECT_NE(s->orphans_due_since.load(), 0) << "an unowned slot went to N2";
  s->orphans_due_since.store(0);
  cluster::bus::apply_heartbeat(s, from_n2({{200, 200, 2}}));
  EXPECT_EQ(s->orphans_due_since.load(), 0) << "a claim of what N2 owns already changes nothing";
  cluster::bus::apply_heartbeat(s, from_n2({{100, 100, 2}}));
  EXPECT_NE(s->orphans_due_since.load(), 0) << "N3's slot went to N2";
}

TEST(SlotClaims, AReplicaHeartbeatClaimsNothing) {
  auto s = cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER, std::nullopt, 1}, {N2, MASTER, std::nullopt, 2}});
  cluster::bus::HeartbeatFields hb = from_n2({{100, 100, 9}});
  hb.flags = REPLICA;
  hb.master_id = id(ME);
  cluster::bus::apply_heartbeat(s, std::move(hb));
  EXPECT_EQ(owner(*s, 100), std::nullopt);
}

TEST(SlotClaims, APromotionIsNotUndoneByTheOldMastersHeartbeatsMeanwhile) {
  // ME follows N2 and takes its slots over (at epoch 9) while N2's heartbeats,
  // claiming them at its own epoch 2, keep arriving: each heartbeat sees the
  // slots and the epochs either both before the promotion or both after it.
  for (int round = 0; round < 100; ++round) {
    auto s = cluster_fixture::state_with(
        ME, {{ME, MYSELF | REPLICA, N2}, {N2, MASTER, std::nullopt, 2}, {N3, MASTER, std::nullopt, 5}});
    own(*s, 0, 99, N2);
    own(*s, 100, 16383, N3);
    std::atomic<int> heard{0};
    std::atomic<bool> promoted{false};
    std::thread old_master([&] {
      for (int after = 0; after < 3;) {
        if (promoted.load()) ++after;
        cluster::bus::apply_heartbeat(s, from_n2({{0, 99, 2}}));
        heard.fetch_add(1);
      }
    });
    while (heard.load() == 0) std::this_thread::yield();
    const std::vector<uint16_t> taken = s->promote_self(id(N2), 9, cluster::EpochBasis::voted).value();
    promoted.store(true);
    old_master.join();
    ASSERT_EQ(taken.size(), 100u) << "round " << round;
    for (const uint16_t slot : {0, 50, 99}) ASSERT_EQ(owner(*s, slot), std::string(ME)) << "round " << round;
    ASSERT_EQ(s->my_config_epoch(), 9u) << "round " << round;
  }
}

TEST(Heartbeat, FailVerdictsForgottenSendersAndEpochs) {
  enum class Setup { None, N2Forgotten, N2FailJustNow, N2FailLongAgo, N2ReplicaFail };
  struct Case {
    std::string_view what;
    Setup setup;
    bool n2_fail_after;
    bool heard;  // the heartbeat was taken (pong stamp, current epoch)
  };
  const Case cases[] = {
      {"a plain heartbeat is taken", Setup::None, false, true},
      {"a node forgotten a moment ago changes nothing, not even the epoch", Setup::N2Forgotten, false, false},
      {"a slot owner marked FAIL within twice the node timeout stays FAIL", Setup::N2FailJustNow, true, true},
      {"a slot owner marked FAIL longer ago is back", Setup::N2FailLongAgo, false, true},
      {"a replica marked FAIL is back at once", Setup::N2ReplicaFail, false, true},
  };
  for (const Case& c : cases) {
    auto s = cluster_fixture::state_with(
        ME, {{ME, MYSELF | MASTER, std::nullopt, 1}, {N2, MASTER, std::nullopt, 2}, {N3, MASTER, std::nullopt, 3}},
        {.node_timeout_ms = 1000});
    own(*s, 0, 0, N2);
    cluster::bus::HeartbeatFields hb = from_n2({});
    hb.config_epoch = 7;
    const uint64_t now = cluster::now_ms();
    switch (c.setup) {
      case Setup::None:
        break;
      case Setup::N2Forgotten: {
        cluster::lock_order::Write f(s->forgotten_lock);
        s->forgotten[id(N2)] = now + 60000;
        break;
      }
      case Setup::N2FailJustNow:
      case Setup::N2FailLongAgo:
      case Setup::N2ReplicaFail: {
        cluster::lock_order::Write n(s->nodes_lock);
        cluster::ClusterNode& n2 = s->nodes.at(id(N2));
        n2.flags |= FAIL;
        n2.fail_time = c.setup == Setup::N2FailJustNow ? now - 1500 : now - 2500;
        if (c.setup == Setup::N2ReplicaFail) {
          n2.flags = (n2.flags & ~MASTER) | REPLICA;
          n2.fail_time = now;
          hb.flags = REPLICA;
          hb.master_id = id(N3);
        }
        break;
      }
    }
    cluster::bus::apply_heartbeat(s, std::move(hb));
    cluster::lock_order::Read n(s->nodes_lock);
    const cluster::ClusterNode& n2 = s->nodes.at(id(N2));
    EXPECT_EQ(n2.has(FAIL), c.n2_fail_after) << c.what;
    EXPECT_EQ(n2.pong_received != 0, c.heard) << c.what;
    EXPECT_EQ(s->current_epoch.load() >= 7, c.heard) << c.what;
  }
}

// A node bound to every address learns its own from its bus connections'
// local ends: an IPv4 one (written IPv4-mapped on a socket bound to ::) in
// the form peers read, never one they could not read or reach.
TEST(Heartbeat, ANodeLearnsItsOwnAddressOnlyInAFormPeersRead) {
  auto s = cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER, std::nullopt, 1, "127.0.0.1", 7000}});
  const auto own_ip = [&] {
    cluster::lock_order::Read n(s->nodes_lock);
    return s->nodes.at(id(ME)).ip;
  };
  s->learning_own_ip.store(true);
  for (const std::string_view unread : {"fd00::2", "::1", "::ffff:127.0.0.1", "0.0.0.0", "127.0.0.2"}) {
    s->learn_self_ip(unread);
    EXPECT_EQ(own_ip(), "127.0.0.1") << unread;
    EXPECT_TRUE(s->learning_own_ip.load()) << unread;
  }
  s->learn_self_ip("::ffff:10.0.0.5");
  EXPECT_EQ(own_ip(), "10.0.0.5");
  EXPECT_FALSE(s->learning_own_ip.load());
  // Learned once: a later connection's address changes nothing.
  s->learn_self_ip("10.0.0.6");
  EXPECT_EQ(own_ip(), "10.0.0.5");
}

TEST(Heartbeat, OfTwoMastersWithOneConfigEpochTheSmallerIdMoves) {
  // ME (1111…) is below N2 (2222…): ME moves past every known epoch.
  auto s = cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER, std::nullopt, 2}, {N2, MASTER, std::nullopt, 2}});
  cluster::bus::apply_heartbeat(s, from_n2({}));
  EXPECT_EQ(s->my_config_epoch(), 3u);
  // N2 (2222…) does not move when ME (1111…) says the same.
  auto t = cluster_fixture::state_with(N2, {{N2, MYSELF | MASTER, std::nullopt, 2}, {ME, MASTER, std::nullopt, 2}});
  cluster::bus::HeartbeatFields hb = from_n2({});
  hb.sender_id = id(ME);
  cluster::bus::apply_heartbeat(t, std::move(hb));
  EXPECT_EQ(t->my_config_epoch(), 2u);
}

TEST(Heartbeat, OnlyMastersOfOneRankMoveOnACollision) {
  using cluster::EpochBasis;
  using cluster::Rank;
  struct Case {
    std::string_view what;
    Rank mine;  // ME's, below N2 by id
    Rank theirs;
    bool lost_dataset;
    uint64_t epoch_after;
  };
  const Case cases[] = {
      {"one rank: the smaller id moves", {3, 5, EpochBasis::handed_over}, {3, 5, EpochBasis::handed_over}, false, 6},
      {"an epoch moved without a vote beside an election's: neither moves",
       {0, 5, EpochBasis::handed_over}, {5, 5, EpochBasis::voted}, false, 5},
      {"an election's epoch beside one moved without a vote: neither moves",
       {5, 5, EpochBasis::voted}, {0, 5, EpochBasis::moved}, false, 5},
      {"one grant and epoch, another basis: neither moves",
       {0, 5, EpochBasis::took_over}, {0, 5, EpochBasis::handed_over}, false, 5},
      {"a master back without its dataset never moves", {0, 5, EpochBasis::moved}, {0, 5, EpochBasis::moved}, true, 5},
  };
  for (const Case& c : cases) {
    auto s = cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER}, {N2, MASTER}});
    cluster_fixture::set_rank(*s, ME, c.mine);
    if (c.lost_dataset) s->lost_dataset.store(true);
    cluster::bus::HeartbeatFields hb = from_n2({});
    hb.config_epoch = c.theirs.config;
    hb.standing = {c.theirs.grant, c.theirs.basis, false};
    cluster::bus::apply_heartbeat(s, std::move(hb));
    const cluster::Rank after = cluster_fixture::rank_of(*s, ME);
    EXPECT_EQ(after.config, c.epoch_after) << c.what;
    EXPECT_EQ(after.grant, c.mine.grant) << c.what << ": a move never lifts the grant";
    if (c.epoch_after != c.mine.config) {
      EXPECT_EQ(after.basis, EpochBasis::moved) << c.what;
    }
  }
}

TEST(Heartbeat, GossipAboutOthers) {
  struct Case {
    std::string_view what;
    bool sender_is_master;
    uint32_t gossiped_flags;
    bool n3_unconfirmed;  // read from nodes.conf, not heard from since start
    uint64_t reports;
    std::string_view n3_ip_after;
  };
  const Case cases[] = {
      {"a master's PFAIL gossip is a failure report", true, MASTER | PFAIL, false, 1, "127.0.0.3"},
      {"a replica's is not", false, MASTER | PFAIL, false, 0, "127.0.0.3"},
      {"gossip never moves a confirmed healthy node's address", true, MASTER, false, 0, "127.0.0.3"},
      {"it moves an address not yet confirmed", true, MASTER, true, 0, "127.0.0.9"},
      {"unless the gossip itself calls the node failing", true, MASTER | FAIL, true, 1, "127.0.0.3"},
  };
  for (const Case& c : cases) {
    auto s = cluster_fixture::state_with(
        ME, {{ME, MYSELF | MASTER, std::nullopt, 1}, {N2, MASTER, std::nullopt, 2}, {N3, MASTER, std::nullopt, 3}});
    {
      cluster::lock_order::Write n(s->nodes_lock);
      s->nodes.at(id(N3)).ip = "127.0.0.3";
    }
    if (c.n3_unconfirmed) {
      cluster::lock_order::Write p(s->peers_at_start_lock);
      s->peers_at_start.insert(id(N3));
    }
    cluster::bus::HeartbeatFields hb = from_n2({});
    if (!c.sender_is_master) {
      hb.flags = REPLICA;
      hb.master_id = id(ME);
    }
    cluster::bus::message::GossipEntry g;
    g.id = id(N3);
    g.ip = "127.0.0.9";
    g.client_port = 1;
    g.cluster_port = 2;
    g.flags = c.gossiped_flags;
    hb.gossip = {g};
    cluster::bus::apply_heartbeat(s, std::move(hb));
    EXPECT_EQ(s->failure_report_count(id(N3)), c.reports) << c.what;
    cluster::lock_order::Read n(s->nodes_lock);
    EXPECT_EQ(s->nodes.at(id(N3)).ip, c.n3_ip_after) << c.what;
    EXPECT_FALSE(s->nodes.at(id(N3)).has(PFAIL | FAIL)) << c.what << ": gossip alone marks nothing";
  }
}

TEST(GossipSample, FailingNodesFirstThenUpToThreeHealthyOnes) {
  struct Case {
    std::string_view what;
    int failing;
    int healthy;
    std::size_t expected;
  };
  const Case cases[] = {
      {"2 failing and 10 healthy peers: 5 entries", 2, 10, 5},
      {"2 healthy peers: both", 0, 2, 2},
      {"no peer: nothing", 0, 0, 0},
      {"failing peers are all sent", 6, 1, 7},
  };
  for (const Case& c : cases) {
    cluster::NodeMap nodes;
    const NodeId me = id(ME);
    nodes[me].id = me;
    nodes[me].flags = MYSELF | MASTER;
    std::set<std::string> failing;
    int n = 0;
    const auto add = [&](uint32_t flags) {
      std::string text(40, '0');
      const std::string num = std::to_string(++n);
      text.replace(40 - num.size(), num.size(), num);
      cluster::ClusterNode node;
      node.id = id(text);
      node.flags = flags;
      nodes[node.id] = node;
      return text;
    };
    for (int i = 0; i < c.failing; ++i) failing.insert(add(MASTER | (i % 2 == 0 ? PFAIL : FAIL)));
    for (int i = 0; i < c.healthy; ++i) add(REPLICA);
    add(HANDSHAKE);  // never gossiped
    const std::vector<cluster::bus::message::GossipEntry> sample = cluster::bus::sample_gossip(nodes, me);
    ASSERT_EQ(sample.size(), c.expected) << c.what;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < sample.size(); ++i) {
      const std::string got = sample[i].id.str();
      EXPECT_TRUE(seen.insert(got).second) << c.what << ": drawn twice";
      EXPECT_NE(got, std::string(ME)) << c.what;
      EXPECT_EQ(failing.contains(got), i < failing.size()) << c.what << ": failing ones come first";
      EXPECT_EQ(sample[i].flags & (MYSELF | HANDSHAKE), 0u) << c.what;
    }
  }
}

TEST(GossipSample, EveryHealthyPeerIsDrawnSometimes) {
  cluster::NodeMap nodes;
  std::vector<std::string> peers;
  for (char c : std::string("23456789")) {
    cluster::ClusterNode node;
    node.id = id(std::string(40, c));
    node.flags = MASTER;
    nodes[node.id] = node;
    peers.push_back(node.id.str());
  }
  std::set<std::string> drawn;
  for (int round = 0; round < 200; ++round)
    for (const auto& g : cluster::bus::sample_gossip(nodes, id(ME))) drawn.insert(g.id.str());
  EXPECT_EQ(drawn.size(), peers.size());
}

// The PONG to a master making sure it still owns its slots (N2 here) names,
// whatever the sample drew, the nodes that follow it in this view and the
// owner of any slot it claims that this view gives to another: a replica
// elected in its place is named by every node that heard the election.
TEST(GossipToTheSender, NamesItsFollowersAndTheOwnersOfWhatItClaims) {
  constexpr std::string_view R1 = "4444444444444444444444444444444444444444";  // follows N2
  constexpr std::string_view R2 = "5555555555555555555555555555555555555555";  // elected in N2's place
  constexpr std::string_view R3 = "6666666666666666666666666666666666666666";  // follows N3
  constexpr std::string_view HS = "7777777777777777777777777777777777777777";  // in handshake, follows N2
  auto s = cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER, std::nullopt, 1},
                                            {N2, MASTER, std::nullopt, 2},
                                            {N3, MASTER, std::nullopt, 5},
                                            {R1, REPLICA, N2, 2},
                                            {R2, MASTER, std::nullopt, 7},
                                            {R3, REPLICA, N3, 5},
                                            {HS, HANDSHAKE, N2, 0}});
  own(*s, 0, 99, ME);
  own(*s, 100, 199, R2);  // N2's slots, taken by R2
  own(*s, 200, 299, N2);
  own(*s, 300, 399, N3);
  const auto named = [&](std::vector<cluster::SlotClaim> claims, std::vector<cluster::bus::message::GossipEntry> g) {
    cluster::bus::name_to_sender(*s, id(N2), claims, g);
    std::vector<std::string> out;
    for (const auto& e : g) out.push_back(e.id.str());
    return out;
  };
  using Ids = std::vector<std::string>;
  // It claims its old slots and those it still owns here.
  EXPECT_EQ(named({{100, 299, 2, 0}}, {}), (Ids{std::string(R1), std::string(R2)}));
  EXPECT_EQ(named({{200, 299, 2, 0}}, {}), (Ids{std::string(R1)})) << "nothing of its claim is another's here";
  EXPECT_EQ(named({{0, 0, 2, 0}}, {}), (Ids{std::string(R1)})) << "this node itself is the PONG's sender";
  // Each node once, after what the sample drew.
  cluster::bus::message::GossipEntry drawn;
  drawn.id = id(R2);
  EXPECT_EQ(named({{100, 199, 2, 0}}, {drawn}), (Ids{std::string(R2), std::string(R1)}));
}

}  // namespace
}  // namespace heartbeat_apply_test
