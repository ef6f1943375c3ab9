#include "replication/link.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "replication/state.h"

using namespace velmor::replication;

namespace {

TEST(ParseAck, OnlyTheThreeElementFormCounts) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<uint64_t> want;
  } cases[] = {
      {{"REPLCONF", "ACK", "12"}, 12},
      {{"replconf", "ack", "+12"}, 12},
      {{"REPLCONF", "ACK", "0"}, 0},
      {{"REPLCONF", "ACK", "12", "FACK", "9"}, std::nullopt},
      {{"REPLCONF", "ACK"}, std::nullopt},
      {{"REPLCONF", "ACK", "-1"}, std::nullopt},
      {{"REPLCONF", "ACK", "12x"}, std::nullopt},
      {{"REPLCONF", "GETACK", "12"}, std::nullopt},
      {{"PING", "ACK", "12"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ack(c.args), c.want) << c.args.size() << " " << c.args[0];
}

ReplicaRegistration registration(uint64_t id) {
  auto [tx, rx] = channel::make<Chunk>();
  ReplicaRegistration reg;
  reg.addr = "127.0.0.1:1";
  reg.ip = "127.0.0.1";
  reg.sender = std::move(tx);
  reg.queue = std::make_shared<ReplicaQueue>();
  reg.id = id;
  reg.port = 1;
  return reg;
}

// Runs request_continuation to its end on an io_context of the test's own,
// with `hub` (if any) standing in for the hub on a thread of its own. That
// thread is joined before the io_context goes: the answer's sender makes the
// answer visible first and wakes the coroutine (a post to this io_context)
// after, so the coroutine may see the answer, finish and let run() return
// while the hub thread has yet to make that post.
Continuation ask(ReplState& repl, uint64_t id, std::function<void()> hub = {}) {
  asio::io_context io;
  std::thread hub_thread;
  if (hub) hub_thread = std::thread(std::move(hub));
  std::optional<Continuation> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await request_continuation(repl, registration(id), 0); },
      asio::detached);
  io.run();
  if (hub_thread.joinable()) hub_thread.join();
  return std::move(*out);
}

TEST(RequestContinuation, ClosedHubGivesTheRegistrationBack) {
  ReplState repl;  // no hub has taken the channel: sends are dropped
  Continuation c = ask(repl, 7);
  EXPECT_FALSE(c.accepted);
  ASSERT_TRUE(c.registration);
  EXPECT_EQ(c.registration->id, 7u);
}

TEST(RequestContinuation, ARequestDroppedUnansweredIsRefused) {
  ReplState repl;
  HubReceiver rx = repl.take_hub_receiver();
  // A hub that drops the request without answering it.
  Continuation c = ask(repl, 8, [&] {
    for (;;) {
      std::optional<HubMsg> m = rx.recv_for(std::chrono::milliseconds(10));
      if (m && std::holds_alternative<hub_msg::Psync>(*m)) return;  // dropped with its answer
    }
  });
  EXPECT_FALSE(c.accepted);  // never "+CONTINUE" for a continuation nobody performs
  EXPECT_FALSE(c.registration);
}

TEST(RequestContinuation, AnsweredByTheHub) {
  ReplState repl;
  HubReceiver rx = repl.take_hub_receiver();
  Continuation c = ask(repl, 9, [&] {
    for (;;) {
      std::optional<HubMsg> m = rx.recv_for(std::chrono::milliseconds(10));
      if (m && std::holds_alternative<hub_msg::Psync>(*m)) {
        std::get<hub_msg::Psync>(*m).answer.send(std::nullopt);  // accepted
        return;
      }
    }
  });
  EXPECT_TRUE(c.accepted);
}

}  // namespace
