// The mark of a dataset replaced by a full sync: only a freeze after the swap
// may clear it, and a start that finds it keeps every dataset file aside.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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

TEST_F(ReplacedMark, OnlyAFreezeAfterTheLatestSwapClearsIt) {
  ASSERT_EQ(mark_dataset_replaced(), std::nullopt);
  note_dataset_replaced();
  const uint64_t after_first = replacements_seen();
  EXPECT_TRUE(fs::exists(MARK));

  // A second swap is marked but its cut has not come yet: a checkpoint that
  // froze before it installs the dataset the swap replaces.
  ASSERT_EQ(mark_dataset_replaced(), std::nullopt);
  clear_replaced_mark(after_first);
  EXPECT_TRUE(fs::exists(MARK));
  note_dataset_replaced();
  EXPECT_EQ(replacements_seen(), after_first + 1);
  clear_replaced_mark(after_first);
  EXPECT_TRUE(fs::exists(MARK));

  clear_replaced_mark(replacements_seen());
  EXPECT_FALSE(fs::exists(MARK));
  // Cleared already (or never marked): nothing to do.
  clear_replaced_mark(replacements_seen());
  EXPECT_FALSE(fs::exists(MARK));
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

  ASSERT_EQ(mark_dataset_replaced(), std::nullopt);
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
