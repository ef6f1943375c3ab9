// What a command waits for comes back as a held outcome: the command gate while
// another command closes or holds it, a write-gate cut, a key being moved. The
// connection runs the request again, and it then completes.
#include <gtest/gtest.h>

#include <chrono>

#include "stats/stats.h"
#include "sync/command_gate.h"
#include "fixture.h"
#include "sync/key_moves.h"
#include "client_pause/client_pause.h"
#include "sync/write_gate.h"

using namespace velmor;

namespace pipeline_test {
namespace {

// Runs the request on `w` until it is not held, at most `tries` times.
Outcome retry_on(Worker& w, Client& c, const command_context::Services& s, std::vector<std::string> args, int tries = 100000) {
  return w.run([&, args] {
    Outcome out;
    for (int i = 0; i < tries; ++i) {
      out = c.run(s, args);
      if (!out.held()) break;
      std::this_thread::yield();
    }
    return out;
  });
}

TEST_F(PipelineTest, AnAloneCommandWaitsForCommandsInFlightAndHoldsBackNewOnes) {
  const auto [k1, k2] = keys_in_two_shards(services->store);
  ASSERT_EQ(reply({"SET", k1, "1"}), "+OK\r\n");
  ASSERT_EQ(reply({"SET", k2, "2"}), "+OK\r\n");

  // Threads get their gate slots in this order: the newcomer's slot comes
  // before the in-flight command's, so a closer stuck at the in-flight
  // command's slot has already claimed the newcomer's.
  Worker newcomer, in_flight, closer;
  Client newcomer_client, in_flight_client, closer_client;
  ASSERT_EQ(newcomer.run([&] { return newcomer_client.run(*services, {"PING"}); }).reply, "+PONG\r\n");
  std::future<Outcome> held = in_flight.submit([&] { return in_flight_client.run(*services, {"HOLD"}); });
  HOLD.wait_entered();

  // DEL of keys in two shards runs alone: it must wait for HOLD.
  Outcome del = closer.run([&] { return closer_client.run(*services, {"DEL", k1, k2}); });
  EXPECT_EQ(del.wait, Wait::gate_closing);
  EXPECT_TRUE(del.reply.empty());
  // It keeps its claim between runs: a new command on a claimed slot is held.
  const Outcome ping = newcomer.run([&] { return newcomer_client.run(*services, {"PING"}); });
  EXPECT_EQ(ping.wait, Wait::gate);
  // Still held on a second try while HOLD is in flight.
  del = closer.run([&] { return closer_client.run(*services, {"DEL", k1, k2}); });
  EXPECT_EQ(del.wait, Wait::gate_closing);
  {
    // The DEL has not run (read the store directly: this thread's slot is
    // claimed by the closer too).
    const store::ShardRead r = store::shard_for(services->store, 0, k1).read();
    EXPECT_TRUE(r.map().get(k1).has_value());
  }

  HOLD.release();
  EXPECT_EQ(held.get().reply, "+OK\r\n");
  EXPECT_EQ(retry_on(closer, closer_client, *services, {"DEL", k1, k2}).reply, ":2\r\n");
  EXPECT_EQ(retry_on(newcomer, newcomer_client, *services, {"PING"}).reply, "+PONG\r\n");
  EXPECT_EQ(sync::command_gate::TAKERS.load(), 0u);
}

TEST_F(PipelineTest, AHeldRunIsNotCounted) {
  Worker in_flight, closer;
  Client in_flight_client, closer_client;
  const auto [k1, k2] = keys_in_two_shards(services->store);
  std::future<Outcome> held = in_flight.submit([&] { return in_flight_client.run(*services, {"HOLD"}); });
  HOLD.wait_entered();
  const auto counts = closer.run([&] {
    const uint64_t before = stats::TL_COMMANDS;
    const Outcome out = closer_client.run(*services, {"DEL", k1, k2});
    return Outcome{std::to_string(stats::TL_COMMANDS - before), out.wait, false};
  });
  EXPECT_EQ(counts.wait, Wait::gate_closing);
  EXPECT_EQ(counts.reply, "0");
  HOLD.release();
  held.get();
  EXPECT_EQ(retry_on(closer, closer_client, *services, {"DEL", k1, k2}).reply, ":0\r\n");
}

TEST_F(PipelineTest, AHeldAloneCommandRefusedOnItsReRunGivesBackItsClaims) {
  const auto [k1, k2] = keys_in_two_shards(services->store);
  Worker newcomer, in_flight, closer;
  Client newcomer_client, in_flight_client, closer_client;
  ASSERT_EQ(newcomer.run([&] { return newcomer_client.run(*services, {"PING"}); }).reply, "+PONG\r\n");
  std::future<Outcome> held = in_flight.submit([&] { return in_flight_client.run(*services, {"HOLD"}); });
  HOLD.wait_entered();
  EXPECT_EQ(closer.run([&] { return closer_client.run(*services, {"DEL", k1, k2}); }).wait, Wait::gate_closing);

  // The role changed meanwhile: the re-run is refused before the gate.
  services->repl->is_replica = true;
  EXPECT_EQ(closer.run([&] { return closer_client.run(*services, {"DEL", k1, k2}); }).reply,
            "-READONLY You can't write against a read only replica.\r\n");
  EXPECT_EQ(sync::command_gate::TAKERS.load(), 0u);
  EXPECT_EQ(newcomer.run([&] { return newcomer_client.run(*services, {"PING"}); }).reply, "+PONG\r\n");
  HOLD.release();
  held.get();
}

TEST_F(PipelineTest, AWriteGateCutHoldsWritesButNotReads) {
  Worker worker;
  Client c;
  std::promise<void> cut_taken, let_go;
  std::thread cutter([&] {
    sync::write_gate::CutGuard cut = sync::write_gate::cut();
    cut_taken.set_value();
    let_go.get_future().wait();
  });
  cut_taken.get_future().wait();
  EXPECT_EQ(worker.run([&] { return c.run(*services, {"SET", "k", "v"}); }).wait, Wait::write_cut);
  EXPECT_EQ(worker.run([&] { return c.run(*services, {"GET", "k"}); }).reply, "$-1\r\n");
  let_go.set_value();
  cutter.join();
  EXPECT_EQ(retry_on(worker, c, *services, {"SET", "k", "v"}).reply, "+OK\r\n");
}

TEST_F(PipelineTest, AWriteNamingAMovingKeyIsHeldUntilTheBatchIsLetGo) {
  const std::vector<std::string_view> batch = {"moving"};
  const uint64_t id = sync::key_moves::add_batch(0, batch, client_pause::HANDOFF);
  EXPECT_EQ(run({"SET", "moving", "v"}).wait, Wait::moving_keys);
  EXPECT_EQ(reply({"SET", "other", "v"}), "+OK\r\n");
  EXPECT_EQ(reply({"GET", "moving"}), "$-1\r\n");  // reads are not held
  sync::key_moves::let_go(id, client_pause::HANDOFF);
  EXPECT_EQ(reply({"SET", "moving", "v"}), "+OK\r\n");
}

TEST_F(PipelineTest, OnAPlainThreadTheAloneCommandWaitsInPlace) {
  const auto [k1, k2] = keys_in_two_shards(services->store);
  ASSERT_EQ(reply({"SET", k1, "1"}), "+OK\r\n");
  Worker in_flight;
  Client in_flight_client;
  std::future<Outcome> held = in_flight.submit([&] { return in_flight_client.run(*services, {"HOLD"}); });
  HOLD.wait_entered();
  std::thread releaser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    HOLD.release();
  });
  Client plain;
  plain.worker = false;
  const Outcome del = plain.run(*services, {"DEL", k1, k2});
  EXPECT_TRUE(HOLD.released.load());  // it could only start once HOLD had left
  EXPECT_FALSE(del.held());
  EXPECT_EQ(del.reply, ":1\r\n");
  EXPECT_EQ(held.get().reply, "+OK\r\n");
  releaser.join();
}

}  // namespace
}  // namespace pipeline_test
