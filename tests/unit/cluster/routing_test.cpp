// EXEC's second look at its queue inside the command gate, once the hand-over
// word moved after the queue was routed: a key being moved, a hand-over pause
// holding its writes, or its slot gone; and the stall-key list of the test
// hook.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "client_pause/client_pause.h"
#include "clients/registry.h"
#include "cluster/routing.h"
#include "cluster/state.h"
#include "state_fixture.h"
#include "store/store.h"
#include "sync/key_moves.h"

namespace routing_test {
namespace {

using namespace velmor;
using cluster::MASTER;
using cluster::MYSELF;
using cluster_fixture::own;

constexpr std::string_view ME = "1111111111111111111111111111111111111111";
using Queue = std::vector<std::vector<std::string>>;

struct Exec {
  std::shared_ptr<cluster::ClusterState> state = cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER}});
  store::Store store = store::new_store(1, 4);
  clients::ClientRegistryInner registry;
  cluster::routing::Caller caller{*state, registry, store, 1, 0};

  Exec() {
    own(*state, 0, 16383, ME);
    state->refresh_state();
  }
  // The word EXEC remembers when it routes its queue.
  static uint64_t seen() { return client_pause::HANDOFF.load() & ~client_pause::FLAG_BITS; }
  std::string again(const Queue& queue, uint64_t seen_at_exec) const {
    return cluster::routing::exec_refusal_again(caller, queue, seen_at_exec, false).value_or("");
  }
};

const Queue WRITES_K = {{"PING"}, {"SET", "k", "v"}};
const Queue READS_K = {{"GET", "k"}};

TEST(ExecRefusalAgain, NothingMovedNothingRefusedEvenForAnUnservedSlot) {
  Exec e;
  const uint64_t seen = Exec::seen();
  own(*e.state, cluster::key_hash_slot("k"), cluster::key_hash_slot("k"), std::nullopt);
  EXPECT_EQ(e.again(WRITES_K, seen), "");
}

TEST(ExecRefusalAgain, AQueuedKeyBeingMoved) {
  Exec e;
  const uint64_t seen = Exec::seen();
  const std::string_view moving[1] = {"k"};
  const uint64_t batch = sync::key_moves::add_batch(0, moving, client_pause::HANDOFF);
  EXPECT_EQ(e.again(READS_K, seen), "-TRYAGAIN a key of the transaction is being migrated\r\n");
  // Another key, or the same key of another database, is not held back; the
  // queue is routed again and still served here.
  EXPECT_EQ(e.again({{"GET", "other"}}, seen), "");
  cluster::routing::Caller db1{*e.state, e.registry, e.store, 1, 1};
  EXPECT_EQ(cluster::routing::exec_refusal_again(db1, READS_K, seen, false), std::nullopt);
  sync::key_moves::let_go(batch, client_pause::HANDOFF);
}

TEST(ExecRefusalAgain, WritesUnderAHandOverPause) {
  Exec e;
  const uint64_t seen = Exec::seen();
  client_pause::HANDOFF.fetch_or(1);
  client_pause::set_pause(60'000, true);
  EXPECT_EQ(e.again(WRITES_K, seen), "-TRYAGAIN writes are paused for a handoff\r\n");
  EXPECT_EQ(e.again(READS_K, seen), "");
  client_pause::clear_pause();
  // The flag alone, its pause over, holds nothing.
  EXPECT_EQ(e.again(WRITES_K, seen), "");
  client_pause::HANDOFF.fetch_and(~uint64_t{1});
}

TEST(ExecRefusalAgain, TheQueueIsRoutedAgainWhenTheGenerationMoved) {
  Exec e;
  const uint64_t seen = Exec::seen();
  const uint16_t slot = cluster::key_hash_slot("k");
  const std::vector<uint64_t> gone = {slot};
  ASSERT_EQ(std::get<uint64_t>(e.state->release_slots(gone)), 1u);
  EXPECT_EQ(e.again(WRITES_K, seen), "-CLUSTERDOWN Hash slot " + std::to_string(slot) + " is not served\r\n");
  // Commands without keys are never refused by routing.
  EXPECT_EQ(e.again({{"PING"}, {"DBSIZE"}}, seen), "");
}

TEST(OwnedHere, FollowsEveryWriteToTheSlotTableAndTheOwnId) {
  constexpr std::string_view PEER = "2222222222222222222222222222222222222222";
  auto s = cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER}, {PEER, MASTER}});
  auto other = cluster_fixture::state_with(PEER, {{PEER, MYSELF | MASTER}});
  own(*s, 5, 5, ME);
  own(*other, 5, 5, ME);
  EXPECT_TRUE(s->owned_here(5));
  EXPECT_FALSE(s->owned_here(6));
  // One thread, two states: each answers for its own node.
  EXPECT_FALSE(other->owned_here(5));
  EXPECT_TRUE(s->owned_here(5));
  own(*s, 5, 5, PEER);
  EXPECT_FALSE(s->owned_here(5));
  {
    cluster::lock_order::Write w(s->my_id_lock);
    s->my_id = cluster::NodeId::from_valid(PEER);
  }
  EXPECT_TRUE(s->owned_here(5));
  const std::vector<uint64_t> five = {5};
  ASSERT_EQ(std::get<uint64_t>(s->release_slots(five)), 1u);
  EXPECT_FALSE(s->owned_here(5));
}

TEST(StallKeys, CommaSeparatedEmptyPiecesDroppedNothingTrimmed) {
  using cluster::routing::parse_stall_keys;
  EXPECT_EQ(parse_stall_keys(",a,,b,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parse_stall_keys(" a, b"), (std::vector<std::string>{" a", " b"}));
  EXPECT_TRUE(parse_stall_keys("").empty());
  EXPECT_TRUE(parse_stall_keys(",,").empty());
}

}  // namespace
}  // namespace routing_test
