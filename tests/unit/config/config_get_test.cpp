/*
 * Checks what CONFIG GET answers: which rows a pattern brings, in what order, and which value each
 * row shows. Rows come in two groups, a fixed table in its own order and then the remembered names
 * in byte order, so the tests compare sequences and not just sets of names. State is changed
 * through set, through the user and remembered-setting stores, or by editing options. Edited
 * options are followed by reseed before anything is read, since a row is meant to show the value
 * in force and not the field it started from.
 */
#include <functional>

#include "config/redis_settings.h"
#include "fixture.h"

using namespace velmor;

namespace {

using commands::server::config_get;
using commands::server::config_rows;
using config::Row;

// Keeps the order and any repeated names of the rows, so a comparison of the result with a list
// also fails when a row is misplaced or comes twice.
std::vector<std::string> names_of(const std::vector<Row>& rows) {
  std::vector<std::string> names;
  for (const Row& r : rows) names.push_back(r.name);
  return names;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own while ctx, options,
// services, get, set and reseed come from the base.
class ConfigGet : public ConfigFixture {};

// Pins the whole listing for the widest pattern. A new fixed row changes the list below and each
// 86 in this test; a new seed changes each 36, here and in the test of the remembered settings.
TEST_F(ConfigGet, StarListsTheFixedRowsInOrderThenRememberedNames) {
  std::vector<Row> rows = config_get(ctx, {"*"});
  std::vector<std::string> names = names_of(rows);
  // The order is part of the expectation: related names stand together and nothing is sorted. A
  // setting with two names, such as replica-priority and slave-priority or replicaof and slaveof,
  // takes one row for each name.
  const std::vector<std::string> fixed = {"repl-timeout",
                                          "repl-ping-replica-period",
                                          "shutdown-timeout",
                                          "replica-priority",
                                          "slave-priority",
                                          "replica-announced",
                                          "replica-full-sync-guard",
                                          "replica-full-sync-guard-ratio",
                                          "masteruser",
                                          "masterauth",
                                          "repl-replica-max-backlog-bytes",
                                          "repl-replica-sync-max-backlog-bytes",
                                          "cluster-enabled",
                                          "cluster-config-file",
                                          "cluster-node-timeout",
                                          "cluster-announce-ip",
                                          "cluster-announce-hostname",
                                          "cluster-preferred-endpoint-type",
                                          "cluster-announce-port",
                                          "cluster-announce-client-port",
                                          "cluster-announce-bus-port",
                                          "cluster-bus-port-protected-mode",
                                          "protected-mode",
                                          "key-access-tracking",
                                          "tls-cluster",
                                          "tls-replication",
                                          "cluster-bus-secret",
                                          "cluster-require-full-coverage",
                                          "cluster-slot-migration-handoff-max-lag-bytes",
                                          "cluster-slot-migration-write-pause-timeout",
                                          "cluster-replica-validity-factor",
                                          "slowlog-entry-max-argc",
                                          "slowlog-entry-max-string-len",
                                          "stream-idmp-duration",
                                          "backupdirname",
                                          "backup-sealed-ttl",
                                          "preload-file",
                                          "stream-idmp-maxsize",
                                          "stream-node-max-entries",
                                          "stream-node-max-bytes",
                                          "array-slice-size",
                                          "array-sparse-kmax",
                                          "array-sparse-kmin",
                                          "bind",
                                          "port",
                                          "tls-port",
                                          "logfile",
                                          "log-format",
                                          "databases",
                                          "threads",
                                          "maxmemory",
                                          "maxmemory-policy",
                                          "maxmemory-samples",
                                          "lfu-log-factor",
                                          "lfu-decay-time",
                                          "activedefrag",
                                          "active-defrag-ignore-bytes",
                                          "active-defrag-threshold-lower",
                                          "active-defrag-cycle-max",
                                          "requirepass",
                                          "dir",
                                          "aclfile",
                                          "slowlog-log-slower-than",
                                          "slowlog-max-len",
                                          "acllog-max-len",
                                          "appendonly",
                                          "loglevel",
                                          "repl-backlog-size",
                                          "repl-backlog-ttl",
                                          "repl-diskless-load",
                                          "tcp-backlog",
                                          "lua-time-limit",
                                          "lua-parallel-scripts",
                                          "busy-reply-threshold",
                                          "auto-aof-rewrite-percentage",
                                          "auto-aof-rewrite-min-size",
                                          "min-replicas-to-write",
                                          "min-replicas-max-lag",
                                          "notify-keyspace-events",
                                          "tracking-table-max-keys",
                                          "search-timeout",
                                          "search-on-timeout",
                                          "search-min-stem-len",
                                          "hll-write-format",
                                          "replicaof",
                                          "slaveof"};
  // Guards the literal 86 used as an offset below. If a name were added to the list alone, this
  // would fail before the ranges are cut at the wrong place.
  ASSERT_EQ(fixed.size(), 86u);
  // Has to be a fatal assertion: with fewer than 86 + 36 = 122 names, begin() + 86 could lie past
  // the end and front() could read an empty vector.
  ASSERT_GE(names.size(), fixed.size() + 36);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 86), fixed);
  // Then the 36 seeds (none of them a fixed name) in byte order, no hidden ones.
  std::vector<std::string> rest(names.begin() + 86, names.end());
  // Exact, where the check above is only a lower bound: a 37th remembered name, or a hidden one
  // that slipped in, fails here.
  EXPECT_EQ(rest.size(), 36u);
  EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end()));
  EXPECT_EQ(rest.front(), "activerehashing");
  // Searches the full listing and not just the tail, so a hidden name placed among the fixed rows
  // would be found too.
  for (const auto& [hidden, value] : config::redis_settings::hidden()) {
    EXPECT_EQ(std::count(names.begin(), names.end(), std::string(hidden)), 0) << hidden;
  }
}

// Mixes values from both groups: port or maxmemory come from fixed rows, while appendfsync, hz and
// maxclients are not in the fixed list and come from the seeds.
TEST_F(ConfigGet, DefaultValuesAsTheServerStartsWithThem) {
  struct Case {
    const char* name;
    const char* value;
  };
  // The expected values are the text a client sees, so numbers are written out in full and an
  // unset password or master is an empty string. The last two names, io-model and configfile, do
  // not appear in the fixed list above.
  for (const Case& c :
       std::initializer_list<Case>{{"port", "6380"},
                                   {"maxmemory", "0"},
                                   {"maxmemory-policy", "noeviction"},
                                   {"appendonly", "no"},
                                   {"loglevel", "notice"},
                                   {"slowlog-log-slower-than", "-1"},
                                   {"tcp-backlog", "511"},
                                   {"busy-reply-threshold", "5000"},
                                   {"lua-time-limit", "5000"},
                                   {"replica-full-sync-guard", "empty"},
                                   {"repl-diskless-load", "disabled"},
                                   {"hll-write-format", "legacy"},
                                   {"replicaof", ""},
                                   {"slaveof", ""},
                                   {"masterauth", ""},
                                   {"requirepass", ""},
                                   {"cluster-bus-secret", ""},
                                   {"notify-keyspace-events", ""},
                                   {"appendfsync", "everysec"},
                                   {"hz", "10"},
                                   {"maxclients", "10000"},
                                   {"stream-idmp-duration", "100"},
                                   {"backup-sealed-ttl", "0"},
                                   {"search-on-timeout", "return"},
                                   {"cluster-slot-migration-handoff-max-lag-bytes", "1048576"},
                                   {"lua-parallel-scripts", "no"},
                                   {"io-model", "<none>"},
                                   {"configfile", "<none>"}}) {
    // Not fatal, and labelled with the setting's name, so one run reports every default that
    // differs.
    EXPECT_EQ(get(c.name), c.value) << c.name;
  }
}

TEST_F(ConfigGet, PatternsAreLoweredAndEachRowComesOnce) {
  // The upper-case pattern finds the row, and the row carries the table's lower-case spelling, not
  // the one asked for.
  std::vector<Row> rows = config_get(ctx, {"SLAVEOF"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "slaveof");

  // "port" matches both patterns but is listed once. It also comes fifth although its own pattern
  // was given first: the table decides the order, not the request.
  std::vector<std::string> ports = names_of(config_get(ctx, {"port", "*port*"}));
  EXPECT_EQ(ports, (std::vector<std::string>{"cluster-announce-port", "cluster-announce-client-port",
                                             "cluster-announce-bus-port", "cluster-bus-port-protected-mode",
                                             "port", "tls-port"}));

  // Rows are made unique by name, not by the setting behind them, so asking for both names of one
  // setting gives two rows with the same value.
  std::vector<Row> both = config_get(ctx, {"replica-priority", "slave-priority"});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].value, both[1].value);

  // A pattern that matches nothing gives an empty result, not an error.
  EXPECT_TRUE(config_get(ctx, {"no-such-*"}).empty());
  // The bracket takes one character out of the set, p or s. Plain "maxmemory" does not match
  // because the hyphen is required.
  EXPECT_EQ(names_of(config_get(ctx, {"maxmemory-[ps]*"})),
            (std::vector<std::string>{"maxmemory-policy", "maxmemory-samples"}));
  // The question mark stands for exactly one character, so hz matches while hll-write-format is
  // too long.
  EXPECT_EQ(names_of(config_get(ctx, {"h?"})), std::vector<std::string>{"hz"});
}

// A hidden setting answers to its full name but not to a pattern that would cover it, and changing
// its value does not make it visible.
TEST_F(ConfigGet, HiddenSettingsOnlyByExactName) {
  EXPECT_EQ(get("watchdog-period"), "0");
  EXPECT_EQ(get("repl-rdb-channel"), "yes");
  EXPECT_TRUE(config_get(ctx, {"watchdog*"}).empty());
  ASSERT_TRUE(set({"watchdog-period", "7"}).is_ok());
  EXPECT_EQ(get("watchdog-period"), "7");
  // Asked again after the set, since a changed value might otherwise bring the name into the
  // remembered rows that "*" lists.
  std::vector<std::string> all = names_of(config_get(ctx, {"*"}));
  EXPECT_EQ(std::count(all.begin(), all.end(), "watchdog-period"), 0);
}

TEST_F(ConfigGet, SecretsAreRedactedWhenSet) {
  options.requirepass = "pw";
  options.masterauth = "master-pw";
  options.cluster_bus_secret = "bus";
  // The three secrets were written straight into the options, so the state the rows are read from
  // has to be built again before the checks.
  reseed();
  EXPECT_EQ(get("requirepass"), "**redacted**");
  EXPECT_EQ(get("masterauth"), "**redacted**");
  EXPECT_EQ(get("cluster-bus-secret"), "**redacted**");
  // Remembered secrets of other servers are secrets too.
  ASSERT_TRUE(set({"tls-key-file-pass", "k1"}).is_ok());
  ASSERT_TRUE(set({"tls-client-key-file-pass", "k2"}).is_ok());
  EXPECT_EQ(get("tls-key-file-pass"), "**redacted**");
  EXPECT_EQ(get("tls-client-key-file-pass"), "**redacted**");
  // Looks past the secrets' own rows, in case a value leaks under another name. "k1" is searched
  // for inside each value, while "pw" is compared with the whole value.
  for (const Row& r : config_get(ctx, {"*"})) {
    EXPECT_EQ(r.value.find("k1"), std::string::npos) << r.name;
    EXPECT_NE(r.value, "pw") << r.name;
  }

  // An empty password is shown as empty and not as the marker, so a client can still tell whether
  // one is set.
  ASSERT_TRUE(set({"requirepass", ""}).is_ok());
  EXPECT_EQ(get("requirepass"), "");
  // The row has to cope with a missing default user: it reads as no password, and the lookup does
  // not fail.
  acl::server_users()->remove("default");
  EXPECT_EQ(get("requirepass"), "");
}

TEST_F(ConfigGet, ValuesComeFromWhereTheyAreInForce) {
  // Sizes are shown in bytes, whatever unit they were given in: 1mb is 1024 * 1024 = 1048576.
  ASSERT_TRUE(set({"maxmemory", "1mb"}).is_ok());
  EXPECT_EQ(get("maxmemory"), "1048576");
  // Set under one name and read under the other: both names reach the same limit.
  ASSERT_TRUE(set({"lua-time-limit", "100"}).is_ok());
  EXPECT_EQ(get("busy-reply-threshold"), "100");
  // A negative threshold is not kept as given; -5 reads back as -1, the same text as the default.
  ASSERT_TRUE(set({"slowlog-log-slower-than", "-5"}).is_ok());
  EXPECT_EQ(get("slowlog-log-slower-than"), "-1");
  // The flags are written out again in a fixed order, so KEA comes back as AKE. Compare with that
  // form and not with the text that was set.
  ASSERT_TRUE(set({"notify-keyspace-events", "KEA"}).is_ok());
  EXPECT_EQ(get("notify-keyspace-events"), "AKE");
  ASSERT_TRUE(set({"port", "7001"}).is_ok());
  EXPECT_EQ(get("port"), "7001");
  // A remembered value under a fixed row's name does not show twice.
  config::remember_config("port", "1");
  // The store now holds "1" for this name while the fixed row holds 7001. One row with 7001 shows
  // that the fixed row wins and the remembered one is dropped.
  std::vector<Row> rows = config_get(ctx, {"port"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].value, "7001");
}

// replicaof and slaveof name a master only when the replication state both
// holds the replica role and an address; the option the server started with
// plays no part.
TEST_F(ConfigGet, ReplicaofIsTheMasterTheReplicationStateFollows) {
  // Declared before the cases because their lambdas capture it by reference and run later, in the
  // loop.
  const auto address = std::make_pair(std::string("10.0.0.9"), uint16_t{6390});
  struct Case {
    const char* state;
    // Brings a newly made replication state into the situation that the label names; the first
    // case leaves it untouched.
    std::function<void(replication::ReplState&)> reach;
    std::string shown;
  } cases[] = {
      {"a master", [](replication::ReplState&) {}, ""},
      {"a start that chose its master but has not taken the role",
       [&](replication::ReplState& r) { r.set_master_addr(address); }, ""},
      {"a replica of an address",
       [&](replication::ReplState& r) {
         r.set_master_addr(address);
         r.become_slave();
       },
       "10.0.0.9 6390"},
      {"a cluster replica that does not know its master's address yet",
       [](replication::ReplState& r) { r.become_slave(); }, ""},
      {"a replica switched back to master",
       [&](replication::ReplState& r) {
         r.set_master_addr(address);
         r.become_slave();
         // The address was set and the role taken before this call, so the empty result expected
         // here shows that going back to master is enough to hide the old master.
         r.become_master();
       },
       ""},
  };
  options.replicaof = std::vector<std::string>{"10.0.0.1", "6379"};
  reseed();
  for (const Case& c : cases) {
    // A new state for each case, so that no role or address carries over from the one before.
    replication::ReplState state;
    c.reach(state);
    // Shares the fixture's options and services but reads replication from the local state, which
    // leaves the fixture's own context out of this test.
    const commands::server::ConfigContext on_state{options, services, state};
    std::vector<Row> rows = config_get(on_state, {"replicaof", "slaveof"});
    ASSERT_EQ(rows.size(), 2u) << c.state;
    EXPECT_EQ(rows[0].value, c.shown) << c.state;
    EXPECT_EQ(rows[1].value, c.shown) << c.state;
  }
}

TEST_F(ConfigGet, ClusterRowsFollowTheNodeTable) {
  // Cluster mode is switched on before reseed, together with the values the rows are first
  // expected to show. The later sets then have to replace what the options supplied.
  options.cluster_enabled = true;
  options.cluster_announce_hostname = "from-option";
  options.cluster_preferred_endpoint_type = "hostname";
  reseed();
  EXPECT_EQ(get("cluster-announce-hostname"), "from-option");
  EXPECT_EQ(get("cluster-preferred-endpoint-type"), "hostname");
  ASSERT_TRUE(set({"cluster-announce-hostname", "node-a.example"}).is_ok());
  // No option gave this port a value earlier in the test, so the row has to pick it up from the
  // set alone.
  ASSERT_TRUE(set({"cluster-announce-client-port", "7010"}).is_ok());
  EXPECT_EQ(get("cluster-announce-hostname"), "node-a.example");
  EXPECT_EQ(get("cluster-announce-client-port"), "7010");
}

// Needs no server state, hence no fixture. The lookups do not fold case: "HZ" is refused here, and
// config_get lowers its patterns itself.
TEST(RedisSettings, TableIsSortedAndCaseSensitive) {
  auto names = config::redis_settings::names();
  EXPECT_EQ(names.size(), 303u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_TRUE(config::redis_settings::is_redis_setting("hz"));
  EXPECT_TRUE(config::redis_settings::is_redis_setting("tls-ciphers"));
  EXPECT_TRUE(config::redis_settings::is_redis_setting("acl-pubsub-default"));
  EXPECT_TRUE(config::redis_settings::is_redis_setting("zset-max-ziplist-value"));
  // A hidden name still counts as a known setting; being hidden affects how it is listed, not
  // whether it is recognised.
  EXPECT_TRUE(config::redis_settings::is_redis_setting("watchdog-period"));
  EXPECT_FALSE(config::redis_settings::is_redis_setting("HZ"));
  // One character longer than a real name, as is "watchdog-periods" below: a name that merely
  // begins with a known one must not match.
  EXPECT_FALSE(config::redis_settings::is_redis_setting("hz2"));
  EXPECT_FALSE(config::redis_settings::is_hidden("watchdog-periods"));
  EXPECT_FALSE(config::redis_settings::is_hidden("Watchdog-period"));
}

TEST_F(ConfigGet, RememberedSettingsStartFromTheirSeeds) {
  using config::remember_config;
  using config::remembered_config;
  EXPECT_EQ(remembered_config("hz"), "10");
  // Empty and absent are different answers: save is remembered with an empty value, while
  // rdbchecksum has no remembered value and gives nullopt.
  EXPECT_EQ(remembered_config("save"), "");
  EXPECT_EQ(remembered_config("rdbchecksum"), std::nullopt);
  EXPECT_EQ(config::remembered_rows().size(), 36u);
  // Written twice to show that the last value wins and that the entry is replaced, since the count
  // stays at 36.
  remember_config("hz", "20");
  remember_config("hz", "30");
  EXPECT_EQ(remembered_config("hz"), "30");
  EXPECT_EQ(config::remembered_rows().size(), 36u);
}

}  // namespace
