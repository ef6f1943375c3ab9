// The users file: all-or-nothing loading with every bad line reported, and
// saving that reads back as saved, with mode 0600.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "acl/file.h"
#include "acl/rules.h"

namespace velmor::acl {
namespace {

// Runs the users file loader and saver against real files: each fixture test gets its own
// temporary directory, puts a users file there, and compares the resulting user table or the
// returned error. The load and the save return nullopt on success and one error string otherwise.
// The load tests also watch the shared counter ACL_EPOCH, which must rise by one on a good load
// and stay put on a refused one. RuleAsShown needs no file and covers the hiding of passwords that
// the load errors rely on.
class AclFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the path unique, so tests run in parallel processes do
    // not remove each other's files in TearDown.
    dir = std::filesystem::temp_directory_path() /
          ("velmor_acl_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    path = (dir / "users.acl").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Binary mode keeps "\r\n" as given. Opening truncates, so a second call replaces the file, and
  // the temporary stream closes at the end of the statement, before any load reads it.
  void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  std::vector<std::string> lines(const Users& u) {
    return u.read_all([](const UserMap& m) {
      std::vector<std::string> out;
      for (const auto& [n, user] : m) out.push_back(to_acl_string(user));
      // Sorted so that the expected lists do not depend on the map's iteration order.
      std::sort(out.begin(), out.end());
      return out;
    });
  }

  std::filesystem::path dir;
  std::string path;
};

TEST_F(AclFile, LoadsCommentsBlankLinesCrLfAndAddsTheDefaultUser) {
  Users users("");
  write("# users\r\n\r\n   user a on >pw ~k* +get\r\n\tuser b\n");
  // The counter is global and carries over between tests, so only the difference from this reading
  // means anything.
  const uint64_t epoch = ACL_EPOCH.load();
  ASSERT_EQ(load_users_file(users, path, sha256_hex("secret")), std::nullopt);
  EXPECT_EQ(ACL_EPOCH.load(), epoch + 1);
  // The file names no default user, so one is made from the digest passed as the third argument.
  // The password pw shows up only as its SHA-256.
  EXPECT_EQ(lines(users),
            (std::vector<std::string>{"user a on #" + sha256_hex("pw") + " ~k* resetchannels -@all +get",
                                      "user b off resetkeys resetchannels -@all",
                                      "user default on #" + sha256_hex("secret") + " ~* &* +@all"}));

  // A "default" line wins over requirepass.
  write("user default on nopass +@all ~*\n");
  ASSERT_EQ(load_users_file(users, path, sha256_hex("secret")), std::nullopt);
  // One entry also proves that a and b are gone: a load replaces the table instead of adding to
  // it.
  EXPECT_EQ(lines(users), std::vector<std::string>{"user default on nopass ~* resetchannels +@all"});
}

TEST_F(AclFile, EveryBadLineIsReportedAndNothingChanges) {
  Users users("");
  write("User a\nuser\nuser a on\nuser a on\nuser c # \nuser d (~x\nusers e\nuser f (~a +get) on\n");
  const uint64_t epoch = ACL_EPOCH.load();
  EXPECT_EQ(load_users_file(users, path, ""),
            path +
                ": line 1: a line should start with the 'user' keyword; line 2: 'user' must be followed by a name; "
                "line 4: duplicate user 'a'; line 5: error in rule '#': The password hash must be exactly 64 "
                "characters and contain only lowercase hexadecimal characters; line 6: Unmatched parenthesis in acl "
                "selector starting at '('.; line 7: a line should start with the 'user' keyword");
  EXPECT_EQ(ACL_EPOCH.load(), epoch);
  // Users a and f had good lines, yet neither was added, because one bad line refuses the whole
  // file.
  EXPECT_EQ(lines(users), std::vector<std::string>{"user default on nopass ~* &* +@all"});

  EXPECT_EQ(load_users_file(users, (dir / "missing").string(), ""),
            "opening '" + (dir / "missing").string() + "': No such file or directory");
  // A directory opens but cannot be read: an error, not an empty file that
  // would leave only the default user.
  EXPECT_EQ(load_users_file(users, dir.string(), ""), "opening '" + dir.string() + "': Is a directory");
  EXPECT_EQ(ACL_EPOCH.load(), epoch);
}

// A refused rule that is, holds or may be part of a password is named by the
// marker: the refusal (a FATAL line at start, ACL LOAD's reply) keeps the line
// and the reason, never a word of the password.
TEST_F(AclFile, ARefusedRuleShowsNoWordOfAPassword) {
  Users users("");
  write("user a on <Zq7pw\n"
        "user b on #Zq7pw\n"
        "user c on !Zq7pw\n"
        "user d on >Zq7pw Xy9tail\n"
        "user e on <Zq7pw Xy9tail\n"
        "user f on (~k >Zq7pw)\n"
        "user g on >Zq7pw +get bogus\n");
  const std::string hash_format =
      "The password hash must be exactly 64 characters and contain only lowercase hexadecimal characters";
  const std::string no_password = "The password you are trying to remove from the user does not exist";
  std::optional<std::string> error = load_users_file(users, path, "");
  EXPECT_EQ(error, path + ": line 1: error in rule (hidden): " + no_password + "; line 2: error in rule (hidden): " +
                       hash_format + "; line 3: error in rule (hidden): " + hash_format +
                       "; line 4: error in rule (hidden): Syntax error; line 5: error in rule (hidden): " +
                       no_password + "; line 6: error in rule (hidden): Syntax error; line 7: error in rule "
                       "'bogus': Syntax error");
  for (const char* word : {"Zq7pw", "Xy9tail"}) {
    EXPECT_EQ(error.value_or("").find(word), std::string::npos) << word;
  }
}

TEST(RuleAsShown, PasswordsDigestsAndWhatFollowsAPasswordAreHidden) {
  const std::vector<std::string> rules = {"on", ">pw", "tail", "#d", "!d", "<pw", "x", "~k", "(+get >pw)",
                                          "(+get ~k)", "#", "<", "+get"};
  std::vector<std::string> shown;
  // The whole list is passed because a word's neighbour matters: "tail" is hidden for following
  // ">pw", while "~k" is shown after the plain "x".
  for (std::size_t i = 0; i < rules.size(); ++i) shown.push_back(rule_as_shown(rules, i));
  EXPECT_EQ(shown, (std::vector<std::string>{"'on'", "(hidden)", "(hidden)", "(hidden)", "(hidden)", "(hidden)",
                                             "(hidden)", "'~k'", "(hidden)", "'(+get ~k)'", "'#'", "'<'",
                                             "'+get'"}));
}

TEST_F(AclFile, SaveWritesDefaultFirstInByteOrderWithMode0600AndLoadsBackAsSaved) {
  Users users("");
  auto add = [&](std::string name, std::initializer_list<std::string_view> rules) {
    AclUser u = AclUser::make(std::move(name));
    for (std::string_view r : rules) EXPECT_FALSE(apply_rule(u, r)) << r;
    users.set(std::move(u));
  };
  add("b", {"on", ">x", "%R~r*", "&c", "+@all", "-get", "(~s* -@all +set)"});
  // Spaces, parentheses and quotes would be misread in a line split at spaces, so these patterns
  // test the quoting.
  add("B", {"~a b", "&(x)", "~\"quoted\""});
  add("a", {"on", "nopass"});
  ASSERT_EQ(save_users_file(path, users), std::nullopt);

  std::ifstream in(path);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "user default on nopass ~* &* +@all");
  std::string second, third;
  std::getline(in, second);
  std::getline(in, third);
  // Byte order puts "B" (0x42) before "a" (0x61), though B was added after b.
  EXPECT_EQ(second.substr(0, 7), "user B ");
  EXPECT_EQ(third.substr(0, 7), "user a ");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  const UserMap saved = users.read_all([](const UserMap& m) { return m; });
  // This table starts with another password, and the load is handed its digest too; the saved
  // default line must win over both.
  Users loaded("other");
  ASSERT_EQ(load_users_file(loaded, path, sha256_hex("other")), std::nullopt);
  EXPECT_EQ(loaded.read_all([](const UserMap& m) { return m; }), saved);
}

TEST_F(AclFile, ASaveThatCannotWriteReportsTheSystemError) {
  Users users("");
  // SetUp made just the top directory, so the parent of this path does not exist.
  EXPECT_EQ(save_users_file((dir / "no" / "such" / "dir").string(), users), "No such file or directory");
}

}  // namespace
}  // namespace velmor::acl
