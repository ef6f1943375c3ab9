// Where the replica session asks the cluster layer: the answer to
// "+LOSTDATA", and the origin the full-sync guard expects after
// "+FULLRESYNC". Without a cluster link a replica behaves as a lone one.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "command_context/context.h"
#include "config/settings_in_force.h"
#include "pipeline/handler.h"
#include "replica_client/cluster_hooks.h"
#include "replica_client/full_sync.h"
#include "replica_client/guard.h"
#include "replication/state.h"
#include "store/store.h"
#include "process/services.h"

namespace cluster_hooks_test {
namespace {

using namespace velmor;
using namespace velmor::replication;
using namespace velmor::replica_client;

// Node ids here are 40 characters long, the same length as the stream ids made of '1' and '2'
// further down, so a mix-up of the two shows in the content and not in the length.
const std::string MASTER(40, 'a');
const std::string OTHER(40, 'b');
// The text names 5 keys, so it matches only calls that pass 5 as the number of keys held. A case
// with another count needs its own message.
const std::string LOST_MSG = "the master lost its dataset in a restart, and this replica holds 5 keys of it";

// A link naming `master` as this node's master; its take-over answers
// `takes_over` and records what it was asked.
ClusterLink link_to(std::optional<std::string> master, bool takes_over, std::vector<std::string>* asked = nullptr) {
  ClusterLink l;
  // The answer is captured by value, so the link stays usable after link_to has returned. `asked`
  // below is a bare pointer, and the vector behind it must outlive the link.
  l.master_node_id = [master] { return master; };
  l.take_over = [takes_over, asked](const std::string& id, const std::string& reason) {
    // Id and reason go into one string, so that a single comparison checks both what was asked and
    // how often.
    if (asked) asked->push_back(id + " | " + reason);
    return takes_over;
  };
  return l;
}

// With the guard on and keys held, the answer is refused when the origin is unknown or is the
// master that lost its data. An origin of another master lets the session go on, and so does an
// empty replica or guard 0.
TEST(LostDataRefusal, KeepsTheDataOnlyWhenItIsOfTheLostStream) {
  struct Case {
    const char* name;
    uint64_t keys;
    std::optional<std::string> origin;
    uint8_t guard;
    bool refused;
  } cases[] = {
      {"keys, no origin, guard on", 5, std::nullopt, 1, true},
      {"keys of that master's stream", 5, MASTER, 2, true},
      {"keys of another master's stream", 5, OTHER, 1, false},
      {"no keys", 0, std::nullopt, 1, false},
      {"guard off", 5, std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh state without a cluster link, so a refusal carries the plain message
    // with no take-over ending.
    ReplState repl;
    repl.set_stream_origin(c.origin);
    const std::optional<SessionError> r = lost_data_refusal(repl, c.keys, MASTER, c.guard);
    ASSERT_EQ(r.has_value(), c.refused) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->kind, SessionError::Kind::NotSyncing) << c.name;
    EXPECT_EQ(r->message, LOST_MSG) << c.name;
  }
}

TEST(LostDataRefusal, TheClusterLayerMayTakeOver) {
  std::vector<std::string> asked;
  ReplState taking;
  // The link has to be in place before the question is put, because the refusal consults it while
  // it builds its message.
  taking.cluster_link.install(link_to(MASTER, true, &asked));
  const std::optional<SessionError> r = lost_data_refusal(taking, 5, MASTER, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, SessionError::Kind::NotSyncing);
  // The ending is added after the link has agreed. The reason handed to the link, checked on the
  // next line, is still without it.
  EXPECT_EQ(r->message, LOST_MSG + "; taking over from it");
  EXPECT_EQ(asked, std::vector<std::string>{MASTER + " | " + LOST_MSG});

  ReplState declining;
  declining.cluster_link.install(link_to(MASTER, false));
  // A link that declines does not lift the refusal: the session still ends, with the same message
  // as without a link.
  EXPECT_EQ(lost_data_refusal(declining, 5, MASTER, 1)->message, LOST_MSG);
}

TEST(ExpectedOrigin, OnlyAfterAShortOutageFromThisMastersOtherStream) {
  // A fixed clock is passed in, so the outage lengths in the table are exact and do not depend on
  // how fast the test runs.
  const uint64_t now = 1'000'000'000;
  const ResyncPoint held{std::string(40, '1'), 100, 0};
  const std::string fresh(40, '2');
  struct Case {
    const char* name;
    std::optional<std::string> master;  // the link's answer; none: no link
    std::optional<std::string> origin;
    std::optional<ResyncPoint> first;
    std::string id;
    // In milliseconds, on the same clock as `now`; 0 stands for a link that has not gone down.
    uint64_t down_since;
    bool expected;
  } cases[] = {
      {"down 59 s of a 60 s time-out", MASTER, MASTER, held, fresh, now - 59'000, true},
      {"link never down", MASTER, MASTER, held, fresh, 0, true},
      {"down longer than the time-out", MASTER, MASTER, held, fresh, now - 60'001, false},
      {"no resync point", MASTER, MASTER, std::nullopt, fresh, 0, false},
      {"same stream as the resync point", MASTER, MASTER, held, held.repl_id, 0, false},
      {"stream origin is another master", MASTER, OTHER, held, fresh, 0, false},
      {"no master node id", std::nullopt, MASTER, held, fresh, 0, false},
      {"no cluster link", std::nullopt, MASTER, held, fresh, 0, false},
  };
  for (const Case& c : cases) {
    ReplState repl;
    // The time-out is in seconds and the outage in milliseconds: 60 becomes 60'000, so 59'000 is
    // inside it and 60'001 just outside. The old value is kept and put back right after the call.
    const uint64_t timeout = repl.repl_timeout_secs.exchange(60);
    // The case's name decides whether a link is installed, so renaming "no cluster link" would
    // turn it into a second "no master node id" case. The string_view makes this a comparison of
    // text and not of pointers.
    if (std::string_view(c.name) != "no cluster link") repl.cluster_link.install(link_to(c.master, false));
    repl.set_stream_origin(c.origin);
    repl.master_link_down_since_ms.store(c.down_since);
    const std::optional<std::string> got = expected_origin(repl, c.first, c.id, now);
    repl.repl_timeout_secs.store(timeout);
    // When an origin is expected, it is the id the link names as master. The stream's recorded
    // origin has to equal that id, as the OTHER case shows.
    EXPECT_EQ(got, c.expected ? std::optional<std::string>(MASTER) : std::nullopt) << c.name;
  }
}

TEST(ClusterLinkCell, TheFirstLinkStays) {
  ReplState repl;
  // Before a link is installed the cell can already be asked: it knows no master and declines the
  // take-over, which is how a lone replica behaves.
  EXPECT_EQ(repl.cluster_link.master_node_id(), std::nullopt);
  EXPECT_FALSE(repl.cluster_link.take_over(MASTER, "why"));
  EXPECT_TRUE(repl.cluster_link.install(link_to(MASTER, true)));
  // The second install reports false and changes nothing. The two lines after it tell the links
  // apart, since the second would name OTHER and decline.
  EXPECT_FALSE(repl.cluster_link.install(link_to(OTHER, false)));
  EXPECT_EQ(repl.cluster_link.master_node_id(), MASTER);
  EXPECT_TRUE(repl.cluster_link.take_over(MASTER, "why"));
}

// A payload that stages `STAGED_KEYS` keys (the count is all the guard reads).
uint64_t STAGED_KEYS = 0;
std::variant<StagedSync, LoadFailure> staged_keys(std::string_view, std::size_t databases, std::size_t shards) {
  StagedSync staged{store::new_store(databases, shards)};
  // The store itself stays empty. The count is set by hand, which works because the guard judges
  // the staged sync by this field and does not count the store again.
  staged.keys = STAGED_KEYS;
  return staged;
}

TEST(FullSyncWithClusterLink, TakeOverFromAnEmptiedMasterAndOriginAfterTheLoad) {
  auto& guard = config::in_force::shared_services().repl.full_sync_guard;
  // The setting is shared by the whole process, so its old value is kept for the tests that run
  // after this one.
  const uint8_t guard_was = guard.exchange(1);
  auto sv = process::new_services(store::new_store(16, 4));
  for (int i = 0; i < 10; ++i) {
    const std::string key = "k" + std::to_string(i);
    std::vector<std::string_view> argv{"SET", key, "v"};
    uint64_t db = 0;
    command_context::CommandContext ctx{.argv = argv, .db = db, .user = "default", .services = *sv};
    pipeline::execute_command(ctx);
  }
  ReplState& repl = *sv->repl;
  // The role changes after the ten writes, since a replica refuses client writes and would stay
  // empty.
  repl.is_replica.store(true);
  std::vector<std::string> asked;
  repl.cluster_link.install(link_to(MASTER, true, &asked));
  const std::string new_id(40, 'c');

  // One key against ten held is below half: 1 * 100 is less than 10 * 50. The 50 in the expected
  // reason is the ratio in force, which this test does not set.
  STAGED_KEYS = 1;
  std::string payload = "payload";
  std::optional<SessionError> e =
      install_full_sync(*sv, repl, repl.replicaof_epoch.load(), payload, new_id, 5, MASTER, staged_keys);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, SessionError::Kind::NotSyncing);
  const std::string reason =
      "the master restarted without the stream this replica's dataset is from, and holds 1 keys, fewer than 50% of "
      "the 10 this replica holds";
  EXPECT_EQ(e->message, reason + "; taking over from it");
  EXPECT_EQ(asked, std::vector<std::string>{MASTER + " | " + reason});
  // The refusal comes before the swap, so all ten local keys are still there.
  EXPECT_EQ(count_keys(sv->store), 10u);

  // An accepted load records the link's master as the stream's origin.
  STAGED_KEYS = 10;
  payload = "payload";
  e = install_full_sync(*sv, repl, repl.replicaof_epoch.load(), payload, new_id, 5, MASTER, staged_keys);
  // Put back before the assertion, because a failing ASSERT returns from the test at once.
  guard.store(guard_was);
  ASSERT_FALSE(e) << e->message;
  EXPECT_EQ(repl.stream_origin(), MASTER);
}

}  // namespace
}  // namespace cluster_hooks_test
