// The link the cluster state installs into the replication state: this
// node's master as the replica side sees it, and a held stream's origin.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cluster/bus/replication_link.h"
#include "cluster/state.h"
#include "state_fixture.h"
#include "replication/state.h"

namespace replication_link_test {
namespace {

using namespace velmor;

const std::string ME(40, '1');
const std::string MASTER(40, 'a');

TEST(LinkReplication, NamesThisNodesMasterWhileTheStateLives) {
  auto cluster = cluster_fixture::state_with(ME, {{ME, cluster::node_flag::MYSELF | cluster::node_flag::REPLICA, MASTER}});
  replication::ReplState repl;
  repl.set_resync_point(replication::ResyncPoint{std::string(40, 'f'), 10, 0});

  cluster::bus::link_replication(cluster, repl);
  EXPECT_EQ(repl.cluster_link.master_node_id(), MASTER);
  // A held resync point without an origin is taken to be this master's stream.
  EXPECT_EQ(repl.stream_origin(), MASTER);
  // No take-over without a bus to run the election, for any spelling of the id.
  EXPECT_FALSE(repl.cluster_link.take_over("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "why"));

  cluster.reset();
  EXPECT_EQ(repl.cluster_link.master_node_id(), std::nullopt);
  EXPECT_FALSE(repl.cluster_link.take_over(MASTER, "why"));
}

TEST(LinkReplication, AKnownOriginStays) {
  auto cluster = cluster_fixture::state_with(ME, {{ME, cluster::node_flag::MYSELF | cluster::node_flag::REPLICA, MASTER}});
  replication::ReplState repl;
  repl.set_resync_point(replication::ResyncPoint{std::string(40, 'f'), 10, 0});
  repl.set_stream_origin(std::string(40, 'b'));
  cluster::bus::link_replication(cluster, repl);
  EXPECT_EQ(repl.stream_origin(), std::string(40, 'b'));
}

}  // namespace
}  // namespace replication_link_test
