// The backup manifest as written and as read back (the one reader, shared
// with the preload of a backup), the durable write's
// temporary names, and the removal that must spare every unrelated file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "config/config.h"
#include "persistence/aof/preload.h"
#include "persistence/backup/backup.h"

namespace velmor::persistence::backup {
namespace {

namespace fs = std::filesystem;

// The parse outcome flattened into one comparable value, so a single EXPECT_EQ checks both names
// and the error together: a refusal must leave both names unset, and a success must leave no error
// text.
struct Parsed {
  std::optional<std::string> base, incr;
  std::string error;
  friend bool operator==(const Parsed&, const Parsed&) = default;
};

Parsed parse(std::string_view text) {
  Parsed p;
  // The reader writes its error straight into p.error, so text left there by a successful parse
  // shows up as a mismatch.
  if (auto n = aof::parse_manifest(text, p.error)) {
    p.base = n->base;
    p.incr = n->incremental;
  }
  return p;
}

TEST(Manifest, WrittenTwoLinesReadBack) {
  EXPECT_EQ(manifest_text(3),
            "file appendonly.aof.3.base.vmr seq 3 type b\n"
            "file appendonly.aof.3.incr.aof seq 3 type i\n");
  EXPECT_EQ(parse(manifest_text(3)), (Parsed{"appendonly.aof.3.base.vmr", "appendonly.aof.3.incr.aof", ""}));
  EXPECT_EQ(base_seq("appendonly.aof.3.base.vmr"), 3u);
  // A leading plus is accepted in the number. The last extension has to be vmr, so a temporary
  // file yields no number.
  EXPECT_EQ(base_seq("appendonly.aof.+12.base.vmr"), 12u);
  EXPECT_EQ(base_seq("appendonly.aof.x.base.vmr"), std::nullopt);
  EXPECT_EQ(base_seq("appendonly.aof.3.base.tmp"), std::nullopt);
}

TEST(Manifest, ReaderAcceptsMoreThanTheWriterProduces) {
  const std::string none = "backup manifest names no base file";
  struct Case {
    const char* what;
    std::string_view text;
    Parsed want;
  };
  // The name is the second word of a line and the type comes from the first type pair after it, so
  // "type x type b" counts as x. Three words are too few even in "file type b", where type sits in
  // the name's place. An incremental file without a base is an error, and its name is not handed
  // out.
  const Case cases[] = {
      {"no seq words", "file b.vmr type b", {"b.vmr", std::nullopt, ""}},
      {"CRLF and extra words", "file b.vmr seq 1 type b extra\r\nfile i.aof x y type i\r\n", {"b.vmr", "i.aof", ""}},
      {"later line wins", "file a type b\nfile b type b\n", {"b", std::nullopt, ""}},
      {"first type pair decides", "file a type x type b\n", {std::nullopt, std::nullopt, none}},
      {"other first word", "files a type b\n# file a type b\n", {std::nullopt, std::nullopt, none}},
      {"too few words", "file a type\nfile type b\n", {std::nullopt, std::nullopt, none}},
      {"unknown type", "file a seq 1 type c\n", {std::nullopt, std::nullopt, none}},
      {"incremental only", "file i type i\n", {std::nullopt, std::nullopt, none}},
      {"blanks of any kind", "  file\tb.vmr \u00a0type  b", {"b.vmr", std::nullopt, ""}},
      {"empty", "", {std::nullopt, std::nullopt, none}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.what;
}

// Each test runs inside a fresh temporary directory made the current one, so relative paths such
// as "bk/..." land there.
class BackupDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "velmor-backup-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so dir_ may be taken from tmpl only after this
    // call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    fs::create_directory("bk");
  }
  void TearDown() override {
    {
      // BACKUP outlives a test; without this reset the next one would start from the state left
      // here.
      base::MutexLock g(BACKUP_MU);
      BACKUP = Backup{};
    }
    // Leave the directory before deleting it, or the next SetUp would ask for a current path that
    // no longer exists.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  static void put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::set<std::string> names(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  fs::path old_, dir_;
};

TEST_F(BackupDir, DurableWriteReplacesTheLastExtensionForItsTemporary) {
  ASSERT_EQ(write_durably("bk/appendonly.aof.4.base.vmr", "image"), std::nullopt);
  ASSERT_EQ(write_durably("bk/appendonly.aof.manifest", manifest_text(4)), std::nullopt);
  EXPECT_EQ(names("bk"), (std::set<std::string>{"appendonly.aof.4.base.vmr", "appendonly.aof.manifest"}));
  // A failed write leaves its temporary file and reports the system's error.
  fs::create_directory("bk/appendonly.aof.5.base.vmr");
  // A directory holds the target name, and a file cannot be renamed onto a directory.
  const std::optional<std::string> e = write_durably("bk/appendonly.aof.5.base.vmr", "x");
  ASSERT_TRUE(e);
  EXPECT_NE(e->find(" (os error "), std::string::npos) << *e;
  EXPECT_TRUE(fs::exists("bk/appendonly.aof.5.base.tmp"));
}

TEST_F(BackupDir, RemovalTakesOnlyThisBackupsFiles) {
  // The near misses matter here: a base file of another number, and names that share the prefix
  // but carry no number.
  const std::set<std::string> foreign = {"notes.txt", "appendonly.aof.keep-me", "appendonly.aof.7.base.vmr",
                                         ".appendonly.aof.old"};
  for (const std::string& n : foreign) put("bk/" + n, "x");
  for (const std::string& n : {base_name(6), incr_name(6), std::string("appendonly.aof.6.base.tmp")}) put("bk/" + n, "x");
  put("bk/appendonly.aof.manifest", manifest_text(6));
  put("bk/appendonly.aof.tmp", manifest_text(6));
  {
    base::MutexLock g(BACKUP_MU);
    BACKUP.dir = "bk";
    BACKUP.seq = 6;
    BACKUP.state = BackupState::sealed;
    BACKUP.files = {"a", "b", "c"};
    // The listed files a, b and c do not exist, so the names to delete must come from dir and seq.
    // The caller holds BACKUP_MU across the call, and seq survives it.
    remove_files();
    EXPECT_EQ(BACKUP.state, BackupState::idle);
    EXPECT_TRUE(BACKUP.files.empty());
    EXPECT_EQ(BACKUP.seq, 6u);
  }
  EXPECT_EQ(names("bk"), foreign);
}

TEST_F(BackupDir, AnInterruptedBackupIsRemovedByItsNumbersAlone) {
  put("bk/" + partial_name(2), "x");
  // The manifest says 9 while the only data file belongs to 2, so the backup counts as
  // interrupted. BACKUP.seq stays 0, and removal still has to find the partial file of 2.
  put("bk/appendonly.aof.manifest", manifest_text(9));  // names files that are not there
  put("bk/appendonly.aof.notes", "x");
  put("bk/unrelated", "x");
  config::Config options;
  options.backupdirname = "bk";
  report_backup_leftovers(options);
  {
    base::MutexLock g(BACKUP_MU);
    EXPECT_EQ(BACKUP.state, BackupState::failed);
    EXPECT_EQ(BACKUP.error, "interrupted by a restart");
    EXPECT_EQ(BACKUP.seq, 0u);
    remove_files();
  }
  EXPECT_EQ(names("bk"), (std::set<std::string>{"appendonly.aof.notes", "unrelated"}));
}

TEST_F(BackupDir, StartUpFindsASealedBackup) {
  put("bk/" + base_name(5), "b");
  // An empty incremental file is enough for a sealed backup; it only has to exist.
  put("bk/" + incr_name(5), "");
  put("bk/appendonly.aof.manifest", manifest_text(5));
  config::Config options;
  options.backupdirname = "bk";
  report_backup_leftovers(options);
  base::MutexLock g(BACKUP_MU);
  EXPECT_EQ(BACKUP.state, BackupState::sealed);
  EXPECT_EQ(BACKUP.seq, 5u);
  ASSERT_EQ(BACKUP.files.size(), 3u);
  // The configured directory is relative, but the reported paths are absolute, with the manifest
  // last.
  EXPECT_EQ(BACKUP.files[2], (dir_ / "bk" / "appendonly.aof.manifest").string());
  // The counter must move past the number found, or a new backup would reuse the file names of
  // number 5.
  EXPECT_GT(NEXT_SEQ.load(), 5u);
}

}  // namespace
}  // namespace velmor::persistence::backup
