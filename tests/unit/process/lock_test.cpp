/*
 * Checks how the data directory lock is taken, waited for and reported, and how the client maximum
 * is fitted to the open-file limit. The fixture gives a test its own working directory and log
 * file, so the test calls the real function and then reads the log text and global state left
 * behind. The contention test adds a second process driven over two pipes: one reports that the
 * lock is held, the other tells the holder to end. The limit tests put a fake in place of the
 * system limit and restore the global client maximum afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "clients/registry.h"
#include "process/lock_data_dir.h"
#include "base/loglevel.h"

using namespace velmor;

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a missing log reads the same as an empty
// one.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs each test in a fresh directory made the working directory (the lock
// file lives in the working directory), with the log captured in a file.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // The pid and the test name keep parallel runs and neighbouring tests out of each other's
    // directories; leftovers under the same name are removed first.
    dir_ = fs::temp_directory_path() /
           ("velmor_lock_test." + std::to_string(getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    log_ = dir_ / "log.txt";
    ASSERT_EQ(base::loglevel::open_log_file(log_.string()), std::nullopt);
    level_before_ = base::loglevel::LOG_LEVEL.load();
    base::loglevel::LOG_LEVEL.store(base::loglevel::INFO);
  }
  void TearDown() override {
    // The log is detached and the old working directory restored before the directory that holds
    // both is deleted.
    base::loglevel::set_log_file(-1);
    base::loglevel::LOG_LEVEL.store(level_before_);
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  std::string log() { return read_file(log_); }

  fs::path old_cwd_, dir_, log_;
  uint8_t level_before_ = 0;
};

TEST_F(DataDirTest, SecondProcessWaitsForTheLockWithPeriodicWarnings) {
  // The child plays the first server: it holds the lock until told to end,
  // which happens once the waiting side has warned three times.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens the file itself because flock belongs to the open file description. It
    // leaves through _exit, so no gtest code runs twice, and codes 2 to 4 tell which step failed.
    // Its end closes the descriptor, which frees the lock.
    int fd = ::open("velmor.lock", O_WRONLY | O_CREAT, 0666);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(2);
    char c = 'x';
    if (::write(ready[1], &c, 1) != 1) _exit(3);
    if (::read(release[0], &c, 1) != 1) _exit(4);
    _exit(0);
  }
  char c;
  // Blocks until the child has the lock, so the call under test is sure to find it busy.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  close(ready[0]);
  close(ready[1]);
  close(release[0]);

  // The text stops at the opening parenthesis because the elapsed time after it differs from
  // warning to warning.
  const std::string busy = "[WARN] The data directory " + dir_.string() +
                           " is in use by another process (it holds velmor.lock): waiting for it to be free (";
  std::thread releaser([&] {
    // Without this limit a missing warning would leave both processes waiting for good; with it
    // the lock is freed after 60 seconds and the count below fails instead.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count_of(log(), busy) < 3 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    char go = 'x';
    (void)!::write(release[1], &go, 1);
  });
  auto t0 = std::chrono::steady_clock::now();
  process::lock_data_dir::lock_data_dir({std::chrono::milliseconds(10), std::chrono::milliseconds(200)});
  auto waited = std::chrono::steady_clock::now() - t0;
  releaser.join();
  close(release[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::string text = log();
  // At once, then every 200 ms: three warnings took at least 400 ms, and no
  // more were written than the period allows.
  size_t warnings = count_of(text, busy);
  EXPECT_GE(warnings, 3u) << text;
  EXPECT_GE(waited, std::chrono::milliseconds(400));
  // The division truncates: a wait of 410 ms gives 2 full periods plus the immediate warning, so
  // at most 3.
  EXPECT_LE(warnings, static_cast<size_t>(waited / std::chrono::milliseconds(200)) + 1) << text;
  EXPECT_NE(text.find(busy + "0s so far)"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO] The data directory is free after "), std::string::npos) << text;
  EXPECT_NE(text.find("s: starting\n"), std::string::npos) << text;

  // Held now: a third party cannot take it.
  int held = process::lock_data_dir::HELD.load();
  ASSERT_GE(held, 0);
  int probe = ::open("velmor.lock", O_WRONLY);
  ASSERT_GE(probe, 0);
  // A second open in the same process has its own file description, so flock conflicts with the
  // held lock just as it would from another process.
  EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
  close(probe);
}

TEST_F(DataDirTest, FreeDirectoryIsTakenSilently) {
  process::lock_data_dir::lock_data_dir();
  EXPECT_TRUE(fs::exists(dir_ / "velmor.lock"));
  EXPECT_EQ(log(), "");
}

TEST_F(DataDirTest, UnopenableLockFileOnlyWarns) {
  // Opening a directory for writing fails even for root, which removing write permission would not
  // ensure.
  fs::create_directory(dir_ / "velmor.lock");  // a directory cannot be opened for writing
  process::lock_data_dir::lock_data_dir();
  EXPECT_NE(log().find("[WARN] Can't open velmor.lock in the data directory (Is a directory): starting without the "
                       "lock that keeps a second process out of it\n"),
            std::string::npos)
      << log();
}

// A fake open-file limit that accepts soft limits up to `accept_up_to`.
struct FakeLimits : clients::OpenFileLimits {
  int64_t soft = 256, hard = 1056, accept_up_to = INT64_MAX;
  bool fail_read = false;
  // On failure the two outputs are left untouched, so only the error code tells the caller
  // anything.
  std::error_code read(int64_t& s, int64_t& h) override {
    if (fail_read) return std::make_error_code(std::errc::operation_not_permitted);
    s = soft;
    h = hard;
    return {};
  }
  // A refused value leaves soft as it was, so a test can read the last accepted limit from it
  // afterwards.
  bool try_set_soft(int64_t s, int64_t h) override {
    if (s > h || s > accept_up_to) return false;
    soft = s;
    return true;
  }
};

class OpenFileLimitTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // The client maximum is shared by the whole process, so the value found here is put back after
    // the test.
    before_ = clients::MAX_CLIENTS.load();
  }
  void TearDown() override {
    clients::MAX_CLIENTS.store(before_);
    DataDirTest::TearDown();
  }
  uint64_t before_ = 0;
};

TEST_F(OpenFileLimitTest, LowHardLimitLowersMaxclientsWithAWarning) {
  clients::MAX_CLIENTS.store(10000);
  FakeLimits limits;
  EXPECT_EQ(process::lock_data_dir::fit_open_file_limit(limits), std::nullopt);
  // 32 descriptors are kept apart from clients: 10000 would need 10032, the hard limit is 1056, so
  // soft is raised to 1056 and 1056 - 32 = 1024 clients remain.
  EXPECT_EQ(limits.soft, 1056);
  EXPECT_EQ(clients::MAX_CLIENTS.load(), 1024u);
  EXPECT_NE(log().find("[WARN] maxclients 10000 needs 10032 open files, but the limit (ulimit -n) allows 1056: "
                       "maxclients is 1024\n"),
            std::string::npos)
      << log();
}

TEST_F(OpenFileLimitTest, EnoughRoomChangesNothing) {
  // 100 clients need 132 descriptors, which the soft limit of 256 already covers.
  clients::MAX_CLIENTS.store(100);
  FakeLimits limits;
  EXPECT_EQ(process::lock_data_dir::fit_open_file_limit(limits), std::nullopt);
  EXPECT_EQ(clients::MAX_CLIENTS.load(), 100u);
  EXPECT_EQ(log(), "");
}

TEST_F(OpenFileLimitTest, FatalTexts) {
  clients::MAX_CLIENTS.store(10000);
  FakeLimits tiny;
  // With 32 descriptors nothing is left for a client; 33 is the smallest limit that leaves room
  // for one.
  tiny.soft = tiny.hard = 32;
  EXPECT_EQ(process::lock_data_dir::fit_open_file_limit(tiny),
            "The open-file limit (ulimit -n) is too low: Velmor needs at least 33");
  FakeLimits unreadable;
  unreadable.fail_read = true;
  EXPECT_EQ(process::lock_data_dir::fit_open_file_limit(unreadable),
            "Can't read the open-file limit: Operation not permitted");
  // Both fatal results leave the configured maximum alone.
  EXPECT_EQ(clients::MAX_CLIENTS.load(), 10000u);
}

}  // namespace
