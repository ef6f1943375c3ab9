/*
 * Tells whether a name is a Redis setting, using two constant tables. `NAMES` is a sorted list
 * searched by halving; `HIDDEN` is a short list of names, each with a text beside it, that is
 * scanned from the start. `is_redis_setting` asks the first and then the second, while `names` and
 * `hidden` hand the tables out as they are. Names are compared byte for byte, so callers must pass
 * them in lower case. Nothing here changes after compilation, so threads can read it without a
 * lock.
 */
#include "config/redis_settings.h"

#include <algorithm>
#include <array>

namespace velmor::config::redis_settings {

namespace {

// clang-format off
constexpr std::array<std::string_view, 303> NAMES = {
    "acl-pubsub-default", "aclfile", "acllog-max-len", "active-defrag-cycle-max",
    "active-defrag-cycle-min", "active-defrag-ignore-bytes", "active-defrag-max-scan-fields",
    "active-defrag-threshold-lower", "active-defrag-threshold-upper", "active-expire-effort",
    "activedefrag", "activerehashing", "always-show-logo", "aof-load-corrupt-tail-max-size",
    "aof-load-truncated", "aof-rewrite-cpulist", "aof-rewrite-incremental-fsync",
    "aof-timestamp-enabled", "aof-use-rdb-preamble", "aof_rewrite_cpulist", "appenddirname",
    "appendfilename", "appendfsync", "appendonly", "array-slice-size", "array-sparse-kmax",
    "array-sparse-kmin", "auto-aof-rewrite-min-size", "auto-aof-rewrite-percentage",
    "backup-sealed-ttl", "backupdirname", "bf-error-rate", "bf-expansion-factor",
    "bf-initial-size", "bgsave-cpulist", "bgsave_cpulist", "bind", "bind-source-addr",
    "bio-cpulist", "bio_cpulist", "busy-reply-threshold", "cf-bucket-size", "cf-expansion-factor",
    "cf-initial-size", "cf-max-expansions", "cf-max-iterations", "client-output-buffer-limit",
    "client-query-buffer-limit", "cluster-allow-pubsubshard-when-down",
    "cluster-allow-reads-when-down", "cluster-allow-replica-migration",
    "cluster-announce-bus-port", "cluster-announce-hostname", "cluster-announce-human-nodename",
    "cluster-announce-ip", "cluster-announce-port", "cluster-announce-tls-port",
    "cluster-bus-port-protected-mode", "cluster-compatibility-sample-ratio", "cluster-config-file",
    "cluster-enabled", "cluster-link-sendbuf-limit", "cluster-migration-barrier",
    "cluster-node-timeout", "cluster-port", "cluster-preferred-endpoint-type",
    "cluster-replica-no-failover", "cluster-replica-validity-factor",
    "cluster-require-full-coverage", "cluster-slave-no-failover", "cluster-slave-validity-factor",
    "cluster-slot-migration-handoff-max-lag-bytes", "cluster-slot-migration-write-pause-timeout",
    "cluster-slot-stats-enabled", "crash-log-enabled", "crash-memcheck-enabled", "daemonize",
    "databases", "dbfilename", "dir", "disable-thp", "dynamic-hz", "enable-debug-command",
    "enable-module-command", "enable-protected-configs", "hash-max-listpack-entries",
    "hash-max-listpack-value", "hash-max-template-entries", "hash-max-ziplist-entries",
    "hash-max-ziplist-value", "hash-min-template-entries", "hash-rdb-load-max-template-entries",
    "hash-rdb-load-min-template-entries", "hash-rdb-load-template-disassembly-threshold",
    "hide-user-data-from-log", "hll-sparse-max-bytes", "hz", "ignore-warnings", "io-threads",
    "jemalloc-bg-thread", "key-memory-histograms", "latency-monitor-threshold", "latency-tracking",
    "latency-tracking-info-percentiles", "lazyfree-lazy-eviction", "lazyfree-lazy-expire",
    "lazyfree-lazy-server-del", "lazyfree-lazy-user-del", "lazyfree-lazy-user-flush",
    "lfu-decay-time", "lfu-log-factor", "list-compress-depth", "list-max-listpack-size",
    "list-max-ziplist-size", "locale-collate", "logfile", "loglevel", "lookahead",
    "lua-time-limit", "masterauth", "masteruser", "max-new-connections-per-cycle",
    "max-new-tls-connections-per-cycle", "maxclients", "maxmemory", "maxmemory-clients",
    "maxmemory-eviction-tenacity", "maxmemory-policy", "maxmemory-samples", "min-replicas-max-lag",
    "min-replicas-to-write", "min-slaves-max-lag", "min-slaves-to-write",
    "no-appendfsync-on-rewrite", "notify-keyspace-events", "oom-score-adj", "oom-score-adj-values",
    "pidfile", "port", "preload-file", "proc-title-template", "propagation-error-behavior",
    "protected-mode", "proto-max-bulk-len", "rdb-del-sync-files", "rdb-save-incremental-fsync",
    "rdbchecksum", "rdbcompression", "repl-backlog-size", "repl-backlog-ttl",
    "repl-disable-tcp-nodelay", "repl-diskless-load", "repl-diskless-sync",
    "repl-diskless-sync-delay", "repl-diskless-sync-max-replicas", "repl-ping-replica-period",
    "repl-ping-slave-period", "repl-timeout", "replica-announce-ip", "replica-announce-port",
    "replica-announced", "replica-full-sync-buffer-limit", "replica-ignore-disk-write-errors",
    "replica-ignore-maxmemory", "replica-lazy-flush", "replica-priority", "replica-read-only",
    "replica-serve-stale-data", "replicaof", "requirepass", "sanitize-dump-payload", "save",
    "search-_bg-index-mem-pct-thr", "search-_bg-index-oom-pause-time",
    "search-_fallback-to-main-thread-when-block-client-unavailable",
    "search-_free-resource-on-thread", "search-_info-on-zero-indexes",
    "search-_max-foreground-timeout-limit", "search-_max-trim-delay-ms",
    "search-_min-trim-delay-ms", "search-_numeric-compress", "search-_numeric-ranges-parents",
    "search-_print-profile-clock", "search-_prioritize-intersect-union-children",
    "search-_simulate-in-flex", "search-_trimming-state-check-delay-ms",
    "search-bg-index-sleep-duration-us", "search-bg-index-sleep-gap", "search-bm25std-tanh-factor",
    "search-cursor-max-idle", "search-default-dialect", "search-default-scorer",
    "search-disk-buffer-percentage", "search-disk-drop-read-cache", "search-disk-max-open-files",
    "search-disk-use-direct-reads", "search-enable-unstable-features", "search-ext-load",
    "search-fork-gc-clean-threshold", "search-fork-gc-retry-interval",
    "search-fork-gc-run-interval", "search-fork-gc-sleep-before-exit", "search-friso-ini",
    "search-gc-scan-size", "search-index-cursor-limit", "search-indexer-yield-every-ops",
    "search-max-aggregate-groups", "search-max-aggregate-results", "search-max-doctablesize",
    "search-max-prefix-expansions", "search-max-search-results", "search-min-operation-workers",
    "search-min-phonetic-term-len", "search-min-prefix", "search-min-stem-len",
    "search-monitor-expiration", "search-multi-text-slop", "search-no-gc", "search-no-mem-pools",
    "search-on-oom", "search-on-timeout", "search-partial-indexed-docs",
    "search-raw-docid-encoding", "search-tiered-hnsw-buffer-limit", "search-timeout",
    "search-union-iterator-heap", "search-vss-max-resize", "search-workers",
    "search-workers-priority-bias-threshold", "server-cpulist", "server_cpulist",
    "set-max-intset-entries", "set-max-listpack-entries", "set-max-listpack-value",
    "set-proc-title", "shutdown-on-sigint", "shutdown-on-sigterm", "shutdown-timeout",
    "slave-announce-ip", "slave-announce-port", "slave-ignore-maxmemory", "slave-lazy-flush",
    "slave-priority", "slave-read-only", "slave-serve-stale-data", "slaveof",
    "slowlog-entry-max-argc", "slowlog-entry-max-string-len", "slowlog-log-slower-than",
    "slowlog-max-len", "socket-mark-id", "stop-writes-on-bgsave-error", "stream-idmp-duration",
    "stream-idmp-maxsize", "stream-node-max-bytes", "stream-node-max-entries", "supervised",
    "syslog-enabled", "syslog-facility", "syslog-ident", "tcp-backlog", "tcp-keepalive", "timeout",
    "tls-auth-clients", "tls-auth-clients-user", "tls-ca-cert-dir", "tls-ca-cert-file",
    "tls-cert-file", "tls-ciphers", "tls-ciphersuites", "tls-client-cert-file",
    "tls-client-key-file", "tls-client-key-file-pass", "tls-cluster", "tls-dh-params-file",
    "tls-expected-peer-name", "tls-key-file", "tls-key-file-pass", "tls-port",
    "tls-prefer-server-ciphers", "tls-protocols", "tls-replication", "tls-session-cache-size",
    "tls-session-cache-timeout", "tls-session-caching", "tracking-table-max-keys",
    "ts-chunk-size-bytes", "ts-compaction-policy", "ts-duplicate-policy", "ts-encoding",
    "ts-ignore-max-time-diff", "ts-ignore-max-val-diff", "ts-libmr-protocol", "ts-num-threads",
    "ts-retention-policy", "ts-topology-events", "unixsocket", "unixsocketperm",
    "vset-force-single-threaded-execution", "zset-max-listpack-entries", "zset-max-listpack-value",
    "zset-max-ziplist-entries", "zset-max-ziplist-value",
};
// clang-format on

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> HIDDEN = {{
    {"aof-disable-auto-gc", "no"},
    {"key-load-delay", "0"},
    {"loading-process-events-interval-bytes", "524288"},
    {"rdb-key-save-delay", "0"},
    {"repl-rdb-channel", "yes"},
    {"use-exit-on-panic", "no"},
    {"watchdog-period", "0"},
}};

}  // namespace

// A view of the main table, in byte order and without the names in `HIDDEN`. The order is a
// condition of the search in `is_redis_setting`: "-" sorts before "_", and both before the
// lower-case letters, so "aof-use-rdb-preamble" precedes "aof_rewrite_cpulist", and
// "active-expire-effort" precedes "activedefrag". A name put in the wrong place can make itself or
// others impossible to find. The array's size is written out as well: if it is larger than the
// number of names, the tail is filled with empty views, which breaks the order and shows up in
// this span.
std::span<const std::string_view> names() { return NAMES; }

// Pairs of a name and a text, and numbers are texts too, as in "0" for "watchdog-period". These
// names do not occur in `NAMES`, so a caller that wants the full set has to go through both spans,
// and will meet no name twice. The size of this array is also explicit and has to follow the
// number of rows.
std::span<const std::pair<std::string_view, std::string_view>> hidden() { return HIDDEN; }

// True for names in either table. "maxmemory" is found by the search, "watchdog-period" only by
// the second step, and "Maxmemory" by neither, because case counts. An empty name gives false. The
// answer concerns Redis names, not this server's own options: "appendonly" is listed, but "aof" is
// not. Older and newer spellings, such as "slaveof" and "replicaof", are separate entries, and
// nothing here links one to the other.
bool is_redis_setting(std::string_view name) {
  // std::string_view orders by bytes as unsigned chars, which is the table's order.
  if (std::binary_search(NAMES.begin(), NAMES.end(), name)) return true;
  // Hidden names count as settings too, so a true result does not say which table matched. A
  // caller that has to treat them differently must ask `is_hidden` as well.
  return is_hidden(name);
}

// False means only that the name is not in the hidden table: both "port", an ordinary setting, and
// a misspelt name give it. To tell those two apart, use `is_redis_setting`.
bool is_hidden(std::string_view name) {
  // Looks at the name of each pair and ignores the text beside it. The scan does not depend on
  // order, so unlike `NAMES` this table may take a new row in whatever position. With a handful of
  // rows, halving would gain nothing.
  return std::any_of(HIDDEN.begin(), HIDDEN.end(), [&](const auto& h) { return h.first == name; });
}

}  // namespace velmor::config::redis_settings
