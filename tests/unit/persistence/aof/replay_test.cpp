// Replay: heads, torn ends against damage, unfinished transactions, every
// record run whatever a later flush empties, and the judgement of a log
// against the snapshot record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "persistence/aof/log_files.h"
#include "persistence/aof/preload.h"
#include "persistence/aof/recovery.h"
#include "persistence/aof/replay.h"

using namespace velmor;
namespace aof = persistence::aof;

namespace aof_replay_test {

std::string cmd(std::initializer_list<std::string_view> a) {
  std::string out = "*" + std::to_string(a.size()) + "\r\n";
  for (std::string_view s : a) out += "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n";
  return out;
}

// Replays `file` recording what was applied, as "NAME arg...".
struct Recorder {
  std::vector<std::string> applied;
  aof::ReplayEnv env() {
    aof::ReplayEnv e;
    e.apply = [this](std::span<const std::string_view> argv) {
      std::string s;
      for (std::string_view a : argv) s += (s.empty() ? "" : " ") + std::string(a);
      applied.push_back(s);
      return argv[0] != "BAD";
    };
    return e;
  }
};

TEST(Replay, HeadsOfEveryForm) {
  struct Case {
    std::string file;
    std::string error;  // empty: replays
    uint64_t applied;
  };
  const std::string set = cmd({"SET", "k", "v"});
  std::string big_len(8, '\xff');
  const Case cases[] = {
      {"", "", 0},
      {"VELMDLT1" + std::string(5, 'x'), "", 0},  // a delta head cut short: an empty log
      {"VELMDLT1" + std::string(8, '\0') + set, "", 1},
      {set, "", 1},  // bare
      {"VELMAOF1" + std::string(8, '\0'), "AOF header is truncated", 0},
      {"VELMAOF1" + std::string(9, '\0'), "", 0},
      {"VELMAOF1" + std::string(1, '\0') + std::string(8, '\0') + set, "", 1},
      {"VELMAOF1\x01" + std::string("\xef\xff\xff\xff\xff\xff\xff\xff", 8), "AOF preamble length overflows the file", 0},
      {"VELMAOF1\x01" + std::string("\x64\0\0\0\0\0\0\0", 8) + std::string(50, 'p'),
       "AOF preamble is truncated: header claims 100 bytes, file holds 50", 0},
  };
  for (const Case& c : cases) {
    Recorder r;
    aof::ReplayResult res = aof::replay_bytes(c.file, r.env(), true);
    if (c.error.empty()) {
      ASSERT_TRUE(res.report.has_value()) << res.error;
      EXPECT_EQ(res.report->applied, c.applied);
      EXPECT_FALSE(res.report->cut);
    } else {
      EXPECT_EQ(res.error, c.error);
    }
  }
}

TEST(Replay, TornEndsAreCutAndDamageIsRefused) {
  const std::string head = "VELMDLT1" + std::string(8, '\0');
  const std::string a = cmd({"SET", "a", "1"});
  struct Case {
    std::string tail;
    bool damage;
  };
  const Case cases[] = {
      {"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$5\r\nab", false},     // inside the second element's data
      {"*3\r\n$3\r\nSET\r\n$" + std::string(20, '\0'), false},  // cut in a length line, then zeros
      {std::string(100, '\0'), false},
      {"x", true},
      {"*-1\r\n", true},
      {a + "!", true},  // a whole record then one stray byte: refused at the stray byte
  };
  for (const Case& c : cases) {
    Recorder r;
    const std::string file = head + a + c.tail;
    aof::ReplayResult res = aof::replay_bytes(file, r.env(), true);
    if (c.damage) {
      const std::size_t at = c.tail.size() > a.size() ? file.size() - 1 : head.size() + a.size();
      EXPECT_EQ(res.error, "bad file format at byte offset " + std::to_string(at) + " of " +
                               std::to_string(file.size()) + " \xE2\x80\x94 what follows is not a command record");
      EXPECT_TRUE(r.applied.empty());  // nothing of a refused file runs
    } else {
      ASSERT_TRUE(res.report.has_value()) << res.error;
      EXPECT_TRUE(res.report->cut);
      EXPECT_EQ(res.report->good_length, head.size() + a.size());
      EXPECT_EQ(r.applied, std::vector<std::string>{"SET a 1"});
    }
  }
}

TEST(Replay, AnUnfinishedTransactionIsDroppedWhole) {
  const std::string m = cmd({"MULTI"}), e = cmd({"EXEC"}), s = cmd({"SET", "k", "1"}), i = cmd({"INCR", "k"});
  Recorder r;
  const std::string file = m + s + e + m + s + i;
  aof::ReplayResult res = aof::replay_bytes(file, r.env(), true);
  ASSERT_TRUE(res.report.has_value());
  EXPECT_EQ(res.report->dropped, 3u);
  EXPECT_TRUE(res.report->cut);
  EXPECT_EQ(res.report->good_length, (m + s + e).size());
  EXPECT_EQ(r.applied, std::vector<std::string>{"SET k 1"});  // MULTI/EXEC never run
}

TEST(Replay, EveryRecordRunsWhateverALaterFlushEmpties) {
  // What a flush empties may have been carried out of its database first:
  // the records before it run as well, in file order.
  Recorder r;
  aof::ReplayResult res = aof::replay_bytes(cmd({"SET", "k", "a"}) + cmd({"MOVE", "k", "1"}) + cmd({"FLUSHDB"}) +
                                                cmd({"FLUSHALL"}) + cmd({"SET", "b", "2"}) + cmd({"BAD"}) + cmd({}),
                                            r.env(), true);
  ASSERT_TRUE(res.report.has_value()) << res.error;
  EXPECT_EQ(res.report->applied, 6u);
  EXPECT_EQ(res.report->failed, 1u);
  EXPECT_EQ(r.applied, (std::vector<std::string>{"SET k a", "MOVE k 1", "FLUSHDB", "FLUSHALL", "SET b 2", "BAD"}));
}

TEST(Replay, ParseAndClassifyAgreeOnRecordBounds) {
  const std::string s = cmd({"SET", "k", "v"});
  auto p = aof::parse_one_command(s + "rest");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->second, s.size());
  EXPECT_FALSE(aof::parse_one_command(s.substr(0, s.size() - 1)).has_value());
  EXPECT_FALSE(aof::classify_tail(s.substr(0, s.size() - 1)));
  EXPECT_TRUE(aof::classify_tail(s));  // a whole record is no torn end
  // A count no bytes can meet gives nothing, without reserving for it.
  EXPECT_FALSE(aof::parse_one_command("*99999999999999\r\n$1\r\na\r\n").has_value());
}

TEST(Manifest, NamesBaseAndIncremental) {
  std::string err;
  auto m = aof::parse_manifest("file b.vmr seq 3 type b\r\nfile i.aof seq 3 type i\nother x type b\n", err);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->base, "b.vmr");
  EXPECT_EQ(m->incremental, "i.aof");
  m = aof::parse_manifest("file only type b", err);
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->incremental.has_value());
  EXPECT_FALSE(aof::parse_manifest("file i.aof seq 1 type i\n", err).has_value());
  EXPECT_EQ(err, "backup manifest names no base file");
}

class Judgement : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmor-judge-XXXXXX";
    dir = ::mkdtemp(tmpl);
    old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
  }
  void TearDown() override {
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
  static void put(const std::string& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // dump.vmr with a record of generation g (and the logs as they are, when
  // saved with the log off).
  aof::DumpOnDisk saved(uint64_t g, bool aof_off) {
    put("dump.vmr", "snapshot");
    std::string err;
    const auto fp = *persistence::snapshot::file_fingerprint("dump.vmr", err);
    std::optional<aof::LogsOnDisk> logs;
    if (aof_off) logs = *aof::logs_on_disk(err);
    EXPECT_FALSE(aof::write_saved(g, fp, logs).has_value());
    aof::DumpOnDisk d;
    d.record = persistence::snapshot::read_saved();
    d.dump_matches = true;
    d.from_dump = true;
    return d;
  }
  std::string dir;
  std::filesystem::path old;
};

TEST_F(Judgement, DeltaLogsByGeneration) {
  const aof::DumpOnDisk d = saved(7, false);
  struct Case {
    uint64_t g;
    aof::AgeKind want;
  } cases[] = {{7, aof::AgeKind::GoesOn}, {8, aof::AgeKind::GoesOn}, {6, aof::AgeKind::Older}};
  for (const Case& c : cases) {
    put("appendonly.aof", aof::delta_head(c.g) + cmd({"SET", "k", "v"}));
    EXPECT_EQ(aof::age_of(d, "appendonly.aof").kind, c.want) << c.g;
  }
  // The snapshot replaced since: its own generation is older, earlier ones go on.
  aof::DumpOnDisk replaced = d;
  replaced.dump_matches = false;
  put("appendonly.aof", aof::delta_head(7));
  EXPECT_EQ(aof::age_of(replaced, "appendonly.aof").kind, aof::AgeKind::Older);
  put("appendonly.aof", aof::delta_head(5));
  EXPECT_EQ(aof::age_of(replaced, "appendonly.aof").kind, aof::AgeKind::GoesOn);
  // Without a record, or a dataset not from dump.vmr, every log goes on.
  aof::DumpOnDisk none;
  EXPECT_EQ(aof::age_of(none, "appendonly.aof").kind, aof::AgeKind::GoesOn);
}

TEST_F(Judgement, LogsAddedToAfterASaveWithTheLogOff) {
  const std::string before = aof::delta_head(3) + cmd({"SET", "a", "1"});
  put("appendonly.aof", before);
  aof::DumpOnDisk d = saved(7, true);
  // Unchanged since the save: older than the snapshot.
  EXPECT_EQ(aof::age_of(d, "appendonly.aof").kind, aof::AgeKind::Older);
  put("appendonly.aof", before + cmd({"SET", "b", "2"}));
  const aof::Age a = aof::age_of(d, "appendonly.aof");
  EXPECT_EQ(a.kind, aof::AgeKind::AddedTo);
  EXPECT_EQ(a.offset, before.size());

  // A bare log unchanged since the save is older; with records added it goes on.
  put("appendonly.aof", cmd({"SET", "x", "1"}));
  d = saved(9, true);
  EXPECT_EQ(aof::age_of(d, "appendonly.aof").kind, aof::AgeKind::Older);
  put("appendonly.aof", cmd({"SET", "x", "1"}) + cmd({"SET", "y", "1"}));
  EXPECT_EQ(aof::age_of(d, "appendonly.aof").kind, aof::AgeKind::GoesOn);

  // Recorded length 0 (no log at the save), a delta log of 40 bytes now.
  std::filesystem::remove("appendonly.aof");
  d = saved(11, true);
  put("appendonly.aof", aof::delta_head(2) + std::string(24, 'r'));
  const aof::Age z = aof::age_of(d, "appendonly.aof");
  EXPECT_EQ(z.kind, aof::AgeKind::AddedTo);
  EXPECT_EQ(z.offset, 16u);
}

}  // namespace aof_replay_test
