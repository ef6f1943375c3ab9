// MONITOR lines and their delivery to monitoring connections' push queues.
#include "events/monitor.h"

#include <gtest/gtest.h>

#include "log_lines.h"
#include "pubsub/hub.h"

#include <string>
#include <vector>

using namespace velmor;
using events::monitor::format_line;

namespace {

std::string next(clients::PushReceiver& rx) {
  clients::Received<std::string> got = rx.try_recv();
  return got.state == clients::Poll::kReady ? *got.value : "<none>";
}

TEST(MonitorLine, FormatAndQuoting) {
  struct Case {
    std::vector<std::string_view> argv;
    uint64_t db;
    uint64_t us;
    std::string line;
  } cases[] = {
      {{"SET", "k", "a\n"}, 0, 7000042, "+7.000042 [0 127.0.0.1:50712] \"SET\" \"k\" \"a\\x0a\"\r\n"},
      {{"set", std::string_view("\"\\\0\xff", 4)}, 3, 1700000000123456,
       "+1700000000.123456 [3 127.0.0.1:50712] \"set\" \"\\\"\\\\\\x00\\xff\"\r\n"},
      {{"PING", ""}, 15, 0, "+0.000000 [15 127.0.0.1:50712] \"PING\" \"\"\r\n"},
      {{"GET", "\x7f\x1f~ "}, 0, 999999, "+0.999999 [0 127.0.0.1:50712] \"GET\" \"\\x7f\\x1f~ \"\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_line(c.argv, c.db, "127.0.0.1:50712", c.us), c.line);
}

TEST(MonitorFeed, DeliversOnceToEachMonitorAndRedactsSecrets) {
  events::monitor::MonitorRegistry reg;
  const uint64_t before = events::monitor::MONITOR_COUNT.load();
  auto [tx1, rx1] = clients::push_channel(8);
  auto [tx2, rx2] = clients::push_channel(8);
  EXPECT_TRUE(reg.start(1, tx1));
  EXPECT_FALSE(reg.start(1, tx1));  // a second MONITOR keeps the first
  EXPECT_TRUE(reg.start(2, tx2));
  EXPECT_EQ(events::monitor::MONITOR_COUNT.load(), before + 2);

  const std::vector<std::string_view> get = {"GET", "k"};
  events::monitor::feed(&reg, get, 1, "10.0.0.1:5");
  const std::string line1 = next(rx1);
  EXPECT_EQ(line1.substr(line1.find(' ')), " [1 10.0.0.1:5] \"GET\" \"k\"\r\n");
  EXPECT_EQ(next(rx1), "<none>");
  EXPECT_EQ(next(rx2), line1);

  const std::vector<std::string_view> migrate = {"MIGRATE", "h", "1", "k", "0", "5", "AUTH2", "user", "pw"};
  events::monitor::feed(&reg, migrate, 0, "a:1");
  const std::string line2 = next(rx1);
  EXPECT_NE(line2.find("\"AUTH2\" \"(redacted)\" \"(redacted)\"\r\n"), std::string::npos) << line2;
  EXPECT_EQ(line2.find("pw"), std::string::npos);

  reg.stop(1);
  reg.stop(1);
  EXPECT_EQ(events::monitor::MONITOR_COUNT.load(), before + 1);
  events::monitor::feed(&reg, get, 0, "a:1");
  EXPECT_EQ(next(rx1), "<none>");
  EXPECT_NE(next(rx2), "<none>");
  reg.stop(2);
  EXPECT_EQ(events::monitor::MONITOR_COUNT.load(), before);
}

TEST(MonitorFeed, SlowMonitorLosesLinesAndAGoneOneIsDropped) {
  events::monitor::MonitorRegistry reg;
  const uint64_t before = events::monitor::MONITOR_COUNT.load();
  {
    auto [tx, rx] = clients::push_channel(1);
    reg.start(7, tx);
    reg.broadcast("a\r\n");
    reg.broadcast("b\r\n");  // full: lost for this monitor
    EXPECT_EQ(next(rx), "a\r\n");
    reg.broadcast("c\r\n");
    EXPECT_EQ(next(rx), "c\r\n");
  }
  // The receiver is gone: the next line removes the monitor.
  reg.broadcast("d\r\n");
  EXPECT_EQ(events::monitor::MONITOR_COUNT.load(), before);
}

// The queue of a monitor that stops reading is bounded in bytes, as a
// subscriber's is: past the hard limit it is closed at once, with a WARN line,
// and fed no more; a monitor that reads is not touched.
TEST(MonitorFeed, AMonitorFarBehindInBytesIsClosed) {
  testing_support::LogLines log("monitor_feed");
  std::vector<uint64_t> closed;
  events::monitor::MonitorRegistry reg([&](uint64_t id) { closed.push_back(id); });
  const uint64_t before = events::monitor::MONITOR_COUNT.load();
  auto [stuck_tx, stuck_rx] = clients::push_channel();
  auto [reader_tx, reader_rx] = clients::push_channel();
  ASSERT_TRUE(reg.start(9, stuck_tx));
  ASSERT_TRUE(reg.start(10, reader_tx));
  const std::string mib(std::size_t{1} << 20, 'x');
  std::size_t read = 0;
  auto feed = [&](const std::string& line) {
    reg.broadcast(line);
    while (reader_rx.try_recv().state == clients::Poll::kReady) ++read;
  };
  // Up to the soft limit, then on over it within the period, up to exactly
  // the hard limit: every line is queued.
  while (stuck_tx.queued_bytes() < pubsub::HARD_LIMIT) feed(mib);
  EXPECT_EQ(stuck_tx.queued_bytes(), pubsub::HARD_LIMIT);
  EXPECT_TRUE(closed.empty());
  // One byte more: closed, the line not queued, and no line after it.
  feed("y");
  EXPECT_EQ(closed, std::vector<uint64_t>{9});
  EXPECT_EQ(stuck_tx.queued_bytes(), pubsub::HARD_LIMIT);
  EXPECT_EQ(events::monitor::MONITOR_COUNT.load(), before + 1);
  feed("z");
  EXPECT_EQ(stuck_tx.queued_bytes(), pubsub::HARD_LIMIT);
  EXPECT_EQ(closed.size(), 1u);
  EXPECT_EQ(read, pubsub::HARD_LIMIT / mib.size() + 2);
  EXPECT_NE(log.text().find("Client id=9 closed: it monitors and 33554433 bytes behind, over the MONITOR output "
                            "buffer limit"),
            std::string::npos)
      << log.text();
  reg.stop(10);
  EXPECT_EQ(events::monitor::MONITOR_COUNT.load(), before);
}

}  // namespace
