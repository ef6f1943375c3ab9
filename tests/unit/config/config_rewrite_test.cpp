#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "acl/rules.h"
#include "acl/users.h"
#include "config/file_reader.h"
#include "config/options_table.h"
#include "config/redis_settings.h"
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

bool has_line_starting(const std::string& text, const std::string& start) {
  return ("\n" + text).find("\n" + start) != std::string::npos;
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

  // Starts the server from `text` as its configuration file, beside the
  // options `command_line` gave (ids in `given`). The run-time settings go
  // back to their defaults first: the file's lines set them.
  void start_with(const std::string& text, Config command_line = {}, const config::GivenIds& given = {}) {
    std::ofstream(file, std::ios::trunc) << text;
    options = std::move(command_line);
    options.configfile = file.string();
    options.command_line_ids = given;
    reset_run_time_settings();
    config::FileOutcome out = config::read_config_file(options, given);
    ASSERT_TRUE(out.fatal.empty()) << out.fatal;
    seed();
  }

  // Everything CONFIG GET shows, the hidden settings asked for by name.
  std::vector<Row> shown() {
    std::vector<std::string> patterns = {"*"};
    for (const auto& [name, fallback] : config::redis_settings::hidden()) patterns.emplace_back(name);
    return commands::server::config_get(ctx, patterns);
  }

  // Rewrites, starts again from the file alone and rewrites once more: the
  // settings shown must be equal, and the second file the same bytes.
  // Returns the first file.
  std::string rewrite_restart_and_compare(const std::string& what) {
    Reply r = config_rewrite(ctx);
    EXPECT_TRUE(r.is_ok()) << what << ": " << r.text();
    const std::string text = slurp(file);
    const std::vector<Row> before = shown();
    start_with(text);
    const std::vector<Row> after = shown();
    EXPECT_EQ(after.size(), before.size()) << what << "\n" << text;
    for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i) {
      EXPECT_EQ(after[i], before[i]) << what << ": " << before[i].name << "\n" << text;
    }
    EXPECT_TRUE(config_rewrite(ctx).is_ok()) << what;
    EXPECT_EQ(slurp(file), text) << what;
    return text;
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
  EXPECT_TRUE(has_line(text, "hz 15")) << text;
  EXPECT_TRUE(has_line(text, "maxclients 777")) << text;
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
  rewrite_restart_and_compare("the first file");
}

TEST_F(ConfigRewrite, PasswordsInForceAreWrittenAndTheNextStartTakesThem) {
  struct Case {
    std::string what;
    std::string file;
    std::vector<std::vector<std::string>> sets;
    std::string requirepass;
    std::string masterauth;
  };
  for (const Case& c : std::vector<Case>{
           {"rotated", "requirepass old1\nmasterauth m-old\n",
            {{"requirepass", "new2"}, {"masterauth", "m-new"}}, "new2", "m-new"},
           {"set where none was", "port 6380\n", {{"requirepass", "s3cret", "masterauth", "m pw"}}, "s3cret",
            "m pw"},
           {"cleared", "requirepass old1\nmasterauth m-old\n", {{"requirepass", "", "masterauth", ""}}, "", ""},
           {"cleared, then set again", "requirepass old1\n", {{"requirepass", ""}, {"requirepass", "again"}},
            "again", ""},
           {"left alone", "requirepass \"pass word\"\nmasterauth m-old\n", {}, "pass word", "m-old"},
       }) {
    start_with(c.file + "cluster-bus-secret bus-secret\n");
    for (const std::vector<std::string>& pairs : c.sets) ASSERT_TRUE(set(pairs).is_ok()) << c.what;
    ASSERT_TRUE(config_rewrite(ctx).is_ok()) << c.what;
    // CONFIG GET still shows only whether a password is set.
    EXPECT_EQ(get("requirepass"), c.requirepass.empty() ? "" : "**redacted**") << c.what;
    EXPECT_EQ(get("masterauth"), c.masterauth.empty() ? "" : "**redacted**") << c.what;
    std::string text = slurp(file);
    EXPECT_EQ(text.find("**redacted**"), std::string::npos) << c.what << "\n" << text;
    EXPECT_TRUE(has_line(text, "cluster-bus-secret bus-secret")) << c.what << "\n" << text;
    Config again = restart();
    EXPECT_EQ(again.requirepass, c.requirepass) << c.what << "\n" << text;
    EXPECT_EQ(again.masterauth, c.masterauth) << c.what << "\n" << text;
  }
}

TEST_F(ConfigRewrite, AFailedSetLeavesTheOldPasswordToBeWritten) {
  start_with("requirepass old1\n");
  // The request fails on its second pair; the password goes back with it.
  ASSERT_FALSE(set({"requirepass", "new2", "maxmemory", "lots"}).is_ok());
  ASSERT_TRUE(config_rewrite(ctx).is_ok());
  EXPECT_EQ(restart().requirepass, "old1");
}

TEST_F(ConfigRewrite, SettingsReadOnlyAtStartAreKeptWhereTheyDifferFromTheirDefaults) {
  struct Case {
    std::string given;    // the line of the file the server started from
    std::string written;  // the line the rewrite writes for it
  };
  for (const Case& c : std::vector<Case>{
           {"preload-file \"rdb:/srv/my dump.rdb\"", "preload-file \"rdb:/srv/my dump.rdb\""},
           {"io-model EVLOOP", "io-model evloop"},
           {"replica-announce-port 4321", "replica-announced-port 4321"},
           // CONFIG GET shows it under the name the file gave too.
           {"replica-announce-port 4321", "replica-announce-port 4321"},
           {"tls-cert-file \"/etc/tls/a cert.pem\"", "tls-cert-file \"/etc/tls/a cert.pem\""},
           {"tls-key-file key.pem", "tls-key-file key.pem"},
           {"tls-ca-cert-file ca.pem", "tls-ca-cert-file ca.pem"},
           {"tls-auth-clients optional", "tls-auth-clients optional"},
           {"tls-auth-clients-allowed-names A.example.com,b.example.com",
            "tls-auth-clients-allowed-names \"a.example.com b.example.com\""},
           {"tls-client-cert-file client.pem", "tls-client-cert-file client.pem"},
           {"tls-client-key-file client-key.pem", "tls-client-key-file client-key.pem"},
       }) {
    start_with(c.given + "\n");
    ASSERT_TRUE(config_rewrite(ctx).is_ok()) << c.given;
    std::string text = slurp(file);
    EXPECT_TRUE(has_line(text, c.written)) << c.given << "\n" << text;
    // The next start reads the same option set back, and would write the
    // same option lines again.
    Config again = restart();
    again.configfile = options.configfile;
    const std::string option_lines = again.rewrite_text(config::in_force::KS_FLAGS);
    EXPECT_EQ(text.substr(0, option_lines.size()), option_lines) << c.given;
  }
  // Left at their defaults, none of them is written.
  start_with("io-model auto\ntls-auth-clients yes\nreplica-announced-port 0\n");
  ASSERT_TRUE(config_rewrite(ctx).is_ok());
  std::string text = slurp(file);
  for (std::string name : {"dir", "preload-file", "io-model", "replica-announced-port", "tls-"})
    EXPECT_EQ(text.find("\n" + name), std::string::npos) << name << "\n" << text;
}

TEST_F(ConfigRewrite, TheDataDirectoryIsWrittenAsConfiguredNotResolved) {
  // A link that an upgrade re-points stays the link; start-up made it
  // absolute without resolving it.
  fs::create_directories(dir / "disk1 velmor-2");
  fs::create_directory_symlink(dir / "disk1 velmor-2", dir / "current");
  const std::string link = (dir / "current").string();
  start_with("dir " + config::quote(link) + "\n");
  ASSERT_TRUE(config_rewrite(ctx).is_ok());
  std::string text = slurp(file);
  EXPECT_TRUE(has_line(text, "dir " + config::quote(link))) << text;
  EXPECT_EQ(restart().dir, link);

  // A directory whose name cannot be written so that it reads back as the
  // same bytes fails the rewrite, and the file stays as it was.
  options.dir = (dir / "not utf-8 \xff").string();
  Reply r = config_rewrite(ctx);
  EXPECT_EQ(r.text(),
            "ERR Rewriting config file: the dir in force would not be read back at the next start: it is not valid "
            "UTF-8");
  EXPECT_EQ(slurp(file), text);
}

TEST_F(ConfigRewrite, APreloadIsKeptOnlyWhereTheFileNamedIt) {
  // A restore named on the command line is done once: written to the file
  // it would repeat at every start and drop the writes made since.
  struct Case {
    std::string what;
    std::string file_line;     // the file's preload-file line, if any
    std::string command_line;  // --preload-file, if any
    std::string written;       // the line the rewrite keeps, if any
  };
  for (const Case& c : std::vector<Case>{
           {"in the file", "preload-file rdb:/srv/seed.rdb", "", "preload-file rdb:/srv/seed.rdb"},
           {"on the command line only", "", "rdb:/x/restore.rdb", ""},
           {"both", "preload-file \"rdb:/srv/my seed.rdb\"", "rdb:/x/restore.rdb",
            "preload-file \"rdb:/srv/my seed.rdb\""},
       }) {
    Config command_line;
    config::GivenIds given;
    if (!c.command_line.empty()) {
      command_line.preload_file = c.command_line;
      given.push_back("preload_file");
    }
    start_with("port 6380\n" + (c.file_line.empty() ? "" : c.file_line + "\n"), command_line, given);
    ASSERT_EQ(get("preload-file"), c.command_line.empty() ? "rdb:/srv/seed.rdb" : c.command_line) << c.what;
    ASSERT_TRUE(config_rewrite(ctx).is_ok()) << c.what;
    std::string text = slurp(file);
    EXPECT_EQ(text.find("/x/restore.rdb"), std::string::npos) << c.what << "\n" << text;
    if (c.written.empty()) {
      EXPECT_EQ(text.find("preload-file"), std::string::npos) << c.what << "\n" << text;
      EXPECT_EQ(restart().preload_file, "") << c.what;
    } else {
      EXPECT_TRUE(has_line(text, c.written)) << c.what << "\n" << text;
    }
  }
}

TEST_F(ConfigRewrite, SettingsWithoutAnOptionComeBackFromTheFile) {
  // Lines the operator wrote and the start obeyed, settings changed at run
  // time, and other servers' settings: all are in force after the restart.
  start_with(
      "maxclients 3\n"
      "tracking-table-max-keys 77\n"
      "lua-time-limit 250\n"
      "hz 10\n"  // the seed's value, but the file gave it
      "save 3600 1 300 100\n"
      "stream-node-max-entries 100\n");
  ASSERT_EQ(get("maxclients"), "3");
  ASSERT_TRUE(set({"search-timeout", "1234", "search-on-timeout", "FAIL", "stream-node-max-bytes", "8kb"}).is_ok());
  ASSERT_TRUE(set({"latency-tracking-info-percentiles", "50 99.90 100", "maxmemory-clients", "10%"}).is_ok());
  ASSERT_TRUE(set({"watchdog-period", "5", "tls-ciphers", "", "client-output-buffer-limit",
                   "normal 0 0 0  replica 256mb 64mb 60", "tls-key-file-pass", "k \"ey"}).is_ok());
  ASSERT_TRUE(set({"search-min-stem-len", "3", "array-slice-size", "1024"}).is_ok());
  const std::string text = rewrite_restart_and_compare("run-time settings");
  for (const char* line : {"maxclients 3", "tracking-table-max-keys 77", "busy-reply-threshold 250", "hz 10",
                           "save \"3600 1 300 100\"", "stream-node-max-entries 100", "search-timeout 1234",
                           "search-on-timeout fail", "stream-node-max-bytes 8192",
                           "latency-tracking-info-percentiles \"50 99.9 100\"", "maxmemory-clients 10%",
                           "watchdog-period 5", "tls-ciphers \"\"", "tls-key-file-pass \"k \\\"ey\"",
                           "search-min-stem-len 3", "array-slice-size 1024"}) {
    EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
  }
  // Settings at their defaults and seeds, that the file did not give, get
  // no line; nor does an option's other name.
  for (const char* name : {"hash-max-listpack-entries ", "lua-time-limit ", "tcp-backlog ", "array-sparse-kmax ",
                           "latency-tracking ", "appendonly "}) {
    EXPECT_FALSE(has_line_starting(text, name)) << name << "\n" << text;
  }
  EXPECT_EQ(text.find("\nappendfsync "), text.rfind("\nappendfsync ")) << text;  // line 41 only
  // Written after every option line, in name order.
  EXPECT_LT(text.find("notify-keyspace-events"), text.find("array-slice-size")) << text;
  EXPECT_LT(text.find("array-slice-size"), text.find("watchdog-period")) << text;
}

TEST_F(ConfigRewrite, ArraySparseLimitsAreWrittenInAnOrderTheStartAccepts) {
  // The start applies the lines one by one against the limits in force (10
  // and 5 at first), and refuses a kmax not above kmin.
  for (const auto& [kmax, kmin] : std::vector<std::pair<std::string, std::string>>{
           {"3", "1"}, {"5", "0"}, {"30", "20"}, {"0", "200"}, {"6", "5"}, {"10", "9"}}) {
    start_with("port 6380\n");
    ASSERT_TRUE(set({"array-sparse-kmin", "0"}).is_ok());
    ASSERT_TRUE(set({"array-sparse-kmax", kmax}).is_ok()) << kmax;
    ASSERT_TRUE(set({"array-sparse-kmin", kmin}).is_ok()) << kmin;
    rewrite_restart_and_compare("kmax " + kmax + ", kmin " + kmin);
    EXPECT_EQ(get("array-sparse-kmax"), kmax);
    EXPECT_EQ(get("array-sparse-kmin"), kmin);
  }
}

TEST_F(ConfigRewrite, AFileTheStartWouldRefuseFailsTheRewrite) {
  // With an announced port the listener may move, even past the last port
  // that leaves room for the bus; a start refuses that port.
  start_with("cluster-enabled yes\ncluster-announce-port 7000\n");
  ASSERT_TRUE(set({"port", "60000"}).is_ok());
  Reply r = config_rewrite(ctx);
  EXPECT_EQ(r.text(),
            "ERR Rewriting config file: the settings in force would not pass the next start's checks: port 60000 "
            "leaves no room for the cluster bus port (port + 10000)");
  EXPECT_EQ(slurp(file), "cluster-enabled yes\ncluster-announce-port 7000\n");
  EXPECT_FALSE(fs::exists(dir / "velmor.conf.tmp"));
}

TEST_F(ConfigRewrite, TheDefaultUsersPasswordsInForceAreWrittenOrTheRewriteRefused) {
  // (case, what the default user is given, the requirepass the restart must
  // take, or the refusal's start).
  struct Case {
    std::string what;
    std::function<void(acl::AclUser&)> change;
    std::vector<std::string> clear_texts_given;
    std::string requirepass;
    std::string refusal;
  };
  auto rules = [](std::vector<std::string> words) {
    return [words](acl::AclUser& u) {
      for (const std::string& w : words) ASSERT_FALSE(acl::apply_rule(u, w)) << w;
    };
  };
  const std::string digest = acl::sha256_hex("by-digest");
  for (const Case& c : std::vector<Case>{
           {"nopass", rules({"nopass"}), {}, "", ""},
           {"one password given in clear", rules({"resetpass", ">new2"}), {"new2"}, "new2", ""},
           {"one password given as a digest", rules({"resetpass", "#" + digest}), {}, "",
            "the default user's password is known here only by its digest"},
           {"two passwords", rules({">second"}), {"second"}, "", "the default user has 2 passwords"},
           {"no password, not nopass", rules({"resetpass"}), {}, "", "the default user has no password"},
           {"one of two removed", rules({">second", "<old1"}), {"second"}, "second", ""},
       }) {
    start_with("requirepass old1\n");
    acl::server_users()->edit([&](acl::UserMap& m) { c.change(m.at("default")); });
    for (const std::string& t : c.clear_texts_given) services.users.note_password(t);
    Reply r = config_rewrite(ctx);
    EXPECT_EQ(get("requirepass"), c.what == "nopass" ? "" : "**redacted**") << c.what;
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.text().rfind("ERR Rewriting config file: " + c.refusal, 0), 0u) << c.what << ": " << r.text();
      EXPECT_NE(r.text().find("CONFIG SET requirepass"), std::string::npos) << r.text();
      EXPECT_EQ(slurp(file), "requirepass old1\n") << c.what;
      continue;
    }
    ASSERT_TRUE(r.is_ok()) << c.what << ": " << r.text();
    EXPECT_EQ(restart().requirepass, c.requirepass) << c.what;
  }
}

TEST_F(ConfigRewrite, WithAUsersFileNamingTheDefaultUserItsPasswordIsTheFilesBusiness) {
  // A start takes the default user from such a file and reads requirepass
  // only for a file that names none.
  const fs::path users = dir / "users.acl";
  std::ofstream(users) << "user default on #" << acl::sha256_hex("from-file") << " ~* &* +@all\n";
  start_with("requirepass old1\naclfile " + config::quote(users.string()) + "\n");
  acl::server_users()->edit(
      [&](acl::UserMap& m) { ASSERT_FALSE(acl::apply_rule(m.at("default"), "#" + acl::sha256_hex("x"))); });
  ASSERT_TRUE(config_rewrite(ctx).is_ok());
  EXPECT_TRUE(has_line(slurp(file), "requirepass old1"));
  // A file without one leaves the default user to requirepass again.
  std::ofstream(users, std::ios::trunc) << "user alice on >pw ~* +@all\n";
  EXPECT_EQ(config_rewrite(ctx).text().rfind("ERR Rewriting config file: the default user has 2 passwords", 0), 0u);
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

TEST_F(ConfigRewrite, AMasterHostIsWrittenSoThatItReadsBackAsOneHost) {
  struct Case {
    std::string host;
    uint16_t port;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {"10.0.0.1", 6380, "replicaof 10.0.0.1 6380"},
           {"my host", 1234, "replicaof \"my host\" 1234"},
           {"", 1234, "replicaof \"\" 1234"},
           {" two  blanks ", 7, "replicaof \" two  blanks \" 7"},
           {"tab\there", 8, "replicaof \"tab\\there\" 8"},
       }) {
    start_with("replicaof 10.9.9.9 9999\n");
    repl.set_master_addr(std::make_pair(c.host, c.port));
    repl.become_slave();
    ASSERT_TRUE(config_rewrite(ctx).is_ok()) << c.host;
    std::string text = slurp(file);
    EXPECT_TRUE(has_line(text, c.line)) << c.host << "\n" << text;
    EXPECT_EQ(restart().replicaof_addr(), std::make_pair(c.host, c.port)) << c.host;
    repl.become_master();
  }
}

TEST_F(ConfigRewrite, AClusterNodeWritesNoMaster) {
  // Its master is kept in its node file; a start in cluster mode refuses the
  // directive.
  start_with("cluster-enabled yes\n");
  repl.set_master_addr(std::make_pair(std::string("10.0.0.1"), uint16_t{6379}));
  repl.become_slave();
  ASSERT_EQ(get("replicaof"), "10.0.0.1 6379");
  ASSERT_TRUE(config_rewrite(ctx).is_ok());
  std::string text = slurp(file);
  EXPECT_EQ(text.find("replicaof"), std::string::npos) << text;
  EXPECT_TRUE(has_line(text, "cluster-enabled yes")) << text;
  EXPECT_FALSE(restart().replicaof);
  repl.become_master();
}

TEST_F(ConfigRewrite, AValueTheNextStartWouldRefuseFailsTheRewriteAndLeavesTheFile) {
  start_with("port 6380\n");
  options.logfile = "/var/log/\xff.log";  // as a command line may give it
  Reply r = config_rewrite(ctx);
  EXPECT_EQ(r.text(),
            "ERR Rewriting config file: the logfile in force would not be read back at the next start: it is not "
            "valid UTF-8");
  EXPECT_EQ(slurp(file), "port 6380\n");
  EXPECT_FALSE(fs::exists(dir / "velmor.conf.tmp"));
}

TEST_F(ConfigRewrite, ASecretTheNextStartWouldRefuseIsNamedWithoutItsValue) {
  start_with("port 6380\n");
  options.cluster_bus_secret = "Zq7\xffpw";  // as a command line may give it
  Reply r = config_rewrite(ctx);
  EXPECT_EQ(r.text(),
            "ERR Rewriting config file: the cluster-bus-secret in force would not be read back at the next start: "
            "it is not valid UTF-8");
  EXPECT_EQ(slurp(file), "port 6380\n");
  for (const auto& [level, line] : logged) EXPECT_EQ(line.find("Zq7"), std::string::npos) << line;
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

TEST_F(ConfigRewrite, ADefaultUserNoStartFromRequirepassRebuildsIsRefusedOrComesBackAsItWas) {
  // (rules given to the default user after a start with requirepass old1;
  // the refusal's start, or "" when the restart must bring the user back as
  // it is in force).
  struct Case {
    std::vector<std::string> rules;
    std::string refusal;
  };
  for (const Case& c : std::vector<Case>{
           {{"off"}, "the default user is off, which"},
           {{"reset"}, "the default user is off and has the permissions 'resetkeys resetchannels -@all'"},
           {{"-@all"}, "the default user has the permissions '~* &* -@all'"},
           {{"resetkeys", "~k*"}, "the default user has the permissions '~k* &* +@all'"},
           {{"resetchannels", "&ch"}, "the default user has the permissions '~* &ch +@all'"},
           {{"(~x +get)"}, "the default user has 1 selector"},
           {{"off", "resetpass", "#" + acl::sha256_hex("d")}, "the default user is off, which"},
           {{"on", "+@all", "allkeys", "allchannels"}, ""},
           {{"nopass"}, ""},
           {{"resetpass", ">new2"}, ""},
       }) {
    const std::string what = ::testing::PrintToString(c.rules);
    start_with("requirepass old1\n");
    acl::server_users()->edit([&](acl::UserMap& m) {
      for (const std::string& rule : c.rules) ASSERT_FALSE(acl::apply_rule(m.at("default"), rule)) << rule;
    });
    services.users.note_password("new2");
    const acl::AclUser in_force = acl::server_users()->read_user("default", [](const acl::AclUser* u) { return *u; });
    Reply r = config_rewrite(ctx);
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.text().rfind("ERR Rewriting config file: " + c.refusal, 0), 0u) << what << ": " << r.text();
      EXPECT_NE(r.text().find("keep the default user in the users file (aclfile, then ACL SAVE)"),
                std::string::npos) << r.text();
      EXPECT_EQ(slurp(file), "requirepass old1\n") << what;
      continue;
    }
    ASSERT_TRUE(r.is_ok()) << what << ": " << r.text();
    EXPECT_EQ(acl::AclUser::default_user(restart().requirepass), in_force) << what;
  }
  // With a users file that names the default user, the user is the file's
  // business, as it is at start.
  const fs::path users = dir / "users.acl";
  std::ofstream(users) << "user default off nopass ~* &* +@all\n";
  start_with("aclfile " + config::quote(users.string()) + "\n");
  acl::server_users()->edit([&](acl::UserMap& m) { ASSERT_FALSE(acl::apply_rule(m.at("default"), "off")); });
  EXPECT_TRUE(config_rewrite(ctx).is_ok());
}

TEST_F(ConfigRewrite, AnyOtherServersSettingCONFIGSETTakesComesBackUnderItsName) {
  // For every name of another server, with the first of these values that
  // CONFIG SET takes: the rewrite is not blocked by it, and a start from the
  // file shows it as CONFIG SET left it. A value CONFIG SET refuses leaves
  // nothing behind.
  std::vector<std::string_view> names(config::redis_settings::names().begin(), config::redis_settings::names().end());
  for (const auto& [name, fallback] : config::redis_settings::hidden()) names.push_back(name);
  const std::vector<std::string> values = {"backup.rdb", "maybe", "x y", "no", "7000", "dump.rdb", "1mb", ""};
  for (std::string_view name_view : names) {
    const std::string name(name_view);
    for (const std::string& value : values) {
      start_with("port 6380\n");
      const std::string fresh = get(name);
      if (!set({name, value}).is_ok()) {
        EXPECT_EQ(get(name), fresh) << name << " " << value;
        continue;
      }
      const std::string shown = get(name);
      Reply r = config_rewrite(ctx);
      ASSERT_TRUE(r.is_ok()) << name << " " << value << ": " << r.text();
      start_with(slurp(file));
      EXPECT_EQ(get(name), shown) << name << " " << value << "\n" << slurp(file);
      break;
    }
  }
}

TEST_F(ConfigRewrite, WhatTheNextStartSetsBackIsLoggedByNameOnly) {
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& [level, line] : logged) {
      if (level == config::in_force::LOG_WARN) out.push_back(line);
    }
    return out;
  };
  Config command_line;
  command_line.requirepass = "old1";
  command_line.maxmemory = 1073741824;
  command_line.loglevel = "warning";
  start_with("maxmemory-samples 7\n", command_line, {"requirepass", "maxmemory", "loglevel"});
  ASSERT_TRUE(set({"requirepass", "new2", "maxmemory", "2gb", "maxmemory-samples", "9"}).is_ok());
  logged.clear();
  ASSERT_TRUE(config_rewrite(ctx).is_ok());
  ASSERT_EQ(warnings(), std::vector<std::string>{
                            "CONFIG REWRITE wrote the settings in force, but the next start sets back 'maxmemory' "
                            "(given on the command line), 'requirepass' (given on the command line)"});
  EXPECT_TRUE(has_line(slurp(file), "maxmemory 2147483648"));

  // Options given on the command line and left as they were: nothing to say,
  // whatever words they were given in.
  for (const std::vector<std::pair<std::string, std::string>>& given_values :
       std::vector<std::vector<std::pair<std::string, std::string>>>{
           {},
           {{"loglevel", "info"}, {"maxmemory-policy", "allkeys-lru"}, {"notify-keyspace-events", "KEA"},
            {"repl-diskless-load", "on-empty-db"}, {"replica-full-sync-guard", "off"},
            {"cluster-preferred-endpoint-type", "hostname"},
            {"appendfsync", "no"}, {"maxmemory", "1gb"}},
           // Read, or clamped, by the start to what is in force now.
           {{"hll-write-format", "REDIS"}, {"active-defrag-cycle-max", "150"}},
           {{"active-defrag-cycle-max", "0"}, {"maxmemory-samples", "64"}}}) {
    Config cl;
    config::GivenIds ids;
    for (const config::options::OptionDef& def : config::options::all()) ids.push_back(config::options::id_of(def.name));
    for (const auto& [name, value] : given_values) {
      const config::options::OptionDef* def = config::options::find(name);
      ASSERT_EQ(config::options::check_value(*def, value), "") << name;
      config::options::store_value(*def, cl, value);
    }
    start_with("", cl, ids);
    logged.clear();
    ASSERT_TRUE(config_rewrite(ctx).is_ok());
    EXPECT_EQ(warnings(), std::vector<std::string>{}) << ::testing::PrintToString(given_values);
  }

  // An option with a hyphen changed at run time is named by its own name.
  Config policy;
  policy.maxmemory_policy = "allkeys-lru";
  start_with("", policy, {"maxmemory_policy"});
  ASSERT_TRUE(set({"maxmemory-policy", "noeviction"}).is_ok());
  logged.clear();
  ASSERT_TRUE(config_rewrite(ctx).is_ok());
  EXPECT_EQ(warnings(), std::vector<std::string>{"CONFIG REWRITE wrote the settings in force, but the next start "
                                                 "sets back 'maxmemory-policy' (given on the command line)"});

  // A users file that names the default user: a password changed at run time
  // and not saved to it comes back from it.
  const fs::path users = dir / "users.acl";
  std::ofstream(users) << "user default on #" << acl::sha256_hex("from-file") << " ~* &* +@all\n";
  start_with("aclfile " + config::quote(users.string()) + "\n");
  acl::server_users()->set(acl::AclUser::default_user("from-file"));
  logged.clear();
  ASSERT_TRUE(config_rewrite(ctx).is_ok());
  EXPECT_EQ(warnings(), std::vector<std::string>{});
  ASSERT_TRUE(set({"requirepass", "changed"}).is_ok());
  logged.clear();
  ASSERT_TRUE(config_rewrite(ctx).is_ok());
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("the default user (as the users file has it"), std::string::npos) << warnings()[0];
  EXPECT_EQ(warnings()[0].find("changed"), std::string::npos);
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
  // Only the last blank of a replicaof row ends its host.
  EXPECT_EQ(base.with_values({{"replicaof", "my  host 6379"}}).replicaof_addr(),
            std::make_pair(std::string("my  host"), uint16_t{6379}));
  EXPECT_FALSE(base.with_values({{"replicaof", ""}}).replicaof);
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

TEST(SetsAnOption, EveryOptionsDirectiveAndNoRunTimeSetting) {
  // The rewrite writes a line of its own for each directive that sets no
  // option: an option's directive missing here would be written twice.
  for (const config::options::OptionDef& def : config::options::all()) {
    if (def.has_directive) {
      EXPECT_TRUE(config::sets_an_option(def.name)) << def.name;
    }
  }
  for (const char* other : {"slave-priority", "appendonly", "auto-aof-rewrite-min-size", "slaveof", "primaryauth"}) {
    EXPECT_TRUE(config::sets_an_option(other)) << other;
  }
  for (const char* run_time : {"maxclients", "hz", "save", "lua-time-limit", "tracking-table-max-keys",
                               "stream-node-max-entries", "search-timeout", "watchdog-period"}) {
    EXPECT_FALSE(config::sets_an_option(run_time)) << run_time;
  }
}
