// The write hold of a master that may no longer own its slots: who a FAIL
// report holds, what a second report keeps, what releasing ends, and who a
// start or a silence of the bus holds.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "client_pause/client_pause.h"
#include "cluster/bus/failure.h"
#include "cluster/state.h"
#include "log_lines.h"
#include "state_fixture.h"

namespace write_hold_test {
namespace {

using namespace velmor;
namespace lock_order = cluster::lock_order;
using cluster::FAIL;
using cluster::HANDSHAKE;
using cluster::MASTER;
using cluster::MYSELF;
using cluster::NodeId;
using cluster::REPLICA;
using cluster::WriteHold;
using cluster_fixture::own;

constexpr std::string_view ME = "1111111111111111111111111111111111111111";
constexpr std::string_view REPORTER = "2222222222222222222222222222222222222222";
constexpr std::string_view FOLLOWER = "3333333333333333333333333333333333333333";
const std::string SERVES_ON = " says this node has been marked FAIL; no replica of it can take its slots over, so it serves on";
const std::string HELD = " says this node has been marked FAIL: it serves none of its slots";

WriteHold hold_of(cluster::ClusterState& s) {
  lock_order::Hold g(s.write_hold_mu);
  return s.write_hold;
}

// A master owning every slot, with a replica whose flags are `follower`.
std::shared_ptr<cluster::ClusterState> master(uint32_t follower, uint32_t my_flags = MYSELF | MASTER) {
  auto s = cluster_fixture::state_with(
      ME, {{ME, my_flags, std::nullopt}, {REPORTER, MASTER}, {FOLLOWER, follower, ME}});
  own(*s, 0, 16383, ME);
  s->refresh_state();
  return s;
}

// The masters both kinds of hold are tried on, and whom each holds.
struct Who {
  std::string_view what;
  uint32_t my_flags;
  bool owns_slots;
  uint32_t follower;  // MASTER: that node follows nobody
  // Only a live replica can take its slots over now.
  bool held_on_fail_report;
  std::string logged;  // then, after the reporter's id
  // Any node following it may have been elected while it was away: one it
  // last saw failed may have come back meanwhile.
  bool held_after_absence;
};
const Who WHO[] = {
    {"live replica", MYSELF | MASTER, true, REPLICA, true, HELD, true},
    {"replica failed", MYSELF | MASTER, true, REPLICA | FAIL, false, SERVES_ON, true},
    {"replica in handshake", MYSELF | MASTER, true, REPLICA | HANDSHAKE, false, SERVES_ON, true},
    {"no replica", MYSELF | MASTER, true, MASTER, false, SERVES_ON, false},
    {"no slots", MYSELF | MASTER, false, REPLICA, false, "", false},
    {"this node a replica", MYSELF | REPLICA, true, REPLICA, false, "", false},
};

std::shared_ptr<cluster::ClusterState> master_of(const Who& c) {
  auto s = master(c.follower, c.my_flags);
  if (c.follower == MASTER) {
    lock_order::Write w(s->nodes_lock);
    s->nodes.at(NodeId::from_valid(FOLLOWER)).master_id.reset();
  }
  if (!c.owns_slots) own(*s, 0, 16383, REPORTER);
  return s;
}

TEST(NoteMarkedFailed, HoldsOnlyAMasterWithSlotsThatALiveReplicaCanReplace) {
  for (const Who& c : WHO) {
    testing_support::LogLines log("write_hold_test");
    auto s = master_of(c);
    s->note_marked_failed(NodeId::from_valid(REPORTER));
    EXPECT_EQ(s->writes_held(), c.held_on_fail_report) << c.what;
    EXPECT_EQ(s->fail_fence.load(), c.held_on_fail_report) << c.what;
    if (c.held_on_fail_report) { EXPECT_FALSE(s->serving.load()) << c.what; }
    const std::string text = log.text();
    if (c.logged.empty()) {
      EXPECT_EQ(text.find("marked FAIL"), std::string::npos) << c.what;
    } else {
      EXPECT_NE(text.find("Cluster: " + std::string(REPORTER) + c.logged), std::string::npos) << c.what << text;
    }
  }
}

TEST(NoteMarkedFailed, ASecondReportKeepsTheHoldAndLogsNothing) {
  testing_support::LogLines log("write_hold_test");
  auto s = master(REPLICA);
  s->note_marked_failed(NodeId::from_valid(REPORTER));
  const WriteHold first = hold_of(*s);
  // The check is due later than now: a second report may not bring it back.
  {
    lock_order::Hold g(s->write_hold_mu);
    s->write_hold.check_at_ms = first.check_at_ms + 60'000;
  }
  s->note_marked_failed(NodeId::from_valid(REPORTER));
  const WriteHold second = hold_of(*s);
  EXPECT_EQ(second.since_ms, first.since_ms);
  EXPECT_EQ(second.reason, cluster::HoldReason::marked_fail);
  EXPECT_EQ(second.state, WriteHold::HELD);
  EXPECT_EQ(second.check_at_ms, first.check_at_ms + 60'000);
  const std::string text = log.text();
  EXPECT_EQ(text.find(HELD), text.rfind(HELD)) << text;
  s->release_held_writes("test");
}

TEST(ReleaseHeldWrites, NamesBothReasonsAndServesAgain) {
  testing_support::LogLines log("write_hold_test");
  auto s = master(REPLICA);
  s->release_held_writes("nothing held");
  EXPECT_EQ(log.text().find("resumed"), std::string::npos);
  s->note_marked_failed(NodeId::from_valid(REPORTER));
  ASSERT_FALSE(s->serving.load());
  s->release_held_writes("this node still owns its slots");
  EXPECT_FALSE(s->writes_held());
  EXPECT_FALSE(s->fail_fence.load());
  EXPECT_TRUE(s->serving.load());
  const std::string text = log.text();
  const std::size_t at = text.find("Cluster: Writes held since this node was marked FAIL resumed after ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find(" ms: this node still owns its slots", at), std::string::npos) << text;
}

TEST(ReleaseHeldWrites, EndsAManualFailoversPauseUnlessAMigrationHoldsOne) {
  for (const uint32_t migration_pauses : {0u, 1u}) {
    auto s = master(REPLICA);
    {
      lock_order::Hold g(s->handoff_guard);
      s->handoff.pauses = migration_pauses;
    }
    s->hold_writes_until_confirmed(cluster::HoldReason::manual_failover, 0);
    EXPECT_EQ(hold_of(*s).state, WriteHold::HELD_WITH_PAUSE);
    ASSERT_TRUE(client_pause::handoff_pause_in_force());
    s->release_held_writes("the replica that asked for a failover is not attached");
    EXPECT_EQ(client_pause::handoff_pause_in_force(), migration_pauses != 0) << migration_pauses;
    client_pause::clear_pause();
    client_pause::HANDOFF.fetch_and(~uint64_t{1});
  }
}

constexpr int64_t TIMEOUT_US = 15000 * 1000;

TEST(WritesAfterAnAbsence, HoldOnlyAMasterOwningSlotsThatSomeNodeFollows) {
  for (const Who& c : WHO) {
    for (const bool started : {true, false}) {
      const bool held = c.held_after_absence;
      testing_support::LogLines log("write_hold_test");
      auto s = master_of(c);
      const int64_t t0 = 1'000'000'000;
      if (started) {
        s->hold_writes_at_start();
      } else {
        s->note_bus_tick(t0);
        s->note_bus_tick(t0 + TIMEOUT_US + 1);
      }
      const std::string what = std::string(c.what) + (started ? ", at start" : ", after a silence");
      EXPECT_EQ(s->writes_held(), held) << what;
      EXPECT_EQ(s->admits_writes(t0 + TIMEOUT_US + 2), !held) << what;
      EXPECT_EQ(s->silences.load(), !started && held ? 1u : 0u) << what;
      // Reads go on: the slots are served.
      EXPECT_TRUE(s->serving.load()) << what;
      EXPECT_FALSE(s->fail_fence.load()) << what;
      EXPECT_EQ(log.text().find("it takes no writes (TRYAGAIN)") != std::string::npos, held) << what << log.text();
      if (held) {
        EXPECT_EQ(hold_of(*s).reason, started ? cluster::HoldReason::started : cluster::HoldReason::silent) << what;
        EXPECT_FALSE(s->confirm_held_writes(s->silences.load() + 1)) << what << ": a check begun before a silence";
        EXPECT_FALSE(s->admits_writes(t0 + TIMEOUT_US + 3)) << what;
        EXPECT_TRUE(s->confirm_held_writes(s->silences.load())) << what;
        EXPECT_TRUE(s->admits_writes(t0 + TIMEOUT_US + 3)) << what;
        EXPECT_EQ(s->silences_confirmed.load(), s->silences.load()) << what;
      }
    }
  }
}

TEST(WritesAfterAnAbsence, ASilenceIsJudgedOnceByWhoeverFindsItFirst) {
  struct Case {
    std::string_view what;
    bool writer_first;
  };
  for (const Case c : {Case{"a writer before the bus runs again", true}, Case{"the bus's next tick", false}}) {
    testing_support::LogLines log("write_hold_test");
    auto s = master(REPLICA);
    const int64_t t0 = 1'000'000'000;
    s->note_bus_tick(t0);
    // A gap of exactly the node timeout is no silence.
    EXPECT_TRUE(s->admits_writes(t0 + TIMEOUT_US)) << c.what;
    const int64_t back = t0 + TIMEOUT_US + 1;
    if (c.writer_first) {
      EXPECT_FALSE(s->admits_writes(back)) << c.what;
      EXPECT_FALSE(s->admits_writes(back + 1)) << c.what;
    }
    s->note_bus_tick(back + 2);
    EXPECT_FALSE(s->admits_writes(back + 3)) << c.what;
    EXPECT_EQ(s->silences.load(), 1u) << c.what;
    const std::string text = log.text();
    EXPECT_EQ(text.find("was silent for"), text.rfind("was silent for")) << c.what << text;
    // Once confirmed, ticks in time hold nothing.
    EXPECT_TRUE(s->confirm_held_writes(1)) << c.what;
    s->note_bus_tick(back + 100'000);
    EXPECT_TRUE(s->admits_writes(back + 200'000)) << c.what;
    EXPECT_EQ(s->silences.load(), 1u) << c.what;
  }
}

TEST(WritesAfterAnAbsence, ASilenceIsJudgedOnWhatTheNodeKnewBeforeIt) {
  for (const bool writer_first : {true, false}) {
    auto s = master(REPLICA);
    const int64_t t0 = 1'000'000'000;
    s->note_bus_tick(t0);
    // Back from its stop, it reads its replica's first heartbeat since that
    // replica was elected, before the claim that comes with it: the replica
    // says it is a master and follows nobody.
    {
      lock_order::Write w(s->nodes_lock);
      cluster::ClusterNode& replica = s->nodes.at(NodeId::from_valid(FOLLOWER));
      replica.flags = MASTER;
      replica.master_id.reset();
    }
    ASSERT_FALSE(s->replaceable());
    if (!writer_first) s->note_bus_tick(t0 + TIMEOUT_US + 1);
    EXPECT_FALSE(s->admits_writes(t0 + TIMEOUT_US + 2)) << writer_first;
    EXPECT_TRUE(s->writes_held()) << writer_first;
  }
}

TEST(WriteHoldStep, ALiftedPauseEndsAManualFailoversHoldUnlessItAlsoWaitsForItsSlots) {
  struct Case {
    std::string_view what;
    std::optional<cluster::HoldReason> also;
    bool ends;
  };
  const Case cases[] = {
      {"a manual failover alone", std::nullopt, true},
      {"and a start", cluster::HoldReason::started, false},
      {"and a FAIL report", cluster::HoldReason::marked_fail, false},
  };
  for (const Case& c : cases) {
    auto s = master(REPLICA);
    if (c.also) s->hold_writes_until_confirmed(*c.also, cluster::now_ms() + 60'000);
    s->hold_writes_until_confirmed(cluster::HoldReason::manual_failover, cluster::now_ms() + 60'000);
    client_pause::clear_pause();
    client_pause::HANDOFF.fetch_and(~uint64_t{1});
    EXPECT_FALSE(cluster::bus::write_hold_step(*s, cluster::now_ms())) << c.what;
    EXPECT_EQ(s->writes_held(), !c.ends) << c.what;
    s->release_held_writes("test");
    EXPECT_TRUE(s->admits_writes(cluster::mono_us())) << c.what;
  }
}

// A reply to a write made before a follow goes out only when the heir of
// that follow, and of no other, had acknowledged the stream up to the write.
TEST(HeirHolds, OnlyTheNextFollowsHeirAndOnlyUpToWhatItAcknowledged) {
  struct Case {
    const char* what;
    uint64_t followed_before;  // follows counted when the write ran
    uint64_t reach;            // the stream offset after it
    bool holds;
  };
  // Two follows: the first heir acknowledged nothing known, the second 1000.
  const Case cases[] = {
      {"written before the second follow, within what its heir acknowledged", 1, 999, true},
      {"up to exactly what it acknowledged", 1, 1000, true},
      {"one byte past it", 1, 1001, false},
      {"written before the first follow, whose heir said nothing", 0, 10, false},
      {"written after the last follow", 2, 10, false},
  };
  const std::shared_ptr<cluster::ClusterState> s = master(MYSELF | MASTER);
  s->note_heir_followed(std::nullopt);
  s->note_heir_followed(1000);
  EXPECT_EQ(s->heirs_followed.load(), 2u);
  for (const Case& c : cases) EXPECT_EQ(s->heir_holds(c.followed_before, c.reach), c.holds) << c.what;
}

// Follows are noted on the bus while connections ask: an answer is never of
// one follow's count and another's acknowledgement.
TEST(HeirHolds, AFollowIsReadWholeWhileTheNextIsNoted) {
  const std::shared_ptr<cluster::ClusterState> s = master(MYSELF | MASTER);
  constexpr uint64_t FOLLOWS = 2000;
  std::thread bus([&] {
    // The n-th follow's heir acknowledged 10 * n.
    for (uint64_t n = 1; n <= FOLLOWS; ++n) s->note_heir_followed(10 * n);
  });
  std::thread client([&] {
    while (s->heirs_followed.load() < FOLLOWS) {
      const uint64_t before = s->heirs_followed.load();
      // Within what the next heir acknowledged, one byte past it.
      if (s->heir_holds(before, 10 * (before + 1) + 1)) ADD_FAILURE() << "past follow " << before + 1;
      (void)s->heir_holds(before, 10 * (before + 1));
    }
  });
  bus.join();
  client.join();
  EXPECT_TRUE(s->heir_holds(FOLLOWS - 1, 10 * FOLLOWS));
}

}  // namespace
}  // namespace write_hold_test
