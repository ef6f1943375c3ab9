// The mark of a dataset dropped by a full sync: only a freeze after the drop
// may clear it, and a start that finds it loads the files when nothing was
// logged since the drop, and keeps every dataset file aside when something was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>

#include "fresh_dir.h"
#include "persistence/aof/replaced_mark.h"

namespace velmor::persistence::aof {
namespace {

namespace fs = std::filesystem;

class ReplacedMark : public InFreshDirectory {
 protected:
  // Every file of the directory and its bytes.
  static std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(".")) {
      std::ifstream in(e.path(), std::ios::binary);
      out[e.path().filename().string()] = {std::istreambuf_iterator<char>(in), {}};
    }
    return out;
  }
};

const std::string MARK(REPLACED_MARK_FILE);

TEST_F(ReplacedMark, OnlyAFreezeAfterTheLatestDropClearsIt) {
  const uint64_t before = replacements_seen();
  ASSERT_EQ(mark_dataset_dropped(), std::nullopt);
  EXPECT_EQ(replacements_seen(), before + 1);
  EXPECT_TRUE(fs::exists(MARK));
  // A checkpoint that froze before the drop installs the dataset it dropped.
  clear_replaced_mark(before);
  EXPECT_TRUE(fs::exists(MARK));
  clear_replaced_mark(replacements_seen());
  EXPECT_FALSE(fs::exists(MARK));
  // Cleared already (or never marked): nothing to do.
  clear_replaced_mark(replacements_seen());
  EXPECT_FALSE(fs::exists(MARK));
}

std::string le64(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

void append(const std::string& name, const std::string& bytes) {
  std::ofstream(name, std::ios::binary | std::ios::app) << bytes;
}

// What a start finds after a drop, by what happened to the files since.
TEST_F(ReplacedMark, AStartLoadsTheFilesOnlyWhenNothingWasLoggedSinceTheDrop) {
  struct Case {
    const char* name;
    std::function<void()> since;
    bool kept_aside;
  };
  const Case cases[] = {
      {"nothing", [] {}, false},
      {"a write logged", [] { append("appendonly.aof", "*1\r\n$4\r\nPING\r\n"); }, true},
      {"the log turned over", [] { std::ofstream("appendonly.aof", std::ios::binary) << "VELMDLT1" + le64(8); }, true},
      // A save after the drop put a whole dataset on disk: the mark is stale.
      {"dump.vmr saved again", [] { std::ofstream("dump.vmr.gen", std::ios::binary) << le64(8) + "rest"; }, false},
      // A second drop while the first still holds keeps the first's position.
      {"a write, then another drop",
       [] {
         append("appendonly.aof", "*1\r\n$4\r\nPING\r\n");
         ASSERT_EQ(mark_dataset_dropped(), std::nullopt);
       },
       true},
      {"a mark of an earlier release", [] { std::ofstream(MARK, std::ios::binary) << "velmor-replaced 1\n"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
    std::ofstream("dump.vmr", std::ios::binary) << "VELMOR01 own";
    std::ofstream("dump.vmr.gen", std::ios::binary) << le64(7) + "rest";
    std::ofstream("appendonly.aof", std::ios::binary) << "VELMDLT1" + le64(7) + "*1\r\n$4\r\nPING\r\n";
    ASSERT_EQ(mark_dataset_dropped(), std::nullopt);
    c.since();
    const std::map<std::string, std::string> before = files();
    EXPECT_EQ(set_aside_replaced_dataset(), c.kept_aside);
    std::map<std::string, std::string> after = files();
    EXPECT_FALSE(after.contains(MARK));
    if (!c.kept_aside) {
      std::map<std::string, std::string> expected = before;
      expected.erase(MARK);
      EXPECT_EQ(after, expected);
    } else {
      EXPECT_FALSE(after.contains("dump.vmr"));
      EXPECT_FALSE(after.contains("appendonly.aof"));
    }
  }
}

TEST_F(ReplacedMark, AStartThatFindsItKeepsEveryDatasetFileAside) {
  const std::map<std::string, std::string> dataset = {
      {"dump.vmr", "VELMOR01 old"},         {"dump.vmr.gen", "gen"},           {"dump.vmr.repl", "point"},
      {"appendonly.aof", "VELMDLT1 new"},   {"appendonly.aof.prev", "VELMDLT1 old"},
      {"appendonly.aof.rewrite.tmp", "tmp"}, {"users.acl", "not a dataset file"}};
  for (const auto& [name, bytes] : dataset) std::ofstream(name, std::ios::binary) << bytes;

  // Without the mark nothing moves.
  EXPECT_FALSE(set_aside_replaced_dataset());
  EXPECT_EQ(files(), dataset);

  std::ofstream(MARK, std::ios::binary) << "velmor-replaced 1\n";
  EXPECT_TRUE(set_aside_replaced_dataset());
  const std::map<std::string, std::string> after = files();
  EXPECT_FALSE(after.contains(MARK));
  EXPECT_EQ(after.at("users.acl"), "not a dataset file");
  for (const auto& [name, bytes] : dataset) {
    if (name == "users.acl") continue;
    SCOPED_TRACE(name);
    EXPECT_FALSE(after.contains(name));
    // Kept under a name no start reads, every byte of it.
    int copies = 0;
    for (const auto& [kept, kept_bytes] : after)
      if (kept.starts_with("superseded.") && kept.ends_with("." + name)) {
        ++copies;
        EXPECT_EQ(kept_bytes, bytes);
      }
    EXPECT_EQ(copies, 1);
  }
  EXPECT_FALSE(set_aside_replaced_dataset());
}

}  // namespace
}  // namespace velmor::persistence::aof
