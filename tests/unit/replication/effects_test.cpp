// The per-thread effect list and the CLIENT PAUSE hold-back test.
#include "replication/effects.h"

#include <gtest/gtest.h>

#include <string_view>
#include <thread>
#include <vector>

#include "client_pause/client_pause.h"
#include "command_context/context.h"
#include "replication/propagate.h"
#include "replication/recording_sink.h"
#include "replication/state.h"
#include "store/store.h"
#include "process/services.h"

using namespace velmor;
using namespace velmor::replication::script_feed;

namespace {

using Args = std::vector<std::string_view>;

void record(Args words) { effect_of_metadata(std::span<const std::string_view>(words)); }

TEST(EffectLists, RecordingFollowsBeginAndTake) {
  // Never begun: a take is empty and a recording is dropped.
  (void)effects_take();
  record({"DEL", "a"});
  EXPECT_TRUE(effects_take().empty());

  // Two begins in a row: only what follows the second survives, in order.
  effects_begin();
  record({"DEL", "a"});
  effects_begin();
  record({"HDEL", "h", "f"});
  effect_of_metadata(Command{"SET", "k", "v"});
  EXPECT_EQ(effects_take(), (CommandList{{"HDEL", "h", "f"}, {"SET", "k", "v"}}));
  // Taking ends the recording.
  record({"DEL", "b"});
  EXPECT_TRUE(effects_take().empty());

  // Begins clear CHANGED; only the families set it.
  CHANGED = true;
  effects_begin();
  EXPECT_FALSE(CHANGED);
  (void)effects_take();
}

TEST(EffectLists, NothingIsRecordedForAWriteNobodyObserves) {
  auto services = process::new_services(store::new_store(1, 4));
  uint64_t db = 0;
  const Args argv = {"HSETEX", "h"};
  command_context::CommandContext ctx{.argv = argv, .db = db, .services = *services};
  // A master without replicas, backlog, taps or log.
  effects_begin();
  record({"DEL", "stale"});
  EXPECT_FALSE(effects_begin_if_read(ctx));
  record({"HDEL", "h", "f"});
  EXPECT_TRUE(effects_take().empty());
  // With the log on, it records.
  ctx.logs = true;
  const replication_test::LogSwitchedOn log_on;
  EXPECT_TRUE(effects_begin_if_read(ctx));
  record({"HDEL", "h", "f"});
  EXPECT_EQ(effects_take(), (CommandList{{"HDEL", "h", "f"}}));
}

TEST(EffectLists, EachThreadHasItsOwnList) {
  effects_begin();
  record({"DEL", "here"});
  std::thread([] {
    EXPECT_TRUE(effects_take().empty());
    effects_begin();
    record({"DEL", "there"});
  }).join();
  EXPECT_EQ(effects_take(), (CommandList{{"DEL", "here"}}));
}

TEST(HeldBack, OnlyAPauseInForceOnAMasterHoldsBack) {
  replication::ReplState repl;
  client_pause::PAUSE_UNTIL_MS.store(0);
  EXPECT_FALSE(replication::held_back(repl, false));

  const int64_t ahead = static_cast<int64_t>(replication::unix_ms()) + 60'000;
  client_pause::PAUSE_UNTIL_MS.store(ahead);
  EXPECT_TRUE(replication::held_back(repl, false));
  EXPECT_FALSE(replication::held_back(repl, true));  // the master's stream, the log's replay
  repl.is_replica.store(true);
  EXPECT_FALSE(replication::held_back(repl, false));
  repl.is_replica.store(false);

  // A pause whose end has passed is retired.
  client_pause::PAUSE_UNTIL_MS.store(static_cast<int64_t>(replication::unix_ms()) - 1);
  EXPECT_FALSE(replication::held_back(repl, false));
  EXPECT_EQ(client_pause::PAUSE_UNTIL_MS.load(), 0);
  EXPECT_GT(replication::unix_ms(), uint64_t{1'700'000'000'000});
}

}  // namespace
