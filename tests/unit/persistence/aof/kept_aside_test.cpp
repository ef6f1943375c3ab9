// Logs kept aside: when a copy is made, when an identical one is reused, what
// is listed, and the warning that tells the operator what a copy holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fresh_dir.h"
#include "persistence/aof/kept_aside.h"

namespace velmor::persistence::aof {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh directory of its own (the data directory).
class KeptAside : public InFreshDirectory {
 protected:
  static void put(const std::string& name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string get(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

const std::string DELTA_HEAD = std::string("VELMDLT1") + std::string("\x07\0\0\0\0\0\0\0", 8);
const std::string RECORD = "*1\r\n$4\r\nPING\r\n";

TEST_F(KeptAside, NothingWorthKeepingGivesNone) {
  struct Case {
    const char* what;
    std::optional<std::string> content;
  };
  const Case cases[] = {{"missing", std::nullopt}, {"empty bare log", ""}, {"delta head only", DELTA_HEAD}};
  for (const Case& c : cases) {
    fs::remove("appendonly.aof");
    if (c.content) put("appendonly.aof", *c.content);
    KeptResult r = keep_aside("appendonly.aof");
    EXPECT_TRUE(r.ok()) << c.what << ": " << r.error;
    EXPECT_FALSE(r.kept) << c.what;
  }
  EXPECT_EQ(kept_logs_size(), std::make_pair(uint64_t{0}, uint64_t{0}));
}

TEST_F(KeptAside, UnchangedLogReusesItsCopyAndAnAppendMakesAnother) {
  put("appendonly.aof", DELTA_HEAD + RECORD);
  const KeptResult first = keep_aside("appendonly.aof");
  ASSERT_TRUE(first.ok() && first.kept) << first.error;
  EXPECT_TRUE(first.kept->starts_with("superseded."));
  EXPECT_TRUE(first.kept->ends_with(".appendonly.aof"));
  EXPECT_EQ(get(*first.kept), DELTA_HEAD + RECORD);
  // The log itself stays in place.
  EXPECT_EQ(get("appendonly.aof"), DELTA_HEAD + RECORD);

  const KeptResult again = keep_aside("appendonly.aof");
  EXPECT_EQ(again.kept, first.kept);
  EXPECT_EQ(kept_logs().size(), 1u);

  // A hard link would follow the log's change: append to a fresh file instead,
  // as the log writer does after a turn-over.
  fs::remove("appendonly.aof");
  put("appendonly.aof", DELTA_HEAD + RECORD + RECORD);
  const KeptResult grown = keep_aside("appendonly.aof");
  ASSERT_TRUE(grown.kept);
  EXPECT_NE(grown.kept, first.kept);
  EXPECT_EQ(kept_logs_size(), std::make_pair(uint64_t{2}, uint64_t{2 * 16 + 3 * RECORD.size()}));
}

TEST_F(KeptAside, ListingRecognisesCopiesByNameAlone) {
  put("superseded.1.0.appendonly.aof.prev", "ab");
  put("superseded.2.1.notes.txt", "abc");
  put("appendonly.aof.superseded.3", "x");
  put("superseded.0.5.appendonly.aof", "abcd");
  put("appendonly.aof.prev", "*");  // a bare log of one byte is worth keeping
  const KeptResult r = keep_aside("appendonly.aof.prev");
  ASSERT_TRUE(r.kept);
  const auto logs = kept_logs();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0], std::make_pair(std::string("superseded.0.5.appendonly.aof"), uint64_t{4}));
  EXPECT_EQ(logs[1], std::make_pair(std::string("superseded.1.0.appendonly.aof.prev"), uint64_t{2}));
  EXPECT_EQ(logs[2].first, *r.kept);
}

TEST(KeptWarning, ReplayedChoosesByFileAndWhatWasReplayed) {
  const std::string k = "superseded.9.0.appendonly.aof";
  const std::string older = kept_warning(KeptReason::OlderThanDump, false, false, "appendonly.aof.prev", k);
  EXPECT_TRUE(older.starts_with("AOF: appendonly.aof.prev is older than dump.vmr and is not replayed. It is kept as " +
                                k + ", which the server never removes. Writes in it that are not in dump.vmr"));
  // The commands to apply the file use no tool of another server: the records
  // go over a plain connection.
  EXPECT_TRUE(older.ends_with("To apply those, send them to the server (`tail -c +17 " + k +
                              " | nc -N HOST PORT` for a file that starts with VELMDLT1, `nc -N HOST PORT < " + k +
                              "` for a file that starts with *), leaving out what dump.vmr holds, which would be "
                              "applied twice; remove the file once it is not needed"));
  for (bool all : {false, true})
    EXPECT_EQ(kept_warning(KeptReason::Replayed, false, all, "appendonly.aof.prev", k), older);
  EXPECT_NE(kept_warning(KeptReason::Replayed, false, true, "appendonly.aof", k).find("was written to after"),
            std::string::npos);
  EXPECT_NE(kept_warning(KeptReason::Replayed, false, false, "appendonly.aof", k).find("was added to after"),
            std::string::npos);
  EXPECT_NE(kept_warning(KeptReason::Replayed, true, false, "appendonly.aof.prev", k).find("was added to after"),
            std::string::npos);
}

}  // namespace
}  // namespace velmor::persistence::aof
