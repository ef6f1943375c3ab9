// A master back without its dataset answering PSYNC while its lost-dataset
// fence is up: the replicas' marks, the notices, the set of replicas that hold
// nothing of it, and the lift once every live replica has said so.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "log_lines.h"
#include "base/loglevel.h"
#include "clients/client_info.h"
#include "clients/registry.h"
#include "cluster/lost_data.h"
#include "cluster/start.h"
#include "cluster/state.h"
#include "state_fixture.h"
#include "replication/link.h"
#include "replication/state.h"

namespace lost_data_test {
namespace {

using namespace velmor;

constexpr std::string_view ME = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view R1 = "1111111111111111111111111111111111111111";
constexpr std::string_view R2 = "2222222222222222222222222222222222222222";
constexpr std::string_view WAIT = "-LOSTDATA this master lost its dataset and waits for its other replicas\r\n";

using testing_support::LogLines;

// A master whose fence is up, with two live replicas in its node table
// (10.0.0.1:7001 and 10.0.0.2:7002), one failed one (10.0.0.3:7003) and one
// of another master (10.0.0.4:7004); neither of the last two counts.
struct FencedMaster {
  std::shared_ptr<cluster::ClusterState> owner = cluster_fixture::state_with(
      ME, {{ME, cluster::node_flag::MYSELF | cluster::node_flag::MASTER, std::nullopt},
           {R1, cluster::node_flag::REPLICA, ME, 0, "10.0.0.1", 7001},
           {R2, cluster::node_flag::REPLICA, ME, 0, "10.0.0.2", 7002},
           {"3333333333333333333333333333333333333333", cluster::node_flag::REPLICA | cluster::node_flag::FAIL, ME, 0,
            "10.0.0.3", 7003},
           {"4444444444444444444444444444444444444444", cluster::node_flag::REPLICA,
            "5555555555555555555555555555555555555555", 0, "10.0.0.4", 7004}});
  cluster::ClusterState& cluster = *owner;
  clients::ClientRegistryInner registry;

  FencedMaster() { cluster.lost_dataset.store(true); }

  // A connection that sent REPLCONF listening-port `port` (0: none) and,
  // when `announced`, REPLCONF capa lost-data.
  void connect(uint64_t id, std::string peer, uint16_t port, bool announced, std::string proven = {}) {
    auto [info, kill_rx] = clients::ClientInfo::create(id, std::move(peer));
    info.listening_port = port;
    if (announced) info.lost_data = clients::LostDataMark::announced;
    info.peer_node = std::move(proven);
    registry.register_client(std::move(info));
  }
  std::optional<std::string> psync(uint64_t id, std::string_view peer) {
    return cluster::lost_data_answer(cluster, registry, id, peer);
  }
};

TEST(LostDataAnswer, TwoLiveReplicasAreToldThenLiftTheFence) {
  ASSERT_EQ(FencedMaster().cluster.live_replicas_of_me(), 2u);
  LogLines log("lost_data");
  FencedMaster m;
  const std::string told = "+LOSTDATA " + std::string(ME) + "\r\n";
  m.connect(1, "10.0.0.1:50001", 7001, true);
  m.connect(2, "10.0.0.2:50002", 7002, true);
  m.connect(3, "10.0.0.3:50003", 7003, false);

  // A replica that never announced is served as usual while the fence is up.
  EXPECT_EQ(m.psync(3, "10.0.0.3:50003"), std::nullopt);

  EXPECT_EQ(m.psync(1, "10.0.0.1:50001"), told);
  EXPECT_EQ(m.psync(1, "10.0.0.1:50001"), WAIT);
  // Asking once more does not count the same replica twice.
  EXPECT_EQ(m.psync(1, "10.0.0.1:50001"), WAIT);
  EXPECT_TRUE(m.cluster.lost_dataset.load());

  EXPECT_EQ(m.psync(2, "10.0.0.2:50002"), told);
  EXPECT_EQ(m.psync(2, "10.0.0.2:50002"), std::nullopt);  // the fence falls and this PSYNC goes on
  EXPECT_FALSE(m.cluster.lost_dataset.load());
  EXPECT_EQ(m.cluster.lost_data_notices.load(), 2u);
  // With the fence down every PSYNC goes on.
  EXPECT_EQ(m.psync(1, "10.0.0.1:50001"), std::nullopt);

  const std::string text = log.text();
  EXPECT_NE(text.find("Replication: Told replica 10.0.0.1:50001 that this master lost its dataset"), std::string::npos);
  EXPECT_NE(text.find("Replication: Told replica 10.0.0.2:50002 that this master lost its dataset"), std::string::npos);
  EXPECT_NE(text.find("Cluster: Replica 10.0.0.1:7001 holds nothing of this master's lost dataset; waiting for 1 more"),
            std::string::npos);
  EXPECT_NE(text.find("Cluster: Lost-dataset fence lifted: its replicas hold nothing of it either"), std::string::npos);
}

TEST(LostDataAnswer, AReplicaIsKnownByItsAddressAcrossConnections) {
  FencedMaster m;
  m.connect(1, "10.0.0.1:50001", 7001, true);
  ASSERT_NE(m.psync(1, "10.0.0.1:50001"), std::nullopt);
  EXPECT_EQ(m.psync(1, "10.0.0.1:50001"), WAIT);
  // The same replica on a new connection is told again, and asking again
  // still leaves one replica to hear from.
  m.connect(2, "10.0.0.1:50999", 7001, true);
  ASSERT_NE(m.psync(2, "10.0.0.1:50999"), std::nullopt);
  EXPECT_EQ(m.psync(2, "10.0.0.1:50999"), WAIT);
  // The other replica, from its own address, is the last one heard from.
  m.connect(3, "10.0.0.2:40001", 7002, true);
  ASSERT_NE(m.psync(3, "10.0.0.2:40001"), std::nullopt);
  EXPECT_EQ(m.psync(3, "10.0.0.2:40001"), std::nullopt);
  EXPECT_FALSE(m.cluster.lost_dataset.load());
}

// A replica that proved its node id on the connection is known by it, from
// whatever address it comes (one that announces another, behind NAT); an id
// proven of no live replica of this node counts for nothing.
TEST(LostDataAnswer, AReplicaThatProvedItsIdIsKnownByItFromAnyAddress) {
  FencedMaster m;
  m.connect(1, "192.168.9.9:50001", 7777, true, "3333333333333333333333333333333333333333");  // the failed one
  ASSERT_NE(m.psync(1, "192.168.9.9:50001"), std::nullopt);
  EXPECT_EQ(m.psync(1, "192.168.9.9:50001"), WAIT);
  // R1's address and port, proving another node's id: not R1.
  m.connect(2, "10.0.0.1:50001", 7001, true, "4444444444444444444444444444444444444444");
  ASSERT_NE(m.psync(2, "10.0.0.1:50001"), std::nullopt);
  EXPECT_EQ(m.psync(2, "10.0.0.1:50001"), WAIT);
  m.connect(3, "192.168.9.9:50002", 7777, true, std::string(R1));
  ASSERT_NE(m.psync(3, "192.168.9.9:50002"), std::nullopt);
  EXPECT_EQ(m.psync(3, "192.168.9.9:50002"), WAIT);
  m.connect(4, "192.168.9.8:50003", 7778, true, std::string(R2));
  ASSERT_NE(m.psync(4, "192.168.9.8:50003"), std::nullopt);
  EXPECT_EQ(m.psync(4, "192.168.9.8:50003"), std::nullopt);
  EXPECT_FALSE(m.cluster.lost_dataset.load());
}

// Clients allowed to ask for a sync that are no live replica of this master
// by the node table's addresses: each is told, its word is not counted, and
// all of them together lift nothing, so the real replicas are still told
// (and one holding the data takes over) instead of loading the empty dataset.
TEST(LostDataAnswer, OnlyALiveReplicaAtItsOwnAddressSpeaksForItself) {
  struct Poser {
    const char* what;
    std::string peer;
    uint16_t port;
  };
  const std::vector<Poser> posers = {
      {"another host, a replica's port", "10.0.0.9:50001", 7001},
      {"a replica's host, another port", "10.0.0.1:50002", 7999},
      {"a replica's host, no announced port", "10.0.0.1:7002", 0},
      {"the address of a failed replica", "10.0.0.3:50003", 7003},
      {"the address of another master's replica", "10.0.0.4:50004", 7004},
  };
  LogLines log("lost_data");
  FencedMaster m;
  uint64_t id = 10;
  for (const Poser& p : posers) {
    SCOPED_TRACE(p.what);
    m.connect(++id, p.peer, p.port, true);
    ASSERT_NE(m.psync(id, p.peer), std::nullopt);
    EXPECT_EQ(m.psync(id, p.peer), WAIT);
    EXPECT_EQ(m.psync(id, p.peer), WAIT);
    EXPECT_TRUE(m.cluster.lost_dataset.load());
  }
  EXPECT_NE(log.text().find("Cluster: 10.0.0.9:50001 says it holds nothing of this master's lost dataset, but no live "
                            "replica of this node is at 10.0.0.9:7001: not counted"),
            std::string::npos);
  // The real replicas still count one by one.
  m.connect(1, "10.0.0.1:50001", 7001, true);
  ASSERT_NE(m.psync(1, "10.0.0.1:50001"), std::nullopt);
  EXPECT_EQ(m.psync(1, "10.0.0.1:50001"), WAIT);
  EXPECT_NE(log.text().find("Cluster: Replica 10.0.0.1:7001 holds nothing of this master's lost dataset; waiting for 1 more"),
            std::string::npos);
  m.connect(2, "10.0.0.2:50002", 7002, true);
  ASSERT_NE(m.psync(2, "10.0.0.2:50002"), std::nullopt);
  EXPECT_EQ(m.psync(2, "10.0.0.2:50002"), std::nullopt);
  EXPECT_FALSE(m.cluster.lost_dataset.load());
}

TEST(LostDataAnswer, ComesAfterTheReplicaRefusalAndBeforeTheHandOver) {
  FencedMaster m;
  replication::ReplState repl;
  m.connect(1, "10.0.0.1:50001", 7001, true);
  auto ask = [&](std::vector<std::string_view> args) {
    return replication::replica_request(args, repl, m.registry, 1,
                                        [&] { return m.psync(1, "10.0.0.1:50001"); });
  };
  // SYNC never looks at the fence.
  ASSERT_TRUE(std::holds_alternative<replication::ReplicaHandOver>(ask({"SYNC"})));
  auto first = ask({"PSYNC", "?", "-1"});
  ASSERT_TRUE(std::holds_alternative<std::string>(first));
  EXPECT_EQ(std::get<std::string>(first), "+LOSTDATA " + std::string(ME) + "\r\n");
  // A replica is refused as such before any lost-data answer, and the mark
  // stays told.
  repl.is_replica.store(true);
  auto refused = ask({"PSYNC", "?", "-1"});
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused).rfind("-ERR this server is a replica", 0), 0u);
  repl.is_replica.store(false);
  auto second = ask({"PSYNC", "?", "-1"});
  ASSERT_TRUE(std::holds_alternative<std::string>(second));
  EXPECT_EQ(std::get<std::string>(second), WAIT);
}

TEST(LostDatasetCheck, AMasterBackEmptyWaitsForWhoeverMayHoldItsData) {
  // ME, a master owning slots, came back without its dataset. Those who may
  // hold what it held: its replicas, and the master it took over from last
  // while that one follows nobody else (it may not have heard of it).
  using cluster::node_flag::MASTER;
  using cluster::node_flag::MYSELF;
  using cluster::node_flag::REPLICA;
  constexpr std::string_view OLD = "5555555555555555555555555555555555555555";
  struct Case {
    const char* what;
    bool replica;
    bool replaced_old;
    uint32_t old_flags;
    std::optional<std::string_view> old_master;
    bool fenced;
  };
  const Case cases[] = {
      {"a replica", true, false, MASTER, std::nullopt, true},
      {"no replica, no master taken over from", false, false, MASTER, std::nullopt, false},
      {"the master it took over from, not heard of since", false, true, 0, std::nullopt, true},
      {"the master it took over from, which follows it now", false, true, REPLICA, ME, true},
      {"the master it took over from, which follows another", false, true, REPLICA, R2, false},
  };
  for (const Case& c : cases) {
    auto s = cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER},
                                              {R1, c.replica ? REPLICA : MASTER, c.replica ? std::optional(ME) : std::nullopt},
                                              {R2, MASTER},
                                              {OLD, c.old_flags, c.old_master}});
    cluster_fixture::own(*s, 0, 99, ME);
    if (c.replaced_old) {
      cluster::lock_order::Write w(s->nodes_lock);
      s->nodes.at(cluster::NodeId::from_valid(ME)).replaced_master = cluster::NodeId::from_valid(OLD);
    }
    cluster::check_lost_dataset(*s, 0);
    EXPECT_EQ(s->lost_dataset.load(), c.fenced) << c.what;
  }
}

TEST(ClusterState, WithoutClusterModeTheFenceIsDownAndTheIdIsZeros) {
  const std::shared_ptr<cluster::ClusterState> owner = cluster::ClusterState::new_disabled();
  cluster::ClusterState& s = *owner;
  clients::ClientRegistryInner registry;
  auto [info, kill_rx] = clients::ClientInfo::create(1, "10.0.0.1:50001");
  info.lost_data = clients::LostDataMark::announced;
  registry.register_client(std::move(info));
  EXPECT_EQ(s.myself(), std::string(40, '0'));
  EXPECT_EQ(cluster::lost_data_answer(s, registry, 1, "10.0.0.1:50001"), std::nullopt);
}

}  // namespace
}  // namespace lost_data_test
