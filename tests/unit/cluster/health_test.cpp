// Cluster health: whether the cluster is ok and this node serves, from slot
// coverage, the owners' health, the write fence and the lost-dataset fence;
// and the freshness window of failure reports.
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "client_pause/client_pause.h"
#include "cluster/state.h"
#include "log_lines.h"
#include "state_fixture.h"

namespace health_test {
namespace {

using namespace velmor;
namespace lock_order = cluster::lock_order;
using cluster::FAIL;
using cluster::MASTER;
using cluster::MYSELF;
using cluster::PFAIL;
using cluster::REPLICA;
using cluster_fixture::own;

// Builds small cluster views in memory, gives out slots and node flags by hand, and checks what
// the state concludes from them. Flags, slot owners and fences are only inputs: state_ok and
// serving are read after refresh_state() has recomputed them, so a test sets its inputs first,
// refreshes, then looks. Slot figures and failure report counts are asked for directly, without a
// refresh. The views come from one fixture, with this node as ME and the others as peers.
constexpr std::string_view ME = "1111111111111111111111111111111111111111";
constexpr std::string_view N2 = "2222222222222222222222222222222222222222";
constexpr std::string_view N3 = "3333333333333333333333333333333333333333";
constexpr std::string_view GONE = "9999999999999999999999999999999999999999";  // in no node table

std::shared_ptr<cluster::ClusterState> three_masters() {
  return cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER}, {N2, MASTER}, {N3, MASTER}});
}

TEST(ClusterHealth, CoverageOwnersHealthAndFence) {
  struct Case {
    std::string_view what;
    // The thirds hold 5461, 5461 and 5462 slots, together all 16384, so a case has full coverage
    // unless slot 0 is taken away again.
    std::array<std::string_view, 3> owners;  // of the thirds 0-5460, 5461-10921, 10922-16383
    std::array<uint32_t, 3> extra_flags;     // of ME, N2, N3
    bool slot_0_unassigned;
    bool fenced;
    bool ok;
    bool ok_without_full_coverage;  // cluster-require-full-coverage no
  };
  // The majority is counted in owners, not slots, with integer division: of three owners 3/2 is 1,
  // so one failing owner passes and two do not; of a single owner 1/2 is 0, so its PFAIL alone is
  // too many. Dropping the full coverage requirement excuses a missing slot or one failed owner,
  // but neither a lost majority nor the write fence.
  const Case cases[] = {
      {"all covered, all healthy", {ME, N2, N3}, {0, 0, 0}, false, false, true, true},
      {"16383 slots assigned", {ME, N2, N3}, {0, 0, 0}, true, false, false, true},
      {"one of three owners PFAIL: 1 <= 3/2", {ME, N2, N3}, {0, PFAIL, 0}, false, false, true, true},
      {"two of three owners PFAIL", {ME, N2, N3}, {0, PFAIL, PFAIL}, false, false, false, false},
      {"the only owner PFAIL: 1 > 1/2", {N2, N2, N2}, {0, PFAIL, 0}, false, false, false, false},
      {"an owner FAIL, whatever the majority", {ME, N2, N3}, {0, 0, FAIL}, false, false, false, true},
      {"two of three owners FAIL", {ME, N2, N3}, {0, FAIL, FAIL}, false, false, false, false},
      {"an owner in no node table", {ME, N2, GONE}, {0, 0, 0}, false, false, false, true},
      {"write fence", {ME, N2, N3}, {0, 0, 0}, false, true, false, false},
  };
  for (const bool full_coverage : {true, false}) {
    for (const Case& c : cases) {
      // A fresh state for each case and setting, so that no owner, flag or fence carries over from
      // the one before.
      auto s = three_masters();
      s->require_full_coverage.store(full_coverage);
      own(*s, 0, 5460, c.owners[0]);
      own(*s, 5461, 10921, c.owners[1]);
      own(*s, 10922, 16383, c.owners[2]);
      // Comes after the thirds are given out, as the first of them would assign slot 0 again.
      if (c.slot_0_unassigned) own(*s, 0, 0, std::nullopt);
      cluster_fixture::set_flags(*s, ME, MYSELF | MASTER | c.extra_flags[0]);
      cluster_fixture::set_flags(*s, N2, MASTER | c.extra_flags[1]);
      cluster_fixture::set_flags(*s, N3, MASTER | c.extra_flags[2]);
      s->fail_fence.store(c.fenced);
      s->refresh_state();
      const bool ok = full_coverage ? c.ok : c.ok_without_full_coverage;
      EXPECT_EQ(s->state_ok.load(), ok) << c.what << ", full coverage " << full_coverage;
      EXPECT_EQ(s->serving.load(), ok) << c.what << ", full coverage " << full_coverage;
    }
  }
}

TEST(ClusterHealth, SlotFiguresCountOwnersByTheirFlags) {
  auto s = three_masters();
  own(*s, 0, 99, ME);
  own(*s, 100, 149, N2);
  own(*s, 150, 159, N3);
  own(*s, 160, 160, GONE);
  cluster_fixture::set_flags(*s, N2, MASTER | PFAIL);
  // Both flags at once, to show that a slot lands in one figure only: 100 ok, 50 pfail and 10 + 1
  // fail add up to the 161 assigned.
  cluster_fixture::set_flags(*s, N3, MASTER | PFAIL | FAIL);
  const cluster::SlotHealth h = s->slot_health();
  EXPECT_EQ(h.assigned, 161u);
  EXPECT_EQ(h.ok, 100u);
  EXPECT_EQ(h.pfail, 50u);
  EXPECT_EQ(h.fail, 11u);  // FAIL wins over PFAIL; an unknown owner counts as failed
}

TEST(ClusterHealth, StoppingToServeAdvancesTheHandOverGenerationOnce) {
  auto s = three_masters();
  own(*s, 0, 16383, ME);
  // This refresh makes the node serve first; the generation is expected to move on the change from
  // serving to not serving, which needs a serving state to start from.
  s->refresh_state();
  ASSERT_TRUE(s->serving.load());
  // The counter is global to the process, so the test compares differences, never its absolute
  // value.
  const uint64_t before = client_pause::HANDOFF.load();
  own(*s, 0, 0, std::nullopt);
  s->refresh_state();
  EXPECT_FALSE(s->serving.load());
  EXPECT_EQ(client_pause::HANDOFF.load() - before, 8u);
  // The node has already stopped serving, so refreshing again must leave the generation where it
  // is.
  s->refresh_state();
  EXPECT_EQ(client_pause::HANDOFF.load() - before, 8u);
}

TEST(ClusterHealth, TheLostDatasetFenceHoldsUntilThisNodeServesNoSlot) {
  testing_support::LogLines log("health_test");
  auto s = cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER}, {N2, REPLICA, ME}});
  own(*s, 0, 16383, ME);
  s->lost_dataset.store(true);
  // Coverage is full and the only slot owner is healthy, so nothing but the fence can turn the
  // state down here.
  s->refresh_state();
  EXPECT_FALSE(s->state_ok.load());
  EXPECT_FALSE(s->serving.load());
  EXPECT_TRUE(s->lost_dataset.load());

  // Its replica took the slots over: the fence falls and health is computed
  // as usual again.
  cluster_fixture::set_flags(*s, N2, MASTER);
  own(*s, 0, 16383, N2);
  // One refresh does both: it finds that ME owns no slot, drops the fence, and computes health
  // without it.
  s->refresh_state();
  EXPECT_FALSE(s->lost_dataset.load());
  EXPECT_TRUE(s->state_ok.load());
  EXPECT_NE(log.text().find("Cluster: Lost-dataset fence lifted: it serves no slots any more"), std::string::npos);
}

TEST(ClusterHealth, FailureReportsAreFreshForTwiceTheNodeTimeout) {
  auto s = three_masters();  // node timeout 15000 ms
  const auto node = cluster::NodeId::from_valid(N2);
  const uint64_t now = 1'000'000'000;
  // This report is 29999 ms old and counts; the next is exactly 30000 ms old, 2 * 15000, and no
  // longer does: the window excludes its end.
  s->add_failure_report(node, cluster::NodeId::from_valid(ME), now - 29'999);
  s->add_failure_report(node, cluster::NodeId::from_valid(N3), now - 30'000);
  EXPECT_EQ(s->failure_report_count(node, now), 1u);
  // Reports are kept under the node they accuse. N3 only made one, so it has none against it.
  EXPECT_EQ(s->failure_report_count(cluster::NodeId::from_valid(N3), now), 0u);
  s->clear_failure_reports(node);
  // Asked at the same time as before, so the drop from 1 to 0 comes from the clearing and not from
  // age.
  EXPECT_EQ(s->failure_report_count(node, now), 0u);
}

}  // namespace
}  // namespace health_test
