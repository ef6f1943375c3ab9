// Slot ownership and migration states: what a refused claim or release leaves
// alone, which migration entries survive a claim or release, the released-slot
// memory, SETSLOT NODE's epochs, and the claims this node sends.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cluster/routing.h"
#include "cluster/state.h"
#include "command_table/keyspec.h"
#include "state_fixture.h"

namespace slots_test {
namespace {

using namespace velmor;
namespace lock_order = cluster::lock_order;
using cluster::MASTER;
using cluster::MigrationState;
using cluster::MYSELF;
using cluster::NodeId;
using cluster::REPLICA;
using cluster_fixture::own;

// Node ids are forty characters long, and GONE is deliberately left out of the tables built below,
// so it stands for a well-formed id that no node has.
constexpr std::string_view ME = "1111111111111111111111111111111111111111";
constexpr std::string_view PEER = "2222222222222222222222222222222222222222";
constexpr std::string_view FOLLOWER = "3333333333333333333333333333333333333333";
constexpr std::string_view GONE = "9999999999999999999999999999999999999999";

// Slots start unassigned, so a test hands out what it needs with own(). PEER's config epoch 5 is
// above the current epoch 4, which lets a test tell "one above the current epoch" from "one above
// every epoch known".
std::shared_ptr<cluster::ClusterState> node() {
  return cluster_fixture::state_with(
      ME, {{ME, MYSELF | MASTER, std::nullopt, 3}, {PEER, MASTER, std::nullopt, 5}, {FOLLOWER, REPLICA, PEER}},
      {.current_epoch = 4});
}

// A successful call holds a count and gives "", so comparing the result with an expected refusal
// also fails when the call went through.
std::string error_of(const std::variant<uint64_t, std::string>& r) {
  const std::string* e = std::get_if<std::string>(&r);
  return e ? *e : "";
}

// The refusal routing gives a GET of `key` (nothing held here).
std::string routed_get(const cluster::ClusterState& s, std::string_view key) {
  const std::string_view argv[2] = {"GET", key};
  const cluster::routing::RouteDecision d = cluster::routing::route_named(
      s, "GET", command_table::keyspec::Keys::one(1), argv, false, [](std::string_view) { return false; },
      [] { return false; });
  // An empty result means routing refused nothing, so the key would be served here.
  return d.refusal().value_or("");
}

// The bad slot mostly follows a good one, as in {5, 16384} or {7, 6}. The whole list therefore has
// to be checked before the first write, or slot 5 would end up owned and slot 7 freed.
TEST(SlotOwnership, RefusedClaimsAndReleasesChangeNothing) {
  struct Case {
    std::vector<uint64_t> slots;
    bool release;
    std::string error;
  };
  const Case cases[] = {
      {{5, 5}, false, "Slot 5 specified multiple times"},
      {{5, 16384}, false, "Invalid slot 16384"},
      {{7, 5}, false, "Slot 7 is already busy"},
      {{7, 16384}, true, "Invalid slot 16384"},
      {{7, 6}, true, "Slot 6 is already unassigned"},
  };
  for (const Case& c : cases) {
    // A fresh state for each case keeps one case's leftover writes from hiding or causing
    // another's failure.
    auto s = node();
    own(*s, 7, 7, ME);
    const auto r = c.release ? s->release_slots(c.slots) : s->claim_slots(c.slots);
    EXPECT_EQ(error_of(r), c.error);
    EXPECT_FALSE(s->owner_of(5).has_value());
    EXPECT_EQ(s->owner_of(7), NodeId::from_valid(ME));
  }
}

// The count returned is of list entries, not of distinct slots: {7, 7} gives 2 though one slot is
// freed, whereas a claim refuses the same repetition. A release also doesn't ask who the owner is,
// so PEER's slot 8 can be freed from here.
TEST(SlotOwnership, ReleasingCountsRepetitionsAndFreesOthersSlots) {
  auto s = node();
  own(*s, 7, 7, ME);
  own(*s, 8, 8, PEER);
  const std::vector<uint64_t> twice = {7, 7};
  EXPECT_EQ(std::get<uint64_t>(s->release_slots(twice)), 2u);
  const std::vector<uint64_t> peers = {8};
  EXPECT_EQ(std::get<uint64_t>(s->release_slots(peers)), 1u);
  EXPECT_FALSE(s->owner_of(7).has_value());
  EXPECT_FALSE(s->owner_of(8).has_value());
  // Gossip leaves both alone for a while.
  lock_order::Hold g(s->released_mu);
  EXPECT_TRUE(s->released_slots.contains(7));
  EXPECT_TRUE(s->released_slots.contains(8));
}

TEST(SlotOwnership, AClaimEndsAnImportButAMigrationAwayOutlivesReleaseAndClaim) {
  auto s = node();
  // The import is set while slot 3 has no owner, since importing a slot already owned here is
  // refused.
  ASSERT_FALSE(s->set_importing(3, NodeId::from_valid(PEER)).has_value());
  const std::vector<uint64_t> three = {3};
  ASSERT_EQ(std::get<uint64_t>(s->claim_slots(three)), 1u);
  EXPECT_FALSE(s->migration_state(3).has_value());

  // Marking the slot as migrating needs it owned here, which the claim above provided.
  ASSERT_FALSE(s->set_migrating(3, NodeId::from_valid(PEER)).has_value());
  ASSERT_EQ(std::get<uint64_t>(s->release_slots(three)), 1u);
  EXPECT_EQ(s->migration_state(3), (MigrationState{MigrationState::Kind::Migrating, NodeId::from_valid(PEER)}));
  // Unowned while still marked migrating: nobody serves it.
  std::string key;
  // The empty key hashes to slot 0, so the loop always gets to try k0, k1 and so on until one
  // lands in slot 3.
  for (int i = 0; cluster::key_hash_slot(key) != 3; ++i) key = "k" + std::to_string(i);
  EXPECT_EQ(routed_get(*s, key), "-CLUSTERDOWN Hash slot 3 is not served\r\n");
  // Claiming again drops only an importing entry, so the migrating one set before the release is
  // still there.
  ASSERT_EQ(std::get<uint64_t>(s->claim_slots(three)), 1u);
  EXPECT_TRUE(s->migration_state(3).has_value());
}

TEST(SlotOwnership, MigrationStateRefusals) {
  auto s = node();
  own(*s, 1, 1, ME);
  const NodeId peer = NodeId::from_valid(PEER);
  // Slot 1 is owned here, so these three refusals can come only from the target. The next one
  // swaps that round, with a good target and the unowned slot 2.
  EXPECT_EQ(s->set_migrating(1, NodeId::from_valid(FOLLOWER)), "Target is not a master");
  EXPECT_EQ(s->set_migrating(1, NodeId::from_valid(GONE)), "Unknown destination node");
  EXPECT_EQ(s->set_migrating(1, NodeId::from_valid(ME)), "Can't migrate to myself");
  EXPECT_EQ(s->set_migrating(2, peer), "I'm not the owner of slot 2");
  EXPECT_EQ(s->set_importing(1, peer), "I'm already the owner of slot 1");
  EXPECT_EQ(s->set_importing(2, NodeId::from_valid(GONE)), "Unknown source node");
  EXPECT_EQ(s->set_importing(2, NodeId::from_valid(ME)), "Can't import from myself");
  EXPECT_EQ(s->finalize_slot(16384, peer), "Invalid slot 16384");
  EXPECT_EQ(s->finalize_slot(2, NodeId::from_valid(GONE)), "Unknown node");
  // Given to a replica, the slot would bounce between it and its master.
  EXPECT_EQ(s->finalize_slot(1, NodeId::from_valid(FOLLOWER)), "Target node is not a master");
  // After the whole series of refusals, the owner is the same and neither slot has gained a
  // migration entry.
  EXPECT_EQ(s->owner_of(1), NodeId::from_valid(ME));
  EXPECT_FALSE(s->migration_state(1).has_value());
  EXPECT_FALSE(s->migration_state(2).has_value());
}

TEST(SlotOwnership, SetSlotNodeRaisesEpochsOnlyWhenTheSlotComesHere) {
  auto s = node();  // current epoch 4, own config epoch 3, PEER's 5
  ASSERT_FALSE(s->set_importing(9, NodeId::from_valid(PEER)).has_value());
  // Giving a slot to another node leaves both epochs alone.
  ASSERT_FALSE(s->finalize_slot(8, NodeId::from_valid(PEER)).has_value());
  EXPECT_EQ(s->current_epoch.load(), 4u);
  EXPECT_EQ(s->my_config_epoch(), 3u);
  EXPECT_EQ(s->owner_of(8), NodeId::from_valid(PEER));

  // The new epoch is max(4, 3, 5) + 1 = 6. Going one above the current epoch would give 5, a tie
  // with PEER's own.
  ASSERT_FALSE(s->finalize_slot(9, NodeId::from_valid(ME)).has_value());
  EXPECT_EQ(s->current_epoch.load(), 6u);  // above every known epoch
  EXPECT_EQ(s->my_config_epoch(), 6u);
  EXPECT_EQ(s->owner_of(9), NodeId::from_valid(ME));
  // Finalizing also ends the import set at the start of the test.
  EXPECT_FALSE(s->migration_state(9).has_value());
  lock_order::Hold g(s->released_mu);
  EXPECT_TRUE(s->released_slots.contains(8));
  EXPECT_TRUE(s->released_slots.contains(9));
}

// PEER's 100 to 199 cuts this node's slots into two runs, and the single slot 200 is a run with
// equal ends. Once everything is owned here, the runs merge into one that reaches the last slot,
// 16383.
TEST(SlotOwnership, ClaimsAreTheMaximalRunsWithTheConfigEpoch) {
  auto s = node();
  own(*s, 0, 99, ME);
  own(*s, 100, 199, PEER);
  own(*s, 200, 200, ME);
  EXPECT_EQ(s->my_slot_claims(), (std::vector<cluster::SlotClaim>{{0, 99, 3}, {200, 200, 3}}));
  own(*s, 0, 16383, ME);
  EXPECT_EQ(s->my_slot_claims(), (std::vector<cluster::SlotClaim>{{0, 16383, 3}}));
  EXPECT_TRUE(s->owns_any_slot(NodeId::from_valid(ME)));
  EXPECT_FALSE(s->owns_any_slot(NodeId::from_valid(PEER)));
}

TEST(SlotOwnership, WithoutClusterModeEverySlotIsServedHereAndNothingChanges) {
  auto s = cluster::ClusterState::new_disabled();
  EXPECT_TRUE(s->owns_slot(0));
  EXPECT_TRUE(s->owns_slot(16383));
  // Slots are served here without being claimed, so there is nothing to announce to other nodes.
  EXPECT_TRUE(s->my_slot_claims().empty());
  const std::vector<uint64_t> one = {1};
  const std::string disabled = "This instance has cluster support disabled";
  EXPECT_EQ(error_of(s->claim_slots(one)), disabled);
  EXPECT_EQ(error_of(s->release_slots(one)), disabled);
  EXPECT_EQ(s->check_slots_claimable(one), disabled);
  EXPECT_EQ(s->set_importing(1, NodeId::from_valid(PEER)), disabled);
  EXPECT_EQ(s->set_migrating(1, NodeId::from_valid(PEER)), disabled);
  EXPECT_EQ(s->finalize_slot(1, NodeId::from_valid(PEER)), disabled);
}

TEST(SlotRouting, AMasterMarkedFailedRedirectsOtherMastersSlotsButServesNoneOfItsOwn) {
  // Three masters, ME owning slot 3's third; the fail fence is up (a peer
  // said ME was marked failed) or, besides, most owners are unreachable.
  const auto three = [] {
    // The three ranges cover all 16384 slots, so a "cluster is down" reply below can't be caused
    // by an unassigned slot.
    auto s = cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER, std::nullopt, 3},
                                              {PEER, MASTER, std::nullopt, 5, "127.0.0.1", 7002},
                                              {FOLLOWER, MASTER, std::nullopt, 6, "127.0.0.1", 7003}});
    own(*s, 0, 5460, ME);
    own(*s, 5461, 10921, PEER);
    own(*s, 10922, 16383, FOLLOWER);
    return s;
  };
  // Searches k0, k1 and so on for a key of the wanted slot. Slot 0 would return the empty key at
  // once.
  const auto key_of = [](uint16_t slot) {
    std::string key;
    for (int i = 0; cluster::key_hash_slot(key) != slot; ++i) key = "k" + std::to_string(i);
    return key;
  };
  const std::string down = "-CLUSTERDOWN The cluster is down\r\n";
  const std::string moved = "-MOVED 5461 127.0.0.1:7002\r\n";
  struct Case {
    std::string_view what;
    bool fenced;
    bool majority_lost;
    // The expected refusal for a key of this node's slot 3 and for one of PEER's first slot, 5461;
    // empty means served.
    std::string own_slot;
    std::string peer_slot;
  };
  const Case cases[] = {
      {"no fence", false, false, "", moved},
      {"fenced", true, false, down, moved},
      {"fenced, most owners unreachable", true, true, down, down},
      {"most owners unreachable", false, true, down, down},
  };
  for (const Case& c : cases) {
    auto s = three();
    // With PEER and FOLLOWER both suspected, one of the three slot owners is left, short of the
    // two that make a majority.
    if (c.majority_lost) {
      cluster_fixture::set_flags(*s, PEER, MASTER | cluster::PFAIL);
      cluster_fixture::set_flags(*s, FOLLOWER, MASTER | cluster::PFAIL);
    }
    s->fail_fence.store(c.fenced);
    // Has to follow both the flag changes and the fence, which are written directly, so that
    // routing is tested on a state worked out from them.
    s->refresh_state();
    EXPECT_EQ(routed_get(*s, key_of(3)), c.own_slot) << c.what;
    EXPECT_EQ(routed_get(*s, key_of(5461)), c.peer_slot) << c.what;
    // The fence's end serves both again.
    s->fail_fence.store(false);
    s->refresh_state();
    // Lifting the fence doesn't clear the PFAIL flags, so the cases that lost the majority still
    // answer down, even for a slot that would otherwise be redirected.
    EXPECT_EQ(routed_get(*s, key_of(5461)), c.majority_lost ? down : moved) << c.what;
  }
}

}  // namespace
}  // namespace slots_test
