// The write stream: SELECT rules, fan-out order to hub, taps and log, groups,
// the private path of replicas, expiry deletions and the replication state's
// tables.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_pause/client_pause.h"
#include "base/clock.h"
#include "command_context/context.h"
#include "persistence/aof/sink.h"
#include "persistence/aof/writer.h"
#include "replication/state.h"
#include "replication/write_stream.h"
#include "resp/write.h"
#include "store/store.h"
#include "recording_sink.h"
#include "process/services.h"

using namespace velmor;
using replication_test::RecordingSink;
using replication_test::cmd;
using replication::HubMsg;

namespace write_stream_test {

// Each test gets its own services over a new store. repl refers into services, so services must
// stay declared first: members are initialised in declaration order. Taps, hub and log are
// observed separately, through hub_bytes, a tap's receiver and sink.records.
class WriteStreamTest : public ::testing::Test {
 protected:
  WriteStreamTest() : services(process::new_services(store::new_store(16))), repl(*services->repl) {}

  // Runs one deterministic write through the stream in `db`.
  void write(std::vector<std::string_view> args, uint64_t in_db = 0, bool log = false, bool replicated = false) {
    db = in_db;
    command_context::CommandContext ctx{.argv = args, .db = db, .services = *services};
    ctx.aof = &sink;
    ctx.logs = log;
    ctx.replicated = replicated;
    // Held for the rest of the function, so the log switch is on exactly while the write goes
    // through the stream.
    const replication_test::LogSwitchedOn log_on;
    replication::replicate_one_write(ctx, args);
  }
  // Everything the hub got so far, one string per message.
  std::vector<std::string> hub_bytes() {
    // Draining empties the queue, so each expectation sees only what was sent since the previous
    // call. Messages that are not Bytes are taken and dropped.
    std::vector<std::string> out;
    while (std::optional<HubMsg> m = hub.try_recv())
      if (auto* b = std::get_if<replication::hub_msg::Bytes>(&*m)) out.push_back(*b->chunk);
    return out;
  }
  void with_replica() {
    // The replica starts at the current master offset in state 2, the state that
    // good_replica_count accepts. Without a registered replica or the log flag a write would have
    // no observer and the hub would stay empty.
    hub = repl.take_hub_receiver();
    repl.register_replica_at(1, "127.0.0.1", 7000, repl.master_offset.load(), 0, 2);
  }

  std::shared_ptr<command_context::Services> services;
  replication::ReplState& repl;
  replication::HubReceiver hub;
  RecordingSink sink;
  uint64_t db = 0;
};

TEST_F(WriteStreamTest, SelectRulesFollowTheDatabasesInUse) {
  with_replica();
  const std::string set = cmd({"SET", "k", "v"});
  // The offsets below are sums of these two sizes. SET k v is 4 bytes of array header, 9 for SET
  // and 7 for each one-letter argument: 27. A SELECT with a one-digit database is 4 + 12 + 7 = 23.
  ASSERT_EQ(set.size(), 27u);
  ASSERT_EQ(replication::select_command(5).size(), 23u);

  // First write after a registration: the stream's database is unknown.
  write({"SET", "k", "v"});
  // The SELECT and the write arrive as two messages here, unlike the bracketed form further down.
  EXPECT_EQ(hub_bytes(), (std::vector<std::string>{cmd({"SELECT", "0"}), set}));
  EXPECT_EQ(repl.master_offset.load(), 23u + 27u);
  EXPECT_EQ(repl.stream_db.load(), 0);

  write({"SET", "k", "v"});
  EXPECT_EQ(hub_bytes(), (std::vector<std::string>{set}));
  EXPECT_EQ(repl.master_offset.load(), 23u + 27u + 27u);

  // Clients use only database 0: a write elsewhere is bracketed back to 0.
  write({"SET", "k", "v"}, 3);
  // All 23 + 27 + 23 bytes travel as one message, so no other chunk can fall between the write and
  // the SELECT that restores database 0. stream_db therefore still reads 0 afterwards.
  EXPECT_EQ(hub_bytes(), (std::vector<std::string>{cmd({"SELECT", "3"}) + set + cmd({"SELECT", "0"})}));
  EXPECT_EQ(repl.stream_db.load(), 0);

  // Once another database was selected, every write carries its SELECT.
  repl.note_database_selected(3);
  write({"SET", "k", "v"}, 3);
  write({"SET", "k", "v"}, 3);
  EXPECT_EQ(hub_bytes(), (std::vector<std::string>{cmd({"SELECT", "3"}) + set, cmd({"SELECT", "3"}) + set}));
  // In this mode no SELECT 0 follows the write, so the stream is left in database 3.
  EXPECT_EQ(repl.stream_db.load(), 3);
}

TEST_F(WriteStreamTest, AWriteNobodyObservesGoesNowhere) {
  // Only the receiver is taken; no replica, tap or log is there to observe. The offset must not
  // move, and stream_db keeps -1, the unknown value, so a later observed write still begins with
  // its SELECT.
  hub = repl.take_hub_receiver();
  write({"SET", "k", "v"});
  EXPECT_TRUE(hub_bytes().empty());
  EXPECT_EQ(repl.master_offset.load(), 0u);
  EXPECT_EQ(repl.stream_db.load(), -1);
  EXPECT_TRUE(sink.records.empty());
}

TEST_F(WriteStreamTest, TheLogGetsEachChunkAndCountsItsBytes) {
  // The counter is shared by the whole process, so only the difference from its earlier value
  // means anything.
  const uint64_t before = persistence::aof::AOF_WRITTEN.load();
  write({"SET", "k", "v"}, 0, true);
  write({"SET", "k", "v"}, 0, true);
  // The SELECT is a record of its own, and the second write needs none because the stream is
  // already in database 0.
  EXPECT_EQ(sink.records, (std::vector<std::string>{cmd({"SELECT", "0"}), cmd({"SET", "k", "v"}), cmd({"SET", "k", "v"})}));
  EXPECT_EQ(persistence::aof::AOF_WRITTEN.load() - before, 23u + 27u + 27u);
  // The master path counts stream bytes even when only the log observes them.
  EXPECT_EQ(repl.master_offset.load(), 23u + 27u + 27u);
}

TEST_F(WriteStreamTest, ATransactionIsOneRecordAndOneChunk) {
  with_replica();
  write({"SET", "a", "0"});  // settles the stream's database
  (void)hub_bytes();
  // Taken after the settling write, so the differences below cover the group alone and no SELECT
  // appears inside its frame.
  const uint64_t offset = repl.master_offset.load();
  const uint64_t written = persistence::aof::AOF_WRITTEN.load();
  const std::string w1 = cmd({"SET", "k", "1"}), w2 = cmd({"INCR", "k"});
  {
    // The group collects the writes of this scope and hands them on when it is destroyed, which is
    // why the inner braces matter: the expectations after them would find nothing if the group
    // were still open.
    replication::PropagationGroup group(&sink, repl, nullptr);
    write({"SET", "k", "1"}, 0, true);
    write({"INCR", "k"}, 0, true);
    EXPECT_TRUE(sink.records.empty());  // held in the thread's group
  }
  const std::string framed = std::string(replication::MULTI_BYTES) + w1 + w2 + std::string(replication::EXEC_BYTES);
  EXPECT_EQ(sink.records, (std::vector<std::string>{framed}));
  // MULTI takes 4 + 4 + 7 = 15 bytes on the wire and EXEC takes 4 + 4 + 6 = 14. The brackets count
  // towards the log's bytes and the master offset just as the writes do.
  EXPECT_EQ(persistence::aof::AOF_WRITTEN.load() - written, 15u + w1.size() + w2.size() + 14u);
  EXPECT_EQ(hub_bytes(), (std::vector<std::string>{framed}));
  EXPECT_EQ(repl.master_offset.load() - offset, framed.size());

  // One write: bare, no brackets.
  sink.records.clear();
  {
    // The number of writes is known only when the group closes, so the choice between bare and
    // bracketed output is made there.
    replication::PropagationGroup group(&sink, repl, nullptr);
    write({"SET", "k", "1"}, 0, true);
  }
  EXPECT_EQ(sink.records, (std::vector<std::string>{w1}));
  EXPECT_EQ(hub_bytes(), (std::vector<std::string>{w1}));

  // No write: nothing at all.
  sink.records.clear();
  { replication::PropagationGroup group(&sink, repl, nullptr); }
  EXPECT_TRUE(sink.records.empty());
  EXPECT_TRUE(hub_bytes().empty());
  EXPECT_FALSE(replication::IN_GROUP);
  // Closing a group must clear both marks even when it held nothing; otherwise later writes on
  // this thread would still be treated as part of it.
  EXPECT_FALSE(persistence::aof::RECORD_GROUP.has_value());
}

TEST_F(WriteStreamTest, AReplicaFeedsTapsAndLogButNeverTheHub) {
  with_replica();
  // with_replica has already given the hub a registered replica, so its silence below comes from
  // the replicated flag and not from a lack of observers.
  auto [tap_tx, tap_rx] = replication::channel::make<replication::Chunk>();
  repl.attach_tap(9, tap_tx);
  EXPECT_EQ(repl.tap_count.load(), 1u);
  write({"SET", "k", "v"}, 0, true, /*replicated=*/true);
  EXPECT_TRUE(hub_bytes().empty());
  // On the replicated path this function leaves the offset alone; the master path would have added
  // 23 + 27 = 50.
  EXPECT_EQ(repl.master_offset.load(), 0u);
  // The log gets the chunks joined as one record; the taps one by one.
  EXPECT_EQ(sink.records, (std::vector<std::string>{cmd({"SELECT", "0"}) + cmd({"SET", "k", "v"})}));
  std::vector<std::string> tapped;
  while (auto c = tap_rx.try_recv()) tapped.push_back(**c);
  EXPECT_EQ(tapped, (std::vector<std::string>{cmd({"SELECT", "0"}), cmd({"SET", "k", "v"})}));
  repl.detach_tap(9);
  EXPECT_EQ(repl.tap_count.load(), 0u);
  repl.detach_tap(12345);  // unknown: nothing changes
}

TEST_F(WriteStreamTest, ASelectDuringAPauseHandOffIsNotWritten) {
  with_replica();
  // The pause deadline is global to the process, so it is saved here and put back at the end for
  // the tests that follow.
  const int64_t saved = client_pause::PAUSE_UNTIL_MS.load();
  // A deadline one minute ahead means the pause is in force while the SELECT is written.
  client_pause::PAUSE_UNTIL_MS.store(static_cast<int64_t>(base::clock::real_ms() + 60'000));
  write({"SELECT", "7"});
  EXPECT_TRUE(hub_bytes().empty());
  // A deadline one millisecond in the past counts as ended. The next write then goes through and
  // also resets the deadline to 0, which is checked below.
  client_pause::PAUSE_UNTIL_MS.store(static_cast<int64_t>(base::clock::real_ms() - 1));
  write({"SELECT", "7"});
  EXPECT_EQ(hub_bytes(), (std::vector<std::string>{cmd({"SELECT", "7"})}));
  // The client's own SELECT moves the stream's database, with no extra SELECT put in front of it.
  EXPECT_EQ(repl.stream_db.load(), 7);
  EXPECT_EQ(client_pause::PAUSE_UNTIL_MS.load(), 0);
  client_pause::PAUSE_UNTIL_MS.store(saved);
}

TEST_F(WriteStreamTest, ExpiryDeletionsReachTheHubAndTheGlobalLog) {
  with_replica();
  RecordingSink global;
  // Expiry has no command context to bring a sink, so its log record goes through the global
  // pointer. It points at a local object and must be cleared again before this test returns.
  persistence::aof::GLOBAL_AOF_TX = &global;
  persistence::aof::AOF_ENABLED = true;
  const std::string_view del[2] = {"DEL", "k"};
  replication::replicate_expired(repl, nullptr, 0, del);
  persistence::aof::AOF_ENABLED = false;
  persistence::aof::GLOBAL_AOF_TX = nullptr;
  const std::string expected = cmd({"SELECT", "0"}) + cmd({"DEL", "k"});
  // The log receives the SELECT and the DEL joined in one record, while the hub receives them as
  // two messages.
  EXPECT_EQ(global.records, (std::vector<std::string>{expected}));
  EXPECT_EQ(hub_bytes(), (std::vector<std::string>{cmd({"SELECT", "0"}), cmd({"DEL", "k"})}));
  EXPECT_EQ(repl.stream_db.load(), 0);

  // A replica expires nothing on its own stream.
  repl.is_replica = true;
  replication::replicate_expired(repl, nullptr, 0, del);
  EXPECT_TRUE(hub_bytes().empty());
  repl.is_replica = false;
}

TEST(ReplState, ReplicaTablesAndQueueAccounting) {
  replication::ReplState repl;
  // Registering an id twice yields the same entry, and the first registration wins: the
  // acknowledged offset stays 500, not 900, and the link state stays 0 although the second call
  // passes 2.
  auto p1 = repl.register_replica_at(4, "10.0.0.1", 7001, 500, 0, 0);
  auto p2 = repl.register_replica_at(4, "10.0.0.1", 7001, 900, 0, 2);
  EXPECT_EQ(p1.get(), p2.get());
  EXPECT_EQ(repl.replica_listing().size(), 1u);
  EXPECT_EQ(repl.registered_replicas.load(), 1u);
  EXPECT_EQ(p1->acked_offset.load(), 500u);
  EXPECT_EQ(repl.good_replica_count(10), 0u);  // state 0: not online yet
  p1->link_state = 2;
  EXPECT_EQ(repl.good_replica_count(10), 1u);
  replication::forget_replica(repl, 77);  // unknown: nothing changes
  EXPECT_EQ(repl.registered_replicas.load(), 1u);
  replication::forget_replica(repl, 4);
  EXPECT_EQ(repl.registered_replicas.load(), 0u);
  EXPECT_TRUE(repl.replica_listing().empty());

  replication::ReplicaQueue q;
  // Two totals are kept for each chunk: its payload, and a larger memory charge. A 5-byte chunk is
  // charged 40 and a 16-byte one 48, which makes 88. take_chunk must be given the sizes that were
  // added, or the totals do not return to zero.
  q.add_chunk(5);
  EXPECT_EQ(q.queued_bytes.load(), 5u);
  EXPECT_EQ(q.memory_bytes.load(), 40u);
  q.add_chunk(16);
  EXPECT_EQ(q.memory_bytes.load(), 88u);
  q.take_chunk(5);
  q.take_chunk(16);
  EXPECT_EQ(q.queued_bytes.load(), 0u);
  EXPECT_EQ(q.memory_bytes.load(), 0u);

  const std::string a = replication::generate_repl_id(), b = replication::generate_repl_id();
  EXPECT_EQ(a.size(), 40u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// What a replica acknowledged, as a master that follows it asks: on a live
// link, on one that ended, and once the stream's offsets mean something else.
TEST(ReplState, WhatAReplicaAcknowledgedOutlivesItsLinkWhileTheStreamGoesOn) {
  // Replicas are known by the node id each proved on its link, never by
  // the address the link comes from.
  static const std::string NODE(40, 'a');
  // These are static so that the lambdas below can name them without a capture; a lambda with a
  // capture would not convert to the plain function pointer Steps.
  static const std::string OTHER(40, 'b');
  using Steps = void (*)(replication::ReplState&);
  // Every case starts from a link of node NODE at 10.0.0.1:7001 begun at
  // offset 500 with 200 bytes sent to it (id 1).
  struct Case {
    const char* what;
    Steps steps;
    // An empty value means no answer can be given, which is different from an offset.
    std::optional<uint64_t> acknowledged;
  };
  const Case cases[] = {
      {"an acknowledgement on the live link", [](replication::ReplState& r) { r.note_ack(1, 650); }, 650},
      {"the start of its link is not yet its data", [](replication::ReplState&) {}, std::nullopt},
      {"one byte past the start is", [](replication::ReplState& r) { r.note_ack(1, 501); }, 501},
      {"the link ended: its last acknowledgement stays",
       [](replication::ReplState& r) {
         r.note_ack(1, 650);
         replication::forget_replica(r, 1);
       },
       650},
      {"an ended link that acknowledged nothing", [](replication::ReplState& r) { replication::forget_replica(r, 1); },
       std::nullopt},
      {"the replica begins a new link: it may have lost what it had",
       [](replication::ReplState& r) {
         r.note_ack(1, 650);
         replication::forget_replica(r, 1);
         // The new link starts at 640, yet the earlier 650 is not reported: registering NODE again
         // discards what its former link had acknowledged until a new acknowledgement comes.
         r.register_replica_at(2, "10.0.0.1", 7001, 640, 100, 0, true, NODE);
       },
       std::nullopt},
      {"and acknowledges on it again",
       [](replication::ReplState& r) {
         r.note_ack(1, 650);
         replication::forget_replica(r, 1);
         r.register_replica_at(2, "10.0.0.1", 7001, 640, 100, 0, true, NODE);
         // The second link began at 640 with 100 bytes sent, so 700 lies inside its range of 640
         // to 740.
         r.note_ack(2, 700);
       },
       700},
      {"another replica's link ended",
       [](replication::ReplState& r) {
         r.register_replica_at(2, "10.0.0.1", 7002, 500, 400, 0, true, OTHER);
         r.note_ack(2, 900);
         // Link 1 of NODE is still live but has acknowledged nothing, so the 900 from OTHER must
         // not be taken for its answer.
         replication::forget_replica(r, 2);
       },
       std::nullopt},
      {"another node's link from the same address is not its",
       [](replication::ReplState& r) {
         replication::forget_replica(r, 1);
         r.register_replica_at(2, "10.0.0.1", 7001, 500, 400, 0, true, OTHER);
         r.note_ack(2, 900);
       },
       std::nullopt},
      {"a link that proved no node id counts for nobody",
       [](replication::ReplState& r) {
         replication::forget_replica(r, 1);
         // The last two arguments are left out, so the link carries no proven node id. Its 900
         // then belongs to no node, although the address equals that of NODE.
         r.register_replica_at(2, "10.0.0.1", 7001, 500, 400, 0);
         r.note_ack(2, 900);
         replication::forget_replica(r, 2);
       },
       std::nullopt},
      {"the same node from another address is still that node",
       [](replication::ReplState& r) {
         r.note_ack(1, 650);
         replication::forget_replica(r, 1);
         r.register_replica_at(2, "10.0.0.9", 7100, 640, 100, 0, true, NODE);
         r.note_ack(2, 700);
       },
       700},
      {"a new stream id: the offsets count another stream",
       [](replication::ReplState& r) {
         r.note_ack(1, 650);
         replication::forget_replica(r, 1);
         r.start_new_stream_id();
       },
       std::nullopt},
      {"a change of role",
       [](replication::ReplState& r) {
         r.note_ack(1, 650);
         replication::forget_replica(r, 1);
         r.become_slave();
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case gets its own state, so no acknowledgement carries over from the case before.
    replication::ReplState repl;
    repl.register_replica_at(1, "10.0.0.1", 7001, 500, 200, 0, true, NODE);
    c.steps(repl);
    EXPECT_EQ(repl.acknowledged_by(NODE), c.acknowledged) << c.what;
  }
}

// Links begin, acknowledge and end on their threads while a follow asks what
// one acknowledged: every answer is one that replica gave.
TEST(ReplState, WhatAReplicaAcknowledgedIsReadWhileLinksComeAndGo) {
  replication::ReplState repl;
  constexpr int LINKS = 4;
  constexpr uint64_t ROUNDS = 300;
  std::atomic<bool> done{false};
  std::vector<std::thread> links;
  for (int l = 0; l < LINKS; ++l) {
    links.emplace_back([&repl, l] {
      const uint16_t port = static_cast<uint16_t>(7000 + l);
      for (uint64_t r = 1; r <= ROUNDS; ++r) {
        // Ids never repeat across threads: with 300 rounds, thread 0 uses 1 to 300 and thread 1
        // uses 301 to 600. Each thread also keeps one node id of its own, made of a single
        // repeated letter.
        const uint64_t id = static_cast<uint64_t>(l) * ROUNDS + r;
        repl.register_replica_at(id, "10.0.0.1", port, 100, 1000, 2, true, std::string(40, static_cast<char>('a' + l)));
        // Acknowledgements run from 101 to 400. They stay above the start offset 100, which alone
        // would not count as an answer, and within the 1000 bytes sent.
        repl.note_ack(id, 100 + r);
        replication::forget_replica(repl, id);
      }
    });
  }
  std::thread asker([&] {
    while (!done.load()) {
      for (int l = 0; l < LINKS; ++l) {
        const std::optional<uint64_t> got = repl.acknowledged_by(std::string(40, static_cast<char>('a' + l)));
        // No answer is legitimate here: a node has none between the start of a new link and its
        // first acknowledgement.
        if (got) {
          EXPECT_TRUE(*got > 100 && *got <= 100 + ROUNDS) << *got;
        }
      }
    }
  });
  // The links are joined first so that the asker runs for as long as they do. done must be set
  // before the asker is joined, or its loop would never end.
  for (std::thread& t : links) t.join();
  done = true;
  asker.join();
  // Every link has ended by now, and the acknowledgement of the last round, 100 + 300 = 400, must
  // remain.
  for (int l = 0; l < LINKS; ++l)
    EXPECT_EQ(repl.acknowledged_by(std::string(40, static_cast<char>('a' + l))), 100 + ROUNDS);
}

TEST(ReplState, RoleSwitchesKeepTheStreamContinuable) {
  replication::ReplState repl;
  const std::string first = repl.repl_id();
  repl.become_slave();  // never had a replica: no point, a new id
  EXPECT_FALSE(repl.has_resync_point.load());
  EXPECT_NE(repl.repl_id(), first);
  EXPECT_EQ(repl.role(), "slave");
  repl.become_master();
  EXPECT_EQ(repl.role(), "master");

  // With a replica registered, become_slave records a resync point at the current offset instead
  // of dropping the stream's history as it did above.
  repl.register_replica_at(1, "ip", 1, 0, 0, 2);
  repl.master_offset = 500;
  const std::string a = repl.repl_id();
  repl.become_slave();
  ASSERT_TRUE(repl.resync_point().has_value());
  EXPECT_EQ(repl.resync_point()->offset, 500u);
  repl.become_master();
  EXPECT_EQ(repl.master_offset.load(), 500u);
  ASSERT_TRUE(repl.previous_id().has_value());
  // The old id is kept together with 500 + 1, one past the offset at which the role changed.
  EXPECT_EQ(*repl.previous_id(), std::make_pair(a, uint64_t{501}));
}

TEST(WriteStreamKnobs, DelayAndPfdebugParsing) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> ms;
  };
  // The last text exceeds the largest 64-bit unsigned value and must give no result, not a wrapped
  // one. A leading plus is accepted, but not on its own.
  for (const Case& c : {Case{"250", 250}, Case{"+250", 250}, Case{"", std::nullopt}, Case{"+", std::nullopt},
                        Case{"-5", std::nullopt}, Case{"1.5", std::nullopt},
                        Case{"99999999999999999999", std::nullopt}})
    EXPECT_EQ(replication::parse_delay_ms(c.text), c.ms) << c.text;

  // Mixed case checks that the letters' case does not matter. The one-word command has no
  // subcommand to look at and must count as not mutating.
  const std::string_view getreg[2] = {"PFDEBUG", "GETREG"}, reset[2] = {"PFDEBUG", "Reset"},
                         dense[2] = {"pfdebug", "TODENSE"}, alone[1] = {"PFDEBUG"};
  EXPECT_FALSE(replication::pfdebug_mutates(getreg));
  EXPECT_TRUE(replication::pfdebug_mutates(reset));
  EXPECT_TRUE(replication::pfdebug_mutates(dense));
  EXPECT_FALSE(replication::pfdebug_mutates(alone));
}

}  // namespace write_stream_test
