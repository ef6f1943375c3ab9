#include "replication/resync_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>

#include "replication/state.h"
#include "sync/write_gate.h"

using namespace velmor::replication;
namespace fs = std::filesystem;

namespace {

// Each test runs in a fresh directory of its own (the files live in the
// current directory).
class ResyncFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("resync_files_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
    CLEAN_EXIT_MARKER.store(false);
  }
  static void write(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
  }
  static std::string read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path old_, dir_;
};

const std::string ID(40, 'a');

TEST_F(ResyncFiles, PointRoundTripsWithTheSnapshotsFingerprint) {
  write("dump.vmr", "VELMOR01 some image bytes");
  ResyncPoint p;
  p.repl_id = ID;
  p.offset = 1234;
  p.db = 3;
  write_resync_point(p, true);
  const auto fp = dump_fingerprint();
  ASSERT_TRUE(fp);
  const std::string text = read("dump.vmr.repl");
  EXPECT_EQ(text, "velmor-resync 1\n" + ID + "\n1234\n0\n" + std::to_string(fp->length) + "\n" +
                      std::to_string(fp->hash) + "\nmaster\n");
  std::optional<ResyncPoint> got = saved_point(fp->length, fp->hash, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->repl_id, ID);
  EXPECT_EQ(got->offset, 1234u);
  EXPECT_EQ(got->db, 0u);
  EXPECT_FALSE(saved_point(fp->length, fp->hash, false));     // not a replica's
  EXPECT_FALSE(saved_point(fp->length + 1, fp->hash, true));  // another dump
  remove_resync_point();
  EXPECT_FALSE(fs::exists("dump.vmr.repl"));
}

TEST_F(ResyncFiles, MalformedFilesAreIgnored) {
  struct Case {
    const char* what;
    std::string text;
    bool want_master;
    bool accepted;
  } cases[] = {
      {"CRLF line ends", "velmor-resync 1\r\n" + ID + "\r\n5\r\n0\r\n10\r\n20\r\nmaster\r\n", true, true},
      {"no last newline", "velmor-resync 1\n" + ID + "\n5\n0\n10\n20\nmaster", true, true},
      {"replica's point", "velmor-resync 1\n" + ID + "\n5\n2\n10\n20\nreplica\n", false, true},
      {"no line 7 is a replica's", "velmor-resync 1\n" + ID + "\n5\n2\n10\n20\n", false, true},
      {"replica for a master", "velmor-resync 1\n" + ID + "\n5\n0\n10\n20\nreplica\n", true, false},
      {"39-character id", "velmor-resync 1\n" + ID.substr(1) + "\n5\n0\n10\n20\nmaster\n", true, false},
      {"bad version", "velmor-resync 2\n" + ID + "\n5\n0\n10\n20\nmaster\n", true, false},
      {"negative offset", "velmor-resync 1\n" + ID + "\n-5\n0\n10\n20\nmaster\n", true, false},
      {"missing line", "velmor-resync 1\n" + ID + "\n5\n0\n10\n", true, false},
      {"plus sign allowed", "velmor-resync 1\n" + ID + "\n+5\n0\n10\n20\nmaster\n", true, true},
  };
  for (const Case& c : cases) {
    write("dump.vmr.repl", c.text);
    EXPECT_EQ(saved_point(10, 20, c.want_master).has_value(), c.accepted) << c.what;
  }
  fs::remove("dump.vmr.repl");
  EXPECT_FALSE(saved_point(10, 20, true));
}

TEST_F(ResyncFiles, CleanExitMarkerServesOneStart) {
  write("dump.vmr", "VELMOR01 image");
  note_clean_exit();  // not in cluster mode: nothing written
  EXPECT_FALSE(fs::exists("dump.vmr.clean"));
  CLEAN_EXIT_MARKER.store(true);
  note_clean_exit();
  ASSERT_TRUE(fs::exists("dump.vmr.clean"));
  const auto fp = dump_fingerprint();
  EXPECT_TRUE(take_clean_exit_marker(fp));
  EXPECT_FALSE(fs::exists("dump.vmr.clean"));
  EXPECT_FALSE(take_clean_exit_marker(fp));  // removed by the first start
  note_clean_exit();
  EXPECT_FALSE(take_clean_exit_marker(velmor::persistence::snapshot::Fingerprint{fp->length + 1, fp->hash}));
}

TEST_F(ResyncFiles, FlushBeforeLoad) {
  EXPECT_EQ(flush_before_load("SWAPDB"), LoadMode::StageAndSwap);
  EXPECT_EQ(flush_before_load("disabled"), LoadMode::FlushFirst);
  EXPECT_EQ(flush_before_load("on-empty-db"), LoadMode::FlushFirst);
  EXPECT_EQ(flush_before_load("FlushDB"), LoadMode::FlushFirst);
  EXPECT_FALSE(flush_before_load(""));
  EXPECT_FALSE(flush_before_load("yes"));
}

}  // namespace

namespace {

velmor::base::Mutex& checkpoint_lock() { return velmor::persistence::snapshot::CHECKPOINT_LOCK; }

}  // namespace

// A command inside the command gate that waits for the checkpoint lock while
// the shutdown holds it: the shutdown must let go of the lock for the command
// to finish, or neither ever moves.
TEST(FinalSaveHold, LetsACommandWaitingForTheCheckpointLockFinish) {
  namespace gate = velmor::sync::command_gate;
  std::atomic<bool> in_gate{false}, finished{false}, hold_started{false};
  std::thread command([&] {
    gate::Guard g = gate::enter();
    in_gate.store(true);
    while (!hold_started.load()) std::this_thread::yield();
    // Wait until the shutdown holds the lock, then queue behind it.
    while (checkpoint_lock().try_lock()) {
      checkpoint_lock().unlock();
      std::this_thread::yield();
    }
    std::lock_guard<velmor::base::Mutex> lock(checkpoint_lock());
    finished.store(true);
  });
  while (!in_gate.load()) std::this_thread::yield();
  // The hold is taken and let go on the shutdown thread, as a mutex must be.
  std::atomic<int> outcome{0};  // 1 held, 2 refused
  std::atomic<bool> checked{false};
  std::thread shutdown([&] {
    hold_started.store(true);
    std::variant<FinalSaveHold, std::string> held = hold_for_final_save();
    outcome.store(std::holds_alternative<FinalSaveHold>(held) ? 1 : 2);
    while (!checked.load()) std::this_thread::yield();
  });
  command.join();
  while (outcome.load() == 0) std::this_thread::yield();
  EXPECT_EQ(outcome.load(), 1);
  EXPECT_TRUE(finished.load());
  // While held, neither the lock nor the gate is to be had.
  EXPECT_FALSE(checkpoint_lock().try_lock());
  EXPECT_FALSE(gate::try_enter().has_value());
  checked.store(true);
  shutdown.join();
  ASSERT_TRUE(checkpoint_lock().try_lock());
  checkpoint_lock().unlock();
  EXPECT_TRUE(gate::try_enter().has_value());
}

// A thread inside the write gate may not wait for the checkpoint lock (a
// checkpoint's cut waits for that thread): it is refused at once instead.
TEST(FinalSaveHold, InsideTheWriteGateABusyCheckpointLockIsRefused) {
  std::atomic<bool> locked{false}, done{false};
  std::thread holder([&] {
    std::lock_guard<velmor::base::Mutex> lock(checkpoint_lock());
    locked.store(true);
    while (!done.load()) std::this_thread::yield();
  });
  while (!locked.load()) std::this_thread::yield();
  std::variant<FinalSaveHold, std::string> got;
  {
    velmor::sync::write_gate::WriteGuard w = velmor::sync::write_gate::enter();
    got = hold_for_final_save();
  }
  done.store(true);
  holder.join();
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got), "another checkpoint is in progress");
}
