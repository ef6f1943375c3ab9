// The decisions of the bus's failure-detection tick, the voter's answer and
// the held-write verdict, driven against an in-memory cluster state.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cluster/bus/election.h"
#include "cluster/bus/failure.h"
#include "cluster/bus/held_writes.h"
#include "cluster/bus/loops.h"
#include "cluster/bus/watchdog.h"
#include "log_lines.h"
#include "replication/state.h"
#include "state_fixture.h"

namespace bus_failure_test {
namespace {

using namespace velmor::cluster;
using namespace velmor::cluster::bus;
using cluster_fixture::own;
using cluster_fixture::set_flags;
using cluster_fixture::state_with;
using velmor::testing_support::LogLines;

// The ids stay plain strings because expected log lines and verdicts are built by concatenating
// them; id() turns one into a NodeId where the state or a message needs it.
const std::string A(40, 'a');  // this node in most tests
const std::string B(40, 'b');
const std::string C(40, 'c');
const std::string D(40, 'd');

NodeId id(const std::string& s) { return NodeId::from_valid(s); }

// Takes the nodes write lock itself and drops it on return, so it must not be called with that
// lock held. The node has to be in the state already, as at() throws for an unknown id.
void set_times(ClusterState& s, const std::string& node, uint64_t pong, uint64_t added) {
  lock_order::Write w(s.nodes_lock);
  auto& n = s.nodes.at(id(node));
  n.pong_received = pong;
  n.added_ms = added;
}
// Returns a copy of the flags read under the lock, so a test can compare them after the lock is
// gone. It suits only nodes that must still exist: at() throws once a node has been expired.
uint32_t flags_of(ClusterState& s, const std::string& node) {
  lock_order::Read r(s.nodes_lock);
  return s.nodes.at(id(node)).flags;
}

// Each row gives node B one set of times, runs a single pass at the given clock value and checks
// whether B is still listed and whether it became PFAIL. All times are plain milliseconds, so no
// row depends on the real clock.
TEST(BusFailureDetection, SilenceAndPlaceholdersTable) {
  struct Case {
    const char* name;
    uint64_t timeout;
    uint32_t flags;
    uint64_t pong, added, now;
    bool kept;
    bool pfail;
  };
  // Both limits are strict. A placeholder added at 10000 with a 500 ms timeout has 1000 ms: it is
  // 999 ms old at 10999 and stays, 1001 ms old at 11001 and goes. A master heard at 10000 with a
  // timeout of 1500 is 1500 ms silent at 11500 and left alone, and suspected at 11501. In the last
  // row the node has been silent for 10 s, yet PFAIL is not put beside FAIL.
  const Case cases[] = {
      {"placeholder lives max(timeout, 1 s): 500 ms timeout", 500, HANDSHAKE, 0, 10000, 10999, true, false},
      {"placeholder gone after 1 s", 500, HANDSHAKE, 0, 10000, 11001, false, false},
      {"placeholder lives the timeout when longer", 15000, HANDSHAKE, 0, 10000, 24000, true, false},
      {"silent past the timeout", 1500, MASTER, 10000, 0, 11501, true, true},
      {"exactly the timeout is not silent", 1500, MASTER, 10000, 0, 11500, true, false},
      {"gossiped, never heard: from its added time", 1500, MASTER, 0, 10000, 11501, true, true},
      {"no time at all: never suspected", 1500, MASTER, 0, 0, 99999, true, false},
      {"FAIL stays FAIL", 1500, MASTER | FAIL, 10000, 0, 20000, true, false},
  };
  for (const auto& c : cases) {
    // A new state for each row, since the pass removes nodes and changes flags, which would leak
    // into the next row.
    auto s = state_with(A, {{A, MYSELF | MASTER}, {B, c.flags}}, {.node_timeout_ms = c.timeout});
    set_times(*s, B, c.pong, c.added);
    expire_and_suspect(*s, c.now);
    lock_order::Read r(s->nodes_lock);
    // Looked up with find() because a row may expect the node to be gone; the flags are compared
    // only when it is still there.
    const auto it = s->nodes.find(id(B));
    EXPECT_EQ(it != s->nodes.end(), c.kept) << c.name;
    if (it != s->nodes.end()) { EXPECT_EQ((it->second.flags & PFAIL) != 0, c.pfail) << c.name; }
  }
}

TEST(BusFailureDetection, PeersSilentWhileThisNodeWasStoppedAreNotSuspected) {
  // This node's own bus was silent past the node timeout: what it did not
  // hear meanwhile says nothing of its peers, which get the timeout from now.
  auto s = state_with(A, {{A, MYSELF | MASTER}, {B, MASTER}, {C, MASTER}}, {.node_timeout_ms = 1500});
  // At 20000 both peers are far past the limit, which would have run out at 11500: B counted from
  // its last PONG, C from the time it was added. Without the grant the next pass would suspect
  // them both.
  set_times(*s, B, 10000, 0);
  set_times(*s, C, 0, 10000);  // gossiped, never heard
  grant_after_silence(*s, 20000);
  // The grant restarts the count at 20000, so 21500 is exactly one timeout later and still
  // allowed, while 21501 is one millisecond too late. The grant thus delays suspicion once and
  // does not switch it off.
  expire_and_suspect(*s, 21500);
  EXPECT_EQ(flags_of(*s, B) & PFAIL, 0u);
  EXPECT_EQ(flags_of(*s, C) & PFAIL, 0u);
  expire_and_suspect(*s, 21501);
  EXPECT_NE(flags_of(*s, B) & PFAIL, 0u) << "still silent a node timeout later";
  EXPECT_NE(flags_of(*s, C) & PFAIL, 0u);
}

TEST(BusFailureDetection, QuorumOfSlotOwningMasters) {
  // Three slot owners A, B, C; D is suspected. A master counts itself.
  struct Case {
    const char* name;
    uint32_t my_flags;
    std::vector<std::string> reporters;
    // Expected outcome for D: listed in the result of fail_by_quorum and flagged FAIL, or neither.
    bool fail;
  };
  const Case cases[] = {
      {"master with one fresh report: 1 + 1 > 3 / 2", MYSELF | MASTER, {B}, true},
      {"replica with the same report: 1 > 1 is false", MYSELF | REPLICA, {B}, false},
      {"master alone: 1 > 1 is false", MYSELF | MASTER, {}, false},
      {"replica with two reports", MYSELF | REPLICA, {B, C}, true},
  };
  for (const auto& c : cases) {
    auto s = state_with(A, {{A, c.my_flags}, {B, MASTER}, {C, MASTER}, {D, MASTER | PFAIL}}, {.node_timeout_ms = 1000});
    // Slots decide who counts. D owns none, so the size is 3 and more than 3 / 2 = 1 voices are
    // needed; with D counted it would be 4, and the first row's two voices would not exceed 4 / 2
    // = 2.
    own(*s, 0, 99, A);
    own(*s, 100, 199, B);
    own(*s, 200, 299, C);
    // The reports are stamped 50000 and judged at 50500, well inside the 2 × 1000 ms for which
    // they count, so these rows turn on the number of voices alone.
    for (const auto& r : c.reporters) s->add_failure_report(id(D), id(r), 50000);
    const std::vector<NodeId> failed = fail_by_quorum(*s, 50500);
    EXPECT_EQ(!failed.empty(), c.fail) << c.name;
    EXPECT_EQ((flags_of(*s, D) & FAIL) != 0, c.fail) << c.name;
    // FAIL replaces PFAIL: a node the quorum has failed must not carry both flags.
    if (c.fail) { EXPECT_EQ(flags_of(*s, D) & PFAIL, 0u) << c.name; }
  }
  // A report older than twice the node timeout no longer counts.
  auto s = state_with(A, {{A, MYSELF | MASTER}, {B, MASTER}, {C, MASTER}, {D, MASTER | PFAIL}}, {.node_timeout_ms = 1000});
  own(*s, 0, 99, A);
  own(*s, 100, 199, B);
  own(*s, 200, 299, C);
  s->add_failure_report(id(D), id(B), 50000);
  // The report is 52001 - 50000 = 2001 ms old, one more than the 2000 ms allowed. Only this
  // master's own voice is left, and 1 > 1 is false.
  EXPECT_TRUE(fail_by_quorum(*s, 52001).empty());
}

TEST(BusFailureDetection, LostDatasetFenceTable) {
  // A (this node) came back without its dataset with B as its replica; the
  // tick lifts the fence only when no replica is left that could take over,
  // and a replica that has taken over is no failed one.
  struct Case {
    const char* name;
    uint32_t b_flags;
    bool long_ago;  // the fence went up past the time a replica has to ask
    const char* lifted;  // the reason logged, or none
  };
  const Case cases[] = {
      {"a live replica", REPLICA, false, nullptr},
      {"a failed replica", REPLICA | FAIL, false, "every replica of it has failed: none can take over"},
      {"a live replica that never asked", REPLICA, true,
       "no replica able to take over has asked for a sync in 30 s (an older version?)"},
      {"its replica took over: it holds what this node lost", MASTER, false, nullptr},
      {"a node whose role is not heard yet (a master this node took over from)", 0, false, nullptr},
      {"its replica took over and has not taken its slots in all that time", MASTER, true,
       "the node that holds its data has not taken its slots in 30 s"},
      {"its replica took over and failed since", MASTER | FAIL, false,
       "every replica of it has failed: none can take over"},
  };
  for (const Case& c : cases) {
    // B starts as A's replica in each row and the fence goes up in that setting. The row's own
    // role is applied afterwards, as a change that happened while the fence was already standing.
    auto s = state_with(A, {{A, MYSELF | MASTER, std::nullopt, 1}, {B, REPLICA, A, 1}, {C, MASTER, std::nullopt, 2}},
                        {.node_timeout_ms = 2000});
    own(*s, 0, 99, A);
    own(*s, 100, 16383, C);
    // One clock value serves both the raising and the check, so the fence is exactly 0 or 31000 ms
    // old however slowly the test runs. 31 s is just past the 30 s named in the logged reasons.
    const uint64_t now = now_ms();
    s->raise_lost_dataset_fence(0, c.long_ago ? now - 31000 : now);
    {
      lock_order::Write w(s->nodes_lock);
      auto& b = s->nodes.at(id(B));
      b.flags = c.b_flags;
      // A node that is not a replica must not keep pointing at A as its master, or the row would
      // describe a mixed role.
      if ((c.b_flags & REPLICA) == 0) b.master_id.reset();
    }
    LogLines log("lost_dataset_fence");
    check_lost_dataset_fence(*s, now);
    // A row without a reason expects the fence to stay up; a row with one expects it to be down
    // and the reason logged.
    EXPECT_EQ(s->lost_dataset.load(), c.lifted == nullptr) << c.name;
    if (c.lifted != nullptr) {
      EXPECT_NE(log.text().find(std::string("Cluster: Lost-dataset fence lifted: ") + c.lifted), std::string::npos)
          << c.name << ": " << log.text();
    }
  }
}

// The steps share one state and one repl, so each builds on the values left by the step before it
// and their order matters.
TEST(BusFailureDetection, TooStaleToStandTable) {
  velmor::replication::ReplState repl;
  repl.ping_period_secs.store(10);
  auto s = state_with(A, {{A, MYSELF | REPLICA, B}, {B, MASTER}}, {.node_timeout_ms = 15000});
  s->replica_validity_factor.store(10);
  const uint64_t now = 1'000'000'000;
  // Limit: 15 s × 10 + 10 s = 160 s; the node timeout is not counted in the age.
  repl.session_stamp_ms.store(now - 170'000);
  EXPECT_EQ(too_stale_to_stand(*s, repl, now), std::nullopt);
  repl.session_stamp_ms.store(now - 180'000);
  EXPECT_EQ(too_stale_to_stand(*s, repl, now),
            "its data is 165 s old, counted from when it was last in step with its master, more than the 160 s "
            "cluster-replica-validity-factor 10 allows");
  // A stamp of 0 means no known time, not a very old one, and so gets a reason of its own instead
  // of a computed age.
  repl.session_stamp_ms.store(0);
  EXPECT_EQ(too_stale_to_stand(*s, repl, now),
            "it has not been in step with its master since it started, so the age of its data is not known "
            "(cluster-replica-validity-factor 10; 0 lets it stand)");
  // Factor 0 turns the age check off, even though the stamp is still 0 and the age unknown.
  s->replica_validity_factor.store(0);
  EXPECT_EQ(too_stale_to_stand(*s, repl, now), std::nullopt);
  // An unfinished full sync is refused even with factor 0: that setting accepts old data, not
  // partial data.
  repl.full_sync_in_progress.store(true);
  EXPECT_EQ(too_stale_to_stand(*s, repl, now),
            "it has not finished loading its last full sync from the master and streamed since: it may hold part of "
            "the master's data, or none of it");
}

TEST(BusElection, TickStandsCountsWinsAndAbandons) {
  velmor::replication::ReplState repl;
  // Here this node is D, the replica of the failed master A. B and C are the two masters whose
  // votes it can collect.
  auto s = state_with(D, {{D, MYSELF | REPLICA, A}, {A, MASTER | FAIL}, {B, MASTER}, {C, MASTER}},
                      {.node_timeout_ms = 1500});
  own(*s, 0, 99, A);
  own(*s, 100, 199, B);
  own(*s, 200, 299, C);
  // With factor 0 the age of the data cannot keep D from standing, so the steps below depend on
  // the election alone.
  s->replica_validity_factor.store(0);
  const uint64_t now = now_ms();
  // The first look asks the caller to stand and sets failover_running. That flag makes the second
  // look, with the same inputs, return Nothing, so two ticks cannot start two standing tasks.
  ElectionStep step = election_step(*s, &repl, now);
  EXPECT_EQ(step.kind, ElectionStep::Kind::Stand);
  EXPECT_EQ(step.master, id(A));
  EXPECT_TRUE(s->failover_running.load());
  EXPECT_EQ(election_step(*s, &repl, now).kind, ElectionStep::Kind::Nothing) << "one standing task at a time";

  LogLines log("bus_election");
  const uint64_t epoch = s->start_election(id(A), false, std::nullopt).value();
  // record_vote returns the votes counted so far for that epoch, or 0 when the vote is not
  // counted, as after the win below.
  EXPECT_EQ(s->record_vote(id(B), epoch), 1u);
  EXPECT_EQ(election_step(*s, &repl, now_ms()).kind, ElectionStep::Kind::Nothing) << "1 of 2 votes";
  EXPECT_EQ(s->record_vote(id(C), epoch), 2u);
  step = election_step(*s, &repl, now_ms());
  EXPECT_EQ(step.kind, ElectionStep::Kind::Won);
  EXPECT_EQ(step.epoch, epoch);
  EXPECT_NE(log.text().find("Cluster: Won election at epoch " + std::to_string(epoch) + " (2 votes, quorum 2)"),
            std::string::npos);
  EXPECT_EQ(s->record_vote(id(B), epoch), 0u) << "a won election counts no more votes";

  // Short of the quorum after 10 s: abandoned.
  const uint64_t e2 = s->start_election(id(A), false, std::nullopt).value();
  s->record_vote(id(B), e2);
  // The clock value passed in is moved 10001 ms ahead instead of sleeping, which puts the election
  // just past its 10 s with one vote of the two it needs.
  EXPECT_EQ(election_step(*s, &repl, now_ms() + 10'001).kind, ElectionStep::Kind::Nothing);
  EXPECT_NE(log.text().find("Cluster: Election at epoch " + std::to_string(e2) + " timed out with 1 of 2 votes — abandoning"),
            std::string::npos);
  {
    // The lock lives in its own block so that it is released before the calls that follow, which
    // work on the same election.
    lock_order::Hold g(s->election_mu);
    EXPECT_FALSE(s->election.has_value());
  }

  // The master recovered: a plain election is dropped, a forced one goes on
  // until its deadline.
  set_flags(*s, A, MASTER);
  s->start_election(id(A), false, std::nullopt);
  election_step(*s, &repl, now_ms());
  {
    lock_order::Hold g(s->election_mu);
    EXPECT_FALSE(s->election.has_value());
  }
  // The forced election has its own deadline of 5 s. The look made now leaves it alone although A
  // is healthy, and the look at exactly the deadline ends it: reaching the deadline is enough. No
  // vote was recorded, hence 0 of 2 in the log.
  const uint64_t deadline = now_ms() + 5000;
  const uint64_t e3 = s->start_election(id(A), true, deadline).value();
  election_step(*s, &repl, now_ms());
  {
    lock_order::Hold g(s->election_mu);
    EXPECT_TRUE(s->election.has_value());
  }
  election_step(*s, &repl, deadline);
  EXPECT_NE(log.text().find("Cluster: Manual failover abandoned: the election at epoch " + std::to_string(e3) +
                            " was not won in time (0 of 2 votes)"),
            std::string::npos);
}

// Sets up a voter for which a request from D at epoch 6 is good in every respect. Each test then
// spoils one thing, so a refusal can be put down to that change.
class BusVote : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory.
    // Tests within one process share the name, which works because TearDown removes the directory
    // before the next SetUp.
    dir_ = std::filesystem::temp_directory_path() / ("bus_vote_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    conf_ = (dir_ / "nodes.conf").string();
    // C votes; A failed; D is A's replica; B is the other master.
    s_ = state_with(C, {{C, MYSELF | MASTER}, {A, MASTER | FAIL}, {B, MASTER}, {D, REPLICA, A}},
                    {.node_timeout_ms = 1500, .config_file = conf_, .current_epoch = 5});
    own(*s_, 0, 99, A);
    own(*s_, 100, 199, B);
    own(*s_, 200, 299, C);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // D asks to replace its master A. The voter's current epoch is 5, so epoch 6 is the first new
  // one.
  message::FailoverAuthRequest request(uint64_t epoch, bool force = false) {
    message::FailoverAuthRequest r;
    r.sender_id = id(D);
    r.request_epoch = epoch;
    r.master_id = id(A);
    r.force = force;
    return r;
  }
  std::filesystem::path dir_;
  std::string conf_;
  std::shared_ptr<ClusterState> s_;
};

TEST_F(BusVote, OneVotePerEpochAndPerFailedMaster) {
  // Epoch 4 is behind the voter's 5. The refusal leaves the vote free, as the request for epoch 6
  // right after it is granted.
  EXPECT_FALSE(answer_vote_request(s_, request(4)).has_value()) << "below the current epoch";
  auto ack = answer_vote_request(s_, request(6));
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(std::get<message::FailoverAuthAck>(*ack), (message::FailoverAuthAck{id(C), 6}));
  EXPECT_EQ(s_->last_vote_epoch.load(), 6u);
  EXPECT_EQ(s_->current_epoch.load(), 6u);
  // By the time the answer is returned the config file has been written. file_size() throws if the
  // file does not exist, so a missing save fails the test too.
  EXPECT_NE(std::filesystem::file_size(conf_), 0u);
  // Epoch 7 is newer than the last vote, so the epoch rule would let it through. It is refused
  // because a vote for A's replacement was given less than 2 × 1500 = 3000 ms ago.
  EXPECT_FALSE(answer_vote_request(s_, request(7)).has_value()) << "same failed master within 2 × node timeout";
}

TEST_F(BusVote, RefusalsTable) {
  struct Case {
    const char* name;
    std::function<void(ClusterState&)> setup;
    bool force;
  };
  const Case cases[] = {
      {"master only PFAIL without force", [](ClusterState& s) { set_flags(s, A, MASTER | PFAIL); }, false},
      {"sender follows another master", [](ClusterState& s) {
         lock_order::Write w(s.nodes_lock);
         s.nodes.at(id(D)).master_id = id(B);
       }, false},
      {"voter is a replica", [](ClusterState& s) { set_flags(s, C, MYSELF | REPLICA); }, false},
      {"voter owns no slot", [](ClusterState& s) { own(s, 200, 299, std::nullopt); }, false},
  };
  for (const auto& c : cases) {
    // The framework has already run SetUp once; running it again per row replaces the state, so no
    // flag, slot or vote carries over. The TearDown at the end of the row removes the files as
    // well.
    SetUp();
    c.setup(*s_);
    EXPECT_FALSE(answer_vote_request(s_, request(6, c.force)).has_value()) << c.name;
    TearDown();
  }
  // The last row removed the directory, and a vote is granted only once it is saved, so the
  // fixture has to be built again before a request that should succeed.
  SetUp();
  set_flags(*s_, A, MASTER);
  EXPECT_TRUE(answer_vote_request(s_, request(6, true)).has_value()) << "a healthy master is replaced by force";
}

TEST_F(BusVote, NoVoteUnlessItIsOnDisk) {
  // The temporary file cannot be written: the vote must not leave.
  std::filesystem::create_directories(dir_ / "nodes.conf.tmp");
  // A directory stands where the temporary file would go, so opening it for writing fails even for
  // root, which a read-only permission would not ensure.
  LogLines log("bus_vote");
  EXPECT_FALSE(answer_vote_request(s_, request(6)).has_value());
  EXPECT_NE(log.text().find("Cluster: Not voting for " + D + " at epoch 6: could not save the cluster config: "),
            std::string::npos)
      << log.text();
  EXPECT_EQ(s_->current_epoch.load(), 6u) << "the raised epochs stay in memory";
}

TEST(BusHeldWrites, WhatAPongSaysOfThisNodeAndThoseFollowingIt) {
  auto gossip = [](const std::string& who, uint32_t flags) {
    message::GossipEntry g;
    g.id = id(who);
    g.flags = flags;
    return g;
  };
  struct Case {
    const char* name;
    std::vector<message::GossipEntry> gossip;
    bool holds_it_fail;
    std::optional<NodeId> names_master;
  };
  const Case cases[] = {
      {"a follower as a replica", {gossip(D, REPLICA)}, false, std::nullopt},
      {"a follower as a failed master", {gossip(C, MASTER), gossip(D, MASTER | FAIL)}, false, id(D)},
      {"this node failed", {gossip(A, MASTER | FAIL)}, true, std::nullopt},
      {"this node suspected only", {gossip(A, MASTER | PFAIL)}, false, std::nullopt},
  };
  // D is both a follower and a candidate, so gossip about it can fill names and names_master. C,
  // which is neither, is passed over in the second row although it is gossiped as a master.
  Candidates who;
  who.followers = {id(D)};
  who.candidates = {id(D)};
  for (const Case& c : cases) {
    message::Pong pong;
    pong.sender_id = id(B);
    pong.sender_flags = MASTER;
    pong.gossip = c.gossip;
    // The arguments after the message are the node that was asked, this node, and the nodes whose
    // mention matters.
    const std::optional<Answer> a = answer_from(message::BusMessage(pong), id(B), id(A), who);
    // Must stop the test on failure, because the lines below dereference the answer.
    ASSERT_TRUE(a.has_value()) << c.name;
    EXPECT_TRUE(a->is_master) << c.name;
    EXPECT_EQ(a->holds_it_fail, c.holds_it_fail) << c.name;
    EXPECT_EQ(a->names_master, c.names_master) << c.name;
    EXPECT_EQ(a->names.size(), std::count_if(c.gossip.begin(), c.gossip.end(), [](const auto& g) { return g.id == id(D); }))
        << c.name << ": the candidates it still knows";
  }
  message::Pong other;
  other.sender_id = id(C);
  EXPECT_FALSE(answer_from(message::BusMessage(other), id(B), id(A), who).has_value())
      << "a PONG from another node than the one asked";
}

TEST(BusHeldWrites, VerdictTable) {
  const NodeId me = id(A);
  const std::string E(40, 'e');
  const std::string OLD(40, 'f');  // the master this node took over from
  auto answer = [](const std::string& who, bool master, std::optional<std::string> of, bool holds_fail) {
    Answer a;
    a.id = id(who);
    a.is_master = master;
    if (of) a.master_id = id(*of);
    a.holds_it_fail = holds_fail;
    return a;
  };
  // This helper and the next take an answer by value and return it changed, so they can be wrapped
  // around answer() inside the table.
  auto named_master = [](Answer a, const std::string& follower) {
    a.names_master = id(follower);
    return a;
  };
  auto naming = [](Answer a, const std::string& candidate) {
    a.names.push_back(id(candidate));
    return a;
  };
  // Every follower is also a candidate, one that could have replaced this node; those listed as
  // failed are only left out of live.
  auto followed_by = [](std::vector<std::string> followers, std::vector<std::string> failed = {}) {
    Candidates c;
    for (const std::string& f : followers) {
      c.followers.push_back(id(f));
      c.candidates.push_back(id(f));
      if (std::find(failed.begin(), failed.end(), f) == failed.end()) c.live.push_back(id(f));
    }
    return c;
  };
  // OLD is a candidate without being a follower: it may hold the master role again, but nothing
  // says yet that it follows this node.
  Candidates took_over;
  took_over.candidates = {id(OLD)};
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    Candidates who;
    uint64_t quorum;
    // No value means the hold can end; a text is the reason to go on holding writes.
    std::optional<std::string> verdict;
    // When true, one of two proofs is enough: the word of the replicas, or answers from a quorum
    // of masters. When false both are needed, and the verdict names just the missing one.
    bool either = true;  // a start or silence hold
  };
  const std::string short_1_of_2 = "1 of the 2 masters it needs have answered, itself counted";
  // This node counts towards the quorum, so quorum 2 needs one other master. In the row with D and
  // E, B's answer makes 2 of 3 and B still names E, so both proofs fail and both are reported.
  // Where no answer names E, it is not waited for. A contradiction, such as a promoted replica,
  // holds writes even though B's answer completes the quorum.
  const Case cases[] = {
      {"alone with quorum 1, nobody answered", {}, {}, 1, std::nullopt},
      {"one other master for quorum 2", {answer(B, true, std::nullopt, false)}, {}, 2, std::nullopt},
      {"nobody for quorum 2", {}, {}, 2, short_1_of_2},
      {"a peer still holds it FAIL", {answer(B, true, std::nullopt, true)}, {}, 1, B + " still holds it FAIL"},
      // The only node that could have replaced it says it did not.
      {"its replica follows it, no master answered", {answer(D, false, A, false)}, followed_by({D}), 2, std::nullopt},
      {"its replica is silent, a quorum answered", {naming(answer(B, true, std::nullopt, false), D)},
       followed_by({D}), 2, std::nullopt},
      {"its replica is silent, nobody else answered", {}, followed_by({D}), 2,
       "its replica " + D + " has not answered, and " + short_1_of_2},
      {"a replica still known to a master that answered", {answer(D, false, A, false), naming(answer(B, true, std::nullopt, false), E)},
       followed_by({D, E}), 3, "its replica " + E + " has not answered, and 2 of the 3 masters it needs have answered, itself counted"},
      // Failed nodes are always gossiped: one that may have been elected and
      // failed since is named by every answer.
      {"a failed replica its other replica still names", {naming(answer(D, false, A, false), E)}, followed_by({D, E}, {E}),
       2, "its replica " + E + " has not answered, and " + short_1_of_2},
      {"a replica nobody that answered knows any more (forgotten)", {answer(D, false, A, false)}, followed_by({D, E}), 2,
       std::nullopt},
      {"a replica was promoted", {answer(B, true, std::nullopt, false), answer(D, true, std::nullopt, false)},
       followed_by({D}), 2, D + " is no longer its replica"},
      {"a replica follows another master", {answer(B, true, std::nullopt, false), answer(D, false, B, false)},
       followed_by({D}), 2, D + " is no longer its replica"},
      // A replica elected in its place and failed since answers nothing; a
      // master that heard of the election says so.
      {"a peer calls a replica a master", {named_master(answer(B, true, std::nullopt, false), D)}, followed_by({D}), 2,
       B + " says that its replica " + D + " is a master"},
      {"the master it took over from answers as a master", {answer(OLD, true, std::nullopt, false)}, took_over, 2,
       OLD + " does not say that it follows it, and " + short_1_of_2},
      {"the master it took over from follows it now", {answer(OLD, false, A, false)}, took_over, 2, std::nullopt},
      // A hold for a FAIL verdict or a manual failover: its replica may be
      // in an election its answer does not show yet.
      {"marked FAIL: its replica's word alone", {answer(D, false, A, false)}, followed_by({D}), 2, short_1_of_2, false},
      {"marked FAIL: a quorum without its replica", {answer(B, true, std::nullopt, false)}, followed_by({D}), 2,
       "its replica " + D + " has not answered", false},
      {"marked FAIL: both", {answer(B, true, std::nullopt, false), answer(D, false, A, false)}, followed_by({D}), 2,
       std::nullopt, false},
      {"marked FAIL: a failed replica is not waited for", {answer(B, true, std::nullopt, false)}, followed_by({D}, {D}),
       2, std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(held_verdict(c.answers, c.who, me, c.quorum, c.either), c.verdict) << c.name;
}

TEST(BusWatchdog, LooksTable) {
  // The flag is carried from look to look and updated by them, so the calls below form one
  // sequence and cannot be reordered.
  bool warned = false;
  EXPECT_EQ(watchdog_look(0, 50'000, warned), std::nullopt) << "never ticked: never warns";
  EXPECT_EQ(watchdog_look(40'000, 50'000, warned), std::nullopt) << "10 s is not more than 10 s";
  // 10001 ms is over the limit, and the text shows whole seconds, so it reads 10 s.
  EXPECT_EQ(watchdog_look(40'000, 50'001, warned),
            "Cluster: The cluster bus has not run for 10 s: this node is not heartbeating, and commands that read the "
            "cluster topology may not be answered");
  EXPECT_EQ(watchdog_look(40'000, 65'000, warned), std::nullopt) << "one warning per silence";
  EXPECT_EQ(watchdog_look(65'000, 66'500, warned), std::nullopt) << "1.5 s old: not running yet";
  // After a warning, a tick 999 ms old counts as running while one 1500 ms old did not. This
  // message also ends the warned period, which is why the 11 s silence in the next look is
  // reported again.
  EXPECT_EQ(watchdog_look(66'000, 66'999, warned), "Cluster: The cluster bus is running again");
  EXPECT_TRUE(watchdog_look(66'000, 77'000, warned).value_or("").starts_with("Cluster: The cluster bus has not run for 11 s"))
      << "a bus that stalls again warns again";
}

TEST(BusControl, VoteDelayAndControlFile) {
  EXPECT_EQ(parse_vote_delay("250"), 250u);
  // A delay of 0 is a real value and must stay distinct from no value, which stands for text that
  // is not wholly an unsigned number, for empty text and for a null pointer.
  EXPECT_EQ(parse_vote_delay("+0"), 0u);
  EXPECT_EQ(parse_vote_delay("-5"), std::nullopt);
  EXPECT_EQ(parse_vote_delay("5ms"), std::nullopt);
  EXPECT_EQ(parse_vote_delay(""), std::nullopt);
  EXPECT_EQ(parse_vote_delay(nullptr), std::nullopt);
  const auto path = std::filesystem::temp_directory_path() / ("bus_control_" + std::to_string(::getpid()));
  {
    // The stream is closed at the end of this block, which flushes the text to disk before it is
    // read back.
    std::ofstream f(path);
    f << " stall\n";
  }
  // The space before the word and the newline after it are trimmed, so a file written by a shell
  // echo matches. A file that does not exist reads as an empty string, not as an error.
  EXPECT_EQ(read_bus_control(path.string()), "stall");
  std::filesystem::remove(path);
  EXPECT_EQ(read_bus_control(path.string()), "");
}

}  // namespace
}  // namespace bus_failure_test
