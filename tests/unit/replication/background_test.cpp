// The road of a command no client issued (slot cleanup's deletions).
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "command_context/context.h"
#include "persistence/aof/sink.h"
#include "persistence/aof/writer.h"
#include "replication/propagate.h"
#include "replication/state.h"
#include "replication/write_stream.h"
#include "resp/write.h"
#include "store/store.h"
#include "recording_sink.h"
#include "process/services.h"

using namespace velmor;
using replication_test::RecordingSink;
using replication_test::cmd;

namespace {

// The log pointer and its switch are process-wide, unlike the services built afresh for each test,
// so the fixture has to reset them. Declaration order matters: repl refers into services, and hub
// takes its receiver from repl.
class BackgroundRoad : public ::testing::Test {
 protected:
  BackgroundRoad() : services(process::new_services(store::new_store(16))), repl(*services->repl) {}
  // This body runs before log is destroyed, so the global pointer is cleared while its target
  // still exists and no later test can write to a dead sink.
  ~BackgroundRoad() override {
    persistence::aof::GLOBAL_AOF_TX = nullptr;
    persistence::aof::AOF_ENABLED.store(false);
  }

  void del(std::string_view key) {
    const std::vector<std::string_view> c = {"DEL", key};
    replication::replicate_from_background(repl, nullptr, c);
  }
  // Takes what is queued so far without waiting, so a second call sees only what was sent since
  // the first. Messages other than Bytes are taken too, and dropped.
  std::vector<std::string> hub_bytes() {
    std::vector<std::string> out;
    while (std::optional<replication::HubMsg> m = hub.try_recv())
      if (auto* b = std::get_if<replication::hub_msg::Bytes>(&*m)) out.push_back(*b->chunk);
    return out;
  }

  std::shared_ptr<command_context::Services> services;
  replication::ReplState& repl;
  replication::HubReceiver hub = repl.take_hub_receiver();
  RecordingSink log;
};

TEST_F(BackgroundRoad, NobodyObservingMeansNothingIsEncoded) {
  // From database 3 a deletion would need a SELECT first, so finding 3 afterwards shows the stream
  // was not moved either.
  repl.stream_db.store(3);
  del("k");
  EXPECT_EQ(repl.master_offset.load(), 0u);
  EXPECT_EQ(repl.stream_db.load(), 3);
  EXPECT_TRUE(hub_bytes().empty());
}

TEST_F(BackgroundRoad, TheLogAloneGetsTheBytesThroughTheGlobalWriter) {
  persistence::aof::GLOBAL_AOF_TX = &log;
  persistence::aof::AOF_ENABLED.store(true);
  repl.stream_db.store(0);
  // The counter is global and other tests may have moved it, so only its growth is checked.
  const uint64_t written = persistence::aof::AOF_WRITTEN.load();
  del("k");
  EXPECT_EQ(log.records, std::vector<std::string>{cmd({"DEL", "k"})});
  EXPECT_EQ(repl.master_offset.load(), cmd({"DEL", "k"}).size());
  EXPECT_EQ(persistence::aof::AOF_WRITTEN.load(), written + cmd({"DEL", "k"}).size());
  EXPECT_TRUE(hub_bytes().empty());
}

TEST_F(BackgroundRoad, TheStreamIsBroughtBackToDatabaseZero) {
  repl.backlog_active.store(true);
  repl.stream_db.store(3);
  del("k");
  const std::vector<std::string> sent = hub_bytes();
  // Joined first, so the check holds whether SELECT and DEL arrive as one chunk or two.
  std::string all;
  for (const std::string& s : sent) all += s;
  EXPECT_EQ(all, cmd({"SELECT", "0"}) + cmd({"DEL", "k"}));
  EXPECT_EQ(repl.master_offset.load(), all.size());
  EXPECT_EQ(repl.stream_db.load(), 0);
  // Already in database 0: the command alone.
  del("j");
  EXPECT_EQ(hub_bytes(), std::vector<std::string>{cmd({"DEL", "j"})});
}

TEST_F(BackgroundRoad, AReplicaPropagatesNothingOfItsOwn) {
  persistence::aof::GLOBAL_AOF_TX = &log;
  persistence::aof::AOF_ENABLED.store(true);
  // Log and backlog are both on, so the replica flag alone accounts for the silence.
  repl.backlog_active.store(true);
  repl.is_replica.store(true);
  del("k");
  EXPECT_TRUE(log.records.empty());
  EXPECT_TRUE(hub_bytes().empty());
  EXPECT_EQ(repl.master_offset.load(), 0u);
  repl.is_replica.store(false);
}

}  // namespace
