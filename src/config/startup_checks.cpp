/*
 * Checks a complete option set before the server starts and either refuses it with one error text
 * or accepts it with a list of warnings. The checks run in order and the first fatal one returns,
 * so later checks can rely on what earlier ones ruled out. Some option words are judged by the
 * parsers that seeding uses, which keeps the two in agreement.
 */
#include "config/startup_checks.h"

#include <string_view>

#include "config/settings_in_force.h"
#include "config/value_grammar.h"

namespace velmor::config::startup_checks {

namespace {

// Names the characters itself, so the result does not depend on the locale and bytes above 0x7f
// need no cast.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the caller's text, which must outlive it. Text of blanks alone becomes
// empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Builds a fresh Outcome, so warnings gathered before the failure are not reported with it.
Outcome fail(std::string text) { return Outcome{std::move(text), {}}; }

}  // namespace

Outcome check_options(const config::Config& o) {
  Outcome out;
  // An alias into out, so what is pushed here is returned at the end.
  std::vector<std::string>& warnings = out.warnings;

  if (o.databases == 0) return fail("'databases' must be at least 1");
  // Every database has all its shards from the start, and every worker its
  // own thread: counts far past any real use would exhaust the machine
  // before the server listens.
  if (o.databases > config::MAX_DATABASES) return fail(config::TOO_MANY_DATABASES);
  if (o.threads > config::MAX_THREADS) return fail(config::TOO_MANY_THREADS);
  // Checked even with update-check off: the value is remembered and could be
  // turned on later, and a wrong scheme is an operator error either way.
  if (std::string_view(o.update_check_url).substr(0, 8) != "https://") {
    return fail("--update-check-url must be an https:// URL, not '" + o.update_check_url + "'");
  }
  if (o.tls_port != 0) {
    return fail("--tls-port " + std::to_string(o.tls_port) +
                " was given, but this binary was built without TLS support (the `tls` feature). It would serve "
                "plaintext only. Use a `-tls` build, or remove --tls-port to run without TLS.");
  }
  // Unlike a TLS port, these only warn: the server still starts, in plaintext.
  if (!o.tls_cert_file.empty() || !o.tls_key_file.empty() || !o.tls_ca_cert_file.empty()) {
    warnings.push_back(
        "TLS certificate/key options were given, but this binary was built without TLS support (the `tls` "
        "feature) — they are ignored");
  }
  // Exact lower-case words, so "Yes" is refused.
  if (o.tls_auth_clients != "no" && o.tls_auth_clients != "optional" && o.tls_auth_clients != "yes") {
    return fail("invalid tls-auth-clients '" + o.tls_auth_clients + "' (expected yes, no or optional)");
  }
  // Parsed just for its error. A malformed list is fatal even where the next check would say that
  // the list has no effect.
  if (auto names = config::allowed_names(o.tls_auth_clients_allowed_names); !names) {
    return fail("invalid tls-auth-clients-allowed-names: " + names.error);
  }
  // trim makes a list of blanks count as not given.
  if (!trim(o.tls_auth_clients_allowed_names).empty() &&
      (o.tls_ca_cert_file.empty() || o.tls_auth_clients == "no")) {
    warnings.push_back(
        "tls-auth-clients-allowed-names has no effect: clients are asked for a certificate only with "
        "tls-ca-cert-file and tls-auth-clients yes or optional");
  }
  if (o.tls_cluster || o.tls_replication) {
    return fail("tls-cluster and tls-replication need a build with TLS (the `tls` feature)");
  }
  // A non-zero tls_port has already returned above, so port 0 would leave no listener at all.
  if (o.port == 0) {
    return fail(
        "port 0 turns the plaintext port off, which leaves no port to reach this server on: set tls-port (with "
        "tls-cert-file and tls-key-file) to serve TLS only, or give port a number");
  }
  // Narrower than parse_full_sync_guard, which also takes "no" and any ASCII case.
  if (o.replica_full_sync_guard != "off" && o.replica_full_sync_guard != "empty" &&
      o.replica_full_sync_guard != "shrink") {
    return fail("invalid replica-full-sync-guard '" + o.replica_full_sync_guard +
                "' (expected off, empty or shrink)");
  }
  // seed_from would quietly clamp 150 to 100; here it is an error the operator sees.
  if (o.replica_full_sync_guard_ratio > 100) return fail("replica-full-sync-guard-ratio must be between 0 and 100");
  if (o.repl_timeout == 0) return fail("repl-timeout must be at least 1 second");
  if (!config::in_force::parse_eviction_policy(o.maxmemory_policy)) {
    return fail("invalid maxmemory-policy '" + o.maxmemory_policy +
                "' (expected one of: volatile-lru, allkeys-lru, volatile-lfu, allkeys-lfu, volatile-lrm, "
                "allkeys-lrm, volatile-random, allkeys-random, volatile-ttl, noeviction)");
  }
  if (o.maxmemory_samples == 0 || o.maxmemory_samples > 64) return fail("maxmemory-samples must be between 1 and 64");
  // Tests whether the word was recognized, not the answer: swapdb yields an engaged false and
  // passes.
  if (!config::in_force::flush_before_load(o.repl_diskless_load)) {
    return fail("invalid repl-diskless-load '" + o.repl_diskless_load +
                "' (expected disabled, on-empty-db, swapdb or flushdb)");
  }
  // Compared in lower case, as seed_from does, while the error quotes the operator's own spelling.
  if (std::string hll = base::ascii_lower(o.hll_write_format); hll != "redis" && hll != "legacy") {
    return fail("invalid hll-write-format '" + o.hll_write_format + "' (expected legacy or redis)");
  }
  if (std::string fsync = base::ascii_lower(o.appendfsync);
      fsync != "no" && fsync != "always" && fsync != "everysec") {
    return fail("invalid appendfsync '" + o.appendfsync + "' (expected always, everysec or no)");
  }
  if (o.cluster_enabled) {
    if (o.replicaof) return fail("replicaof directive not allowed in cluster mode — use CLUSTER REPLICATE");
    // The bus port is port + 10000, and 55535 + 10000 = 65535 is the highest port number. 55536
    // would need 65536.
    if (o.port > 55535) {
      return fail("port " + std::to_string(o.port) + " leaves no room for the cluster bus port (port + 10000)");
    }
    // Without a secret, protected mode decides between refusing to start and a mere warning.
    if (o.cluster_bus_secret.empty()) {
      if (o.cluster_bus_port_protected_mode) {
        return fail(
            "cluster-bus-port-protected-mode is yes, but the cluster bus is not authenticated: set "
            "cluster-bus-secret, the same on every node. Refusing to start a cluster node with an open bus port.");
      }
      // The sum is a valid port thanks to the check above: port 7000 is reported as bus port
      // 17000.
      warnings.push_back("cluster bus port " + std::to_string(o.port + 10000) +
                         " is not authenticated: any host that can reach it can join this cluster. Set "
                         "cluster-bus-secret, or restrict the port to cluster members at the network layer.");
    }
  }
  // Reached when nothing was fatal; the warnings may still be non-empty and are the caller's to
  // show.
  return out;
}

}  // namespace velmor::config::startup_checks
