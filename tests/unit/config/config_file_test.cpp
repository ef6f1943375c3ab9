/*
 * Drives the reading of a configuration file from single lines up to files on disk. A line is
 * split into tokens, the tokens are applied to a Config as a directive, and a whole text or file
 * gives an outcome with a fatal message or a list of warnings. Options set on the command line are
 * passed in as a set of ids, and a file line for one of them is still checked but does not replace
 * its value. Some directives also reach state outside the Config, such as the remembered settings,
 * which outlives a single Config.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/secrets.h"
#include "config/file_reader.h"
#include "config/reply.h"
#include "config/value_grammar.h"
#include "config/remembered.h"
#include "fixture.h"

using namespace velmor;

namespace velmor::config {
namespace {

using Kind = DirectiveResult::Kind;

TEST(Tokenizer, QuotesEscapesAndComments) {
  struct Case {
    const char* line;
    std::vector<std::string> tokens;
  };
  // A # starts a comment where a token would begin, so x#y stays whole, and a quote inside a word
  // is an ordinary character. Single quotes keep the backslash in c:\dir, while double quotes turn
  // \n, \r and \t into control characters and drop the backslash before the x. \xC2\xA0 is a
  // no-break space and separates tokens. Its string is written in two pieces because a b straight
  // after \xA0 would be read as part of the hex escape.
  for (const Case& c : std::initializer_list<Case>{
           {"", {}},
           {"   # only a comment", {}},
           {"port 6380", {"port", "6380"}},
           {"  port\t6380  ", {"port", "6380"}},
           {"logfile \"/var/log/my log\"", {"logfile", "/var/log/my log"}},
           {"a 'c:\\dir' b", {"a", "c:\\dir", "b"}},
           {"a \"q\\\"t\" \"\\\\\"", {"a", "q\"t", "\\"}},
           {"a \"\\n\\r\\t\\x\"", {"a", "\n\r\tx"}},
           {"a \"\"", {"a", ""}},
           {"requirepass x #comment", {"requirepass", "x"}},
           {"requirepass x#y", {"requirepass", "x#y"}},
           {"a b\"c'd", {"a", "b\"c'd"}},
           {"a\xC2\xA0"
            "b",
            {"a", "b"}},
       }) {
    Parsed<std::vector<std::string>> t = tokenize_line(c.line);
    ASSERT_TRUE(t) << c.line << ": " << t.error;
    EXPECT_EQ(*t.value, c.tokens) << c.line;
  }
  // The last case ends in a backslash inside the quotes, so the escape has nothing to apply to and
  // the quote stays open.
  for (const char* unbalanced : {"a \"b", "a 'b", "a \"", "a \"b\\"}) {
    EXPECT_EQ(tokenize_line(unbalanced).error, "unbalanced quotes") << unbalanced;
  }
  // A # right after a closing quote is refused as well; it needs a space before it to start a
  // comment.
  for (const char* glued : {"a \"b\"c", "a 'b'#c"}) {
    EXPECT_EQ(tokenize_line(glued).error, "a closing quote must be followed by a space") << glued;
  }
}

// One line and its outcome. The first element of line is the name and must be present, since the
// helper below reads it unchecked; a line with nothing after the name stands for a directive
// without a value.
struct DirectiveCase {
  std::vector<std::string> line;  // name, values
  Kind kind;
  std::string text;  // the warning or refusal
};

void expect_directives(const std::vector<DirectiveCase>& cases) {
  for (const DirectiveCase& c : cases) {
    // Each case gets its own Config and an empty set of given options, so the cases do not affect
    // one another through the option set. State kept outside it, such as the remembered settings,
    // does carry over.
    Config config;
    std::vector<std::string> values(c.line.begin() + 1, c.line.end());
    DirectiveResult r = config.apply_directive(c.line[0], values, {});
    EXPECT_EQ(r.kind, c.kind) << c.line[0] << " " << (values.empty() ? "" : values[0]) << ": " << r.text;
    EXPECT_EQ(r.text, c.text) << c.line[0];
    if (r.kind == Kind::refused) {
      // A refusal leaves the option set as it was.
      EXPECT_EQ(config.rewrite_text(0), Config().rewrite_text(0)) << c.line[0];
    }
  }
}

class Directives : public ConfigFixture {};

TEST_F(Directives, TypedValuesAndTheirRefusals) {
  // Two refusals of slave-priority differ: 2147483648 fits in 32 bits but is over the option's
  // limit, so the limit is stated, while 4294967296 is 2^32 and gets the text for a number out of
  // range. A message names the directive by the alias that was written. Words from a fixed list
  // are shown in lower case, as XML is, but a URL is shown as typed. In replicaof no one, the word
  // one is taken as the port and refused.
  expect_directives({
      {{"port", "65535"}, Kind::applied, ""},
      {{"port", "65536"}, Kind::refused, "invalid value '65536' for 'port': not a number in range"},
      {{"port", "-1"}, Kind::refused, "invalid value '-1' for 'port': not a number in range"},
      {{"port", "6380x"}, Kind::refused, "invalid value '6380x' for 'port': not a number in range"},
      {{"port"}, Kind::refused, "'port' needs a value"},
      {{"port", "6380", "6381"}, Kind::refused, "'port' takes one value, 2 were given"},
      {{"databases", "0"}, Kind::refused, "'databases' must be at least 1"},
      {{"maxmemory-samples", "65"}, Kind::refused, "'maxmemory-samples' must be between 1 and 64"},
      {{"maxmemory-samples", "0"}, Kind::refused, "'maxmemory-samples' must be between 1 and 64"},
      {{"slave-priority", "2147483648"},
       Kind::refused,
       "invalid value '2147483648' for 'slave-priority': argument must be between 0 and 2147483647 "
       "inclusive"},
      {{"slave-priority", "4294967296"},
       Kind::refused,
       "invalid value '4294967296' for 'slave-priority': not a number in range"},
      {{"slave-priority"}, Kind::refused, "'slave-priority' needs a value"},
      {{"slowlog-max-len", "-1"},
       Kind::refused,
       "invalid value '-1' for 'slowlog-max-len': not a number in range"},
      {{"maxmemory", "5tb"}, Kind::refused, "invalid value '5tb' for 'maxmemory': not a memory size"},
      {{"appendonly", "maybe"},
       Kind::refused,
       "invalid value 'maybe' for 'appendonly': argument must be 'yes' or 'no'"},
      {{"requirepass"}, Kind::refused, "'requirepass' needs a value"},
      {{"loglevel", "trace"},
       Kind::refused,
       "invalid value 'trace' for 'loglevel': expected debug, verbose, notice, warning or nothing"},
      {{"log-format", "XML"}, Kind::refused, "invalid value 'xml' for 'log-format': expected text or json"},
      {{"maxmemory-policy", "lru"},
       Kind::refused,
       "invalid value 'lru' for 'maxmemory-policy': expected one of volatile-lru, allkeys-lru, volatile-lfu, "
       "allkeys-lfu, volatile-lrm, allkeys-lrm, volatile-random, allkeys-random, volatile-ttl, noeviction"},
      {{"cluster-preferred-endpoint-type", "dns"},
       Kind::refused,
       "'cluster-preferred-endpoint-type' must be ip, hostname or unknown-endpoint, not 'dns'"},
      {{"io-model", "fast"},
       Kind::refused,
       "invalid value 'fast' for 'io-model': expected auto, uring or evloop"},
      {{"update-check-url", "HTTPS://x"},
       Kind::refused,
       "'update-check-url' must be an https:// URL, not 'HTTPS://x'"},
      {{"update-check-url", ""}, Kind::refused, "'update-check-url' must be an https:// URL, not ''"},
      {{"cluster-announce-hostname", "node_1"},
       Kind::refused,
       "'cluster-announce-hostname' may only have letters, digits, '-' and '.', not 'node_1'"},
      {{"notify-keyspace-events", "KEq"},
       Kind::refused,
       "invalid value 'KEq' for 'notify-keyspace-events': Invalid event class character. Use "
       "'Ag$lshzxeKEtmdn'."},
      {{"backupdirname", ""}, Kind::refused, "'backupdirname' cannot be empty"},
      {{"bind"}, Kind::refused, "'bind' needs an address"},
      {{"replicaof", "no", "one"},
       Kind::refused,
       "invalid value 'one' for 'replicaof': not a number in range"},
      {{"slaveof", "10.0.0.1"}, Kind::refused, "'slaveof' takes a host and a port"},
      {{"tls-auth-clients-allowed-names", "a..b"},
       Kind::refused,
       "invalid value for 'tls-auth-clients-allowed-names': 'a..b' is not a DNS name, nor '*.' and one: '*' "
       "may only be the whole first label"},
      {{"appendfilename", "x.aof"},
       Kind::refused,
       "'appendfilename' cannot be changed: the append-only file is always 'appendonly.aof'"},
      {{"dbfilename", "x.rdb"},
       Kind::refused,
       "'dbfilename' cannot be changed: the snapshot is always 'dump.vmr'"},
      {{"daemonize", "yes"},
       Kind::refused,
       "'daemonize yes' is not supported: Velmor runs in the foreground"},
      {{"daemonize", "maybe"},
       Kind::refused,
       "invalid value 'maybe' for 'daemonize': argument must be 'yes' or 'no'"},
      {{"maxmemory_samples", "5"}, Kind::refused, "unknown directive 'maxmemory_samples'"},
      {{"no-such-thing", "1"}, Kind::refused, "unknown directive 'no-such-thing'"},
      {{"cluster-allow-reads-when-down", "yes"},
       Kind::refused,
       "unknown directive 'cluster-allow-reads-when-down'"},
      {{"maxclients", "0"},
       Kind::refused,
       "invalid value '0' for 'maxclients': argument must be between 1 and 4294967295 inclusive"},
      {{"maxmemory-eviction-tenacity"}, Kind::refused, "'maxmemory-eviction-tenacity' needs a value"},
      {{"hz"}, Kind::refused, "'hz' needs a value"},
  });
}

TEST_F(Directives, AcceptedLinesAndTheirWarnings) {
  const std::string no_such = "is accepted but has no effect: Velmor has no such setting";
  // An applied line gives no text, even where it just asks for what is already so, as daemonize no
  // does. A warning accepts the line and says what is ignored or read differently. save is quiet
  // without a schedule and warns with one, and pidfile is quiet when empty.
  expect_directives({
      {{"appendfsync", "No"},
       Kind::warning,
       "'appendfsync no' syncs the append-only file once a second, as 'everysec' does"},
      {{"bind", "127.0.0.1", "::1"},
       Kind::warning,
       "'bind' lists 2 addresses; Velmor listens on one, and uses '127.0.0.1'"},
      {{"save"}, Kind::applied, ""},
      {{"save", ""}, Kind::applied, ""},
      {{"save", "900", "1"},
       Kind::warning,
       "'save' is accepted but has no effect: Velmor does not snapshot on a schedule — use `appendonly yes`, "
       "or "
       "BGSAVE"},
      {{"appendfilename", "appendonly.aof"}, Kind::applied, ""},
      {{"dbfilename", "dump.rdb"}, Kind::applied, ""},
      {{"daemonize", "no"}, Kind::applied, ""},
      {{"unixsocket", "/tmp/s"}, Kind::warning, "'unixsocket' is accepted but has no effect: not supported"},
      {{"pidfile", ""}, Kind::applied, ""},
      {{"slave-read-only", "no"},
       Kind::warning,
       "'slave-read-only' is accepted but has no effect: a replica is always read-only"},
      {{"aof-load-truncated", "no"},
       Kind::warning,
       "'aof-load-truncated' is accepted but has no effect: a truncated append-only file is always loaded"},
      {{"hz", "10"}, Kind::warning, "'hz' " + no_such},
      {{"tcp-backlog", "511"}, Kind::warning, "'tcp-backlog' " + no_such},
      {{"maxmemory-eviction-tenacity", "10", "20"},
       Kind::warning,
       "'maxmemory-eviction-tenacity' " + no_such},
      {{"maxclients", "50"}, Kind::applied, ""},
      {{"lazyfree-lazy-expire", "no"}, Kind::applied, ""},
      {{"list-max-ziplist-size", "-2"}, Kind::warning, "'list-max-ziplist-size' " + no_such},
      {{"tracking-table-max-keys", "0"}, Kind::applied, ""},
      {{"io-model", "URING"}, Kind::applied, ""},
      {{"notify-keyspace-events", ""}, Kind::applied, ""},
      {{"tls-auth-clients-allowed-names"}, Kind::applied, ""},
      {{"cluster-announce-hostname", ""}, Kind::applied, ""},
  });
  // These effects lie outside the Config, where the table cannot see them. Several values are
  // remembered as one text joined by a blank, and tracking-table-max-keys reaches a value shared
  // by the process.
  EXPECT_EQ(config::remembered_config("maxmemory-eviction-tenacity"), "10 20");
  EXPECT_EQ(config::remembered_config("maxclients"), "50");
  EXPECT_EQ(in_force::TRACKING_DEFAULT_MAX_KEYS.load(), 0u);
}

TEST_F(Directives, ValuesLandInTheirOptions) {
  Config c;
  // A failed ASSERT returns from the lambda alone, so the lines after a refused one are still
  // applied.
  auto apply = [&](std::vector<std::string> line) {
    std::vector<std::string> values(line.begin() + 1, line.end());
    DirectiveResult r = c.apply_directive(line[0], values, {});
    ASSERT_FALSE(r.is_refused()) << line[0] << ": " << r.text;
  };
  // One Config takes all these lines, so the later one wins where two names mean one option:
  // repl-ping-replica-period sets 5, then repl-ping-slave-period sets 7, and 7 stays.
  apply({"port", "+6390"});
  apply({"appendonly", "YES"});
  apply({"slave-priority", "2147483647"});
  apply({"slowlog-log-slower-than", "-1"});
  apply({"maxmemory", "1gb"});
  apply({"loglevel", "WARNING"});
  apply({"maxmemory-policy", "AllKeys-LRU"});
  apply({"cluster-preferred-endpoint-type", "Hostname"});
  apply({"io-model", "URING"});
  apply({"requirepass", ""});
  apply({"bind", "-::1"});
  apply({"replicaof", "10.0.0.1", "6379"});
  apply({"repl-ping-replica-period", "5"});
  apply({"repl-ping-slave-period", "7"});
  // The names are put in lower case, the dot and comma at the end of the first are dropped, and
  // the two are joined by one blank, giving a.example *.b.example.
  apply({"tls-auth-clients-allowed-names", "A.example.,", "*.B.example"});
  EXPECT_EQ(c.port, 6390);
  EXPECT_TRUE(c.aof);
  EXPECT_EQ(c.replica_priority, 2147483647u);
  EXPECT_EQ(c.slowlog_log_slower_than, UINT64_MAX);
  EXPECT_EQ(c.maxmemory, 1073741824u);
  EXPECT_EQ(c.loglevel, "warning");
  EXPECT_EQ(c.maxmemory_policy, "allkeys-lru");
  EXPECT_EQ(c.cluster_preferred_endpoint_type, "hostname");
  EXPECT_EQ(c.io_model, IoModel::uring);
  EXPECT_EQ(c.requirepass, "");
  EXPECT_EQ(c.bind, "::1");
  EXPECT_TRUE(c.bind_explicit);
  EXPECT_EQ(*c.replicaof, (std::vector<std::string>{"10.0.0.1", "6379"}));
  EXPECT_EQ(c.repl_ping_replica_period, 7u);
  EXPECT_EQ(c.tls_auth_clients_allowed_names, "a.example *.b.example");
}

TEST_F(Directives, CommandLineWinsButBadLinesAreStillRefused) {
  Config c;
  c.port = 7000;
  c.appendfsync = "always";
  c.bind = "0.0.0.0";
  // The set holds option ids, spelled with underscores, while the lines use directive names.
  // slave-priority is therefore found under replica_priority, and its file value 1 gives way to
  // the 100 already there.
  const GivenIds given = {"port", "appendfsync", "bind", "replica_priority"};
  EXPECT_EQ(c.apply_directive("port", {"6380"}, given).kind, Kind::applied);
  EXPECT_EQ(c.port, 7000);
  // A value that would be ignored anyway is still checked, so a broken line is refused whatever
  // the command line says.
  EXPECT_EQ(c.apply_directive("port", {"99999"}, given).kind, Kind::refused);
  EXPECT_EQ(c.apply_directive("slave-priority", {"1"}, given).kind, Kind::applied);
  EXPECT_EQ(c.replica_priority, 100u);
  DirectiveResult fsync = c.apply_directive("appendfsync", {"no"}, given);
  EXPECT_EQ(fsync.kind, Kind::warning);
  EXPECT_EQ(c.appendfsync, "always");
  DirectiveResult bind = c.apply_directive("bind", {"10.0.0.1", "10.0.0.2"}, given);
  EXPECT_EQ(bind.text, "'bind' lists 2 addresses; Velmor listens on one, and uses '0.0.0.0'");
  EXPECT_EQ(c.bind, "0.0.0.0");
  // The file line marks the address as explicit even though its own value was not used; the
  // assignment to c.bind above does not touch this flag.
  EXPECT_TRUE(c.bind_explicit);
}

TEST_F(Directives, FileReadingReportsLineNumbersAndWarnings) {
  Config c;
  FileOutcome ok = apply_config_text(c, "/etc/v.conf",
                                     "# a comment\r\n\r\nPORT 6390\r\nhz 20\nmaxmemory 1mb\nsave 900 1", {});
  EXPECT_TRUE(ok.fatal.empty()) << ok.fatal;
  EXPECT_TRUE(c.config_file_read);
  EXPECT_EQ(c.port, 6390);
  EXPECT_EQ(c.maxmemory, 1048576u);
  ASSERT_EQ(ok.warnings.size(), 2u);
  EXPECT_EQ(ok.warnings[0],
            "/etc/v.conf: line 4: 'hz' is accepted but has no effect: Velmor has no such setting");
  EXPECT_EQ(ok.warnings[1].rfind("/etc/v.conf: line 6: 'save' is accepted", 0), 0u) << ok.warnings[1];
  EXPECT_EQ(config::remembered_config("hz"), "20");

  Config d;
  FileOutcome bad = apply_config_text(d, "v.conf", "hz 10\n\n   port   70000  \nport 1\n", {});
  EXPECT_EQ(
      bad.fatal,
      "Bad directive or wrong number of arguments — v.conf: line 3: invalid value '70000' for 'port': not a "
      "number in range (in: port   70000)");
  EXPECT_TRUE(bad.warnings.empty());

  Config e;
  // A line that cannot be split into tokens is reported without the part that quotes it.
  EXPECT_EQ(apply_config_text(e, "v.conf", "logfile \"x\n", {}).fatal,
            "Bad directive or wrong number of arguments — v.conf: line 1: unbalanced quotes");
}

// The words of a secret's value in the lines below: none may appear in a
// refusal, a comment after the value included.
constexpr const char* SECRET_WORDS[] = {"Zq7pw", "Xy9tail", "Wv3note"};

void expect_no_secret_word(const std::string& text, const std::string& context) {
  for (const char* word : SECRET_WORDS) {
    EXPECT_EQ(text.find(word), std::string::npos) << context << ": '" << word << "' shown in: " << text;
  }
}

// The reader refuses a line of every secret setting as it refuses any other
// line, with the file, the line number and the reason, but shows the line as
// its name and the marker: no word of the value, however the line is wrong.
TEST_F(Directives, ARefusedLineOfASecretShowsNoWordOfItsValue) {
  struct Case {
    std::string line;
    std::string reason;
    bool echoed;  // a refusal of the directive, which names the line
  };
  // A run-time setter that refuses every value: the reader's refusal of a
  // value it hands on (the tls passwords), named as the reader names it.
  config::register_run_time_setter([](std::string_view, std::string_view) -> config::MaybeReply {
    // The reader drops the leading ERR and the line break from this reply and puts the rest into
    // its own message.
    return config::Reply::error("ERR the key is refused\r\n");
  });
  // The setter is shared by the whole process, so a destructor puts the usual one back however the
  // test is left.
  struct Restore {
    ~Restore() { config::register_run_time_setter(&commands::server::config_set_global); }
  } restore;
  for (std::string_view name : base::SECRET_SETTINGS) {
    const std::string n(name);
    // The two TLS passwords are handed on to the run-time setter even with two words, so their
    // refusal carries its text. The other secrets are refused for the number of values.
    const bool one_value = name != "tls-key-file-pass" && name != "tls-client-key-file-pass";
    // The first two lines fail in the tokenizer, so their refusal does not quote the line and
    // echoed is false. The third has just a comment after the name, and the comment's word must
    // stay hidden too.
    std::vector<Case> cases = {
        {n + " \"Zq7pw Xy9tail", "unbalanced quotes", false},
        {n + " 'Zq7pw'Xy9tail", "a closing quote must be followed by a space", false},
        {n + "   # Zq7pw", "'" + n + "' needs a value", true},
    };
    if (one_value) {
      cases.push_back({n + " Zq7pw Xy9tail", "'" + n + "' takes one value, 2 were given", true});
      cases.push_back({n + " Zq7pw Xy9tail # Wv3note", "'" + n + "' takes one value, 2 were given", true});
      cases.push_back({"\t" + n + " \"Zq7pw\" 'Xy9tail'  ", "'" + n + "' takes one value, 2 were given", true});
    } else {
      cases.push_back({n + " Zq7pw Xy9tail # Wv3note", "invalid value (hidden) for '" + n + "': the key is refused",
                       true});
    }
    for (const Case& c : cases) {
      Config cfg;
      FileOutcome out = apply_config_text(cfg, "v.conf", "port 6390\n# secrets\n" + c.line + "\nport 1\n", {});
      EXPECT_EQ(out.fatal, "Bad directive or wrong number of arguments — v.conf: line 3: " + c.reason +
                               (c.echoed ? " (in: " + n + " (hidden))" : ""))
          << c.line;
      expect_no_secret_word(out.fatal, c.line);
    }
  }
  // The name as written, in any case; any other setting's line is shown whole.
  Config upper;
  EXPECT_EQ(apply_config_text(upper, "v.conf", "RequirePass Zq7pw Xy9tail\n", {}).fatal,
            "Bad directive or wrong number of arguments — v.conf: line 1: 'requirepass' takes one value, 2 were "
            "given (in: RequirePass (hidden))");
  Config other;
  EXPECT_EQ(apply_config_text(other, "v.conf", "masteruser Zq7pw Xy9tail\n", {}).fatal,
            "Bad directive or wrong number of arguments — v.conf: line 1: 'masteruser' takes one value, 2 were "
            "given (in: masteruser Zq7pw Xy9tail)");
}

TEST(SecretValues, RefusalTextsNameTheSettingButNotTheValue) {
  for (std::string_view name : base::SECRET_SETTINGS) {
    // refused strips the leading ERR as well as the blank and line break at the end, which leaves
    // bad.
    EXPECT_EQ(refused(name, "Zq7pw Xy9tail", "ERR bad \n"), "invalid value (hidden) for '" + std::string(name) + "': bad");
    EXPECT_EQ(invalid_value(name, "Zq7pw"), "invalid value (hidden) for '" + std::string(name) + "'");
  }
  // The name is matched in any case but as a whole, so requirepass2 does not count as a secret.
  EXPECT_TRUE(base::is_secret_setting("REQUIREPASS"));
  EXPECT_TRUE(base::is_secret_setting("PrimaryAuth"));
  EXPECT_FALSE(base::is_secret_setting("masteruser"));
  EXPECT_FALSE(base::is_secret_setting("requirepass2"));
  EXPECT_EQ(refused("hz", "Zq7pw", "ERR bad"), "invalid value 'Zq7pw' for 'hz': bad");
}

TEST_F(Directives, FileOnDisk) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("velmor-cfg-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Config missing;
  missing.configfile = (dir / "absent.conf").string();
  // An absent file is no error while its name was not given on the command line; config_file_read
  // then stays false.
  FileOutcome none = read_config_file(missing, {});
  EXPECT_TRUE(none.fatal.empty());
  EXPECT_FALSE(missing.config_file_read);
  // Named on the command line, the same absent file stops the start.
  EXPECT_EQ(read_config_file(missing, {"configfile"}).fatal,
            "Bad directive or wrong number of arguments — can't open config file '" + missing.configfile +
                "': No such file or directory");

  Config empty_name;
  empty_name.configfile = "";
  EXPECT_TRUE(read_config_file(empty_name, {}).fatal.empty());
  EXPECT_FALSE(empty_name.config_file_read);

  std::string bad_utf8 = (dir / "latin1.conf").string();
  // \xE9 is a letter in Latin-1 but an incomplete sequence in UTF-8, so the file is refused as one
  // that cannot be opened, without a line number.
  std::ofstream(bad_utf8) << "requirepass caf\xE9\n";
  Config latin;
  latin.configfile = bad_utf8;
  EXPECT_EQ(read_config_file(latin, {}).fatal.rfind(
                "Bad directive or wrong number of arguments — can't open config "
                "file '" +
                    bad_utf8 + "': ",
                0),
            0u);

  Config directory;
  directory.configfile = dir.string();
  EXPECT_NE(read_config_file(directory, {}).fatal.find("can't open config file"), std::string::npos);

  std::string comments = (dir / "comments.conf").string();
  std::ofstream(comments) << "# nothing\n\n   # here\n";
  Config only_comments;
  only_comments.configfile = comments;
  EXPECT_TRUE(read_config_file(only_comments, {}).fatal.empty());
  // A file without directives still counts as read, while the options keep their defaults.
  EXPECT_TRUE(only_comments.config_file_read);
  EXPECT_EQ(only_comments.rewrite_text(0), Config().rewrite_text(0));
  // The checks above are EXPECT, which go on after a failure, so a failed check does not skip this
  // cleanup.
  std::filesystem::remove_all(dir);
}

TEST_F(Directives, PrecedenceIsDefaultThenFileThenCommandLine) {
  Config c;
  c.port = 7000;  // as the command line set it
  // Each level shows on one option: port is in the given set and stays 7000, maxmemory comes from
  // the file as 5 * 1048576 = 5242880, and databases, named by neither, keeps its default of 16.
  FileOutcome out = apply_config_text(c, "v.conf", "port 7001\nmaxmemory 5mb\n", {"port"});
  EXPECT_TRUE(out.fatal.empty());
  EXPECT_EQ(c.port, 7000);
  EXPECT_EQ(c.maxmemory, 5242880u);
  EXPECT_EQ(c.databases, 16u);
}

}  // namespace
}  // namespace velmor::config
