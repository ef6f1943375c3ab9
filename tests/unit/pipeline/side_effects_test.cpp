// After the family answered: the write side effects, the log sink and the
// mended lost-record reply, settlement of emptied collections.
#include <gtest/gtest.h>

#include <mutex>

#include "stats/stats.h"
#include "persistence/aof/sink.h"
#include "fixture.h"
#include "persistence/aof/writer.h"
#include "replication/recording_sink.h"
#include "types/value.h"

using namespace velmor;

namespace pipeline_test {
namespace {

class RecordingSink final : public persistence::aof::AofSender {
 public:
  explicit RecordingSink(bool deliver) : deliver_(deliver) {}
  bool send_aof(std::string record) override {
    std::lock_guard g(mu_);
    records.push_back(std::move(record));
    if (!deliver_) persistence::aof::count_lost_record();
    return deliver_;
  }
  std::vector<std::string> records;

 private:
  std::mutex mu_;
  bool deliver_;
};

TEST_F(PipelineTest, LoggedWritesReachTheSinkAndFailedOnesDoNot) {
  const replication_test::LogSwitchedOn log_on;
  RecordingSink sink(true);
  client.logs = true;
  client.aof = &sink;
  EXPECT_EQ(reply({"SET", "k", "v"}), "+OK\r\n");
  EXPECT_EQ(reply({"GET", "k"}), "$1\r\nv\r\n");
  EXPECT_EQ(reply({"INCR", "k"}), "-ERR value is not an integer or out of range\r\n");
  EXPECT_EQ(reply({"DEL", "missing"}), ":0\r\n");   // changed nothing
  EXPECT_EQ(reply({"APPEND", "k", ""}), ":1\r\n");  // left unchanged
  // The log's first write carries the SELECT of its database.
  ASSERT_EQ(sink.records.size(), 2u);
  EXPECT_EQ(sink.records[0], "*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n");
  EXPECT_EQ(sink.records[1], "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n");

  client.logs = false;
  EXPECT_EQ(reply({"SET", "k", "w"}), "+OK\r\n");
  EXPECT_EQ(sink.records.size(), 2u);
}

TEST_F(PipelineTest, AWriteWhoseLogRecordIsLostIsAnsweredWithAnError) {
  const replication_test::LogSwitchedOn log_on;
  RecordingSink sink(false);
  services->repl->stream_db = 0;  // one record per write: no SELECT in front
  client.logs = true;
  client.aof = &sink;
  const uint64_t lost = persistence::aof::AOF_LOST_RECORDS.load();
  const uint64_t answered = persistence::aof::LOST_RECORD_REPLIES.load();

  EXPECT_EQ(reply({"SET", "k", "v"}),
            "-ERR the write was applied in memory but the append-only log could not record it\r\n");
  EXPECT_EQ(persistence::aof::AOF_LOST_RECORDS.load(), lost + 1);
  EXPECT_EQ(persistence::aof::LOST_RECORD_REPLIES.load(), answered + 1);
  // The write is in memory; reads and unlogged writes answer normally.
  EXPECT_EQ(reply({"GET", "k"}), "$1\r\nv\r\n");
  EXPECT_EQ(reply({"PING"}), "+PONG\r\n");
  client.logs = false;
  EXPECT_EQ(reply({"SET", "k", "w"}), "+OK\r\n");
}

TEST_F(PipelineTest, TheProcessWideWriterLosesRecordsUntilOneIsInstalled) {
  const replication_test::LogSwitchedOn log_on;
  persistence::aof::GlobalAofSender global;
  services->repl->stream_db = 0;  // one record per write: no SELECT in front
  client.logs = true;
  client.aof = &global;
  const uint64_t lost = persistence::aof::AOF_LOST_RECORDS.load();
  EXPECT_EQ(reply({"SET", "k", "v"}).substr(0, 5), "-ERR ");
  EXPECT_EQ(persistence::aof::AOF_LOST_RECORDS.load(), lost + 1);

  RecordingSink installed(true);
  persistence::aof::GLOBAL_AOF_TX = &installed;
  EXPECT_EQ(reply({"SET", "k", "v"}), "+OK\r\n");
  persistence::aof::GLOBAL_AOF_TX = nullptr;
  EXPECT_FALSE(installed.records.empty());

  persistence::aof::NoopAofSender replay;
  client.aof = &replay;
  EXPECT_EQ(reply({"SET", "k", "v"}), "+OK\r\n");
}

TEST_F(PipelineTest, OnlyWritesThatChangedSomethingAreCounted) {
  struct Case {
    std::vector<std::string> args;
    uint64_t counted;
  };
  ASSERT_EQ(reply({"SET", "k", "v"}), "+OK\r\n");
  const std::vector<Case> cases = {
      {{"SET", "k", "w"}, 1},
      {{"DEL", "missing"}, 0},     // ":0" changed nothing
      {{"APPEND", "k", ""}, 0},    // the family said it left the value as it was
      {{"APPEND", "k", "x"}, 1},
      {{"INCR", "k"}, 0},          // failed
      {{"GET", "k"}, 0},           // a read
      {{"DEL", "k"}, 1},
  };
  for (const Case& c : cases) {
    const uint64_t before = stats::TL_RDB_CHANGES;
    reply(c.args);
    EXPECT_EQ(stats::TL_RDB_CHANGES - before, c.counted) << c.args[0] << " " << c.args[1];
  }
}

TEST_F(PipelineTest, ACollectionLeftEmptyIsRemoved) {
  store::shard_for(services->store, 0, "list").write().map().insert("list", types::VelmorValue::new_list());
  store::shard_for(services->store, 0, "list2").write().map().insert("list2", types::VelmorValue::new_list());
  EXPECT_EQ(reply({"LPOP", "list"}), "$-1\r\n");
  const store::ShardRead r = store::shard_for(services->store, 0, "list").read();
  EXPECT_FALSE(r.map().peek("list").has_value());
  // A key the write did not name stays.
  const store::ShardRead r2 = store::shard_for(services->store, 0, "list2").read();
  EXPECT_TRUE(r2.map().peek("list2").has_value());
}

}  // namespace
}  // namespace pipeline_test
