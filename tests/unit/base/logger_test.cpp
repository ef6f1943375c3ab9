/*
 * Pins the line formats, level rules, throttle and file output of base::loglevel. The format and
 * injected-clock throttle tests pass in the time, pid or stamp, so their results do not depend on
 * when they run. The file tests work through process-wide state: open_log_file chooses the
 * destination, the JSON flag chooses the format, and write uses both. LogFileTest removes the file
 * before each test and resets that state afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/loglevel.h"

using namespace velmor;

namespace {

// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string,
// so the failure shows in the caller's comparison.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The pid keeps test processes that run at the same time off each other's file. Within one process
// the same name gives the same path.
std::filesystem::path temp_path(const std::string& name) {
  return std::filesystem::temp_directory_path() / (name + "." + std::to_string(getpid()));
}

// The fraction is cut to whole milliseconds, so 999'999'999 ns prints as .999 and never carries
// into the next second. A negative time is clamped as a whole: -5 s with 500 ms prints the epoch
// with .000, fraction dropped.
TEST(LoggerTimestamp, RendersUtcCalendarWithMilliseconds) {
  struct Case {
    int64_t seconds;
    uint32_t nanos;
    const char* text;
  } cases[] = {
      {1741338245, 7'000'000, "2025-03-07T09:04:05.007Z"},   // leading zeros kept
      {1741338245, 999'999'999, "2025-03-07T09:04:05.999Z"},  // truncated, not rounded
      {0, 0, "1970-01-01T00:00:00.000Z"},
      {-5, 500'000'000, "1970-01-01T00:00:00.000Z"},  // before the epoch
      {951782400, 0, "2000-02-29T00:00:00.000Z"},     // leap day of a 400-year
      {1709251199, 0, "2024-02-29T23:59:59.000Z"},
      {4107542400, 0, "2100-03-01T00:00:00.000Z"},  // 2100 is no leap year
      {253402300799, 0, "9999-12-31T23:59:59.000Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::loglevel::timestamp(c.seconds, c.nanos), c.text) << c.seconds;
}

// The text form copies the message unescaped, so a newline in it splits the record over two lines
// of the log.
TEST(LoggerFormat, TextLineIsStampPidLevelMessage) {
  EXPECT_EQ(base::loglevel::format_line(base::loglevel::WARN, "disk \"full\"\nnext", 1741338245, 7'000'000, 4242, false),
            "2025-03-07T09:04:05.007Z 4242 [WARN] disk \"full\"\nnext\n");
  const std::pair<uint8_t, const char*> names[] = {
      {base::loglevel::FATAL, "FATAL"}, {base::loglevel::ERROR, "ERROR"},     {base::loglevel::WARN, "WARN"},
      {base::loglevel::INFO, "INFO"},   {base::loglevel::VERBOSE, "VERBOSE"}, {base::loglevel::DEBUG, "DEBUG"},
  };
  for (auto [level, name] : names) {
    EXPECT_EQ(base::loglevel::format_line(level, "m", 0, 0, 1, false),
              std::string("1970-01-01T00:00:00.000Z 1 [") + name + "] m\n");
  }
}

TEST(LoggerFormat, JsonLineEscapesMessageAndLowersLevel) {
  std::string message = std::string("q\" b\\ t\t n\n r\r one\x01 esc\x1b bs\b ff\f del\x7f ") + "\xc3\xa9";
  EXPECT_EQ(base::loglevel::format_line(base::loglevel::FATAL, message, 1741338245, 7'000'000, 4242, true),
            "{\"ts\":\"2025-03-07T09:04:05.007Z\",\"pid\":4242,\"level\":\"fatal\",\"msg\":\"q\\\" b\\\\ t\\t n\\n "
            "r\\r one\\u0001 esc\\u001b bs\\u0008 ff\\u000c del\x7f \xc3\xa9\"}\n");
  EXPECT_EQ(base::loglevel::format_line(base::loglevel::VERBOSE, "", 0, 0, 7, true),
            "{\"ts\":\"1970-01-01T00:00:00.000Z\",\"pid\":7,\"level\":\"verbose\",\"msg\":\"\"}\n");
}

// Aliases share a number: notice with info, warning with warn, nothing with error. An empty result
// means the name is refused, as for fatal, which is a level but not a setting, and for a name with
// a trailing space.
TEST(LoggerLevels, ParseAcceptsConfigurationNamesInAnyCase) {
  const std::pair<const char*, std::optional<uint8_t>> cases[] = {
      {"debug", 4},   {"VERBOSE", 3}, {"Notice", 2}, {"info", 2},          {"WARNING", 1},        {"warn", 1},
      {"nothing", 0}, {"Error", 0},   {"fatal", {}}, {"none", {}},         {"", {}},              {"notice ", {}},
  };
  for (auto [name, level] : cases) EXPECT_EQ(base::loglevel::log::parse_level(name), level) << name;
}

TEST(LoggerLevels, EnabledFollowsLevelButNeverSilencesErrorOrFatal) {
  // The level is shared by the whole process, so it is put back at the end. The checks are EXPECT
  // and not ASSERT, so a failed one does not skip that last store.
  uint8_t before = base::loglevel::LOG_LEVEL.load();
  base::loglevel::LOG_LEVEL.store(base::loglevel::INFO);
  EXPECT_TRUE(base::loglevel::enabled(base::loglevel::WARN));
  EXPECT_TRUE(base::loglevel::enabled(base::loglevel::INFO));
  EXPECT_FALSE(base::loglevel::enabled(base::loglevel::VERBOSE));
  EXPECT_FALSE(base::loglevel::enabled(base::loglevel::DEBUG));
  base::loglevel::LOG_LEVEL.store(base::loglevel::ERROR);  // "nothing"
  EXPECT_TRUE(base::loglevel::enabled(base::loglevel::ERROR));
  EXPECT_TRUE(base::loglevel::enabled(base::loglevel::FATAL));
  EXPECT_FALSE(base::loglevel::enabled(base::loglevel::WARN));
  base::loglevel::LOG_LEVEL.store(before);
}

TEST(LoggerThrottle, OncePerSixtySecondsWithInjectedClock) {
  std::atomic<uint64_t> stamp{0};
  const uint64_t t0 = 1'700'000'000;
  EXPECT_TRUE(base::loglevel::throttle_at(stamp, t0));
  EXPECT_FALSE(base::loglevel::throttle_at(stamp, t0));
  // A refused call must leave the stamp alone. Had this one moved it to t0 + 59, the call at t0 +
  // 60 would be refused too.
  EXPECT_FALSE(base::loglevel::throttle_at(stamp, t0 + 59));
  EXPECT_TRUE(base::loglevel::throttle_at(stamp, t0 + 60));
  // The stamp is now t0 + 60, so this call comes 59 s after it and is one second early.
  EXPECT_FALSE(base::loglevel::throttle_at(stamp, t0 + 119));
  EXPECT_TRUE(base::loglevel::throttle_at(stamp, t0 + 200));
}

TEST(LoggerThrottle, ClockAtZeroStillCountsAsAStamp) {
  // A stamp of 0 means "never"; a clock reading of 0 must not leave it there,
  // or every later call would answer true.
  std::atomic<uint64_t> stamp{0};
  EXPECT_TRUE(base::loglevel::throttle_at(stamp, 0));
  // The reading 0 is stored as 1, which shifts the window by a second: 60 is only 59 past the
  // stamp and is refused, 61 is 60 past it and is accepted.
  EXPECT_EQ(stamp.load(), 1u);
  EXPECT_FALSE(base::loglevel::throttle_at(stamp, 0));
  EXPECT_FALSE(base::loglevel::throttle_at(stamp, 60));
  EXPECT_TRUE(base::loglevel::throttle_at(stamp, 61));
}

TEST(LoggerThrottle, ExactlyOneOfManyThreadsWins) {
  for (int round = 0; round < 20; ++round) {
    // 1060 is exactly 60 s past this stamp, so the throttle is due for all eight threads and only
    // the update of the stamp can pick one. Reading and then storing it in two separate steps
    // could let several through.
    std::atomic<uint64_t> stamp{1000};
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        // Spinning on the flag holds the threads until all are started, so that their calls
        // overlap as much as possible. Several rounds raise the chance of hitting a race.
        while (!go.load()) {
        }
        if (base::loglevel::throttle_at(stamp, 1060)) winners.fetch_add(1);
      });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
  }
}

TEST(LoggerThrottle, ProcessWideThrottleSaysNoRightAfterItsLastYes) {
  // Whether the first call says yes depends on earlier callers in this
  // process; either way the stamp is now within the last 60 s.
  base::loglevel::throttle();
  EXPECT_FALSE(base::loglevel::throttle());
}

// Gives each test a path with no file at it, and saves the JSON flag for TearDown to restore.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = temp_path("velmor_logger_test.log");
    std::filesystem::remove(path_);
    json_before_ = base::loglevel::JSON.load();
  }
  // Runs even when an ASSERT has ended the test body early, so a failed test does not pass its
  // format on to the next one.
  void TearDown() override {
    base::loglevel::set_log_file(-1);
    base::loglevel::JSON.store(json_before_);
    std::filesystem::remove(path_);
  }
  std::filesystem::path path_;
  bool json_before_ = false;
};

TEST_F(LogFileTest, LinesGoToTheFileInTheConfiguredFormat) {
  ASSERT_EQ(base::loglevel::open_log_file(path_.string()), std::nullopt);
  base::loglevel::JSON.store(false);
  base::loglevel::write(base::loglevel::WARN, "first");
  base::loglevel::JSON.store(true);
  base::loglevel::write(base::loglevel::INFO, "se\"cond");
  // The file is read while the log is still open, so each write must have reached it by the time
  // the call returns.
  std::string text = read_file(path_);
  std::string pid = std::to_string(getpid());
  std::regex expected(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z " + pid +
      " \\[WARN\\] first\n"
      "\\{\"ts\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\",\"pid\":" +
      pid + ",\"level\":\"info\",\"msg\":\"se\\\\\"cond\"\\}\n");
  // regex_match has to cover the whole text, so a stray or missing line fails as well. The two
  // lines differ in form because the JSON flag is looked up at each write.
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LogFileTest, AppendsToAnExistingFile) {
  { std::ofstream(path_) << "kept\n"; }
  ASSERT_EQ(base::loglevel::open_log_file(path_.string()), std::nullopt);
  base::loglevel::write(base::loglevel::ERROR, "added");
  std::string text = read_file(path_);
  EXPECT_EQ(text.rfind("kept\n", 0), 0u) << text;
  EXPECT_NE(text.find("[ERROR] added\n"), std::string::npos) << text;
}

// A failed open must not drop the destination already in use: the line written after it still
// lands in the first file.
TEST_F(LogFileTest, FailedOpenReportsAndKeepsTheDestination) {
  ASSERT_EQ(base::loglevel::open_log_file(path_.string()), std::nullopt);
  std::optional<std::string> error = base::loglevel::open_log_file("/nonexistent-dir-velmor/x.log");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "No such file or directory");
  base::loglevel::write(base::loglevel::WARN, "still here");
  EXPECT_NE(read_file(path_).find("[WARN] still here\n"), std::string::npos);
}

TEST_F(LogFileTest, LinesOfManyThreadsNeverInterleave) {
  ASSERT_EQ(base::loglevel::open_log_file(path_.string()), std::nullopt);
  base::loglevel::JSON.store(false);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Letter and length both follow from the thread number, so a line's first letter tells how
      // long it must be: thread 2 writes 300 times the letter c.
      std::string body(200 + t * 50, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) base::loglevel::write(base::loglevel::INFO, body);
    });
  }
  for (auto& t : threads) t.join();
  std::istringstream in(read_file(path_));
  std::string line;
  int count = 0;
  const std::string marker = " [INFO] ";
  while (std::getline(in, line)) {
    ++count;
    size_t at = line.find(marker);
    ASSERT_NE(at, std::string::npos) << line.substr(0, 80);
    std::string body = line.substr(at + marker.size());
    ASSERT_FALSE(body.empty());
    char c = body[0];
    ASSERT_TRUE(c >= 'a' && c < 'a' + kThreads) << line.substr(0, 80);
    // A line torn apart or mixed with another has the wrong length or a foreign letter. The count
    // below catches lines that were lost whole.
    EXPECT_EQ(body, std::string(200 + (c - 'a') * 50, c)) << line.substr(0, 80);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
