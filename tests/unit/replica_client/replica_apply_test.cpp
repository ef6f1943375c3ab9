// The replica's private apply context and the application of the master's
// stream: what a stream may carry, the foreign per-member TTL forms, batches
// cut at command boundaries across reads, MULTI … EXEC applied whole, offsets
// and resync points on command boundaries, and the ends of a stream.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_context/context.h"
#include "persistence/aof/writer.h"
#include "replication/channel.h"
#include "replica_client/apply_env.h"
#include "replica_client/stream.h"
#include "replication/state.h"
#include "store/store.h"
#include "replication/recording_sink.h"
#include "process/services.h"

using namespace velmor;
using replica_client::Applied;
using replica_client::ApplyInputs;
using replica_client::ReplicationApplyEnv;
using replica_client::StreamApplier;
using replica_client::StreamStop;
using replication_test::cmd;
using replication_test::RecordingSink;

namespace replica_apply_test {

// Each constant is one complete encoded command, so tests can join them and use size() directly in
// offset sums.
const std::string PING = cmd({"PING"});
const std::string MULTI = cmd({"MULTI"});
const std::string EXEC = cmd({"EXEC"});

// The fixture applies commands straight to a context, with no stream in between. The context gets
// both ends of a private hub channel, separate from the hub of repl that StreamTest listens to,
// and its flag false keeps writes out of the sink.
class ApplyTest : public ::testing::Test {
 protected:
  ApplyTest() : services(process::new_services(store::new_store(16))), repl(*services->repl) {
    auto [hub, receiver] = replication::channel::make<replication::HubMsg>();
    env = ReplicationApplyEnv::with_hub(*services, std::move(hub), std::move(receiver), std::make_unique<RecordingSink>(),
                                        false);
  }

  // Runs any command (reads too) in the context, in database `in_db`.
  std::string run(std::vector<std::string_view> argv, uint64_t in_db = 0) {
    // ApplyInputs works on the caller's database variable, so a SELECT changes it. This copy keeps
    // such a move from leaking into db or into the next run().
    uint64_t d = in_db;
    return env->execute_applied(argv, ApplyInputs{d, &no_watchers, "master:6379"});
  }
  Applied apply(std::vector<std::string> argv) {
    // Passing the member db itself lets a SELECT carry over to later apply() calls, as it does
    // between the commands of one stream.
    return env->apply_command(std::move(argv), ApplyInputs{db, &no_watchers, "master:6379"});
  }

  std::shared_ptr<command_context::Services> services;
  // repl refers into *services, so services must stay declared before it: members are initialised
  // in declaration order, whatever the initialiser list says.
  replication::ReplState& repl;
  std::unique_ptr<ReplicationApplyEnv> env;
  txn::watch::NoopWatchRegistry no_watchers;
  uint64_t db = 0;
};

TEST_F(ApplyTest, OnlyWhatAStreamCarriesIsApplied) {
  struct Case {
    std::vector<std::string> argv;
    bool applied;
  };
  const Case cases[] = {
      {{"SET", "k", "v"}, true},
      {{"select", "2"}, true},
      {{"PING"}, true},
      {{"REPLCONF", "GETACK", "*"}, true},
      {{"PUBLISH", "ch", "m"}, true},
      {{"SPUBLISH", "ch", "m"}, true},
      {{"CONFIG", "SET", "maxmemory-policy", "allkeys-lru"}, false},
      {{"ACL", "SETUSER", "mallory", "on", "nopass", "+@all"}, false},
      {{"CLIENT", "KILL", "TYPE", "normal"}, false},
      {{"GET", "k"}, false},
      {{"NOSUCHCOMMAND", "x"}, false},
  };
  // Two outcomes are told apart here. error_reply means the command was turned down but a stream
  // may go on past it; refusal means the stream cannot be followed. Even CONFIG SET and an unknown
  // command give just the first.
  for (const Case& c : cases) {
    const Applied a = apply(c.argv);
    EXPECT_FALSE(a.refusal) << c.argv[0];
    EXPECT_EQ(a.error_reply, !c.applied) << c.argv[0];
  }
  // What was not applied left no trace.
  EXPECT_EQ(run({"CONFIG", "GET", "maxmemory-policy"}), "*2\r\n$16\r\nmaxmemory-policy\r\n$10\r\nnoeviction\r\n");
  EXPECT_FALSE(env->services().users->read_user("mallory", [](const auto* u) { return u != nullptr; }));
  // SELECT 2 moved the caller's database.
  EXPECT_EQ(db, 2u);
}

TEST_F(ApplyTest, ForeignPerMemberTtlsBecomeHashFieldTtls) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string_view> ttl_query;
    std::string ttl_reply;
  };
  const std::string far = "4102444800";  // 2100-01-01
  // Without a unit the number counts seconds; "ms" switches to milliseconds, and the upper-case
  // "S" shows that units ignore case. The AT forms take an absolute time, so far with "000"
  // appended is the same instant in milliseconds.
  const Case cases[] = {
      {{"expiremember", "h", "f", "1000"}, {"HTTL", "h", "FIELDS", "1", "f"}, "*1\r\n:1000\r\n"},
      {{"EXPIREMEMBER", "h", "f", "1500", "ms"}, {"HPTTL", "h", "FIELDS", "1", "f"}, "*1\r\n:1500\r\n"},
      {{"EXPIREMEMBER", "h", "f", "20", "S"}, {"HTTL", "h", "FIELDS", "1", "f"}, "*1\r\n:20\r\n"},
      {{"EXPIREMEMBERAT", "h", "f", far}, {"HEXPIRETIME", "h", "FIELDS", "1", "f"}, "*1\r\n:" + far + "\r\n"},
      {{"PEXPIREMEMBERAT", "h", "f", far + "000"},
       {"HPEXPIRETIME", "h", "FIELDS", "1", "f"},
       "*1\r\n:" + far + "000\r\n"},
  };
  for (const Case& c : cases) {
    // Starting again from a fresh hash gives the field no TTL, so a TTL found afterwards must come
    // from this case's command.
    apply({"DEL", "h"});
    apply({"HSET", "h", "f", "v"});
    const Applied a = apply(c.argv);
    EXPECT_FALSE(a.refusal) << c.argv[0];
    EXPECT_FALSE(a.error_reply) << c.argv[0];
    // Elapsed time is allowed for. HPTTL may answer 1500 or a value starting with 14, so about 100
    // ms may pass. For HTTL, substr(5) skips "*1\r\n:" and stoi stops at the line end:
    // "*1\r\n:1000\r\n" gives 1000, so 999 passes too. Absolute times must match exactly.
    const std::string got = run(c.ttl_query);
    // Whole seconds may have ticked by for the relative forms.
    if (c.ttl_query[0] == "HPTTL")
      EXPECT_TRUE(got.starts_with("*1\r\n:14") || got == c.ttl_reply) << got;
    else if (c.ttl_query[0] == "HTTL")
      EXPECT_TRUE(got == c.ttl_reply || got == "*1\r\n:" + std::to_string(std::stoi(c.ttl_reply.substr(5)) - 1) + "\r\n")
          << got;
    else
      EXPECT_EQ(got, c.ttl_reply);
  }
}

TEST_F(ApplyTest, PerMemberTtlsThatCannotBeFollowed) {
  apply({"HSET", "h", "f", "v"});
  // An unknown unit runs unchanged: an error reply, logged, not fatal.
  const Applied unit = apply({"EXPIREMEMBER", "h", "f", "10", "min"});
  EXPECT_FALSE(unit.refusal);
  EXPECT_TRUE(unit.error_reply);
  // HTTL answers -1 for a field that exists without a TTL, so the failed command neither set one
  // nor removed the field.
  EXPECT_EQ(run({"HTTL", "h", "FIELDS", "1", "f"}), "*1\r\n:-1\r\n");

  // On a set the member would outlive its master's deletion: refused.
  apply({"SADD", "s", "m"});
  // The mixed case is deliberate input: the name is matched whatever its case, and the refusal
  // text below repeats it as the master sent it.
  const Applied on_set = apply({"ExpireMember", "s", "m", "10"});
  ASSERT_TRUE(on_set.refusal);
  EXPECT_EQ(*on_set.refusal,
            "KeyDB's ExpireMember gave the member m of s its own TTL, and s is not a hash: Velmor keeps no TTLs for set "
            "or sorted-set members, and following on without it would keep the member after KeyDB deletes it");

  const Applied rreplay = apply({"rreplay", "uuid", "*1\r\n$4\r\nPING\r\n"});
  // ASSERT rather than EXPECT, because the next line dereferences the optional.
  ASSERT_TRUE(rreplay.refusal);
  EXPECT_EQ(*rreplay.refusal, replica_client::RREPLAY_REFUSAL);
}

TEST_F(ApplyTest, WritesReachTheLogOnlyWhenTheContextLogs) {
  // AOF_ENABLED is shared by the whole process, so its old value is put back at the end. Keep the
  // checks in the loop as EXPECT: a failing ASSERT would return before the restore and leave the
  // flag on for later tests.
  const bool was = persistence::aof::AOF_ENABLED.load();
  persistence::aof::AOF_ENABLED.store(true);
  // The log is switched on in both rounds, so the context's own logs flag is the one thing that
  // decides whether the SET is recorded.
  for (const bool logs : {false, true}) {
    auto sink = std::make_unique<RecordingSink>();
    // Taken before the sink is moved into the context. Moving the unique_ptr leaves the object
    // where it is, so the reference holds as long as ctx lives.
    RecordingSink& records = *sink;
    auto [hub, receiver] = replication::channel::make<replication::HubMsg>();
    auto ctx = ReplicationApplyEnv::with_hub(*services, std::move(hub), std::move(receiver), std::move(sink), logs);
    uint64_t d = 0;
    (void)ctx->apply_command(std::vector<std::string>{"SET", "logged", "1"}, ApplyInputs{d, &no_watchers, "x"});
    std::string logged;
    // The records are joined and checked by their ending, which leaves room for other records
    // before the SET.
    for (const std::string& r : records.records) logged += r;
    if (logs)
      EXPECT_TRUE(logged.ends_with(cmd({"SET", "logged", "1"}))) << logged;
    else
      EXPECT_TRUE(records.records.empty());
  }
  persistence::aof::AOF_ENABLED.store(was);
}

// ---- the stream ---------------------------------------------------------------

class StreamTest : public ApplyTest {
 protected:
  StreamTest() {
    hub = repl.take_hub_receiver();
    // The resync point starts at the same offset and database as the applier, so the tests can
    // expect the two to move together.
    repl.set_resync_point(replication::ResyncPoint{std::string(40, 'a'), START, 0});
    start_stream();
  }
  void start_stream() {
    // The applier is given the epoch current at this moment; once replicaof_epoch moves on, it
    // counts as superseded. Calling this again replaces the applier, together with any unfinished
    // bytes it held.
    stream = std::make_unique<StreamApplier>(*env, repl.replicaof_epoch.load(), START, 0, "master:6379", &no_watchers);
    // A value from begin() would mean the stream may not start. ASSERT needs a function returning
    // void, so this check cannot sit in the constructor itself.
    ASSERT_FALSE(stream->begin());
  }

  // Acts as one network read: the bytes are added to what earlier reads left unfinished, then one
  // pass applies what is complete.
  replica_client::PassResult read(std::string_view bytes) {
    stream->append(bytes);
    return stream->apply_pass();
  }
  // The master-stream messages the hub got so far.
  std::vector<replication::hub_msg::MasterBytes> forwarded() {
    // Draining empties the queue, so each call returns just what came since the last one; messages
    // of other kinds are dropped.
    std::vector<replication::hub_msg::MasterBytes> out;
    while (std::optional<replication::HubMsg> m = hub.try_recv())
      if (auto* b = std::get_if<replication::hub_msg::MasterBytes>(&*m)) out.push_back(*b);
    return out;
  }
  std::string get(std::string_view key, uint64_t in_db = 0) { return run({"GET", key}, in_db); }

  static constexpr uint64_t START = 1000;
  replication::HubReceiver hub;
  // Declared last and so destroyed first, while the context and the watch registry it was given
  // still exist.
  std::unique_ptr<StreamApplier> stream;
};

TEST_F(StreamTest, CommandsSplitAcrossReadsApplyOnBoundaries) {
  const std::string set_a = cmd({"SET", "a", "1"});
  const std::string set_b = cmd({"SET", "b", "2"});
  const std::string all = set_a + set_b;
  struct Step {
    std::size_t cut;        // bytes of `all` delivered so far
    uint64_t offset;        // stream offset after the pass
    const char* a;          // GET a
  };
  // Each SET takes 27 bytes, so the cuts are 5, 26, 30 and 54, and the expected offsets 1000,
  // 1000, 1027 and 1054. Bytes of a command that has begun but not ended do not count.
  const Step steps[] = {
      {5, START, "$-1\r\n"},                                 // inside the first command
      {set_a.size() - 1, START, "$-1\r\n"},                  // one byte short of it
      {set_a.size() + 3, START + set_a.size(), "$1\r\n1\r\n"},  // first whole, second begun
      {all.size(), START + all.size(), "$1\r\n1\r\n"},
  };
  std::size_t given = 0;
  for (const Step& s : steps) {
    // Hands over just the bytes new since the previous step, for example bytes 26 to 29 in the
    // third.
    const auto r = read(std::string_view(all).substr(given, s.cut - given));
    given = s.cut;
    EXPECT_FALSE(r.stop);
    EXPECT_EQ(stream->stream_offset(), s.offset) << s.cut;
    EXPECT_EQ(repl.master_offset.load(), s.offset) << s.cut;
    // The applier's offset, the shared master_offset and the resync point must agree after every
    // pass. A resync point ahead of the data would skip a command on resuming, one behind would
    // apply it twice.
    EXPECT_EQ(repl.resync_point()->offset, s.offset) << s.cut;
    EXPECT_EQ(get("a"), s.a) << s.cut;
  }
  EXPECT_EQ(get("b"), "$1\r\n2\r\n");
  // The hub got exactly the master's bytes, each piece with the offset after it.
  std::string seen;
  for (const auto& m : forwarded()) {
    seen += m.bytes;
    EXPECT_EQ(m.offset, START + seen.size());
  }
  EXPECT_EQ(seen, all);
}

TEST_F(StreamTest, TransactionWaitsForItsExecAndAppliesWhole) {
  const std::string set = cmd({"SET", "t", "1"});
  const std::string incr = cmd({"INCR", "t"});
  const std::string block = MULTI + set + PING + incr + EXEC;
  // First read ends inside the INCR; the second inside the EXEC.
  const std::size_t cut1 = MULTI.size() + set.size() + PING.size() + 3;
  // Leaves out the line end that closes EXEC, so the transaction is still incomplete although its
  // name has arrived.
  const std::size_t cut2 = block.size() - 2;
  // The SET is complete after the first read, yet nothing is applied, counted or visible while the
  // EXEC is missing.
  for (const auto& [from, to] : {std::pair{std::size_t{0}, cut1}, std::pair{cut1, cut2}}) {
    const auto r = read(std::string_view(block).substr(from, to - from));
    EXPECT_FALSE(r.stop);
    EXPECT_EQ(r.applied_bytes, 0u);
    EXPECT_EQ(stream->stream_offset(), START);
    EXPECT_EQ(get("t"), "$-1\r\n");
  }
  // The PING inside the transaction was received in the first read, but it is noted only when the
  // block is applied.
  EXPECT_FALSE(stream->master_pings());
  const auto r = read(std::string_view(block).substr(cut2));
  EXPECT_FALSE(r.stop);
  EXPECT_EQ(get("t"), "$1\r\n2\r\n");
  EXPECT_EQ(stream->stream_offset(), START + block.size());
  EXPECT_TRUE(stream->master_pings());
  const auto msgs = forwarded();
  ASSERT_EQ(msgs.size(), 1u);  // the whole block moved the offset in one step
  EXPECT_EQ(msgs[0].bytes, block);
}

TEST_F(StreamTest, BatchesFollowWhatEachCommandNeeds) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    // How the commands group into batches (each batch one hub message).
    std::vector<std::size_t> batch_sizes;
  };
  const Case cases[] = {
      {"writes of one key share a batch",
       {cmd({"SET", "x", "1"}), cmd({"INCR", "x"}), cmd({"SET", "y", "1"})},
       {3}},
      {"pings go gate-free, then writes",
       {PING, PING, cmd({"SET", "x", "1"}), PING},
       {2, 2}},
      {"a script runs alone between shared batches",
       {cmd({"SET", "x", "1"}), cmd({"EVAL", "return redis.call('INCR', KEYS[1])", "1", "x"}),
        cmd({"SET", "y", "1"})},
       {1, 1, 1}},
      {"FLUSHALL runs alone with the next alone command",
       {cmd({"FLUSHALL"}), cmd({"FLUSHDB"}), cmd({"SET", "x", "1"})},
       {2, 1}},
  };
  for (const Case& c : cases) {
    std::string all;
    for (const std::string& s : c.commands) all += s;
    (void)forwarded();
    // The cases share one stream, so each starts at the offset where the last one ended.
    const uint64_t before = stream->stream_offset();
    const auto r = read(all);
    EXPECT_FALSE(r.stop) << c.name;
    EXPECT_EQ(stream->stream_offset(), before + all.size()) << c.name;
    const auto msgs = forwarded();
    std::vector<std::size_t> sizes;
    std::size_t i = 0;
    for (const auto& m : msgs) {
      // Recovers the batch from its bytes: command lengths are added until they cover the message,
      // and n counts them. In the first case 27 + 21 + 27 makes 75 bytes, so n is 3. A message cut
      // inside a command would overshoot and fail the length check.
      std::size_t n = 0, len = 0;
      while (len < m.bytes.size()) len += c.commands[i + n++].size();
      EXPECT_EQ(len, m.bytes.size()) << c.name;
      sizes.push_back(n);
      i += n;
    }
    EXPECT_EQ(sizes, c.batch_sizes) << c.name;
  }
  // The script case leaves x at 2; the last case flushes it and sets it to 1 again, so the flush
  // ran before the SET.
  EXPECT_EQ(get("x"), "$1\r\n1\r\n");
  EXPECT_TRUE(stream->master_pings());
}

TEST_F(StreamTest, SelectMovesTheStreamDatabaseAndTheResyncPoint) {
  const auto r = read(cmd({"SELECT", "3"}) + cmd({"SET", "in3", "v"}) + cmd({"GET", "in3"}) + cmd({"SET", "after", "1"}));
  EXPECT_FALSE(r.stop);
  EXPECT_EQ(get("in3", 3), "$1\r\nv\r\n");
  EXPECT_EQ(get("in3", 0), "$-1\r\n");
  // The refused GET did not stop the stream.
  EXPECT_EQ(get("after", 3), "$1\r\n1\r\n");
  EXPECT_EQ(stream->stream_db(), 3u);
  // A stream resumed at this offset starts after the SELECT, so the database has to be kept with
  // the offset.
  EXPECT_EQ(repl.resync_point()->db, 3u);
}

TEST_F(StreamTest, StreamsThatCannotBeFollowed) {
  struct Case {
    const char* name;
    std::string bytes;
    StreamStop::Kind kind;
    std::string text;
  };
  const std::string set = cmd({"SET", "before", "1"});
  // Every case begins with a good SET of 32 bytes, so the unreadable ones name offset 1032. With
  // an open transaction that is where MULTI starts, not where the bad bytes are, because the
  // unfinished block was not applied.
  const Case cases[] = {
      {"RREPLAY", set + cmd({"RREPLAY", "id", "x"}), StreamStop::Kind::not_following,
       std::string(replica_client::RREPLAY_REFUSAL)},
      {"garbage after a command", set + "+OK\r\n", StreamStop::Kind::unreadable,
       "the master's stream does not read as commands from offset " + std::to_string(START + set.size()) +
           " (it was sent from another position than this replica's) \xE2\x80\x94 resyncing in full"},
      {"garbage inside an open transaction", set + MULTI + cmd({"SET", "x", "1"}) + "*2\r\n$3\r\nGET\r\nxx",
       StreamStop::Kind::unreadable,
       "the master's stream does not read as commands from offset " + std::to_string(START + set.size()) +
           " (it was sent from another position than this replica's) \xE2\x80\x94 resyncing in full"},
  };
  for (const Case& c : cases) {
    // The previous case stopped its applier and cleared the resync point, so both are set up anew.
    repl.set_resync_point(replication::ResyncPoint{std::string(40, 'a'), START, 0});
    start_stream();
    // Removes the key the previous case wrote, so finding it below proves that this stream applied
    // its SET before stopping.
    run({"DEL", "before"});
    const auto r = read(c.bytes);
    ASSERT_TRUE(r.stop) << c.name;
    EXPECT_EQ(r.stop->kind, c.kind) << c.name;
    EXPECT_EQ(r.stop->text, c.text) << c.name;
    EXPECT_FALSE(repl.resync_point().has_value()) << c.name;
    EXPECT_EQ(get("before"), "$1\r\n1\r\n") << c.name;
  }
}

TEST_F(StreamTest, AMovedEpochSupersedesTheStreamBeforeAnythingRuns) {
  // The applier still holds the epoch from start_stream(), which no longer matches. Unlike the
  // stops above, this one leaves the resync point in place, along with the data and the offset.
  repl.replicaof_epoch.fetch_add(1);
  const auto r = read(cmd({"SET", "late", "1"}));
  ASSERT_TRUE(r.stop);
  EXPECT_EQ(r.stop->kind, StreamStop::Kind::superseded);
  EXPECT_EQ(get("late"), "$-1\r\n");
  EXPECT_EQ(stream->stream_offset(), START);
  EXPECT_TRUE(repl.resync_point().has_value());
}

}  // namespace replica_apply_test
