#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/file_reader.h"
#include "fixture.h"

using namespace velmor;

namespace {

namespace fs = std::filesystem;
using commands::server::config_rewrite;
using commands::server::Reply;
using config::Config;
using config::Row;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

class ConfigRewrite : public ConfigFixture {
 protected:
  fs::path dir;
  fs::path file;

  void SetUp() override {
    ConfigFixture::SetUp();
    dir = fs::temp_directory_path() / ("velmor-rewrite-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = dir / "velmor.conf";
  }
  void TearDown() override {
    fs::remove_all(dir);
    ConfigFixture::TearDown();
  }

  // Starts the server from `text` as its configuration file.
  void start_with(const std::string& text) {
    std::ofstream(file) << text;
    options = Config();
    options.configfile = file.string();
    config::FileOutcome out = config::read_config_file(options, {});
    ASSERT_TRUE(out.fatal.empty()) << out.fatal;
    reseed();
  }

  // The option set a restart would read from the file as it is now.
  Config restart() {
    Config again;
    again.configfile = file.string();
    config::FileOutcome out = config::read_config_file(again, {});
    EXPECT_TRUE(out.fatal.empty()) << out.fatal;
    return again;
  }
};

TEST_F(ConfigRewrite, WithoutAConfigFileTheDiskIsNotTouched) {
  options.configfile = (dir / "absent.conf").string();
  config::read_config_file(options, {});
  EXPECT_EQ(config_rewrite(ctx).text(), "ERR The server is running without a config file");
  EXPECT_FALSE(fs::exists(dir / "absent.conf"));
  EXPECT_FALSE(fs::exists(dir / "absent.conf.tmp"));
}

TEST_F(ConfigRewrite, WritesTheSettingsInForceAndReadsBackToThem) {
  start_with(
      "# my server\n"
      "port 7100\n"
      "hz 15            # another server's setting\n"
      "maxmemory 2mb\n"
      "\n"
      "logfile \"/var/log/velmor server.log\"\n"
      "appendonly yes\n"
      "slave-priority 7\n"
      "requirepass \"pass word\"\n"
      "masterauth 'm\"a#s'\n"
      "notify-keyspace-events Ex\n");
  ASSERT_TRUE(set({"maxmemory", "3mb", "maxmemory-policy", "allkeys-lru"}).is_ok());
  ASSERT_TRUE(set({"maxclients", "777", "replica-priority", "9"}).is_ok());
  ASSERT_TRUE(config_rewrite(ctx).is_ok());

  std::string text = slurp(file);
  EXPECT_EQ(text.find('#'), text.find("m\"a#s") + 3) << text;  // the only '#' is inside the password
  EXPECT_EQ(text.find("hz"), std::string::npos);
  EXPECT_EQ(text.find("maxclients"), std::string::npos);
  EXPECT_TRUE(has_line(text, "port 7100")) << text;
  EXPECT_TRUE(has_line(text, "maxmemory 3145728")) << text;
  EXPECT_TRUE(has_line(text, "logfile \"/var/log/velmor server.log\"")) << text;
  EXPECT_TRUE(has_line(text, "requirepass \"pass word\"")) << text;
  EXPECT_TRUE(has_line(text, "masterauth m\"a#s")) << text;
  EXPECT_TRUE(has_line(text, "replica-priority 9")) << text;
  EXPECT_TRUE(has_line(text, "notify-keyspace-events xE")) << text;
  EXPECT_TRUE(has_line(text, "aof yes")) << text;
  EXPECT_EQ(text.find("**redacted**"), std::string::npos);

  // A restart from the written file comes back to the same settings.
  Config again = restart();
  EXPECT_EQ(again.maxmemory, 3145728u);
  EXPECT_EQ(again.requirepass, "pass word");
  EXPECT_EQ(again.masterauth, "m\"a#s");
  EXPECT_EQ(again.maxmemory_policy, "allkeys-lru");
  EXPECT_EQ(again.replica_priority, 9u);
  EXPECT_EQ(again.logfile, "/var/log/velmor server.log");
  again.configfile = options.configfile;
  EXPECT_EQ(again.rewrite_text(config::in_force::KS_FLAGS), text);
}

TEST_F(ConfigRewrite, SecretsSetAtRunTimeKeepTheirStartUpValuesInTheFile) {
  start_with("requirepass start-pw\nmasterauth start-master\ncluster-bus-secret bus-secret\n");
  ASSERT_TRUE(set({"requirepass", "run-time-pw", "masterauth", "run-time-master"}).is_ok());
  ASSERT_TRUE(config_rewrite(ctx).is_ok());
  std::string text = slurp(file);
  EXPECT_TRUE(has_line(text, "requirepass start-pw")) << text;
  EXPECT_TRUE(has_line(text, "masterauth start-master")) << text;
  EXPECT_TRUE(has_line(text, "cluster-bus-secret bus-secret")) << text;
  EXPECT_EQ(text.find("run-time"), std::string::npos) << text;

  // Without a start-up password, one set at run time is not written at all.
  start_with("port 6380\n");
  ASSERT_TRUE(set({"requirepass", "run-time-pw", "masterauth", "run-time-master"}).is_ok());
  ASSERT_TRUE(config_rewrite(ctx).is_ok());
  text = slurp(file);
  EXPECT_EQ(text.find("requirepass"), std::string::npos) << text;
  EXPECT_EQ(text.find("masterauth"), std::string::npos) << text;
  EXPECT_EQ(text.find("**redacted**"), std::string::npos) << text;
}

TEST_F(ConfigRewrite, MasteruserIsWrittenAsStoredUnlessThatWouldNotReadBack) {
  struct Case {
    std::string user;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {"repl", "masteruser repl"},
           {"dom\\repl", "masteruser dom\\repl"},
           {"a\"b#c", "masteruser a\"b#c"},
           {"two words", "masteruser \"two words\""},
           {"#hash", "masteruser \"#hash\""},
           {"'quote", "masteruser \"'quote\""},
           {"tab\there", "masteruser \"tab\\there\""},
       }) {
    start_with("port 6380\n");
    ASSERT_TRUE(set({"masteruser", c.user}).is_ok());
    ASSERT_TRUE(config_rewrite(ctx).is_ok());
    std::string text = slurp(file);
    EXPECT_TRUE(has_line(text, c.line)) << c.user << "\n" << text;
    EXPECT_EQ(restart().masteruser, c.user);
  }
}

TEST_F(ConfigRewrite, PasswordsRemovedAtRunTimeStayRemoved) {
  start_with("requirepass start-pw\nmasterauth start-master\n");
  ASSERT_TRUE(set({"requirepass", "", "masterauth", ""}).is_ok());
  ASSERT_TRUE(config_rewrite(ctx).is_ok());
  std::string text = slurp(file);
  EXPECT_EQ(text.find("requirepass"), std::string::npos) << text;
  EXPECT_EQ(text.find("masterauth"), std::string::npos) << text;
}

TEST_F(ConfigRewrite, ReplicaofFollowsTheRoleInForce) {
  start_with("replicaof 10.0.0.1 6379\n");
  // The start follows the configured master; a REPLICAOF then moves it.
  repl.set_master_addr(std::make_pair(std::string("10.0.0.1"), uint16_t{6379}));
  repl.become_slave();
  ASSERT_TRUE(config_rewrite(ctx).is_ok());
  EXPECT_TRUE(has_line(slurp(file), "replicaof 10.0.0.1 6379"));
  repl.set_master_addr(std::make_pair(std::string("10.0.0.2"), uint16_t{6380}));
  ASSERT_TRUE(config_rewrite(ctx).is_ok());
  EXPECT_TRUE(has_line(slurp(file), "replicaof 10.0.0.2 6380"));
  EXPECT_EQ(restart().replicaof_addr(), std::make_pair(std::string("10.0.0.2"), uint16_t{6380}));
  repl.become_master();  // REPLICAOF NO ONE
  ASSERT_TRUE(config_rewrite(ctx).is_ok());
  EXPECT_EQ(slurp(file).find("replicaof"), std::string::npos);
  EXPECT_FALSE(restart().replicaof);
}

TEST_F(ConfigRewrite, OptionalLinesAndFixedForms) {
  start_with("update-check no\n");
  ASSERT_TRUE(config_rewrite(ctx).is_ok());
  std::string text = slurp(file);
  EXPECT_TRUE(has_line(text, "update-check no"));
  EXPECT_EQ(text.find("update-check-url"), std::string::npos);
  EXPECT_EQ(text.find("log-format"), std::string::npos);
  EXPECT_EQ(text.find("logfile"), std::string::npos);
  EXPECT_EQ(text.find("cluster-announce-port"), std::string::npos);
  EXPECT_TRUE(has_line(text, "notify-keyspace-events \"\""));
  EXPECT_TRUE(has_line(text, "slowlog-log-slower-than -1"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 57);  // 71 lines less the 14 left out here
  Config again = restart();
  EXPECT_FALSE(again.update_check);
  EXPECT_EQ(again.slowlog_log_slower_than, UINT64_MAX);
}

TEST_F(ConfigRewrite, TemporaryFileIsThePathWithTmpAppended) {
  start_with("port 6380\n");
  std::ofstream(dir / "velmor.tmp") << "another file\n";
  std::ofstream(dir / "velmor.conf.tmp") << "stale leftover\n";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_TRUE(config_rewrite(ctx).is_ok());
  EXPECT_EQ(slurp(dir / "velmor.tmp"), "another file\n");
  EXPECT_FALSE(fs::exists(dir / "velmor.conf.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(ConfigRewrite, FailureLeavesTheFileAsItWas) {
  start_with("port 6380\n");
  fs::create_directories(dir / "velmor.conf.tmp" / "blocker");  // cannot be removed by unlink
  Reply r = config_rewrite(ctx);
  EXPECT_EQ(r.text().rfind("ERR Rewriting config file: ", 0), 0u) << r.text();
  EXPECT_EQ(slurp(file), "port 6380\n");
}

class WithValues : public ConfigFixture {};

TEST_F(WithValues, RowsFoldIntoACopyWithoutOverridingSecretsByTheMarker) {
  Config base;
  base.requirepass = "kept";
  base.port = 6380;
  Config copy = base.with_values({{"requirepass", "**redacted**"},
                                  {"port", "not-a-port"},
                                  {"maxmemory", ""},
                                  {"databases", "32"},
                                  {"hz", "99"},
                                  {"tracking-table-max-keys", "5"},
                                  {"masteruser", "two words"}});
  EXPECT_EQ(copy.requirepass, "kept");
  EXPECT_EQ(copy.port, 6380);
  EXPECT_EQ(copy.maxmemory, 0u);
  EXPECT_EQ(copy.databases, 32u);
  EXPECT_EQ(copy.masteruser, "two words");
  EXPECT_EQ(base.databases, 16u);
  // Building the copy touches nothing of the running server.
  EXPECT_EQ(config::remembered_config("hz").value_or(""), "10");
  EXPECT_EQ(config::in_force::TRACKING_DEFAULT_MAX_KEYS.load(), 1000000u);
}

TEST(ReplicaofAddr, OnlyAHostAndA16BitPort) {
  Config c;
  EXPECT_FALSE(c.replicaof_addr());
  c.replicaof = std::vector<std::string>{"10.0.0.1", "6380"};
  EXPECT_EQ(c.replicaof_addr(), std::make_pair(std::string("10.0.0.1"), uint16_t{6380}));
  c.replicaof = std::vector<std::string>{"10.0.0.1", "70000"};
  EXPECT_FALSE(c.replicaof_addr());
  c.replicaof = std::vector<std::string>{"10.0.0.1"};
  EXPECT_FALSE(c.replicaof_addr());
}

}  // namespace
