// Blocking commands through the pipeline, one connection's slot at a time:
// a command with nothing to take parks (no reply, a wait in the slot), the
// test plays the connection's part (storing the outcome, priming, running
// again), and the re-run answers. Covers the null of the resumed timeout in
// both protocols, fairness between waiters, the database a wake-up belongs
// to, saturating BLOCK times and the timeout argument's errors.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "blocking/slot.h"
#include "command_context/context.h"
#include "pipeline/handler.h"
#include "store/store.h"
#include "process/services.h"

using namespace velmor;
namespace bl = velmor::blocking;

namespace {

class Conn {
 public:
  Conn(const command_context::Services& s, uint8_t protocol = 2) : services_(s), protocol_(protocol) {}

  // Runs a request as the connection does before any wait: the reply, or ""
  // when it parked.
  std::string run(std::vector<std::string> args) {
    args_ = std::move(args);
    slot.prime();
    return once();
  }
  // The wait ended (a wake-up on `key`, or none): runs the request again.
  std::string resume(std::optional<std::string> key, bool cancelled = false) {
    EXPECT_TRUE(slot.wait.has_value());
    bl::Outcome o;
    o.state = std::move(slot.wait->state);
    o.cancelled = cancelled;
    if (key) {
      o.woken = bl::Woken::kByKey;
      o.key = *key;
    }
    slot.wait.reset();
    slot.outcome = std::move(o);
    slot.prime();
    return once();
  }
  // Whether the wait deposited by the last run has been woken on `key`.
  bool woken_on(std::string_view key) {
    if (!slot.wait) return false;
    for (auto& [k, rx] : slot.wait->receivers)
      if (k == key && rx.poll() == bl::wait_table::WakeState::kFired) return true;
    return false;
  }

  bl::BlockingSlot slot;
  uint64_t db = 0;

 private:
  std::string once() {
    std::vector<std::string_view> argv(args_.begin(), args_.end());
    command_context::CommandContext ctx{
        .argv = argv,
        .db = db,
        .client_id = 9,
        .user = "default",
        .peer_addr = "127.0.0.1:5000",
        .protocol = protocol_,
        .blocking = &slot,
        .services = services_,
        .parking = &parking_,
    };
    pipeline::Outcome out = pipeline::execute_command(ctx);
    EXPECT_FALSE(out.held());
    if (!slot.wait && slot.resumed) slot.resume_over();
    return out.reply;
  }

  const command_context::Services& services_;
  uint8_t protocol_;
  command_context::Parking parking_;
  std::vector<std::string> args_;
};

class BlockingDriverTest : public ::testing::Test {
 protected:
  std::shared_ptr<command_context::Services> services = process::new_services(store::new_store(16, 8));
  Conn writer{*services};
};

TEST_F(BlockingDriverTest, AResumedTimeoutAnswersTheNullOfTheProtocol) {
  struct Case {
    std::vector<std::string> command;
    uint8_t protocol;
    std::string null;
  };
  const std::vector<Case> cases = {
      {{"BLPOP", "q", "5"}, 2, "*-1\r\n"},
      {{"BLPOP", "q", "5"}, 3, "_\r\n"},
      {{"BZPOPMIN", "z", "5"}, 2, "*-1\r\n"},
      {{"BZPOPMIN", "z", "5"}, 3, "_\r\n"},
      {{"BLMOVE", "q", "d", "LEFT", "RIGHT", "5"}, 2, "$-1\r\n"},
      {{"BLMOVE", "q", "d", "LEFT", "RIGHT", "5"}, 3, "_\r\n"},
      {{"BLMPOP", "5", "1", "q", "LEFT"}, 3, "_\r\n"},
      {{"XREAD", "BLOCK", "5000", "STREAMS", "s", "$"}, 2, "*-1\r\n"},
      {{"XREAD", "BLOCK", "5000", "STREAMS", "s", "$"}, 3, "_\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[0] + " RESP" + std::to_string(c.protocol));
    Conn conn(*services, c.protocol);
    EXPECT_EQ(conn.run(c.command), "");
    ASSERT_TRUE(conn.slot.wait.has_value());
    // The deadline passed (or CLIENT UNBLOCK TIMEOUT): no key woke it.
    EXPECT_EQ(conn.resume(std::nullopt), c.null);
    EXPECT_FALSE(conn.slot.wait.has_value());
  }
  EXPECT_TRUE(services->waiters->is_empty());
}

TEST_F(BlockingDriverTest, WaitersAreServedInTheOrderTheyBlocked) {
  Conn first(*services), second(*services);
  EXPECT_EQ(first.run({"BLPOP", "q", "0"}), "");
  EXPECT_EQ(second.run({"BLPOP", "other", "q", "0"}), "");
  EXPECT_EQ(writer.run({"RPUSH", "q", "a"}), ":1\r\n");
  EXPECT_TRUE(first.woken_on("q"));
  EXPECT_FALSE(second.woken_on("q"));
  // The younger waiter, run early, does not take what the older one is due.
  EXPECT_EQ(second.resume(std::string("other")), "");
  EXPECT_EQ(first.resume(std::string("q")), "*2\r\n$1\r\nq\r\n$1\r\na\r\n");

  EXPECT_EQ(writer.run({"RPUSH", "q", "b", "c"}), ":2\r\n");
  EXPECT_TRUE(second.woken_on("q"));
  EXPECT_EQ(second.resume(std::string("q")), "*2\r\n$1\r\nq\r\n$1\r\nb\r\n");
  EXPECT_EQ(writer.run({"LRANGE", "q", "0", "-1"}), "*1\r\n$1\r\nc\r\n");
  EXPECT_TRUE(services->waiters->is_empty());
}

TEST_F(BlockingDriverTest, ANewcomerLeavesAnExactMoveAheadOfItTheElementsItWaitsFor) {
  Conn mover(*services), popper(*services);
  EXPECT_EQ(writer.run({"RPUSH", "src", "a", "b"}), ":2\r\n");
  EXPECT_EQ(mover.run({"BLMOVEM", "src", "dst", "LEFT", "RIGHT", "0", "EXACTLY", "3", "OBO"}), "");
  // The newcomer finds elements with an older waiter on them: it wakes that
  // waiter instead of taking them.
  EXPECT_EQ(popper.run({"BLPOP", "src", "0"}), "");
  ASSERT_TRUE(mover.woken_on("src"));
  // Still one short: the mover parks again and keeps its turn.
  EXPECT_EQ(mover.resume(std::string("src")), "");
  EXPECT_FALSE(popper.woken_on("src"));
  EXPECT_EQ(writer.run({"LLEN", "src"}), ":2\r\n");

  EXPECT_EQ(writer.run({"RPUSH", "src", "c"}), ":3\r\n");
  ASSERT_TRUE(mover.woken_on("src"));
  EXPECT_EQ(mover.resume(std::string("src")), "*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n");
  // The turn passes on; the popper finds nothing yet and is served by the next push.
  ASSERT_TRUE(popper.woken_on("src"));
  EXPECT_EQ(popper.resume(std::string("src")), "");
  EXPECT_EQ(writer.run({"RPUSH", "src", "d"}), ":1\r\n");
  ASSERT_TRUE(popper.woken_on("src"));
  EXPECT_EQ(popper.resume(std::string("src")), "*2\r\n$3\r\nsrc\r\n$1\r\nd\r\n");
  EXPECT_TRUE(services->waiters->is_empty());
}

TEST_F(BlockingDriverTest, AnExactMoveThatGivesUpPassesItsTurnOn) {
  Conn mover(*services), popper(*services);
  EXPECT_EQ(writer.run({"RPUSH", "src", "a"}), ":1\r\n");
  EXPECT_EQ(mover.run({"BLMOVEM", "src", "dst", "LEFT", "RIGHT", "5", "EXACTLY", "2", "BULK"}), "");
  EXPECT_EQ(popper.run({"BLPOP", "src", "0"}), "");
  ASSERT_TRUE(mover.woken_on("src"));
  EXPECT_EQ(mover.resume(std::string("src")), "");
  // Its deadline passes: the null reply, and the element goes to the next waiter.
  EXPECT_EQ(mover.resume(std::nullopt), "*-1\r\n");
  ASSERT_TRUE(popper.woken_on("src"));
  EXPECT_EQ(popper.resume(std::string("src")), "*2\r\n$3\r\nsrc\r\n$1\r\na\r\n");
}

TEST_F(BlockingDriverTest, AWriteInAnotherDatabaseDoesNotTakeTheWakeUp) {
  Conn db0(*services), db1(*services);
  db1.db = 1;
  EXPECT_EQ(db0.run({"BLPOP", "k", "0"}), "");
  EXPECT_EQ(db1.run({"BLPOP", "k", "0"}), "");
  writer.db = 1;
  EXPECT_EQ(writer.run({"LPUSH", "k", "v"}), ":1\r\n");
  EXPECT_FALSE(db0.woken_on("k"));
  EXPECT_TRUE(db1.woken_on("k"));
  EXPECT_EQ(db1.resume(std::string("k")), "*2\r\n$1\r\nk\r\n$1\r\nv\r\n");
  writer.db = 0;
  EXPECT_EQ(writer.run({"LPUSH", "k", "w"}), ":1\r\n");
  EXPECT_TRUE(db0.woken_on("k"));
  EXPECT_EQ(db0.resume(std::string("k")), "*2\r\n$1\r\nk\r\n$1\r\nw\r\n");
}

TEST_F(BlockingDriverTest, AWaiterIgnoresAnotherKindUntilAListComesBack) {
  Conn c(*services);
  EXPECT_EQ(c.run({"BLPOP", "k", "0"}), "");
  EXPECT_EQ(writer.run({"SET", "k", "str"}), "+OK\r\n");
  EXPECT_EQ(c.resume(std::string("k")), "");  // parked again, no WRONGTYPE
  EXPECT_EQ(writer.run({"BLPOP", "k", "0"}),
            "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n");
  EXPECT_EQ(writer.run({"DEL", "k"}), ":1\r\n");
  EXPECT_EQ(writer.run({"RPUSH", "k", "x"}), ":1\r\n");
  EXPECT_EQ(c.resume(std::string("k")), "*2\r\n$1\r\nk\r\n$1\r\nx\r\n");
  // A move into another kind is answered even to a client that waited.
  EXPECT_EQ(writer.run({"SET", "dst", "str"}), "+OK\r\n");
  EXPECT_EQ(c.run({"BLMOVE", "src", "dst", "LEFT", "LEFT", "0"}), "");
  EXPECT_EQ(writer.run({"RPUSH", "src", "e"}), ":1\r\n");
  EXPECT_EQ(c.resume(std::string("src")),
            "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n");
  EXPECT_EQ(writer.run({"LLEN", "src"}), ":1\r\n");
}

TEST_F(BlockingDriverTest, CancelledWaitsLeaveTheLinesAndPassTheTurnOn) {
  Conn first(*services), second(*services);
  EXPECT_EQ(first.run({"BLPOP", "q", "0"}), "");
  EXPECT_EQ(second.run({"BLPOP", "q", "0"}), "");
  EXPECT_EQ(writer.run({"RPUSH", "q", "a"}), ":1\r\n");
  ASSERT_TRUE(first.woken_on("q"));
  // CLIENT UNBLOCK ERROR (or a kill) after the wake-up: the clean-up run
  // takes nothing and the next waiter gets the element.
  first.resume(std::string("q"), /*cancelled=*/true);
  EXPECT_EQ(writer.run({"LLEN", "q"}), ":1\r\n");
  EXPECT_TRUE(second.woken_on("q"));
  EXPECT_EQ(second.resume(std::string("q")), "*2\r\n$1\r\nq\r\n$1\r\na\r\n");
}

TEST_F(BlockingDriverTest, BlockTimesSaturateAndNothingWaitsWithoutASlot) {
  Conn c(*services);
  EXPECT_EQ(c.run({"XREAD", "BLOCK", "18446744073709551615", "STREAMS", "s", "$"}), "");
  ASSERT_TRUE(c.slot.wait.has_value());
  EXPECT_EQ(c.slot.wait->deadline_us, bl::NO_DEADLINE);
  EXPECT_EQ(writer.run({"XADD", "s", "1-1", "f", "v"}), "$3\r\n1-1\r\n");
  ASSERT_TRUE(c.woken_on("s"));
  // "$" still means after what was last when the call began.
  EXPECT_EQ(c.resume(std::string("s")),
            "*1\r\n*2\r\n$1\r\ns\r\n*1\r\n*2\r\n$3\r\n1-1\r\n*2\r\n$1\r\nf\r\n$1\r\nv\r\n");

  EXPECT_EQ(c.run({"BLPOP", "q", "1e12"}), "");
  EXPECT_EQ(c.resume(std::nullopt), "*-1\r\n");
  // An unarmed slot (a transaction body) answers at once.
  c.slot.prime();
  c.slot.armed = false;
  std::vector<std::string> args = {"BLPOP", "q", "0"};
  std::vector<std::string_view> argv(args.begin(), args.end());
  uint64_t db = 0;
  command_context::Parking parking;
  command_context::CommandContext ctx{.argv = argv, .db = db, .client_id = 9, .user = "default", .peer_addr = "x",
                               .protocol = 2, .blocking = &c.slot, .services = *services, .parking = &parking};
  EXPECT_EQ(pipeline::execute_command(ctx).reply, "*-1\r\n");
  EXPECT_FALSE(c.slot.wait.has_value());
  EXPECT_TRUE(services->waiters->is_empty());
}

TEST_F(BlockingDriverTest, TimeoutArgumentErrors) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"BLPOP", "q", "-1"}, "-ERR timeout is negative\r\n"},
      {{"BLPOP", "q", "abc"}, "-ERR timeout is not a float or out of range\r\n"},
      {{"BLPOP", "q", "inf"}, "-ERR timeout is not a float or out of range\r\n"},
      {{"BRPOP", "q", "1e300"}, "-ERR timeout is out of range\r\n"},
      {{"BZPOPMAX", "z", "nan"}, "-ERR timeout is not a float or out of range\r\n"},
      {{"BLMPOP", "0", "0", "q", "LEFT"}, "-ERR numkeys should be greater than 0\r\n"},
      {{"BLMOVE", "a", "b", "UP", "LEFT", "0"}, "-ERR syntax error\r\n"},
  };
  Conn c(*services);
  for (const auto& [command, reply] : cases) {
    SCOPED_TRACE(command[0] + " " + command[command.size() - 1]);
    EXPECT_EQ(c.run(command), reply);
    EXPECT_FALSE(c.slot.wait.has_value());
  }
}

TEST_F(BlockingDriverTest, ServedAtOnceWhenThereIsSomethingToTake) {
  EXPECT_EQ(writer.run({"RPUSH", "b", "x"}), ":1\r\n");
  EXPECT_EQ(writer.run({"ZADD", "z", "1", "m", "2", "n"}), ":2\r\n");
  Conn c(*services);
  EXPECT_EQ(c.run({"BLPOP", "a", "b", "0"}), "*2\r\n$1\r\nb\r\n$1\r\nx\r\n");
  EXPECT_EQ(writer.run({"EXISTS", "b"}), ":0\r\n");
  EXPECT_EQ(c.run({"BZPOPMAX", "z", "0"}), "*3\r\n$1\r\nz\r\n$1\r\nn\r\n$1\r\n2\r\n");
  EXPECT_EQ(c.run({"BZMPOP", "0", "1", "z", "MIN", "COUNT", "5"}), "*2\r\n$1\r\nz\r\n*1\r\n*2\r\n$1\r\nm\r\n$1\r\n1\r\n");
  EXPECT_EQ(writer.run({"RPUSH", "s", "1", "2"}), ":2\r\n");
  EXPECT_EQ(c.run({"BLMPOP", "0", "1", "s", "LEFT", "COUNT", "3"}), "*2\r\n$1\r\ns\r\n*2\r\n$1\r\n1\r\n$1\r\n2\r\n");
  EXPECT_TRUE(services->waiters->is_empty());
}

}  // namespace
