/*
 * Sends CONFIG SET requests through the fixture's set() and checks the reply together with what
 * the request left behind. Effects are read where they act: process-wide values such as
 * RUNTIME_MAXMEMORY, the users table, the replication state, the remembered settings and the
 * captured log. Hooks in services stand in for moving a listener, evicting, saving the node file
 * and asking how many clients fit, so a test picks their answers. A request counts as one unit:
 * when a pair is refused, the pairs before it must not stay in force. Requests within one test
 * share state, so their order matters.
 */
#include <tuple>

#include "base/secrets.h"
#include "base/sha256.h"
#include "config/remembered.h"
#include "keyspace/eviction.h"
#include "fixture.h"

using namespace velmor;

namespace {

namespace in_force = config::in_force;
using commands::server::config_name;
using commands::server::Reply;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ConfigSet : public ConfigFixture {};

// Builds the refusal that names one setting: failed("port", "x") ends in "'port') - x". The one
// blank after the dash counts when a reason itself begins with blanks, and an empty reason yields
// just the prefix.
std::string failed(const std::string& name, const std::string& why) {
  return "ERR CONFIG SET failed (possibly related to argument '" + name + "') - " + why;
}

// Each row is one pair sent alone. Several values sit right beside a limit, such as 0 and 65 for a
// range of 1 to 64, or 65536 for a port, so a limit that shifts by one is noticed.
TEST_F(ConfigSet, RefusalsOfSingleSettings) {
  struct Case {
    const char* name;
    const char* value;
    // A string, not a literal like the other two, because failed() puts it together at run time.
    std::string error;
  };
  const std::string p = "value is not an integer or out of range";
  const std::string yes_no = "argument must be 'yes' or 'no'";
  const std::string not_int = "argument couldn't be parsed into an integer";
  // The two array-slice-size rows keep its checks apart: 1000 lies within 256 to 65536 but is no
  // power of two, while 128 is a power of two but too small. The percentile rows do the same: "50
  // 99" has a double blank and fails as malformed, whereas 101 parses and fails on its range.
  // databases is refused at 8 because that differs from the value in force; 16 is accepted in the
  // next test.
  for (const Case& c : std::vector<Case>{
           {"lfu-log-factor", "x", failed("lfu-log-factor", p)},
           {"lfu-log-factor", "-1", failed("lfu-log-factor", p)},
           {"maxmemory", "lots", failed("maxmemory", "argument must be a memory value")},
           {"maxmemory-policy", "bogus",
            failed("maxmemory-policy",
                   "argument(s) must be one of the following: volatile-lru, allkeys-lru, volatile-lfu, "
                   "allkeys-lfu, "
                   "volatile-lrm, allkeys-lrm, volatile-random, allkeys-random, volatile-ttl, noeviction")},
           {"maxmemory-samples", "0",
            failed("maxmemory-samples", "argument must be between 1 and 64 inclusive")},
           {"maxmemory-samples", "65",
            failed("maxmemory-samples", "argument must be between 1 and 64 inclusive")},
           {"appendonly", "YES", failed("appendonly", "Invalid argument for CONFIG SET appendonly")},
           {"protected-mode", "on", failed("protected-mode", yes_no)},
           {"activedefrag", "1", failed("activedefrag", yes_no)},
           {"active-defrag-cycle-max", "100",
            failed("active-defrag-cycle-max", "argument must be between 1 and 99 inclusive")},
           {"port", "65536", failed("port", "argument must be between 0 and 65535 inclusive")},
           {"port", "0",
            failed(
                "port",
                "port 0 turns the plaintext port off, which leaves no port to reach this server on: open the "
                "TLS port (tls-port) first")},
           {"tls-port", "6390", failed("tls-port", "this build has no TLS (the `tls` feature)")},
           {"tls-replication", "yes", failed("tls-replication", "this build has no TLS (the `tls` feature)")},
           {"loglevel", "loud",
            failed("loglevel", "Invalid log level. Valid values: debug, verbose, notice, warning, nothing")},
           {"replica-priority", "2147483648",
            failed("replica-priority", "argument must be between 0 and 2147483647 inclusive")},
           {"replica-priority", "abc", failed("replica-priority", not_int)},
           {"repl-timeout", "0", failed("repl-timeout", "argument must be a positive integer")},
           {"replica-full-sync-guard", "sometimes",
            failed("replica-full-sync-guard", "argument must be one of: off, empty, shrink")},
           {"replica-full-sync-guard-ratio", "101",
            failed("replica-full-sync-guard-ratio", "argument must be between 0 and 100")},
           {"repl-replica-max-backlog-bytes", "0",
            failed("repl-replica-max-backlog-bytes", "argument must be a memory value of at least 1 byte")},
           {"aof-rewrite-min-size", "x",
            failed("aof-rewrite-min-size",
                   "invalid value 'x' for 'aof-rewrite-min-size': not a memory size")},
           {"stream-idmp-duration", "86401",
            failed("stream-idmp-duration", "argument must be between 1 and 86400 inclusive")},
           {"notify-keyspace-events", "KEq",
            failed("notify-keyspace-events", "Invalid event class character. Use 'Ag$lshzxeKEtmdn'.")},
           {"cluster-announce-hostname", "bad_name",
            failed(
                "cluster-announce-hostname",
                "Hostnames must be less than 256 characters and only contain alphanumeric characters, '-' or "
                "'.'")},
           {"maxclients", "0", failed("maxclients", "argument must be between 1 and 4294967295 inclusive")},
           {"appendfsync", "",
            failed("appendfsync", "argument(s) must be one of the following: always, everysec, no")},
           {"latency-tracking-info-percentiles", "101",
            failed("latency-tracking-info-percentiles",
                   "latency-tracking-info-percentiles parameters should sit between [0.0,100.0]")},
           {"latency-tracking-info-percentiles", "50  99",
            failed("latency-tracking-info-percentiles",
                   "Invalid latency-tracking-info-percentiles parameters")},
           {"latency-tracking-info-percentiles", "nan",
            failed("latency-tracking-info-percentiles",
                   "Invalid latency-tracking-info-percentiles parameters")},
           {"maxmemory-clients", "101%",
            failed("maxmemory-clients", "percentage argument must be less or equal to 100")},
           {"maxmemory-clients", "x%",
            failed("maxmemory-clients", "argument must be a memory or percent value")},
           {"array-slice-size", "1000",
            failed("array-slice-size", "array-slice-size must be a power of two")},
           {"array-slice-size", "128",
            failed("array-slice-size", "argument must be between 256 and 65536 inclusive")},
           {"ts-duplicate-policy", "newest",
            failed("ts-duplicate-policy",
                   "argument(s) must be one of the following: block, first, last, min, max, sum")},
           {"client-query-buffer-limit", "1k",
            failed("client-query-buffer-limit",
                   "argument must be between 1048576 and 9223372036854775807 inclusive")},
           {"databases", "8", failed("databases", "can't set immutable config")},
           {"cluster-bus-secret", "s", failed("cluster-bus-secret", "can't set immutable config")},
           {"io-model", "auto", failed("io-model", "can't set immutable config")},
           {"no-such-setting", "1",
            "ERR Unknown option or number of arguments for CONFIG SET - 'no-such-setting'"},
           {"cluster-allow-reads-when-down", "yes",
            "ERR Unknown option or number of arguments for CONFIG SET - 'cluster-allow-reads-when-down'"},
       }) {
    // The rows show set secrets as a marker only: the secrets are compared
    // where they act.
    auto in_force = [&] {
      return std::make_tuple(commands::server::config_rows(ctx), services.users.password_digest(),
                             services.repl.master_auth());
    };
    // Taken anew for each row, so a change that slips through is reported at the row that made it
    // and not at the rows after it.
    const auto before = in_force();
    Reply r = set({c.name, c.value});
    EXPECT_TRUE(r.is_error()) << c.name << " " << c.value;
    EXPECT_EQ(r.text(), c.error) << c.name << " " << c.value;
    EXPECT_EQ(in_force(), before) << c.name << " changed a setting although it was refused";
  }
  // The message is evaluated only when the check fails, and then the list has an entry, so
  // logged[0] never indexes an empty list.
  EXPECT_TRUE(logged.empty()) << "a refused pair wrote " << logged[0].second;
}

// The requests build on each other: later ones meet the values that earlier ones left, as with the
// array-sparse pair below.
TEST_F(ConfigSet, AcceptedValuesTakeEffectWhereTheyAct) {
  // Names match in any case, and mb is two-based: 100 * 1048576 = 104857600.
  ASSERT_TRUE(set({"MAXMEMORY", "100mb"}).is_ok());
  EXPECT_EQ(RUNTIME_MAXMEMORY.load(), 104857600u);
  // A leading plus sign is part of the integer grammar, although "-1" is refused for this same
  // setting.
  ASSERT_TRUE(set({"lfu-log-factor", "+10"}).is_ok());
  ASSERT_TRUE(set({"activedefrag", "YES"}).is_ok());
  EXPECT_TRUE(in_force::COMPACTION_ENABLED.load());
  ASSERT_TRUE(set({"maxmemory-policy", "ALLKEYS-LFU"}).is_ok());
  // The number is not the policy's position in the list that a refusal prints: allkeys-lfu is
  // fourth there but stored as 2.
  EXPECT_EQ(keyspace::eviction::POLICY.load(), 2);
  EXPECT_EQ(keyspace::eviction::TRACK.load(), 3);  // LFU stamps
  // Without TLS in the build only turning the port on is refused; 0 asks for nothing that the
  // build lacks.
  ASSERT_TRUE(set({"tls-port", "0"}).is_ok());
  // appendonly reads its value by a grammar of its own: "false" passes here while "YES" is refused
  // in the table above, though activedefrag takes "YES".
  ASSERT_TRUE(set({"appendonly", "false"}).is_ok());
  ASSERT_TRUE(set({"maxclients", "500"}).is_ok());
  // Checked in the stored limit and again through CONFIG GET, since the two could drift apart.
  EXPECT_EQ(clients::MAX_CLIENTS.load(), 500u);
  EXPECT_EQ(get("maxclients"), "500");
  ASSERT_TRUE(set({"appendfsync", "EVERYSEC"}).is_ok());
  // The word is matched in any case, but the lower-case spelling is what reads back.
  EXPECT_EQ(get("appendfsync"), "everysec");
  ASSERT_TRUE(set({"appendfsync", "always"}).is_ok());
  EXPECT_TRUE(in_force::AOF_FSYNC_ALWAYS.load());
  ASSERT_TRUE(set({"latency-tracking-info-percentiles", "50 99.90 100"}).is_ok());
  // The list is parsed into numbers and printed again, so "99.90" loses its last zero. 100 is
  // accepted because the upper limit is inclusive.
  EXPECT_EQ(get("latency-tracking-info-percentiles"), "50 99.9 100");
  // Percentiles also accept hexadecimal, so 0x10 reads back as 16. The memory grammar refuses the
  // same text.
  ASSERT_TRUE(set({"latency-tracking-info-percentiles", "0x10"}).is_ok());
  EXPECT_EQ(get("latency-tracking-info-percentiles"), "16");
  ASSERT_TRUE(set({"maxmemory-clients", "10%"}).is_ok());
  // A percentage is kept as one and is not turned into bytes, whereas a size such as 1kb reads
  // back as its byte count, 1024.
  EXPECT_EQ(get("maxmemory-clients"), "10%");
  ASSERT_TRUE(set({"maxmemory-clients", "1kb"}).is_ok());
  EXPECT_EQ(get("maxmemory-clients"), "1024");
  // kmax has to go up first: it starts at 10, and a kmin of 10 would leave it no longer greater.
  // With 20 and 10 in force, the kmax of 5 tried next breaks the rule.
  ASSERT_TRUE(set({"array-sparse-kmax", "20"}).is_ok());
  ASSERT_TRUE(set({"array-sparse-kmin", "10"}).is_ok());
  EXPECT_EQ(
      set({"array-sparse-kmax", "5"}).text(),
      failed("array-sparse-kmax", "array-sparse-kmax must be greater than array-sparse-kmin when non-zero"));
  // Zero is exempt from the comparison with kmin, so it is accepted while kmin is still 10.
  ASSERT_TRUE(set({"array-sparse-kmax", "0"}).is_ok());
  ASSERT_TRUE(set({"ts-duplicate-policy", "Max"}).is_ok());
  EXPECT_EQ(get("ts-duplicate-policy"), "max");
  ASSERT_TRUE(set({"search-on-timeout", "FAIL"}).is_ok());
  EXPECT_EQ(get("search-on-timeout"), "fail");
  ASSERT_TRUE(set({"hz", "anything"}).is_ok());  // remembered names take any value
  EXPECT_EQ(get("hz"), "anything");
  ASSERT_TRUE(set({"dynamic-hz", "no"}).is_ok());  // foreign, not remembered before
  EXPECT_EQ(get("dynamic-hz"), "no");
  ASSERT_TRUE(set({"databases", "16"}).is_ok());  // immutable, same value
  ASSERT_TRUE(set({"cluster-bus-secret", ""}).is_ok());
  // tls-port 0 opens no listener, so port 0 would still leave no port to reach the server on, even
  // with both in one request.
  ASSERT_TRUE(set({"port", "0", "tls-port", "0"}).is_error());
}

TEST_F(ConfigSet, ArgumentCountsAndTheDuplicateCheck) {
  // A lone name is an argument count error, while a name without a value after a complete pair is
  // a syntax error.
  EXPECT_EQ(set({"maxmemory"}).text(), "ERR wrong number of arguments for 'config|set' command");
  EXPECT_EQ(set({"maxmemory", "1", "maxmemory-policy"}).text(), "ERR syntax error");
  // Exactly 30 blanks between the "-" and "duplicate parameter".
  const std::string dup = std::string(29, ' ') + "duplicate parameter";
  // Written out without failed() to pin the number of blanks: failed() adds one after the dash and
  // dup brings 29, which makes 30.
  EXPECT_EQ(set({"maxmemory", "1", "maxmemory", "2"}).text(),
            "ERR CONFIG SET failed (possibly related to argument 'maxmemory') -" + std::string(30, ' ') +
                "duplicate parameter");
  // Duplicates are found after aliases and case are resolved, so two spellings of one setting
  // collide. The reply uses the current lower-case name, as the MAXMEMORY request shows.
  EXPECT_EQ(set({"slave-priority", "10", "replica-priority", "20"}).text(), failed("replica-priority", dup));
  EXPECT_EQ(set({"maxmemory", "100", "MAXMEMORY", "200"}).text(), failed("maxmemory", dup));
  EXPECT_EQ(set({"lua-time-limit", "100", "busy-reply-threshold", "200"}).text(),
            failed("busy-reply-threshold", dup));
  // Still at its start value although the requests above offered 1 and 100 first: a duplicate
  // keeps the first of the two from staying in force as well.
  EXPECT_EQ(RUNTIME_MAXMEMORY.load(), 0u);
  // Old names map to the current one, and a name that is already current comes back unchanged.
  EXPECT_EQ(config_name("slave-priority"), "replica-priority");
  EXPECT_EQ(config_name("zset-max-ziplist-value"), "zset-max-listpack-value");
  EXPECT_EQ(config_name("replica-priority"), "replica-priority");
  EXPECT_EQ(config_name("hz"), "hz");
}

TEST_F(ConfigSet, PortChangesGoLastAndClosingOnesAfterOpeningOnes) {
  std::vector<uint16_t> moves;
  // The hook does the move itself, so it also records the new port in listening_port. nullopt
  // reports success; a string is the reason why the move failed.
  services.move_listener = [&](uint16_t port) -> std::optional<std::string> {
    moves.push_back(port);
    services.listening_port = port;
    return std::nullopt;
  };
  services.listening_tls_port = 6390;  // a TLS listener runs, so port 0 may close the plaintext one
  ASSERT_TRUE(set({"port", "0", "maxmemory", "5", "port", "7000"}).is_error());  // duplicate
  ASSERT_TRUE(set({"port", "7000", "hz", "11"}).is_ok());
  // A single entry also shows that the duplicate request before it never reached the listener,
  // since a move made there would be in the list too.
  EXPECT_EQ(moves, std::vector<uint16_t>{7000});
  // A TLS port is refused before the plaintext listener moves: a moved
  // listener cannot be moved straight back.
  EXPECT_EQ(set({"port", "7002", "tls-port", "6391"}).text(),
            failed("tls-port", "this build has no TLS (the `tls` feature)"));
  // 7002 is absent, so the listener was not even tried, although port came first in the request.
  EXPECT_EQ(moves, std::vector<uint16_t>{7000});
  services.move_listener = [&](uint16_t) -> std::optional<std::string> {
    return std::string("Address in use");
  };
  // The hook's text is passed on to the client behind a fixed introduction.
  EXPECT_EQ(set({"port", "7001"}).text(), failed("port", "Unable to listen on this port: Address in use"));
}

TEST_F(ConfigSet, FailedRequestPutsEveryEarlierPairBack) {
  // Starts from 1000 rather than the default of 0, so that putting the old value back can be told
  // from a reset to the default.
  ASSERT_TRUE(set({"maxmemory", "1000"}).is_ok());
  logged.clear();
  Reply r = set({"maxmemory", "1gb", "requirepass", "new-pw", "primaryauth", "new-master", "dynamic-hz", "no",
                 "maxmemory-policy", "bogus"});
  // rfind with position 0 can match only at the start, which makes this a prefix check; the list
  // of policy names after it is left out.
  EXPECT_EQ(r.text().rfind(failed("maxmemory-policy", "argument(s) must be one of the following"), 0), 0u);
  EXPECT_EQ(RUNTIME_MAXMEMORY.load(), 1000u);
  // Secrets that were not set are unset again.
  EXPECT_EQ(get("requirepass"), "");
  EXPECT_EQ(services.repl.master_auth(), "");
  // nullopt means the name is not remembered at all, so undoing a first-time setting must remove
  // the entry, not store some default for it.
  EXPECT_EQ(config::remembered_config("dynamic-hz"), std::nullopt);

  // A remembered setting changed earlier in a failed request is put back too.
  ASSERT_TRUE(set({"hz", "10"}).is_ok());
  EXPECT_FALSE(set({"hz", "50", "maxmemory-policy", "bogus"}).is_ok());
  EXPECT_EQ(config::remembered_config("hz"), std::optional<std::string>("10"));
  // So is a hidden one, which has no row to be put back from.
  ASSERT_TRUE(set({"watchdog-period", "5"}).is_ok());
  EXPECT_FALSE(set({"watchdog-period", "7", "maxmemory-policy", "bogus"}).is_ok());
  EXPECT_EQ(config::remembered_config("watchdog-period"), std::optional<std::string>("5"));

  // An unknown name fails the request the same way.
  Reply unknown = set({"dynamic-hz", "no", "bogus-name", "1"});
  // This reply does not have the form that failed() builds, so it is spelled out.
  EXPECT_EQ(unknown.text(), "ERR Unknown option or number of arguments for CONFIG SET - 'bogus-name'");
  EXPECT_EQ(config::remembered_config("dynamic-hz"), std::nullopt);
}

TEST_F(ConfigSet, FailedRequestPutsASecretThatWasSetBack) {
  // These values must differ from the unset state, or a rollback that merely cleared the secrets
  // would pass.
  ASSERT_TRUE(set({"requirepass", "old-pw", "masterauth", "old-master", "tls-key-file-pass", "old-key"}).is_ok());
  Reply r = set({"requirepass", "new-pw", "maxmemory", "1000", "masterauth", "new-master", "tls-key-file-pass",
                 "", "maxmemory-policy", "bogus"});
  EXPECT_TRUE(r.is_error());
  // maxmemory sits between the secrets in the request, so the undo has to handle both kinds in one
  // pass.
  EXPECT_EQ(RUNTIME_MAXMEMORY.load(), 0u);
  // Each comes back from the form it is kept in: the password as its digest.
  EXPECT_EQ(services.users.password_digest(), base::sha256_hex("old-pw"));
  EXPECT_EQ(services.repl.master_auth(), "old-master");
  EXPECT_EQ(config::remembered_config("tls-key-file-pass"), std::optional<std::string>("old-key"));
  // CONFIG GET shows this marker for a password that is set, so it cannot tell the old one from
  // the new one; the digest check above does that.
  EXPECT_EQ(get("requirepass"), "**redacted**");
}

TEST_F(ConfigSet, ThePasswordIsKeptOnlyAsItsDigest) {
  ASSERT_TRUE(set({"requirepass", "s3cret"}).is_ok());
  EXPECT_EQ(services.users.password_digest(), base::sha256_hex("s3cret"));
  // The digest field is searched as well, in case the clear text were stored alongside the hash.
  EXPECT_EQ(services.users.state().digest.find("s3cret"), std::string::npos);
}

TEST_F(ConfigSet, FailedRequestSetsDependentSettingsBackLastFirst) {
  // kmax must stay above kmin: put back first to last, kmax 10 would be
  // refused while kmin is still 100.
  Reply r = set({"array-sparse-kmax", "0", "array-sparse-kmin", "100", "maxmemory-policy", "bogus"});
  EXPECT_TRUE(r.is_error());
  // Traced: kmax 10 becomes 0, which lifts the rule, so kmin may go from 5 to 100. Undoing from
  // the end sets kmin to 5 first, and then kmax 10 is greater again and accepted.
  EXPECT_EQ(get("array-sparse-kmax"), "10");
  EXPECT_EQ(get("array-sparse-kmin"), "5");
}

TEST_F(ConfigSet, SuccessfulPairsAreLoggedWithSecretsHidden) {
  ASSERT_TRUE(set({"requirepass", "s3cret", "hz", "12"}).is_ok());
  // One line for each pair, in the order of the request.
  ASSERT_EQ(logged.size(), 2u);
  // The name stays readable for the operator and only the value is replaced.
  EXPECT_EQ(logged[0].second, "CONFIG SET requirepass (hidden)");
  EXPECT_EQ(logged[1].second, "CONFIG SET hz 12");
  logged.clear();
  in_force::set_log_level(1);  // warnings only
  ASSERT_TRUE(set({"hz", "13"}).is_ok());
  // The set itself succeeds; its log line ranks below a warning and is dropped.
  EXPECT_TRUE(logged.empty());
}

// A refused request that holds a secret names the pair that failed and why,
// in the reply and the log, but never a word of the secret's value.
TEST_F(ConfigSet, ARefusedRequestShowsNoWordOfASecret) {
  struct Case {
    std::vector<std::string> args;
    // Empty means the wording is not compared for that row; the search for leaked words still
    // runs.
    std::string reply;
  };
  // Walks the list of secret settings itself, so a name added there is covered without a change
  // here.
  for (std::string_view name : base::SECRET_SETTINGS) {
    const std::string n(name);
    // The value has two words, so a message that quotes just one of them is caught too. In the
    // odd-count row the second word stands where a name belongs, and the reply must not echo it as
    // an unknown name. "Xy9port" belongs to a setting that is not secret and is not searched for.
    for (const Case& c : std::vector<Case>{
             {{n, "Zq7pw Xy9tail", "maxmemory-policy", "bogus"}, ""},
             {{n, "Zq7pw Xy9tail", "port", "Xy9port"}, ""},
             {{n, "Zq7pw", "Xy9tail"}, "ERR syntax error"},
             {{n, "Zq7pw", n, "Xy9tail"},
              failed(n, std::string(29, ' ') + "duplicate parameter")},
         }) {
      logged.clear();
      Reply r = set(c.args);
      ASSERT_TRUE(r.is_error()) << n;
      if (!c.reply.empty()) {
        EXPECT_EQ(r.text(), c.reply) << n;
      }
      // Reply and log lines are joined so that one search covers both.
      std::string seen = r.text();
      for (const auto& [level, line] : logged) seen += "\n" + line;
      for (const char* word : {"Zq7pw", "Xy9tail"}) {
        EXPECT_EQ(seen.find(word), std::string::npos) << n << ": '" << word << "' shown in: " << seen;
      }
    }
  }
  // What a secret itself refuses: only the one fixed at start.
  logged.clear();
  EXPECT_EQ(set({"cluster-bus-secret", "Zq7pw"}).text(), failed("cluster-bus-secret", "can't set immutable config"));
  EXPECT_TRUE(logged.empty());
  // The pair that failed is named, the secret before it only by the marker.
  logged.clear();
  // The empty reason turns failed() into the prefix up to the dash, whatever the policy refusal
  // goes on to say.
  EXPECT_EQ(set({"requirepass", "Zq7pw", "maxmemory-policy", "bogus"}).text().rfind(
                failed("maxmemory-policy", ""), 0),
            0u);
  // The password pair was applied and logged before the policy pair failed, so its line remains
  // although the request was refused. Putting it back writes no second line.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].second, "CONFIG SET requirepass (hidden)");
}

TEST_F(ConfigSet, AHostnameThatCannotBeSavedIsAnErrorAndIsUndone) {
  // Options are read into the settings in force by reseed(), so they must be changed before it
  // runs.
  options.cluster_enabled = true;
  options.cluster_announce_hostname = "old.example";
  reseed();
  // Returning text makes the save fail after the new name was accepted as valid.
  services.save_node_config = [] { return std::optional<std::string>("No space left on device"); };
  Reply r = set({"cluster-announce-hostname", "new.example"});
  EXPECT_EQ(r.text(), failed("cluster-announce-hostname",
                             "the node configuration file could not be written: No space left on device"));
  // The old name must return, or the node would announce one that its configuration file does not
  // hold.
  EXPECT_EQ(get("cluster-announce-hostname"), "old.example");
}

TEST_F(ConfigSet, AClusterNodeKeepsThePortItIsKnownBy) {
  // Peers and clients are sent to the port a cluster node announces; unless
  // cluster-announce-port names another, that is the listener's.
  std::vector<uint16_t> moved_to;
  options.cluster_enabled = true;
  reseed();
  services.move_listener = [&](uint16_t port) -> std::optional<std::string> {
    moved_to.push_back(port);
    services.listening_port = port;
    return std::nullopt;
  };
  EXPECT_EQ(set({"port", "7001"}).text(),
            failed("port", "a cluster node without cluster-announce-port is known by its plaintext port: it cannot "
                           "move"));
  // Setting the current port is no move, so a cluster node may do it.
  EXPECT_TRUE(set({"port", "6380"}).is_ok());  // where it listens already
  EXPECT_EQ(get("port"), "6380");
  // The hook is called even for the unchanged port, while the refused 7001 never reached it.
  EXPECT_EQ(moved_to, std::vector<uint16_t>{6380});

  // Announced at the port it listens on, it is known by that port as well,
  // and the refusal says so.
  options.cluster_announce_port = 6380;
  reseed();
  moved_to.clear();
  EXPECT_EQ(set({"port", "7001"}).text(),
            failed("port", "a cluster node whose cluster-announce-port 6380 is its plaintext port is known by that "
                           "port: it cannot move"));
  EXPECT_TRUE(set({"port", "6380"}).is_ok());
  EXPECT_EQ(moved_to, std::vector<uint16_t>{6380});

  // The node is now known by 7000 while it listens on 6380, so the listener can move to 7001
  // without changing the announced port.
  options.cluster_announce_port = 7000;
  reseed();
  moved_to.clear();
  EXPECT_TRUE(set({"port", "7001"}).is_ok());
  EXPECT_EQ(moved_to, std::vector<uint16_t>{7001});
}

TEST_F(ConfigSet, MaxmemoryEvictsBeforeAnsweringAndZeroDoesNot) {
  std::vector<uint64_t> evicted_to;
  // Records the limit it is given, so the test sees both whether eviction was asked for and with
  // which number.
  services.make_room = [&](uint64_t limit) {
    evicted_to.push_back(limit);
    return true;
  };
  ASSERT_TRUE(set({"maxmemory", "0"}).is_ok());
  // A limit of 0 must not be passed on as a target, since evicting down to zero bytes would empty
  // the keyspace.
  EXPECT_TRUE(evicted_to.empty());
  ASSERT_TRUE(set({"maxmemory", "1mb"}).is_ok());
  // The call has already been made when set() returns, and it carries the parsed byte count.
  EXPECT_EQ(evicted_to, std::vector<uint64_t>{1048576});
}

TEST_F(ConfigSet, MaxclientsAboveTheOpenFileLimitIsRefused) {
  // The first field is an error and the second the number of clients that fit. The hook ignores
  // what is asked for and answers 900, so a request that consults it for more is refused.
  services.clients_that_fit = [](uint64_t) { return in_force::ClientsFit{std::nullopt, 900}; };
  EXPECT_EQ(
      set({"maxclients", "20000"}).text(),
      failed("maxclients",
             "The operating system is not able to handle the specified number of clients, try with 900"));
  // 5000 is below the 10000 set by the fixture, so it passes even though the hook would allow just
  // 900.
  ASSERT_TRUE(set({"maxclients", "5000"}).is_ok());  // lower: no limit check
  services.clients_that_fit = [](uint64_t) { return in_force::ClientsFit{std::string("denied"), 0}; };
  // 6000 is below the original 10000 but above the 5000 now in force, and the comparison is with
  // the latter, so the limit is looked up again and its error reported.
  EXPECT_EQ(set({"maxclients", "6000"}).text(),
            failed("maxclients", "Can't read the open-file limit: denied"));
}

TEST_F(ConfigSet, AppendonlyWithoutALogWriterIsRefusedCleanly) {
  Reply r = set({"appendonly", "yes"});
  EXPECT_EQ(r.text(), failed("appendonly", "Unable to turn on AOF: the AOF writer has not started yet"));
  // The flag must not be left on by the refused attempt, as no writer would stand behind it.
  EXPECT_FALSE(in_force::AOF_ENABLED.load());
  // Switched on by hand to reach the case where "yes" changes nothing and therefore needs no
  // writer.
  in_force::AOF_ENABLED = true;
  EXPECT_TRUE(set({"appendonly", "yes"}).is_ok());  // already on
}

}  // namespace
