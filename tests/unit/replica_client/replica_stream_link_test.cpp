// The replica session's stream phase over a scripted connection: what it
// acknowledges and when, the master link as a client (CLIENT LIST, CLIENT
// KILL TYPE master), and how the link ends.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/client_info.h"
#include "clients/registry.h"
#include "command_context/context.h"
#include "replica_client/apply_env.h"
#include "replica_client/session.h"
#include "replica_client/starter.h"
#include "replication/state.h"
#include "resp/write.h"
#include "store/store.h"
#include "process/services.h"

using namespace velmor;
using namespace std::chrono_literals;
namespace rc = replica_client;

namespace replica_stream_link_test {

std::string cmd(std::initializer_list<std::string_view> a) { return resp::write::encode_resp_command(a); }

// A connection whose reads are handed out as the test appends them.
class ScriptedStream final : public rc::LinkStream {
 public:
  asio::awaitable<rc::IoResult> read_some(std::span<char> into) override {
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Queued chunks are handed out even after close(); the end, a read of 0 bytes, is reported
    // once the queue is empty. A test may therefore close right after its last bytes.
    while (reads.empty() && !closed) {
      t.expires_after(2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (reads.empty()) co_return rc::IoResult{0, {}, {}};
    std::string& front = reads.front();
    // A chunk larger than the buffer is given out in pieces: 10 bytes into a buffer of 4 arrive as
    // 4, 4 and 2.
    const std::size_t n = std::min(into.size(), front.size());
    std::copy_n(front.data(), n, into.data());
    front.erase(0, n);
    // An emptied chunk has to go at once, or the next read would return 0 bytes and look like the
    // end of the connection.
    if (front.empty()) reads.pop_front();
    co_return rc::IoResult{n, {}, {}};
  }
  asio::awaitable<rc::IoResult> write_all(std::string_view bytes) override {
    written += bytes;
    co_return rc::IoResult{bytes.size(), {}, {}};
  }
  void close() override { closed = true; }

  std::deque<std::string> reads;
  std::string written;
  bool closed = false;
};

class StreamLinkTest : public ::testing::Test {
 public:
  static constexpr uint64_t START = 500;

  StreamLinkTest()
      : services(process::new_services(store::new_store(16))),
        starter(std::shared_ptr<const command_context::Services>(services)),
        conn(std::make_shared<ScriptedStream>()) {}

  // Runs the stream phase from `pending` (already received with the reply to
  // PSYNC) while `drive` acts on it; returns the outcome.
  rc::SessionOutcome run(std::string pending, std::function<asio::awaitable<void>()> drive) {
    // The stream phase and drive share this one loop, so they take turns at their co_awaits. run()
    // returns when both have finished.
    asio::io_context io;
    rc::Session s;
    s.host = "127.0.0.1";
    s.port = 6390;
    s.epoch = services->repl->replicaof_epoch.load();
    s.starter = &starter;
    s.step_timeout = 5s;
    s.master_label = "127.0.0.1:6390";
    s.reader = std::make_shared<rc::LinkReader>(conn);
    s.writer = conn;
    s.peer_addr = "127.0.0.1:6390";
    s.local_addr = "127.0.0.1:41000";
    s.pending = std::move(pending);
    // The offset after the pending bytes, from which the start is counted back. A pending SET of
    // 27 bytes gives 527, and the stream begins at 500.
    s.pending_end_offset = START + s.pending.size();
    std::optional<rc::SessionOutcome> out;
    // Closing the connection when the phase ends lets a read still waiting on it finish; otherwise
    // its 2 ms timer would keep the loop running for ever.
    asio::co_spawn(io, rc::run_stream(s), [&](std::exception_ptr, rc::SessionOutcome o) {
      out = std::move(o);
      conn->close();
    });
    // drive is a parameter of run() and so outlives the loop. That matters because a coroutine
    // lambda reads its captures from the closure, not from a copy in its own frame.
    asio::co_spawn(io, drive(), asio::detached);
    io.run();
    EXPECT_TRUE(out.has_value());
    return out.value_or(rc::SessionOutcome(rc::SessionError::link("did not end")));
  }

  // Waits (on the loop) until `done` holds.
  static asio::awaitable<void> until(std::function<bool()> done) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Suspends between checks instead of sleeping, since a blocked thread would also stop the
    // stream being waited for. There is no time limit here.
    while (!done()) {
      t.expires_after(2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  // Looks at the end of everything written, so it holds only while this ACK is the latest thing
  // sent.
  bool acked(uint64_t offset) const { return conn->written.ends_with(rc::encode_ack(offset)); }
  std::string client_list() const { return services->registry->list_lines(clients::ClientFilter{}, 0); }

  std::shared_ptr<command_context::Services> services;
  rc::ReplicaStarter starter;
  std::shared_ptr<ScriptedStream> conn;
};

TEST_F(StreamLinkTest, AcknowledgesAppliedOffsetsAndEndsOnClientKill) {
  // With 27 and 21 bytes, the ACKs expected are 500 at the start, 527 after the SET and 548 after
  // the INCR.
  const std::string first = cmd({"SET", "k", "1"});
  const std::string second = cmd({"INCR", "k"});
  const rc::SessionOutcome out = run(first, [&]() -> asio::awaitable<void> {
    // The start ACK, then the one after the pending bytes were applied.
    co_await until([&] { return acked(START + first.size()); });
    EXPECT_TRUE(conn->written.starts_with(rc::encode_ack(START)));
    EXPECT_TRUE(services->repl->master_link_up.load());
    const std::string listed = client_list();
    EXPECT_NE(listed.find("addr=127.0.0.1:6390 laddr=127.0.0.1:41000"), std::string::npos) << listed;
    EXPECT_NE(listed.find("flags=M"), std::string::npos) << listed;

    // The INCR arrives in two reads, cut after its first 4 bytes; the ACK for 548 can follow only
    // when both parts are in.
    conn->reads.push_back(second.substr(0, 4));
    conn->reads.push_back(second.substr(4));
    co_await until([&] { return acked(START + first.size() + second.size()); });

    clients::ClientFilter masters;
    masters.client_type = clients::ClientType::kMaster;
    // The count of 1 shows that the link is registered as a client of type master, and as the only
    // one.
    EXPECT_EQ(services->registry->kill_matching(masters, 0), 1u);
  });
  EXPECT_EQ(std::get<rc::SessionEnd>(out), rc::SessionEnd::LinkKilled);
  EXPECT_EQ(services->repl->master_offset.load(), START + first.size() + second.size());
  // The link is no longer listed once the stream ended.
  EXPECT_EQ(client_list().find("flags=M"), std::string::npos);
}

TEST_F(StreamLinkTest, HowTheLinkEnds) {
  struct Case {
    const char* name;
    std::string pending;
    std::function<void(StreamLinkTest&)> act;  // once the first command is acknowledged; none: ends alone
    rc::SessionOutcome outcome;
  };
  const std::string set = cmd({"SET", "k", "1"});
  // Each pending text starts with the same SET. The first two cases end through act after its ACK
  // at 527; the last two end by their own bytes, and the unreadable one names 527, where the SET
  // stops.
  const Case cases[] = {
      {"the master closes after its last command", set, [](StreamLinkTest& t) { t.conn->closed = true; },
       rc::SessionEnd::MasterClosed},
      {"another REPLICAOF moves the epoch", set,
       [](StreamLinkTest& t) { t.services->repl->replicaof_epoch.fetch_add(1); }, rc::SessionEnd::Superseded},
      {"a command this replica cannot follow", set + cmd({"RREPLAY", "x", "y"}), nullptr,
       rc::SessionError::not_following(std::string(rc::RREPLAY_REFUSAL))},
      {"bytes that are not commands", set + "hello\r\n", nullptr,
       rc::SessionError::link("the master's stream does not read as commands from offset " +
                              std::to_string(START + set.size()) +
                              " (it was sent from another position than this replica's) \xE2\x80\x94 resyncing in "
                              "full")},
  };
  for (const Case& c : cases) {
    // The old connection is closed and still holds the last case's ACKs, so reusing it could end
    // the link early or satisfy acked() too soon.
    conn = std::make_shared<ScriptedStream>();
    // Restores a starting position for each case. The epoch needs no reset, as run() reads the
    // current one for every session.
    services->repl->set_resync_point(replication::ResyncPoint{std::string(40, 'b'), START, 0});
    const rc::SessionOutcome out = run(c.pending, [&]() -> asio::awaitable<void> {
      if (!c.act) co_return;
      co_await until([&] { return acked(START + set.size()); });
      c.act(*this);
    });
    // Compares the whole outcome, so for the errors the text has to match as well as the kind.
    EXPECT_EQ(out, c.outcome) << c.name;
  }
}

}  // namespace replica_stream_link_test
