/*
 * Runs check_options over a table of option combinations and compares the fatal error and the
 * warnings word for word. Each row starts from a default Config, changes a few fields through its
 * edit function and states the outcome it expects. Together the rows fix which check comes first,
 * where numeric limits lie, which values are matched with their case, and which settings merely
 * warn instead of stopping the start. The expected TLS texts are those of a build without TLS
 * support.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/startup_checks.h"

using namespace velmor;

namespace {

using Edit = std::function<void(config::Config&)>;

// One row of the table. It names just what differs from the defaults, and since each row gets its
// own Config, rows cannot affect one another.
struct Case {
  // Printed when an expectation fails, which is how a failing row is found among the others.
  const char* behaviour;
  Edit edit;
  // Without a value the options must pass, though warnings may still be expected. With one, the
  // whole message has to match.
  std::optional<std::string> fatal;
  // Compared as a vector, so the order counts too. Rows with a fatal text leave it empty.
  std::vector<std::string> warnings;
};

// Expected when a key file or a CA file is set. These files alone do not stop the start, whereas a
// tls-port does.
const std::string TLS_WARNING =
    "TLS certificate/key options were given, but this binary was built without TLS support (the `tls` feature) — "
    "they are ignored";
// Expected in two situations: the names are given without a CA file, or with one while
// tls-auth-clients is no. A list of blanks counts as not given.
const std::string ALLOWED_NAMES_WARNING =
    "tls-auth-clients-allowed-names has no effect: clients are asked for a certificate only with tls-ca-cert-file "
    "and tls-auth-clients yes or optional";
// Shared by the row with port 0 alone and the one that also sets a certificate file, because that
// file opens no port.
const std::string PORT_ZERO =
    "port 0 turns the plaintext port off, which leaves no port to reach this server on: set tls-port (with "
    "tls-cert-file and tls-key-file) to serve TLS only, or give port a number";

std::vector<Case> cases() {
  return {
      {"defaults pass", [](config::Config&) {}, std::nullopt, {}},
      {"databases 0", [](config::Config& c) { c.databases = 0; }, "'databases' must be at least 1", {}},
      {"first failing check wins",
       [](config::Config& c) {
         // Both values are invalid on purpose. Just the databases text is expected, which shows
         // that this check comes before the one for the port.
         c.databases = 0;
         c.port = 0;
       },
       "'databases' must be at least 1",
       {}},
      {"update-check-url scheme in capitals fails even with update-check off",
       [](config::Config& c) {
         // Turning the update check off does not spare the URL from being checked. The scheme is
         // compared as written, so the capitals are refused.
         c.update_check = false;
         c.update_check_url = "HTTPS://example.org/x";
       },
       "--update-check-url must be an https:// URL, not 'HTTPS://example.org/x'",
       {}},
      {"tls-port without TLS build", [](config::Config& c) { c.tls_port = 6443; },
       "--tls-port 6443 was given, but this binary was built without TLS support (the `tls` feature). It would "
       "serve plaintext only. Use a `-tls` build, or remove --tls-port to run without TLS.",
       {}},
      {"TLS files only warn", [](config::Config& c) { c.tls_key_file = "k.pem"; }, std::nullopt, {TLS_WARNING}},
      {"TLS warning dropped when a later check fails",
       [](config::Config& c) {
         // This file alone would give TLS_WARNING. The port then fails a later check, and the
         // result must carry the error without that warning.
         c.tls_cert_file = "c.pem";
         c.port = 0;
       },
       PORT_ZERO,
       {}},
      {"tls-auth-clients is case-sensitive", [](config::Config& c) { c.tls_auth_clients = "YES"; },
       "invalid tls-auth-clients 'YES' (expected yes, no or optional)", {}},
      {"allowed names that are no DNS names",
       [](config::Config& c) { c.tls_auth_clients_allowed_names = "a.example, *x.example"; },
       "invalid tls-auth-clients-allowed-names: '*x.example' is not a DNS name, nor '*.' and one: '*' may only be "
       "the whole first label",
       {}},
      {"allowed names with tls-auth-clients no warn even with a CA file",
       [](config::Config& c) {
         // With no, clients are not asked for a certificate, so the CA file cannot give the
         // allowed names any effect. The file also brings TLS_WARNING, which is expected first.
         c.tls_auth_clients = "no";
         c.tls_ca_cert_file = "ca.pem";
         c.tls_auth_clients_allowed_names = "a.example";
       },
       std::nullopt,
       {TLS_WARNING, ALLOWED_NAMES_WARNING}},
      {"allowed names without CA file warn", [](config::Config& c) { c.tls_auth_clients_allowed_names = " x.org "; },
       std::nullopt, {ALLOWED_NAMES_WARNING}},
      {"blank allowed names do not warn", [](config::Config& c) { c.tls_auth_clients_allowed_names = "  \t"; },
       std::nullopt, {}},
      {"tls-replication", [](config::Config& c) { c.tls_replication = true; },
       "tls-cluster and tls-replication need a build with TLS (the `tls` feature)", {}},
      {"port 0", [](config::Config& c) { c.port = 0; }, PORT_ZERO, {}},
      {"full-sync guard is case-sensitive", [](config::Config& c) { c.replica_full_sync_guard = "Off"; },
       "invalid replica-full-sync-guard 'Off' (expected off, empty or shrink)", {}},
      {"guard ratio 100 passes", [](config::Config& c) { c.replica_full_sync_guard_ratio = 100; }, std::nullopt, {}},
      {"guard ratio 101 fails", [](config::Config& c) { c.replica_full_sync_guard_ratio = 101; },
       "replica-full-sync-guard-ratio must be between 0 and 100", {}},
      {"repl-timeout 0", [](config::Config& c) { c.repl_timeout = 0; }, "repl-timeout must be at least 1 second",
       {}},
      {"eviction policy in capitals passes", [](config::Config& c) { c.maxmemory_policy = "AllKeys-LRU"; },
       std::nullopt, {}},
      {"unknown eviction policy", [](config::Config& c) { c.maxmemory_policy = "lru"; },
       "invalid maxmemory-policy 'lru' (expected one of: volatile-lru, allkeys-lru, volatile-lfu, allkeys-lfu, "
       "volatile-lrm, allkeys-lrm, volatile-random, allkeys-random, volatile-ttl, noeviction)",
       {}},
      {"samples 0", [](config::Config& c) { c.maxmemory_samples = 0; }, "maxmemory-samples must be between 1 and 64",
       {}},
      {"samples 64 passes", [](config::Config& c) { c.maxmemory_samples = 64; }, std::nullopt, {}},
      {"samples 65", [](config::Config& c) { c.maxmemory_samples = 65; }, "maxmemory-samples must be between 1 and 64",
       {}},
      {"diskless load in capitals passes", [](config::Config& c) { c.repl_diskless_load = "SwapDB"; }, std::nullopt,
       {}},
      {"unknown diskless load", [](config::Config& c) { c.repl_diskless_load = "on"; },
       "invalid repl-diskless-load 'on' (expected disabled, on-empty-db, swapdb or flushdb)", {}},
      {"hll format in capitals passes", [](config::Config& c) { c.hll_write_format = "Redis"; }, std::nullopt, {}},
      {"unknown hll format", [](config::Config& c) { c.hll_write_format = "dense"; },
       "invalid hll-write-format 'dense' (expected legacy or redis)", {}},
      {"appendfsync in mixed case passes", [](config::Config& c) { c.appendfsync = "EverySec"; }, std::nullopt, {}},
      {"appendfsync error quotes the value unchanged", [](config::Config& c) { c.appendfsync = "Sometimes"; },
       "invalid appendfsync 'Sometimes' (expected always, everysec or no)", {}},
      {"port 60000 outside cluster mode passes", [](config::Config& c) { c.port = 60000; }, std::nullopt, {}},
      {"cluster with replicaof",
       [](config::Config& c) {
         c.cluster_enabled = true;
         // The secret keeps the unauthenticated bus out of this row, leaving replicaof as the
         // reason for the refusal.
         c.cluster_bus_secret = "s";
         c.replicaof = std::vector<std::string>{"10.0.0.1", "6380"};
       },
       "replicaof directive not allowed in cluster mode — use CLUSTER REPLICATE",
       {}},
      {"cluster port 55535 passes",
       [](config::Config& c) {
         c.cluster_enabled = true;
         c.cluster_bus_secret = "s";
         // The highest client port a cluster node can use: 55535 + 10000 = 65535, the last valid
         // TCP port. The secret is set so that no warning is expected.
         c.port = 55535;
       },
       std::nullopt,
       {}},
      {"cluster port 55536",
       [](config::Config& c) {
         c.cluster_enabled = true;
         c.cluster_bus_secret = "s";
         // One higher than the row above gives 55536 + 10000 = 65536, which is no longer a port.
         // Outside cluster mode there is no bus port to fit in, which is why the row with 60000
         // passes.
         c.port = 55536;
       },
       "port 55536 leaves no room for the cluster bus port (port + 10000)",
       {}},
      {"cluster without secret and protected bus port",
       [](config::Config& c) {
         c.cluster_enabled = true;
         // Protected mode turns the missing secret from a warning into a refusal to start. The
         // next row leaves this option at its default and gets the warning alone.
         c.cluster_bus_port_protected_mode = true;
       },
       "cluster-bus-port-protected-mode is yes, but the cluster bus is not authenticated: set cluster-bus-secret, "
       "the same on every node. Refusing to start a cluster node with an open bus port.",
       {}},
      {"cluster without secret warns with the bus port",
       [](config::Config& c) {
         c.cluster_enabled = true;
         // Set so that the warning can be checked for the bus port and not the client port: 6380 +
         // 10000 = 16380.
         c.port = 6380;
       },
       std::nullopt,
       {"cluster bus port 16380 is not authenticated: any host that can reach it can join this cluster. Set "
        "cluster-bus-secret, or restrict the port to cluster members at the network layer."}},
  };
}

TEST(StartupChecks, TableOfOptionCombinations) {
  // The loop keeps the vector returned by cases() alive until it ends, so the reference to each
  // row stays valid.
  for (const Case& c : cases()) {
    // Made anew in each pass. A Config shared between rows would carry databases 0 from an early
    // row into the later ones, and they would all fail on it.
    config::Config options;
    c.edit(options);
    config::startup_checks::Outcome out = config::startup_checks::check_options(options);
    EXPECT_EQ(out.fatal, c.fatal) << c.behaviour;
    // Warnings are only ever written when no check failed.
    EXPECT_EQ(out.warnings, c.fatal ? std::vector<std::string>{} : c.warnings) << c.behaviour;
  }
}

}  // namespace
