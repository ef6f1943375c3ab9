// The full-sync step of a replica session over a scripted connection: the
// payload arriving in pieces with stream bytes behind it, a master that
// closes inside the payload, and a length no memory here can hold.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "command_context/context.h"
#include "mem/memory_use.h"
#include "persistence/snapshot/freeze.h"
#include "pipeline/handler.h"
#include "replication/digest.h"
#include "replication/propagate.h"
#include "replica_client/full_sync.h"
#include "replica_client/guard.h"
#include "replica_client/session.h"
#include "replica_client/starter.h"
#include "replication/state.h"
#include "store/store.h"
#include "sync/write_gate.h"
#include "snapshot_image.h"
#include "process/services.h"

using namespace velmor;
namespace rc = velmor::replica_client;

namespace {

// Delivers its chunks in order, each read at most one chunk; then the end.
class ScriptedLink final : public rc::LinkStream {
 public:
  explicit ScriptedLink(std::vector<std::string> chunks) : chunks_(chunks.begin(), chunks.end()) {}
  asio::awaitable<rc::IoResult> read_some(std::span<char> into) override {
    // A script that has run out reads as zero bytes with no error. That is how the end of the
    // stream looks to the reader, so a test makes the master close early just by scripting fewer
    // bytes than it announces.
    if (chunks_.empty()) co_return rc::IoResult{};
    std::string& c = chunks_.front();
    // One read never crosses into the next chunk, and whatever the buffer cannot take stays at the
    // front for the next read. The chunk borders are therefore the latest points at which reads
    // are split.
    const std::size_t n = std::min(into.size(), c.size());
    std::memcpy(into.data(), c.data(), n);
    c.erase(0, n);
    // A used-up chunk has to go at once: left in place, it would make the next read return zero
    // bytes, which means the end. For the same reason a script must not contain an empty chunk.
    if (c.empty()) chunks_.pop_front();
    co_return rc::IoResult{n, {}, {}};
  }
  asio::awaitable<rc::IoResult> write_all(std::string_view bytes) override { co_return rc::IoResult{bytes.size(), {}, {}}; }
  void close() override {}
  std::string unread() const {
    std::string s;
    for (const std::string& c : chunks_) s += c;
    return s;
  }

 private:
  std::deque<std::string> chunks_;
};

using testing_support::image_of;

// A replica with its own store and a session on a scripted link, ready for one step. The session
// points at the starter member, so the object must stay where it was built, and sv is declared
// first because the starter is built from it.
struct SessionRun {
  std::shared_ptr<command_context::Services> sv = process::new_services(store::new_store(16, 4));
  rc::ReplicaStarter starter{sv};
  std::shared_ptr<ScriptedLink> link;
  rc::Session s;

  explicit SessionRun(std::vector<std::string> chunks) : link(std::make_shared<ScriptedLink>(std::move(chunks))) {
    sv->repl->is_replica.store(true);
    s.starter = &starter;
    // The session carries the REPLICAOF epoch it began under. Reading it from the same state the
    // step works on keeps the session current, so a step is not ended as superseded.
    s.epoch = sv->repl->replicaof_epoch.load();
    s.step_timeout = std::chrono::seconds(5);
    s.reader = std::make_shared<rc::LinkReader>(link);
    s.writer = link;
  }
  // Runs the step to its end as if the master had announced a payload of len bytes, with forty 'c'
  // as the replication ID and 1000 as the offset. An empty result means success; otherwise it
  // holds how the session ended.
  rc::StepResult receive(uint64_t len) {
    asio::io_context io;
    rc::StepResult out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await rc::receive_full_sync(s, std::string(40, 'c'), 1000, len); },
        asio::detached);
    // The coroutine refers to out and len on this stack frame, which is sound because run()
    // returns only when no work is left.
    io.run();
    return out;
  }
};

const std::string PING = "*1\r\n$4\r\nPING\r\n";

TEST(FullSyncReceive, PayloadInPiecesThenTheStream) {
  auto master = process::new_services(store::new_store(16, 4));
  for (int i = 0; i < 50; ++i) {
    std::vector<std::string> w = {"SET", "k" + std::to_string(i), "v"};
    // The views point into w, so w has to live until the command has run.
    std::vector<std::string_view> argv(w.begin(), w.end());
    uint64_t db = 0;
    command_context::CommandContext ctx{.argv = argv, .db = db, .user = "default", .services = *master};
    pipeline::execute_command(ctx);
  }
  const std::string image = image_of(master->store);
  // The payload's last bytes and the whole PING share the third chunk, so a read can pick up
  // stream bytes along with the payload. The image must be at least 310 bytes long, or substr(310)
  // throws.
  SessionRun run({image.substr(0, 10), image.substr(10, 300), image.substr(310) + PING});
  // The announced length covers the image alone, without the 14 bytes of PING behind it.
  rc::StepResult r = run.receive(image.size());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(replication::digest::dataset_digest(run.sv->store), replication::digest::dataset_digest(master->store));
  // The bytes behind the payload are the stream from the FULLRESYNC offset:
  // what the reader already holds is pending, the rest is still to be read.
  EXPECT_EQ(run.s.pending + run.link->unread(), PING);
  // Pending bytes count from the FULLRESYNC offset. If the reader held all 14 bytes of PING this
  // would be 1014; if it held none, 1000.
  EXPECT_EQ(run.s.pending_end_offset, 1000 + run.s.pending.size());
  std::optional<replication::ResyncPoint> p = run.sv->repl->resync_point();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->repl_id, std::string(40, 'c'));
  // The resync point stays at the offset the payload stands for; pending bytes do not move it.
  EXPECT_EQ(p->offset, 1000u);
}

TEST(FullSyncReceive, LinkFailuresBeforeTheLoad) {
  const uint64_t maxmemory = RUNTIME_MAXMEMORY.load();
  // The limit becomes 1,048,576 bytes, so the second case's length of 1,048,577 is over it by one.
  RUNTIME_MAXMEMORY.store(1 << 20);
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    uint64_t len;
    std::string message;
  };
  // The second case scripts no bytes at all. Its message is about the length and not about a
  // closed connection, which shows that the length is checked before the payload is read.
  const Case cases[] = {
      {"closed inside the payload", {std::string(10, 'x')}, 100,
       "master closed the connection 10 bytes into a 100-byte payload"},
      {"longer than the memory limit", {}, (1 << 20) + 1, "bad payload length: $1048577"},
  };
  for (const Case& c : cases) {
    SessionRun run(c.chunks);
    rc::StepResult r = run.receive(c.len);
    ASSERT_TRUE(r.has_value()) << c.name;
    ASSERT_TRUE(std::holds_alternative<rc::SessionError>(*r)) << c.name;
    EXPECT_EQ(std::get<rc::SessionError>(*r), rc::SessionError::link(c.message)) << c.name;
  }
  RUNTIME_MAXMEMORY.store(maxmemory);
}

// The master's start is worked out as now minus its uptime. With an uptime of 100 s, "old",
// expired 200 s ago, ran out before the master started and is deleted here; "recent", expired 50 s
// ago, is left for the master to delete.
TEST(CatchUpAfterContinue, KeysThatExpiredBeforeTheMasterStarted) {
  struct Case {
    const char* name;
    bool master_sends, expired_itself;
    std::optional<uint64_t> uptime;
    bool old_deleted, flag_after;
  };
  const Case cases[] = {
      {"deleted, and this replica leaves expiry to the master from now on", true, true, 100, true, false},
      {"without the master's uptime nothing is deleted and the flag stays", true, true, std::nullopt, false, true},
      {"a master that sends no deletions leaves expiry here", false, true, 100, false, true},
      {"nothing to catch up when this replica never expired keys", true, false, 100, false, false},
  };
  for (const Case& c : cases) {
    SessionRun run({});
    replication::ReplState& repl = *run.sv->repl;
    repl.master_sends_expired_keys.store(c.master_sends);
    repl.expires_keys_itself.store(c.expired_itself);
    run.s.master_uptime_s = c.uptime;
    const uint64_t now = replication::unix_ms();
    {
      // The block ends the write access to the shard before the next insert and before the
      // catch-up works on the same store.
      store::ShardWrite w = store::shard_for(run.sv->store, 0, "old").write();
      w.map().insert_str_expiring("old", "v", now - 200'000);
    }
    {
      store::ShardWrite w = store::shard_for(run.sv->store, 0, "recent").write();
      w.map().insert_str_expiring("recent", "v", now - 50'000);
    }
    asio::io_context io;
    rc::StepResult out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await rc::run_catch_up_deletions(run.s); }, asio::detached);
    io.run();
    EXPECT_FALSE(out.has_value()) << c.name;
    // Both keys are past their expiry, yet the count includes them as long as they are stored, so
    // it shows what the catch-up really removed.
    EXPECT_EQ(rc::count_keys(run.sv->store), c.old_deleted ? 1u : 2u) << c.name;
    EXPECT_EQ(repl.expires_keys_itself.load(), c.flag_after) << c.name;
  }
}

}  // namespace
