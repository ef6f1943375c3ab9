// The replica's link I/O over a scripted stream: line reading across reads
// and at the end of the stream, the ACK encoding, guarded waits that time out
// or are superseded, and the readings of the master's INFO text.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "replica_client/session.h"
#include "replica_client/starter.h"
#include "replication/state.h"

using namespace velmor;
namespace rc = velmor::replica_client;

namespace {

// Hands out its chunks one read at a time; then ends the stream, or (hang)
// leaves the read pending until the stream is closed.
class ScriptedLinkStream final : public rc::LinkStream {
 public:
  ScriptedLinkStream(asio::io_context& io, std::vector<std::string> chunks, bool hang)
      : chunks_(chunks.begin(), chunks.end()), hang_(hang), timer_(io) {}

  asio::awaitable<rc::IoResult> read_some(std::span<char> into) override {
    if (chunks_.empty()) {
      // A stream closed earlier reads as ended even in hang mode, so a read that starts after
      // close() does not wait.
      if (!hang_ || closed_) co_return rc::IoResult{};
      // The hour stands for a master that stays silent. Only close() is meant to end the wait, by
      // cancelling the timer; redirect_error then puts the cancellation into ec instead of
      // throwing, and the read reports its own error.
      timer_.expires_after(std::chrono::hours(1));
      std::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return rc::IoResult{0, std::make_error_code(std::errc::operation_canceled), "closed"};
    }
    std::string& front = chunks_.front();
    const std::size_t n = std::min(into.size(), front.size());
    std::copy_n(front.data(), n, into.data());
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    co_return rc::IoResult{n, {}, {}};
  }
  asio::awaitable<rc::IoResult> write_all(std::string_view bytes) override {
    written += bytes;
    co_return rc::IoResult{bytes.size(), {}, {}};
  }
  void close() override {
    // The flag and the cancel cover different reads: cancel() wakes one that is already waiting,
    // while the flag stops a later one from starting a new wait.
    closed_ = true;
    timer_.cancel();
  }

  std::string written;

 private:
  std::deque<std::string> chunks_;
  bool hang_;
  bool closed_ = false;
  asio::steady_timer timer_;
};

// Drives one awaitable to its end on the given context and returns its result, so a test can make
// several link calls in a row on the same reader. The optional spares T a default constructor.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  // The closure outlives the coroutine that refers to it.
  auto body = [&]() -> asio::awaitable<void> { out = co_await std::move(task); };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  // A context that has run out of work counts as stopped. Without the restart, the next run() on
  // it would return at once and the result would still be empty.
  io.restart();
  return std::move(*out);
}

TEST(ReplicaLinkReader, LinesAcrossReadsAndAtTheEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t max_line;
    std::string line;   // expected line, when `error` is empty
    std::string error;  // expected error text
  };
  // The end of the stream counts in two ways: after some bytes it completes the last line, as with
  // "+cut", but before any byte it is an error. In the limit case 101 bytes arrive without a line
  // feed, so the limit of 16 is exceeded before the line is complete.
  const Case cases[] = {
      {"CR before LF removed", {"+PONG\r\r\n"}, 1 << 20, "+PONG", ""},
      {"a line split over three reads", {"+PO", "NG\r", "\n"}, 1 << 20, "+PONG", ""},
      {"a line longer than the 8192-byte buffer", {"+" + std::string(20000, 'x') + "\r\n"}, 1 << 20,
       "+" + std::string(20000, 'x'), ""},
      {"a last line cut off by the end", {"+cut"}, 1 << 20, "+cut", ""},
      {"end before any byte", {}, 1 << 20, "", "master closed the connection"},
      {"not UTF-8", {"+\xff\xfe\r\n"}, 1 << 20, "", "stream did not contain valid UTF-8"},
      {"longer than the limit", {"+" + std::string(100, 'x'), "\r\n"}, 16, "", "line from master longer than 16 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto reader = std::make_shared<rc::LinkReader>(std::make_shared<ScriptedLinkStream>(io, c.chunks, false));
    const rc::LineResult r = run_on(io, reader->read_line(c.max_line));
    EXPECT_EQ(r.io.ok() ? "" : r.io.text(), c.error);
    // The line is compared only when the read is expected to succeed; for a failed read just the
    // error text matters.
    if (c.error.empty()) {
      EXPECT_EQ(r.line, c.line);
    }
  }
}

// The move from replies to the replication stream: the first chunk holds a full reply and the
// start of a command, and no byte of that command may be lost or delivered twice.
TEST(ReplicaLinkReader, BytesAfterTheReplyStayBufferedForTheStream) {
  asio::io_context io;
  auto reader = std::make_shared<rc::LinkReader>(
      std::make_shared<ScriptedLinkStream>(io, std::vector<std::string>{"+CONTINUE\r\n*1\r\n$4\r\nPI", "NG\r\n"}, false));
  EXPECT_EQ(run_on(io, reader->read_line()).line, "+CONTINUE");
  // Taking the buffered bytes also empties the buffer. The read_exact(4) that follows therefore
  // gets "NG\r\n" from the second chunk and not the "*1\r\n" taken here.
  EXPECT_EQ(reader->take_buffered(), "*1\r\n$4\r\nPI");
  std::string rest;
  EXPECT_TRUE(run_on(io, reader->read_exact(4, rest)).ok());
  EXPECT_EQ(rest, "NG\r\n");
  std::string more;
  // Unlike a line, an exact read cannot be completed by the end of the stream: one byte wanted and
  // none left is an error.
  EXPECT_EQ(run_on(io, reader->read_exact(1, more)).text(), "early eof");
}

// The length before the offset is its number of decimal digits: 1 for 0, 7 for 1234567, and 20 for
// the largest 64-bit value, the longest an ACK can get.
TEST(ReplicaLinkIo, AckEncoding) {
  EXPECT_EQ(rc::encode_ack(0), "*3\r\n$8\r\nREPLCONF\r\n$3\r\nACK\r\n$1\r\n0\r\n");
  EXPECT_EQ(rc::encode_ack(1234567), "*3\r\n$8\r\nREPLCONF\r\n$3\r\nACK\r\n$7\r\n1234567\r\n");
  EXPECT_EQ(rc::encode_ack(UINT64_MAX),
            "*3\r\n$8\r\nREPLCONF\r\n$3\r\nACK\r\n$20\r\n18446744073709551615\r\n");
}

TEST(ReplicaLinkIo, ExpectOkAcceptsOnlyOkInEitherExactCase) {
  struct Case {
    const char* reply;
    std::optional<std::string> error;
  };
  // Only the start of the reply is matched, so text after +OK is accepted, while the mixed-case
  // +Ok is refused. Each error begins with the guard's label, which tells the failed handshake
  // step.
  const Case cases[] = {
      {"+OK\r\n", std::nullopt},
      {"+ok\r\n", std::nullopt},
      {"+OK but more\r\n", std::nullopt},
      {"+Ok\r\n", "REPLCONF capa: expected +OK, got: +Ok"},
      {"-ERR no\r\n", "REPLCONF capa: expected +OK, got: -ERR no"},
      {"", "REPLCONF capa: master closed the connection"},
  };
  replication::ReplState repl;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    asio::io_context io;
    std::vector<std::string> chunks;
    // The empty reply becomes a script without chunks, so the stream ends before any byte.
    if (*c.reply) chunks.emplace_back(c.reply);
    auto reader = std::make_shared<rc::LinkReader>(std::make_shared<ScriptedLinkStream>(io, chunks, false));
    const rc::StepGuard g{"REPLCONF capa", std::chrono::seconds(5), &repl, repl.replicaof_epoch.load()};
    const std::optional<rc::SessionError> e = run_on(io, rc::expect_ok(g, reader));
    EXPECT_EQ(e ? std::optional<std::string>(e->message) : std::nullopt, c.error);
  }
}

TEST(ReplicaLinkIo, GuardedWaitTimesOutOrIsSuperseded) {
  replication::ReplState repl;
  // Read once and used by both guards. The second block moves the live epoch past this value, so
  // the time-out block has to come first.
  const uint64_t epoch = repl.replicaof_epoch.load();
  {
    // A master that never answers: the step's time-out, named by its label.
    asio::io_context io;
    auto stream = std::make_shared<ScriptedLinkStream>(io, std::vector<std::string>{}, true);
    auto reader = std::make_shared<rc::LinkReader>(stream);
    // The time-out runs on a real timer, so this block takes about a second. The label and the
    // seconds both appear in the expected text.
    const rc::StepGuard g{"PING", std::chrono::seconds(1), &repl, epoch};
    auto body = [&]() -> asio::awaitable<void> {
      const rc::Guarded<rc::LineResult> r = co_await rc::guarded_line(g, reader);
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.error, rc::SessionError::link("PING: no response from master within 1s"));
      // Closing cancels the hour-long timer of a read that is still waiting, which would otherwise
      // keep io.run() from returning.
      stream->close();
    };
    asio::co_spawn(io, body(), asio::detached);
    io.run();
  }
  {
    // REPLICAOF elsewhere while the step waits: superseded, without waiting
    // out the time-out.
    asio::io_context io;
    auto stream = std::make_shared<ScriptedLinkStream>(io, std::vector<std::string>{}, true);
    auto reader = std::make_shared<rc::LinkReader>(stream);
    // With an hour as the time-out, the step can end soon only because the epoch changed 300 ms
    // in.
    const rc::StepGuard g{"PSYNC", std::chrono::seconds(3600), &repl, epoch};
    asio::steady_timer bump(io, std::chrono::milliseconds(300));
    bump.async_wait([&](std::error_code) { repl.replicaof_epoch.fetch_add(1); });
    auto body = [&]() -> asio::awaitable<void> {
      const rc::Guarded<rc::LineResult> r = co_await rc::guarded_line(g, reader);
      EXPECT_EQ(r.error, rc::SessionError::superseded());
      stream->close();
    };
    asio::co_spawn(io, body(), asio::detached);
    io.run();
    // The context has run out of work, and run_on needs it to run again.
    io.restart();
    // An epoch that already moved ends the next step before it reads.
    const rc::Guarded<rc::LineResult> again = run_on(io, rc::guarded_line(g, reader));
    // The guard still carries the old epoch, so the new step fails although its own time-out has
    // not begun to count.
    EXPECT_EQ(again.error, rc::SessionError::superseded());
  }
}

// The wait is 60 s doubled n times and capped at 600: n = 3 gives 480, and n = 4 would give 960
// but is cut to 600. The largest count must give the cap too, so the doubling may not overflow.
TEST(ReplicaReconnect, NotFollowingBackOffDoublesToTenMinutes) {
  const std::pair<uint32_t, uint64_t> cases[] = {{0, 60},  {1, 120}, {2, 240},
                                                 {3, 480}, {4, 600}, {5, 600}, {UINT32_MAX, 600}};
  for (const auto& [n, secs] : cases) EXPECT_EQ(rc::not_following_delay_s(n), secs) << n;
}

TEST(ReplicaInfoProbe, VersionAndUptimeReadings) {
  struct Case {
    std::optional<std::string> version;
    bool dd;
  };
  // The border is 1.2, with the parts compared as numbers: 1.10.3 passes because 10 is more than
  // 2, although it sorts lower as text. A suffix after the minor number is ignored, but a version
  // without a minor number, such as "2", does not count.
  const Case cases[] = {{"1.2.0", true},  {"1.10.3", true}, {"2.0", true},  {"1.2-rc1", true}, {"1.1.9", false},
                        {"1.1.7", false}, {"2", false},      {"x.3", false}, {"", false},       {std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.value_or("(none)"));
    EXPECT_EQ(replica_client::dd_deleted_by(c.version), c.dd);
  }
  // Spaces around a value are dropped, and a plus sign before the uptime is accepted.
  const std::string info = "# Server\r\nvelmor_version: 1.2.2 \r\nuptime_in_seconds:+42\r\n";
  EXPECT_EQ(replica_client::version_in(info), "1.2.2");
  EXPECT_EQ(replica_client::uptime_in(info), 42u);
  // A value with stray characters gives no uptime at all; it is not read as 4.
  EXPECT_EQ(replica_client::uptime_in(std::string("uptime_in_seconds:4x\r\n")), std::nullopt);
  EXPECT_EQ(replica_client::uptime_in(std::nullopt), std::nullopt);
}

}  // namespace
