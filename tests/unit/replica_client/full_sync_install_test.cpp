// A replica's full sync replacing its dataset (flush first or stage and swap,
// the guard, failures on either path) and the catch-up deletions after a
// continued stream.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "log_lines.h"
#include "base/loglevel.h"
#include "command_context/context.h"
#include "config/settings_in_force.h"
#include "persistence/snapshot/freeze.h"
#include "pipeline/handler.h"
#include "replication/digest.h"
#include "replication/propagate.h"
#include "replica_client/blocking.h"
#include "replica_client/full_sync.h"
#include "replica_client/guard.h"
#include "replication/state.h"
#include "store/store.h"
#include "sync/write_gate.h"
#include "snapshot_image.h"
#include "process/services.h"

using namespace velmor;
namespace rc = velmor::replica_client;

namespace {

using CommandWords = std::vector<std::string>;

// A node's services over a small store, filled by running commands.
struct Node {
  std::shared_ptr<command_context::Services> sv = process::new_services(store::new_store(16, 4));
  void run(const CommandWords& words, uint64_t database = 0) {
    uint64_t db = database;
    // The views point into `words`, which lives until the command has run.
    std::vector<std::string_view> argv(words.begin(), words.end());
    command_context::CommandContext ctx{.argv = argv, .db = db, .user = "default", .services = *sv};
    pipeline::execute_command(ctx);
  }
  // Keys are numbered from 0 under the prefix. Nodes filled with different prefixes share no key,
  // so equal digests after a sync mean that the old dataset was replaced and not merged.
  void fill(const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) run({"SET", prefix + std::to_string(i), "v"});
  }
  uint64_t keys() const { return rc::count_keys(sv->store); }
  uint64_t digest() const { return replication::digest::dataset_digest(sv->store); }
  std::string image() { return testing_support::image_of(sv->store); }
};

using testing_support::LogLines;

// The settings a test changes, put back after it.
class Settings {
 public:
  // The constructor only reads. A test sets what it needs afterwards through flush_first and
  // guard.
  Settings()
      : flush_(config::in_force::shared_services().repl.flush_before_load.load()),
        guard_(config::in_force::shared_services().repl.full_sync_guard.load()) {}
  // A destructor does the restoring, so the settings also come back when an ASSERT leaves the test
  // early.
  ~Settings() {
    config::in_force::shared_services().repl.flush_before_load.store(flush_);
    config::in_force::shared_services().repl.full_sync_guard.store(guard_);
  }
  void flush_first(bool on) { config::in_force::shared_services().repl.flush_before_load.store(on); }
  // 0 turns the guard off, 1 refuses an empty master, and 2 also refuses one whose key count is
  // below the ratio.
  void guard(uint8_t mode) { config::in_force::shared_services().repl.full_sync_guard.store(mode); }

 private:
  bool flush_;
  uint8_t guard_;
};

// The stream id a sync brings differs from the one the replica already holds, so the resync point
// left behind tells whether the sync took effect.
const std::string SYNC_ID = std::string(40, 'a');
const std::string HELD_SYNC_ID = std::string(40, 'b');

struct Replica : Node {
  replication::ReplState& repl() { return *sv->repl; }
  uint64_t epoch() { return repl().replicaof_epoch.load(); }
  // `local` keys are written before the node becomes a replica (which refuses
  // client writes).
  explicit Replica(int local) {
    fill("local", local);
    repl().is_replica.store(true);
    // The point held from an earlier sync. A refusal has to leave it, a finished load replaces it,
    // and a load that fails after flushing clears it.
    repl().set_resync_point(replication::ResyncPoint{HELD_SYNC_ID, 77, 0});
  }
  // The payload is taken by value, so the caller's image can be used for several syncs. No origin
  // is passed, which keeps the guard's rule about a restarted master out of these tests, and the
  // epoch is the current one, so the sync does not count as superseded.
  std::optional<rc::SessionError> sync(std::string payload, rc::PayloadLoader load = rc::load_full_sync_payload) {
    return rc::install_full_sync(*sv, repl(), epoch(), payload, SYNC_ID, 1000, std::nullopt, load);
  }
};

std::string rdb_of_one_key() {
  std::string rdb = "REDIS0009";
  rdb += '\xFE';
  rdb += '\x00';
  // The length is given because the literal starts with a zero byte; without it the string would
  // be empty. The bytes are the value type, then key and value, each behind its length of 1.
  rdb += std::string("\x00\x01r\x01v", 5);
  rdb += '\xFF';
  // Eight zero bytes where the checksum belongs mean that the file carries none.
  rdb += std::string(8, '\0');
  return rdb;
}

TEST(FullSyncInstall, PathsReplaceTheDatasetAndRecordTheResyncPoint) {
  Node master;
  master.fill("m", 3);
  const std::string image = master.image();
  // Holds the same single key as the hand-made RDB, so its digest is what the replica must have
  // after loading that payload.
  Node rdb_master;
  rdb_master.run({"SET", "r", "v"});
  struct Case {
    const char* name;
    bool native;
    int local;
    bool flush_first;
    // The warning needs a native image, flush first and local keys, all together. With nothing to
    // drop, or with an RDB payload, the sync takes the staged path.
    bool warns;
  };
  const Case cases[] = {
      {"a native image into a replica with keys, swapdb: staged", true, 2, false, false},
      {"the same with flush first: dropped, then loaded", true, 2, true, true},
      {"a native image into an empty replica is staged", true, 0, true, false},
      {"an RDB payload never flushes first", false, 2, true, false},
  };
  for (const Case& c : cases) {
    Settings settings;
    settings.flush_first(c.flush_first);
    settings.guard(1);
    Replica r(c.local);
    LogLines log("full_sync");
    std::optional<rc::SessionError> e = r.sync(c.native ? image : rdb_of_one_key());
    // The message after << is evaluated only when the assertion fails, and then `e` holds an
    // error, so reading through it is fine.
    ASSERT_FALSE(e) << c.name << ": " << e->message;
    EXPECT_EQ(r.digest(), c.native ? master.digest() : rdb_master.digest()) << c.name;
    const std::string lines = log.text();
    // The numbers are those of the one case that warns: 2 local keys, and 3 in the master's image.
    const std::string warn = "Replication: Dropped the 2 local keys before loading 3 from the master";
    EXPECT_EQ(lines.find(warn) != std::string::npos, c.warns) << c.name << "\n" << lines;
    // The local count is the one from before the sync, even in the flush-first case, where those
    // keys are already gone when the line is written. It therefore has to be taken before the
    // flush.
    const std::string loaded = "Replication: Full sync loaded: " + std::to_string(c.native ? 3 : 1) +
                               " keys (0 with a TTL), replacing " + std::to_string(c.local) + " local keys";
    EXPECT_NE(lines.find(loaded), std::string::npos) << c.name << "\n" << lines;
    std::optional<replication::ResyncPoint> p = r.repl().resync_point();
    ASSERT_TRUE(p) << c.name;
    // Id and offset are the ones Replica::sync passes, in place of the held id and its offset 77.
    EXPECT_EQ(p->repl_id, SYNC_ID);
    EXPECT_EQ(p->offset, 1000u);
    EXPECT_EQ(p->db, 0u);
    // The flag must be down again once the install returns, on success as well as after the
    // refusals tested below.
    EXPECT_FALSE(r.repl().full_sync_in_progress.load()) << c.name;
    // In step with its master from the load on, before its stream has begun:
    // a master lost right after the sync leaves a replica that may stand.
    EXPECT_NE(r.repl().session_stamp_ms.load(), 0u) << c.name;
  }
}

TEST(FullSyncInstall, RefusalsAndBadPayloadsLeaveTheDatasetAlone) {
  // The image of an empty store is still a valid one, so it gets past the format check and it is
  // the guard that refuses it.
  Node empty_master;
  Node master;
  master.fill("m", 3);
  std::string image = master.image();
  // Five bytes are cut from the end, while the start that marks a native image stays. The payload
  // is still taken as native and fails there.
  const std::string damaged = image.substr(0, image.size() - 5);
  struct Case {
    const char* name;
    std::string payload;
    bool flush_first;
    rc::SessionError::Kind kind;
    std::string message_prefix;
  };
  // The two paths word a damaged image differently: the check before a flush puts the detail in
  // parentheses and adds that the dataset is untouched, while the staged load puts it after a
  // colon. The guard's refusal reads the same on both. An RDB value this server cannot hold gives
  // NotFollowing, which keeps it apart from damage on the link.
  const Case cases[] = {
      {"an empty master is refused before flushing", empty_master.image(), true, rc::SessionError::Kind::Refused,
       "the master has no keys, and this replica holds 10"},
      {"an empty master is refused after staging", empty_master.image(), false, rc::SessionError::Kind::Refused,
       "the master has no keys, and this replica holds 10"},
      {"a damaged image is found before flushing", damaged, true, rc::SessionError::Kind::Link,
       "full-sync payload is not a valid VMR image ("},
      {"a damaged image fails the staged load", damaged, false, rc::SessionError::Kind::Link,
       "full-sync payload is not a valid VMR image: "},
      {"an RDB value with no equivalent here is not followed", std::string("REDIS0009") + char(200), true,
       rc::SessionError::Kind::NotFollowing, "full-sync payload is not a valid RDB: "},
  };
  for (const Case& c : cases) {
    Settings settings;
    settings.flush_first(c.flush_first);
    settings.guard(1);
    // The ten keys are the "holds 10" in the expected messages.
    Replica r(10);
    const uint64_t before = r.digest();
    std::optional<rc::SessionError> e = r.sync(c.payload);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->kind, c.kind) << c.name << ": " << e->message;
    EXPECT_EQ(e->message.substr(0, c.message_prefix.size()), c.message_prefix) << c.name << ": " << e->message;
    // In this table, these two conditions together pick out the one case that fails in the check
    // made before flushing.
    if (c.flush_first && c.kind == rc::SessionError::Kind::Link) {
      EXPECT_NE(e->message.find("); the local dataset is untouched"), std::string::npos) << e->message;
    }
    EXPECT_EQ(r.digest(), before) << c.name;
    std::optional<replication::ResyncPoint> p = r.repl().resync_point();
    ASSERT_TRUE(p) << c.name;
    // The old point has to survive along with the old dataset: the two belong together, and the
    // next attempt can still ask to continue from there.
    EXPECT_EQ(p->repl_id, HELD_SYNC_ID) << c.name;
    EXPECT_FALSE(r.repl().full_sync_in_progress.load()) << c.name;
    // The stamp marks a replica as in step with its master, so a sync that loaded nothing must not
    // set it.
    EXPECT_EQ(r.repl().session_stamp_ms.load(), 0u) << c.name;
  }
}

// Fails whatever the payload is. A really damaged image would be caught by the check before the
// flush, so a loader like this is needed to reach a failure after it. The `false` says that the
// content is not something this server cannot hold, which makes the error a Link one.
std::variant<rc::StagedSync, rc::LoadFailure> failing_load(std::string_view, std::size_t, std::size_t) {
  return rc::LoadFailure{false, "full-sync payload is not a valid VMR image: broken on purpose"};
}

TEST(FullSyncInstall, FailedLoadAfterFlushingLeavesAnEmptyReplicaWithoutResyncPoint) {
  // Kept on purpose: flushing first bounds memory at the price of an empty
  // dataset when the load then fails; without a resync point the next
  // attempt asks for a full resync.
  Settings settings;
  settings.flush_first(true);
  Node master;
  master.fill("m", 3);
  Replica r(5);
  // The image itself is good, so it passes the check, the five local keys are dropped, and only
  // then does the load fail.
  std::optional<rc::SessionError> e = r.sync(master.image(), failing_load);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, rc::SessionError::Kind::Link);
  EXPECT_EQ(e->message, "full-sync payload is not a valid VMR image: broken on purpose");
  EXPECT_EQ(r.keys(), 0u);
  EXPECT_FALSE(r.repl().resync_point());
  EXPECT_FALSE(r.repl().full_sync_in_progress.load());
}

TEST(FullSyncInstall, AMovedEpochOrAMasterRoleEndsItUntouched) {
  Node master;
  master.fill("m", 3);
  for (bool moved_epoch : {true, false}) {
    Replica r(4);
    const uint64_t before = r.digest();
    std::string payload = master.image();
    uint64_t epoch = r.epoch();
    // Raising the number passed in has the same effect as the replica's own epoch moving on after
    // the session read it: the two no longer match.
    if (moved_epoch)
      ++epoch;
    else
      r.repl().is_replica.store(false);
    // Called directly, since Replica::sync would read the current epoch itself and could not pass
    // a stale one.
    std::optional<rc::SessionError> e =
        rc::install_full_sync(*r.sv, r.repl(), epoch, payload, SYNC_ID, 1000, std::nullopt);
    ASSERT_TRUE(e);
    // Both causes end in the same error, whole and not just in its kind, so a caller sees no
    // difference between a moved epoch and a lost replica role.
    EXPECT_EQ(*e, rc::SessionError::superseded());
    EXPECT_EQ(r.digest(), before);
  }
}

TEST(FullSyncSession, CutoffAndPayloadLimit) {
  // One second is added to the 100 before subtracting: 1'000'000 - 101 * 1000 = 899'000.
  EXPECT_EQ(rc::catch_up_cutoff(1'000'000, 100), 899'000u);
  EXPECT_EQ(rc::catch_up_cutoff(100'000, 100), 0u);  // floored at 0
  // Adding the extra second makes the product in milliseconds larger than 64 bits can hold. The
  // result must be 0, not a wrapped number that would pass for a real cutoff.
  EXPECT_EQ(rc::catch_up_cutoff(UINT64_MAX, UINT64_MAX / 1000), 0u);
  // The largest whole second that still fits below the clock: the result is 1615, so the floor
  // does not set in too early.
  EXPECT_EQ(rc::catch_up_cutoff(UINT64_MAX, UINT64_MAX / 1000 - 2), UINT64_MAX - (UINT64_MAX / 1000 - 1) * 1000);

  EXPECT_EQ(rc::payload_limit_from(1 << 20, uint64_t{1} << 30), 1u << 20);  // maxmemory when set
  // A maxmemory of 0 means none is set, and the second value becomes the limit. With neither, the
  // next line expects no limit in practice.
  EXPECT_EQ(rc::payload_limit_from(0, uint64_t{1} << 30), uint64_t{1} << 30);
  EXPECT_EQ(rc::payload_limit_from(0, std::nullopt), UINT64_MAX);
}

TEST(CatchUpDeletions, KeysDueBeforeTheCutoffGoInBatches) {
  // One shard, so that the deletion works through several full batches.
  store::Store s = store::new_store(2, 1);
  const uint64_t now = replication::unix_ms();
  const uint64_t cutoff = rc::catch_up_cutoff(now, 100);
  {
    // The entries go straight into the shard's map, which allows deadlines that are already past.
    // The block around it ends the write access before the deletion needs the same shard.
    store::ShardWrite w = store::shard_for(s, 1, "x").write();
    // The deadlines run from cutoff - 1000 down to cutoff - 3999, so all 3000 are due.
    for (int i = 0; i < 3000; ++i) w.map().insert_str_expiring("old" + std::to_string(i), "v", cutoff - 1000 - i);
    // A deadline equal to the cutoff stays, as the comparison is strict.
    w.map().insert_str_expiring("at-cutoff", "v", cutoff);
    // Expired a second ago but later than the cutoff, which lies 101 seconds back. The catch-up
    // leaves such a key alone.
    w.map().insert_str_expiring("recent", "v", now - 1000);
    w.map().insert_str_expiring("future", "v", now + 100000);
    w.map().insert_str("plain", "v");
  }
  // A cutoff of 0, which is also what catch_up_cutoff gives at its floor, deletes nothing.
  EXPECT_EQ(rc::delete_keys_expired_before(s, 0), 0u);
  // 3000 old keys and the 4 others. count_keys includes keys that are past their deadline but not
  // yet removed.
  EXPECT_EQ(rc::count_keys(s), 3004u);
  EXPECT_EQ(rc::delete_keys_expired_before(s, cutoff), 3000u);
  EXPECT_EQ(rc::count_keys(s), 4u);
  // A second run finds nothing left, so repeating the catch-up does no harm.
  EXPECT_EQ(rc::delete_keys_expired_before(s, cutoff), 0u);
}

TEST(CatchUpDeletions, HashFieldsDueBeforeTheCutoff) {
  Node n;
  n.run({"HSET", "h", "soon", "1", "late", "2", "plain", "3"});
  n.run({"HPEXPIRE", "h", "10000", "FIELDS", "1", "soon"});
  n.run({"HPEXPIRE", "h", "7200000", "FIELDS", "1", "late"});
  n.run({"HSET", "only-late", "f", "v"});
  n.run({"HPEXPIRE", "only-late", "7200000", "FIELDS", "1", "f"});
  // One hour ahead, between the two deadlines of 10 seconds and 2 hours. "soon" is therefore
  // before the cutoff without any waiting, and it has not expired by itself when the removal
  // counts it.
  const uint64_t cutoff = replication::unix_ms() + 3'600'000;
  EXPECT_EQ(rc::remove_fields_expired_before(n.sv->store, 0), 0u);
  EXPECT_EQ(rc::remove_fields_expired_before(n.sv->store, cutoff), 1u);
  std::vector<std::string_view> argv = {"HLEN", "h"};
  uint64_t db = 0;
  // The context is built by hand here because Node::run throws the reply away.
  command_context::CommandContext ctx{.argv = argv, .db = db, .user = "default", .services = *n.sv};
  // Three fields less "soon". "plain" has no deadline and stays, as does "late".
  EXPECT_EQ(pipeline::execute_command(ctx).reply, ":2\r\n");
  std::vector<std::string_view> argv2 = {"HLEN", "only-late"};
  command_context::CommandContext ctx2{.argv = argv2, .db = db, .user = "default", .services = *n.sv};
  // A hash with no field due before the cutoff keeps what it has.
  EXPECT_EQ(pipeline::execute_command(ctx2).reply, ":1\r\n");
}

}  // namespace
