// nodes.conf: the text a topology is saved as, and the reader start-up
// refuses a damaged file with.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

#include "cluster/persist.h"
#include "cluster/state.h"
#include "state_fixture.h"

namespace persist_test {
namespace {

using namespace velmor::cluster;

// Ids are exactly 40 characters: one of 39 is refused further down as an invalid node id. Using
// one repeated letter keeps each node easy to spot in a failure message.
const std::string A(40, 'a');
const std::string B(40, 'b');
const std::string C(40, 'c');

std::string three_nodes() {
  return A + " 127.0.0.1:7001@17001 myself,master,grant=1,by=vote,replaced=" + C + " - 0 0 1 connected 0-8191\n" +
         B + " 127.0.0.1:7002@17002,host-b master,grant=0,by=handover - 0 0 2 connected 8192-16382 16383\n" +
         C + " 127.0.0.1:7003@17003 slave " + A + " 5 6 1 connected\n" +
         "vars currentEpoch 2 lastVoteEpoch 1\n";
}

// A fresh directory of the test's own for a nodes.conf, removed at the end.
struct ConfDir {
  // The process id in the name keeps test processes that run at once apart. Clearing the directory
  // first drops what an earlier run with the same id may have left.
  explicit ConfDir(const std::string& name)
      : dir(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~ConfDir() { std::filesystem::remove_all(dir); }
  // Opens the file anew on each call, so it shows what is on disk now. A file that cannot be
  // opened reads as an empty string.
  std::string read() const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Must stay declared above path, whose initializer reads it: members are initialized in order of
  // declaration.
  const std::filesystem::path dir;
  const std::string path = (dir / "nodes.conf").string();
};

TEST(NodesConf, ParseThenRenderGivesTheSameTopology) {
  auto parsed = persist::parse(three_nodes());
  // parse gives either a ParsedFile or the error as a string. The message after << is evaluated
  // only when the assertion fails, so std::get does not throw on a good file.
  ASSERT_TRUE(std::holds_alternative<persist::ParsedFile>(parsed)) << std::get<std::string>(parsed);
  const persist::ParsedFile& f = std::get<persist::ParsedFile>(parsed);
  EXPECT_EQ(f.my_id.str(), A);
  EXPECT_EQ(f.current_epoch, 2u);
  EXPECT_EQ(f.last_vote_epoch, 1u);
  ASSERT_EQ(f.nodes.size(), 3u);
  // Both ends of both ranges are looked up, so a bound that is off by one shows: 8191 is A's last
  // slot and 8192 is B's first.
  EXPECT_EQ((*f.slots)[0]->str(), A);
  EXPECT_EQ((*f.slots)[8191]->str(), A);
  EXPECT_EQ((*f.slots)[8192]->str(), B);
  EXPECT_EQ((*f.slots)[16383]->str(), B);
  const ClusterNode& c = f.nodes.at(NodeId::from_valid(C));
  EXPECT_TRUE(c.has(REPLICA));
  EXPECT_EQ(c.master_id->str(), A);
  EXPECT_EQ(f.nodes.at(NodeId::from_valid(B)).hostname, "host-b");
  // A Rank holds the grant epoch, the config epoch and the basis. A's line has grant=1, config
  // epoch 1 and by=vote, which gives {1, 1, voted}.
  EXPECT_EQ(f.nodes.at(NodeId::from_valid(A)).rank(), (Rank{1, 1, EpochBasis::voted}));
  EXPECT_EQ(f.nodes.at(NodeId::from_valid(B)).rank(), (Rank{0, 2, EpochBasis::handed_over}));
  // Without rank words the grant reads as 0 and the basis as moved, while the config epoch still
  // comes from the line. The ranked flag tells these defaults from words that were really there.
  EXPECT_EQ(c.rank(), (Rank{0, 1, EpochBasis::moved}));
  EXPECT_FALSE(c.ranked) << "a line without the words: a node of an older version";
  EXPECT_TRUE(f.nodes.at(NodeId::from_valid(B)).ranked);
  EXPECT_EQ(f.nodes.at(NodeId::from_valid(A)).replaced_master, NodeId::from_valid(C));

  // Adjacent ranges of one owner are written as one range.
  const std::string text = persist::render(f.nodes, *f.slots, f.current_epoch, f.last_vote_epoch);
  // Apart from the merged range the text must come back byte for byte, including C's 5 and 6, the
  // host name and the missing rank words.
  std::string expected = three_nodes();
  expected.replace(expected.find("8192-16382 16383"), 16, "8192-16383");
  EXPECT_EQ(text, expected);
}

TEST(NodesConf, HandoverEpochsGoOnTheVarsLineAsRuns) {
  // On the vars line, after the pairs an older reader knows, which passes
  // over the rest; a file without them gives every slot none.
  std::string text = three_nodes();
  // The 16 characters replaced include the line break, so the added words end up on the vars line
  // and not on a line after it.
  text.replace(text.find("lastVoteEpoch 1\n"), 16, "lastVoteEpoch 1 handoverEpochs 5:4,7-9:6,16383:6\n");
  auto parsed = persist::parse(text);
  ASSERT_TRUE(std::holds_alternative<persist::ParsedFile>(parsed)) << std::get<std::string>(parsed);
  const persist::ParsedFile& f = std::get<persist::ParsedFile>(parsed);
  const HandoverEpochs& h = *f.handover_epochs;
  EXPECT_EQ(f.last_vote_epoch, 1u);
  // Slots 4, 6 and 10 lie just outside the runs 5 and 7-9 and must stay 0, which shows that a run
  // includes both its ends and nothing more.
  EXPECT_EQ(h[4], 0u);
  EXPECT_EQ(h[5], 4u);
  EXPECT_EQ(h[6], 0u);
  EXPECT_EQ(h[7], 6u);
  EXPECT_EQ(h[9], 6u);
  EXPECT_EQ(h[10], 0u);
  EXPECT_EQ(h[16383], 6u);
  std::string expected = three_nodes();
  expected.replace(expected.find("8192-16382 16383"), 16, "8192-16383");
  const std::string rendered = persist::render(f.nodes, *f.slots, f.current_epoch, f.last_vote_epoch, &h);
  EXPECT_EQ(rendered, expected.replace(expected.find("lastVoteEpoch 1\n"), 16,
                                       "lastVoteEpoch 1 handoverEpochs 5:4,7-9:6,16383:6\n"));
  // The two calls differ in the last argument alone, so a change in nothing but hand-over epochs
  // still has to change the fingerprint.
  EXPECT_NE(persist::topology_fingerprint(f.nodes, *f.slots, 2, 1, &h),
            persist::topology_fingerprint(f.nodes, *f.slots, 2, 1, nullptr));

  auto plain = persist::parse(three_nodes());
  const HandoverEpochs& none = *std::get<persist::ParsedFile>(plain).handover_epochs;
  EXPECT_TRUE(std::all_of(none.epoch.begin(), none.epoch.end(), [](uint64_t e) { return e == 0; }));
  // A table of zeros must render like no table at all: the handoverEpochs word is left out, not
  // written with an empty list.
  EXPECT_EQ(persist::render(f.nodes, *f.slots, 2, 1, &none), persist::render(f.nodes, *f.slots, 2, 1));
}

TEST(NodesConf, DamagedFilesAreRefusedWithTheLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A sound first line with the myself flag, so that the refusal comes from what is appended, and
  // the line it names is 2.
  const std::string good = A + " 127.0.0.1:7001@17001 myself,master - 0 0 0 connected\n";
  // Each text has its fault in one place, mostly just past a limit: slot 16384 where 16383 is the
  // last, or port 70020 above 65535. The first has two bad lines, and the error must name the
  // earlier one. In 0:1,16384:4 one bad run refuses the whole list, though 0:1 is fine.
  const Case cases[] = {
      {good + B + " 127.0.0.1:7002@17002 master - 0 0 connected\n" + "x\n",
       "nodes.conf line 2: expected >=8 fields, got 7"},
      {good + std::string(39, 'b') + " 127.0.0.1:7002@17002 master - 0 0 0 connected\n",
       "invalid node id on line 2"},
      {good + B + " 127.0.0.1:7002 master - 0 0 0 connected\n", "invalid address on line 2"},
      {good + B + " 127.0.0.1:70020@17002 master - 0 0 0 connected\n", "invalid address on line 2"},
      {good + B + " 127.0.0.1:7002@17002 master - 0 0 0 connected 5-16384\n",
       "invalid slot spec '5-16384' on line 2"},
      {good + B + " 127.0.0.1:7002@17002 master - 0 0 0 connected 9-3\n", "invalid slot spec '9-3' on line 2"},
      {good + B + " 127.0.0.1:7002@17002 master - 0 0 0 connected x\n", "invalid slot spec 'x' on line 2"},
      {good + "vars currentEpoch 1 lastVoteEpoch 0 handoverEpochs 9-3:4\n",
       "invalid hand-over epochs '9-3:4' on line 2"},
      {good + "vars currentEpoch 1 lastVoteEpoch 0 handoverEpochs 0:1,16384:4\n",
       "invalid hand-over epochs '0:1,16384:4' on line 2"},
      {good + "vars currentEpoch 1 lastVoteEpoch 0 handoverEpochs 5\n", "invalid hand-over epochs '5' on line 2"},
      {B + " 127.0.0.1:7002@17002 master - 0 0 0 connected\n", "nodes.conf: no node has the 'myself' flag"},
      {"", "nodes.conf: no node has the 'myself' flag"},
  };
  for (const Case& c : cases) {
    auto parsed = persist::parse(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text;
    EXPECT_EQ(std::get<std::string>(parsed), c.error) << c.text;
  }
}

TEST(NodesConf, HandOversHeardOnlyWithheldStaySoAcrossARestart) {
  auto parsed = persist::parse(three_nodes());
  // A mutable reference into the parsed result: the edits below change the very topology that is
  // rendered and compared.
  persist::ParsedFile& f = std::get<persist::ParsedFile>(parsed);
  HandoverEpochs& h = *f.handover_epochs;
  // Slots 7 to 12 get epoch 4, then slot 9 gets 6, which splits them into the runs 7-8:4, 9:6 and
  // 10-12:4. The unannounced slots 8 to 10 cross those borders yet are written as one range, since
  // that list does not depend on the epochs.
  for (std::size_t i = 7; i <= 12; ++i) h[i] = 4;
  h[9] = 6;
  h.unannounced.set(8);
  h.unannounced.set(9);
  h.unannounced.set(10);
  h.unannounced.set(100);  // no hand-over there: nothing to say
  const std::string text = persist::render(f.nodes, *f.slots, f.current_epoch, f.last_vote_epoch, &h);
  EXPECT_NE(text.find(" handoverEpochs 7-8:4,9:6,10-12:4 unannouncedHandovers 8-10\n"), std::string::npos) << text;
  auto back = persist::parse(text);
  ASSERT_TRUE(std::holds_alternative<persist::ParsedFile>(back)) << std::get<std::string>(back);
  const HandoverEpochs& b = *std::get<persist::ParsedFile>(back).handover_epochs;
  // Every slot is compared, slot 100 too. Its unannounced bit is set in h but not written, so
  // announced() has to give the same answer for a slot without a hand-over whether the bit is set
  // or not.
  for (std::size_t i = 0; i < SLOTS; ++i) {
    EXPECT_EQ(b[i], h[i]) << i;
    EXPECT_EQ(b.announced(i), h.announced(i)) << i;
  }
  // misread compares a text with the topology it was made from; nullopt means that it reads back
  // the same.
  EXPECT_EQ(persist::misread(text, f.nodes, *f.slots, f.current_epoch, f.last_vote_epoch, &h), std::nullopt);
  // The epoch of slot 8 stays 4 and just its unannounced bit is cleared, while the text still
  // lists 8-10. A difference in that bit alone must be reported.
  h.unannounced.reset(8);
  EXPECT_EQ(persist::misread(text, f.nodes, *f.slots, f.current_epoch, f.last_vote_epoch, &h).value_or(""),
            "the hand-over epoch of slot 8 would read back otherwise");
  auto bad = persist::parse(three_nodes() + "vars currentEpoch 2 unannouncedHandovers 9-3\n");
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_EQ(std::get<std::string>(bad), "invalid unannounced hand-overs '9-3' on line 5");
}

TEST(NodesConf, AnEpochThatCannotBeRaisedIsRefusedAndTheLastThatCanIsRead) {
  // Each epoch the file keeps, at 2^64-1 (nothing can follow it) and at
  // 2^64-2 (the last that can be raised).
  const auto file = [](const std::string& e) {
    return std::vector<std::pair<std::string, std::string>>{
        {A + " 127.0.0.1:7001@17001 myself,master - 0 0 " + e + " connected\nvars currentEpoch 0\n",
         "config epoch " + e + " on line 1"},
        {A + " 127.0.0.1:7001@17001 myself,master,grant=" + e + ",by=vote - 0 0 0 connected\n",
         "grant epoch " + e + " on line 1"},
        {A + " 127.0.0.1:7001@17001 myself,master - 0 0 0 connected\nvars currentEpoch " + e + " lastVoteEpoch 0\n",
         "current epoch " + e + " on line 2"},
        {A + " 127.0.0.1:7001@17001 myself,master - 0 0 0 connected\nvars currentEpoch 0 lastVoteEpoch " + e + "\n",
         "last vote epoch " + e + " on line 2"},
        {A + " 127.0.0.1:7001@17001 myself,master - 0 0 0 connected\nvars currentEpoch 0 handoverEpochs 7:" + e + "\n",
         "hand-over epoch"},
    };
  };
  for (const auto& [text, what] : file("18446744073709551615")) {
    auto parsed = persist::parse(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << text;
    const std::string error = std::get<std::string>(parsed);
    // A hand-over epoch is refused as part of its list, so its error quotes the list and has other
    // wording than the four single epochs.
    if (what == "hand-over epoch")
      EXPECT_EQ(error, "invalid hand-over epochs '7:18446744073709551615' on line 2");
    else
      EXPECT_EQ(error, what + " cannot be raised: no epoch follows it");
  }
  for (const auto& [text, what] : file("18446744073709551614")) {
    auto parsed = persist::parse(text);
    ASSERT_TRUE(std::holds_alternative<persist::ParsedFile>(parsed)) << std::get<std::string>(parsed);
    const persist::ParsedFile& f = std::get<persist::ParsedFile>(parsed);
    const ClusterNode& own = f.nodes.at(f.my_id);
    // The other fields are 0, so the maximum is the epoch under test whichever field holds it. One
    // check thus serves all five files and shows that the value was read in full.
    EXPECT_EQ(std::max({own.config_epoch, own.grant_epoch, f.current_epoch, f.last_vote_epoch, (*f.handover_epochs)[7]}),
              18446744073709551614u)
        << text;
  }
}

TEST(NodesConf, GuardedSaveWritesOnlyChangesAndReportsAFailure) {
  const ConfDir conf("velmor_persist");
  const std::filesystem::path& dir = conf.dir;
  const std::string& path = conf.path;
  // Declared after conf, so it is destroyed first and the directory outlives the state that saves
  // into it.
  auto state = ClusterState::new_enabled(path, 15000);
  const auto read = [&] { return conf.read(); };

  ASSERT_EQ(persist::save_from_state(*state), std::nullopt);
  const std::string first = read();
  // A new state knows no address, ports or slots yet, hence ":0@0" and nothing after "connected".
  // This text must itself be one the writer accepts.
  EXPECT_EQ(first, state->myself() + " :0@0 myself,master - 0 0 0 connected\nvars currentEpoch 0 lastVoteEpoch 0\n");
  const uint64_t slots[] = {0, 1, 2, 100};
  ASSERT_TRUE(std::holds_alternative<uint64_t>(state->claim_slots(slots)));
  ASSERT_EQ(persist::save_from_state(*state), std::nullopt);
  EXPECT_NE(read().find("connected 0-2 100\n"), std::string::npos) << read();

  // The temporary name taken by a directory: the save fails, says why, and
  // the file keeps its last good text.
  const std::string saved = read();
  // The state now differs from the file, so a file left unchanged below means that the save
  // failed, not that it had nothing to write.
  state->current_epoch.store(7);
  // A directory cannot be opened for writing even by root, so the failure does not depend on the
  // user who runs the tests.
  std::filesystem::create_directory(dir / "nodes.conf.tmp");
  const std::optional<std::string> error = persist::save_from_state(*state);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("nodes.conf.tmp"), std::string::npos) << *error;
  EXPECT_EQ(read(), saved);
}

// The writer's own reading of what it is about to write: a topology whose
// text the next start would refuse, or read as another one, leaves the file
// as it was and says why.
TEST(NodesConf, AFileThatWouldNotReadBackIsNotWritten) {
  const ConfDir conf("velmor_persist_back");
  const std::string& path = conf.path;
  auto parsed = persist::parse(three_nodes());
  persist::ParsedFile& f = std::get<persist::ParsedFile>(parsed);
  // Puts a good file in place first; without one, the cases could not show that a refused save
  // leaves the old text alone.
  ASSERT_EQ(persist::save(path, f.nodes, *f.slots, 2, 1), std::nullopt);
  const std::string good = conf.read();

  struct Case {
    const char* name;
    std::string ip;
    std::string hostname;
    std::string why;
  };
  const Case cases[] = {
      {"a line break in a host name", "127.0.0.1", "h\nx", "nodes.conf line 2: expected >=8 fields, got 2"},
      {"a blank in an address", "10.9.9.9 x", "", "invalid address on line 2"},
      {"a comma in an address", "a,b", "", "invalid address on line 2"},
      {"a host name that ends its line and begins another",
       "127.0.0.1", "h master - 0 0 2 connected 8192-16383\n" + std::string(40, 'd') + " 10.6.6.6:7000@17000",
       "node " + B + " would read back otherwise"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one case's bad address or host name does not carry over
    // into the next.
    NodeMap nodes = f.nodes;
    ClusterNode& b = nodes.at(NodeId::from_valid(B));
    b.ip = c.ip;
    b.hostname = c.hostname;
    const std::optional<std::string> error = persist::save(path, nodes, *f.slots, 2, 1);
    EXPECT_EQ(error.value_or(""), "refused to write " + path + ", which the next start would not read back as written: " + c.why)
        << c.name;
    EXPECT_EQ(conf.read(), good) << c.name;
  }
  // A table without this node, which no start could take as its own.
  EXPECT_NE(persist::save(path, NodeMap{}, *f.slots, 2, 1), std::nullopt);
  EXPECT_EQ(conf.read(), good);
}

TEST(NodesConf, AReplicaIsOnRecordOnceASyncedSaveNamesIt) {
  using velmor::replication::ReplicaRecord;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("velmor_record_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "nodes.conf").string();
  // A is this node and a master, B is its replica and C is another master. The config_file option
  // names the file that save_from_state writes.
  auto state = cluster_fixture::state_with(A,
                                           {{A, MYSELF | MASTER, {}, 1, "10.0.0.1", 7001},
                                            {B, REPLICA, A, 1, "10.0.0.2", 7002},
                                            {C, MASTER, {}, 2, "10.0.0.3", 7003}},
                                           {.config_file = path});
  int rechecks = 0;
  // The callback counts how often the set of replicas on disk is reported as changed.
  ASSERT_TRUE(state->replicas_on_disk_changed.set([&] { ++rechecks; }));
  // Takes the nodes lock for writing and gives it back on return, so call it without holding that
  // lock. It replaces the flags as a whole, so C stops being a master as it becomes A's replica.
  const auto follow_me = [&](const std::string& id) {
    lock_order::Write n(state->nodes_lock);
    ClusterNode& node = state->nodes.at(NodeId::from_valid(id));
    node.flags = REPLICA;
    node.master_id = NodeId::from_valid(A);
  };

  // Known by the id it proved, from the table, not yet from a file a crash
  // would leave; never by an address.
  EXPECT_EQ(state->replica_record(B), ReplicaRecord::missing);
  EXPECT_EQ(state->replica_record(C), ReplicaRecord::missing) << "a master";
  // The answers differ by cause: no_node when the id matches no other node in the table, missing
  // when the node is known but not on record as this node's replica, and unproven when no id was
  // given.
  EXPECT_EQ(state->replica_record(std::string(40, '9')), ReplicaRecord::no_node);
  EXPECT_EQ(state->replica_record(A), ReplicaRecord::no_node) << "this node itself";
  EXPECT_EQ(state->replica_record(""), ReplicaRecord::unproven);
  EXPECT_EQ(state->replica_record("10.0.0.2:7002"), ReplicaRecord::no_node) << "an address is no id";
  ASSERT_EQ(persist::save_from_state(*state), std::nullopt);
  EXPECT_EQ(state->replica_record(B), ReplicaRecord::on_disk);
  // The first save puts B on disk and calls back once; the second, of the same table, must not
  // call back again.
  EXPECT_EQ(rechecks, 1);
  ASSERT_EQ(persist::save_from_state(*state), std::nullopt);
  EXPECT_EQ(rechecks, 1) << "nothing changed";

  // A save whose syncs are deferred may leave the old file after a crash: C
  // is on record only once the next save, of the same table, is synced.
  follow_me(C);
  // This switch lives in persist and not in the state, so it is set back right after the one save
  // it is meant for.
  persist::DEFER_SYNC = true;
  ASSERT_EQ(persist::save_from_state(*state), std::nullopt);
  persist::DEFER_SYNC = false;
  EXPECT_EQ(state->replica_record(C), ReplicaRecord::missing);
  // The table is the same as in the deferred save, yet this save may not be skipped as unchanged:
  // C goes on record only through a synced one.
  ASSERT_EQ(persist::save_from_state(*state), std::nullopt);
  EXPECT_EQ(state->replica_record(C), ReplicaRecord::on_disk);

  // C leaves, and comes back while saves fail: on record only once one
  // succeeds.
  {
    // The braces release the write lock before the save that follows.
    lock_order::Write n(state->nodes_lock);
    ClusterNode& c = state->nodes.at(NodeId::from_valid(C));
    c.flags = MASTER;
    c.master_id.reset();
  }
  // This save records C as a master, which takes it off the record. Without it, the entry from the
  // earlier save would still stand when C comes back.
  ASSERT_EQ(persist::save_from_state(*state), std::nullopt);
  follow_me(C);
  std::filesystem::create_directory(dir / "nodes.conf.tmp");
  const std::optional<std::string> failed = persist::save_from_state(*state);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(state->replica_record(C), ReplicaRecord::missing);
  // The state keeps the text of the last failed save, the same one the caller got, until a save
  // succeeds and clears it.
  EXPECT_EQ(state->save_failure(), failed) << "the disk is named as what keeps it off";
  std::filesystem::remove(dir / "nodes.conf.tmp");
  ASSERT_EQ(persist::save_from_state(*state), std::nullopt);
  EXPECT_EQ(state->replica_record(C), ReplicaRecord::on_disk);
  EXPECT_EQ(state->save_failure(), std::nullopt);

  // A replica the table marks failed is not taken on its old word.
  {
    lock_order::Write n(state->nodes_lock);
    // FAIL is added and REPLICA and the master id stay, and no save follows. The answer must
    // change at once, so it depends on the live table as well as on what is on disk.
    state->nodes.at(NodeId::from_valid(C)).flags |= FAIL;
  }
  EXPECT_EQ(state->replica_record(C), ReplicaRecord::missing);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace persist_test
