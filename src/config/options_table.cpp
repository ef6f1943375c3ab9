/*
 * Holds one row per command-line option and the code that checks a value's text and stores it,
 * both steered by the row's `kind`. A caller gets a row from `find` or `all`, passes the text to
 * `check_value`, and calls `store_value` only if the answer was empty. Both functions use the same
 * parsers, which is why storing can take a parsed result without testing it again. The row's
 * `field` is a pointer to a member of `Config`, so one function can fill fields of several types.
 * The table is constant; the only thing written is the `Config` the caller passes in.
 */
#include "config/options_table.h"

#include <array>
#include <cassert>
#include <limits>

#include "config/value_grammar.h"

namespace velmor::config::options {

namespace {

// Entries must be in lower case: `check_value` lower-cases the given text and then compares it
// exactly. They appear in the refusal in this order.
constexpr std::string_view LOG_FORMATS[] = {"text", "json"};
// A word added here passes `check_value` at once, but `store_value` maps words to `IoModel` by
// itself and would store an unfamiliar one as `automatic`. The two have to change together.
constexpr std::string_view IO_MODELS[] = {"auto", "uring", "evloop"};

using C = Config;
using K = Kind;

// clang-format off
const std::array<OptionDef, 87> TABLE = {{
  // Network, process and memory.
  {"port", K::port, "6380", "Port to listen", &C::port},
  {"bind", K::text, "0.0.0.0", "Address to listen", &C::bind},
  {"protected-mode", K::flag, "yes",
   "While the default user has no password, accept clients from this machine only", &C::protected_mode},
  {"threads", K::count, "0", "Number of worker threads (0 = auto)", &C::threads},
  {"aof", K::flag, "false", "Enable append-only file persistence", &C::aof},
  {"appendfsync", K::text, "everysec",
   "When the append-only file is synced: always (before the reply to each write) or everysec (once a "
   "second); no is taken as everysec", &C::appendfsync},
  {"aof-preamble", K::yes_no, "true",
   "A rewritten append-only file starts with a snapshot image of the dataset (false writes the plain "
   "command log)", &C::aof_preamble},
  {"lua-parallel-scripts", K::yes_no, "true",
   "Scripts whose keys share a hash tag run beside each other under the tag's lock instead of one at a "
   "time", &C::lua_parallel_scripts},
  {"aof-rewrite-percentage", K::u64, "100",
   "Rewrite the AOF once it has grown this much past its post-rewrite size, as a percentage (0 = never "
   "rewrite automatically)", &C::aof_rewrite_percentage},
  {"aof-rewrite-min-size", K::memory, "67108864",
   "Never rewrite automatically below this size, in bytes. Keeps a small log from rewriting constantly "
   "just because it doubled", &C::aof_rewrite_min_size},
  {"databases", K::count, "16", "Number of databases", &C::databases},
  {"maxmemory", K::memory, "0",
   "Memory limit in bytes (units k, m, g, kb, mb, gb); 0 = unlimited; maxmemory-policy says what happens "
   "above it", &C::maxmemory},
  {"query-buffer-idle-resize-after-ms", K::u64, "2000",
   "Idle time, in milliseconds, after which a client's private query buffer is released",
   &C::query_buffer_idle_resize_after_ms, {}, true, false},
  {"maxmemory-policy", K::text, "noeviction",
   "What to do at the memory limit: noeviction refuses the write; allkeys-lru, allkeys-lfu, allkeys-lrm, "
   "allkeys-random delete the least recently used, least frequently used, least recently modified or any "
   "key; volatile-lru, volatile-lfu, volatile-lrm, volatile-random, volatile-ttl do the same among keys "
   "with a time to live, or delete the one nearest to expiring", &C::maxmemory_policy},
  {"maxmemory-samples", K::count, "5", "Keys looked at to choose one to evict", &C::maxmemory_samples},
  {"lfu-log-factor", K::u32, "10", "How slowly a key's use count grows (LFU policies)", &C::lfu_log_factor},
  {"key-access-tracking", K::flag, "no",
   "Record every key's use whatever the eviction policy, so that `OBJECT IDLETIME` and `OBJECT FREQ` "
   "report it under `noeviction` too. Costs every command a little",
   &C::key_access_tracking},
  {"lfu-decay-time", K::u32, "1", "Minutes for a key's use count to fall by one; 0 = never falls",
   &C::lfu_decay_time},
  {"activedefrag", K::flag, "yes",
   "Move string values off sparse slabs so that their memory returns to the system", &C::activedefrag},
  {"active-defrag-ignore-bytes", K::memory, "67108864",
   "Slab waste, in bytes, under which defragmentation does not start", &C::active_defrag_ignore_bytes},
  {"active-defrag-threshold-lower", K::u32, "20",
   "Slab waste, as a percentage of what is in the slabs, over which defragmentation starts",
   &C::active_defrag_threshold_lower},
  {"active-defrag-cycle-max", K::u32, "10", "The most of one core defragmentation uses, a percentage",
   &C::active_defrag_cycle_max},
  {"dir", K::text, "",
   "Working directory for the snapshot, append-only file, backups and node configuration (empty = the "
   "directory the server was started in)", &C::dir},
  {"loglevel", K::text, "info",
   "Log level, from the most lines to the fewest: debug, verbose, notice (or info), warning, nothing (errors "
   "only)",
   &C::loglevel},
  {"logfile", K::text, "", "Write the log to this file, appending, instead of standard error", &C::logfile},
  {"log-format", K::choice, "text",
   "Log line format: `text`, or `json` — one object per line, for log pipelines", &C::log_format,
   LOG_FORMATS},
  {"io-model", K::io_model, "auto", "I/O model: auto, uring or evloop", &C::io_model, IO_MODELS},
  // Replication.
  {"replicaof", K::host_port, "",
   "Replicate from this master: --replicaof followed by host and port", &C::replicaof},
  {"replica-announced-port", K::port, "0",
   "This replica's announced port (for REPLCONF listening-port) Defaults to the server's own port",
   &C::replica_announced_port},
  {"replica-priority", K::u32_priority, "100",
   "Rank of this replica when a failover monitor picks one to promote: lower goes first, 0 is never "
   "promoted", &C::replica_priority},
  {"replica-announced", K::flag, "yes", "Whether a failover monitor lists this replica",
   &C::replica_announced},
  {"requirepass", K::text, "", "Password required for AUTH (empty = no authentication required)",
   &C::requirepass},
  {"aclfile", K::text, "", "Path to ACL file (empty = no ACL file, use inline SETUSER rules only)",
   &C::aclfile},
  {"slowlog-log-slower-than", K::threshold, "18446744073709551615",
   "Slowlog threshold in microseconds (0 = log everything)", &C::slowlog_log_slower_than},
  {"slowlog-max-len", K::count, "128", "Maximum number of slowlog entries to keep", &C::slowlog_max_len},
  {"acllog-max-len", K::count, "128",
   "Maximum number of ACL LOG entries to keep (`acllog-max-len`); 0 keeps none", &C::acllog_max_len},
  {"cluster-enabled", K::flag, "no", "Run as a cluster node", &C::cluster_enabled},
  {"cluster-node-timeout", K::u64, "15000", "Milliseconds without a PONG before a peer is marked PFAIL",
   &C::cluster_node_timeout},
  {"configfile", K::text, "/etc/velmor/velmor.conf", "Configuration file to load", &C::configfile, {},
   false, false},
  // TLS: accepted and ignored.
  {"tls-port", K::port, "0", "TLS client port; 0 = none", &C::tls_port},
  {"tls-cert-file", K::text, "", "Path to the TLS certificate file (PEM format)", &C::tls_cert_file},
  {"tls-key-file", K::text, "", "Path to the TLS private key file (PEM format)", &C::tls_key_file},
  {"tls-ca-cert-file", K::text, "",
   "Path to the CA certificate file (PEM) that client certificates are verified against; see "
   "`tls-auth-clients`. Leave empty to not ask clients for a certificate", &C::tls_ca_cert_file},
  {"tls-auth-clients", K::text, "yes",
   "yes: a valid client certificate is required; optional: one is not required but must be valid if "
   "presented; no: none is asked for", &C::tls_auth_clients},
  {"tls-auth-clients-allowed-names", K::text, "",
   "Names a client certificate must carry, separated by commas or blanks; '*.' stands for exactly one "
   "first label, case does not matter (empty = any certificate the CA signed)",
   &C::tls_auth_clients_allowed_names},
  {"tls-cluster", K::flag, "no",
   "The cluster bus over TLS, and the TLS port announced as the node's port", &C::tls_cluster},
  {"tls-replication", K::flag, "no", "A replica connects to its master over TLS",
   &C::tls_replication},
  {"tls-client-cert-file", K::text, "",
   "Certificate this node presents to other nodes (empty = tls-cert-file)", &C::tls_client_cert_file},
  {"tls-client-key-file", K::text, "", "Key for `tls-client-cert-file`", &C::tls_client_key_file},
  // Release check and keyspace events.
  {"update-check", K::flag, "yes",
   "At start, ask the release page for the latest release and say so when it is newer than this build",
   &C::update_check},
  {"update-check-url", K::text, "https://github.com/velmor/velmor/releases/latest",
   "Where the update check asks: a releases/latest page that redirects to the newest release's tag "
   "(https:// only)", &C::update_check_url},
  {"notify-keyspace-events", K::text, "", "Keyspace notification events to publish (empty = disabled)",
   &C::notify_keyspace_events},
  // Replication, continued.
  {"repl-replica-max-backlog-bytes", K::memory, "268435456",
   "Most bytes a master queues for one replica that is not keeping up; beyond it the replica is "
   "disconnected and must resynchronise fully", &C::repl_replica_max_backlog_bytes},
  {"repl-replica-sync-max-backlog-bytes", K::memory, "1073741824",
   "Most bytes a master queues for a replica during its full synchronisation; the larger of this and "
   "repl-replica-max-backlog-bytes applies", &C::repl_replica_sync_max_backlog_bytes},
  {"repl-backlog-size", K::memory, "67108864",
   "Bytes of the write stream a master keeps for replicas that reconnect. 64 MB covers about a minute "
   "of a busy write load; the backlog exists only from a replica's first synchronisation (or a "
   "promotion) until repl-backlog-ttl after the last replica has gone", &C::repl_backlog_size},
  {"repl-backlog-ttl", K::u64, "3600",
   "Seconds a master with no replicas keeps the backlog; 0 = never releases it", &C::repl_backlog_ttl},
  {"repl-diskless-load", K::text, "disabled",
   "How a replica loads a full resynchronisation: disabled, flushdb or on-empty-db drop the local "
   "dataset first; swapdb keeps serving it until the new one is loaded", &C::repl_diskless_load},
  {"masterauth", K::text, "", "Password presented to the master", &C::masterauth},
  {"masteruser", K::text, "", "User to authenticate as on the master (empty = the default user)",
   &C::masteruser},
  {"repl-timeout", K::u64, "60",
   "Seconds without a byte from the master before a replica declares the link dead and reconnects",
   &C::repl_timeout},
  {"shutdown-timeout", K::u64, "10",
   "Seconds a master shutting down waits for its replicas to acknowledge the end of its write stream",
   &C::shutdown_timeout},
  {"min-replicas-to-write", K::u32, "0", "Refuse writes while fewer replicas than this are good; 0 = off",
   &C::min_replicas_to_write},
  {"min-replicas-max-lag", K::u64, "10",
   "Seconds within which a replica must have acknowledged to count as good; 0 turns the check off",
   &C::min_replicas_max_lag},
  {"repl-ping-replica-period", K::u64, "10",
   "Seconds between the PINGs a master writes into the replication stream", &C::repl_ping_replica_period},
  {"replica-full-sync-guard", K::text, "empty",
   "When a full resynchronisation would shrink the local dataset: off always accepts; empty refuses a "
   "master with no keys while this replica holds some; shrink also refuses a master holding fewer than "
   "replica-full-sync-guard-ratio percent of the local key count", &C::replica_full_sync_guard},
  {"replica-full-sync-guard-ratio", K::u64, "50", "Percentage used by `replica-full-sync-guard shrink`",
   &C::replica_full_sync_guard_ratio},
  // Cluster.
  {"cluster-announce-ip", K::text, "",
   "Address this node tells the cluster to reach it on (empty = the address peers observe)",
   &C::cluster_announce_ip},
  {"cluster-announce-hostname", K::text, "",
   "Host name announced to the cluster (letters, digits, '-' and '.')", &C::cluster_announce_hostname},
  {"cluster-preferred-endpoint-type", K::text, "ip",
   "What clients are told to connect to in redirects and topology replies: ip, hostname or "
   "unknown-endpoint", &C::cluster_preferred_endpoint_type},
  {"cluster-announce-port", K::port, "0", "Client port announced to the cluster. 0 = `port`",
   &C::cluster_announce_port},
  {"cluster-announce-client-port", K::port, "0",
   "Port clients are told to use when it differs from the client port nodes use among themselves; 0 = "
   "the client port", &C::cluster_announce_client_port},
  {"cluster-announce-bus-port", K::port, "0", "Bus port announced to the cluster. 0 = `port` + 10000",
   &C::cluster_announce_bus_port},
  {"cluster-bus-secret", K::text, "",
   "Secret shared by every node; a node connecting to a bus port must prove it knows it (empty = the "
   "bus is open)", &C::cluster_bus_secret},
  {"cluster-bus-port-protected-mode", K::flag, "no",
   "Refuse to run as a cluster node while the bus is unauthenticated", &C::cluster_bus_port_protected_mode},
  {"cluster-config-file", K::text, "nodes.conf", "File that holds the cluster topology",
   &C::cluster_config_file},
  {"cluster-require-full-coverage", K::flag, "yes",
   "Stop serving keyed commands while any hash slot is unassigned or owned by a failed node",
   &C::cluster_require_full_coverage},
  {"cluster-replica-validity-factor", K::u64, "10",
   "A replica whose master link has been down longer than this many node timeouts does not stand for "
   "election; 0 = always stands", &C::cluster_replica_validity_factor},
  {"slowlog-entry-max-argc", K::count, "32", "Arguments kept per slowlog entry", &C::slowlog_entry_max_argc},
  {"slowlog-entry-max-string-len", K::count, "128", "Bytes kept per argument of a slowlog entry",
   &C::slowlog_entry_max_string_len},
  // Streams and backups.
  {"stream-idmp-duration", K::u64, "100",
   "Default seconds an XADD IDMP producer and id pair is remembered", &C::stream_idmp_duration},
  {"stream-idmp-maxsize", K::u64, "100", "Default number of idempotency ids remembered per producer",
   &C::stream_idmp_maxsize},
  {"backupdirname", K::text, "backupdir",
   "Directory, under the working directory, that BACKUP START writes into", &C::backupdirname},
  {"backup-sealed-ttl", K::u64, "0",
   "Seconds a sealed backup stays before it is removed automatically; 0 leaves it until BACKUP CLEANUP",
   &C::backup_sealed_ttl},
  {"preload-file", K::text, "",
   "At start, load this instead of the usual snapshot and append-only file: aof:<manifest> or "
   "rdb:<file>", &C::preload_file},
  {"cluster-slot-migration-handoff-max-lag-bytes", K::memory, "1048576",
   "Atomic slot migration: below this many unsent bytes of the write stream the source pauses writes and "
   "hands the slots over", &C::cluster_slot_migration_handoff_max_lag_bytes},
  {"cluster-slot-migration-write-pause-timeout", K::u64, "10000",
   "Atomic slot migration: milliseconds the source waits, writes paused, for the destination's answer",
   &C::cluster_slot_migration_write_pause_timeout},
  {"hll-write-format", K::text, "legacy",
   "HyperLogLog encoding written during a rolling upgrade: legacy or redis", &C::hll_write_format},
}};
// clang-format on

// Reads an unsigned value of an option's numeric kind.
std::optional<uint64_t> read_number(Kind kind, std::string_view text) {
  // The limit chosen here is what makes the narrowing casts in `store_value` lossless. A port of
  // 65535 fits its 16-bit field; 65536 has to be refused here, because the cast would turn it into
  // 0.
  switch (kind) {
    case Kind::port:
      return read_unsigned(text, 65535);
    case Kind::u32:
      return read_unsigned(text, 4294967295u);
    case Kind::u32_priority:
      // The largest signed 32-bit value, although the field is an unsigned 32-bit one. It is the
      // only difference between this kind and `u32`.
      return read_unsigned(text, 2147483647u);
    case Kind::u64:
    case Kind::count:
      // Both kinds take the full unsigned 64-bit range and fill the same type of field; they
      // differ in the wording of the refusal in `check_value`.
      return read_unsigned(text, std::numeric_limits<uint64_t>::max());
    default:
      // Kinds with a reader of their own, such as `memory` and `threshold`, end here. Their
      // callers must not come through this function, since an empty result would look like bad
      // input.
      return std::nullopt;
  }
}

// The slow-log threshold: what the configuration file reads (a signed
// number, negative meaning off), and the all-ones default the help shows;
// off is kept as all ones.
std::optional<uint64_t> read_threshold(std::string_view text) {
  // All ones, 18446744073709551615, is too large for a signed 64-bit number, so it has to be
  // recognised before the signed read below. Text that is not an unsigned number gives an empty
  // optional, which compares unequal to the limit, so "-1" simply goes on to the next step.
  if (read_unsigned(text, std::numeric_limits<uint64_t>::max()) == std::numeric_limits<uint64_t>::max()) {
    return std::numeric_limits<uint64_t>::max();
  }
  std::optional<int64_t> n = read_signed(text);
  if (!n) return std::nullopt;
  // Examples: "-1" becomes all ones, which means off; "0" stays 0, which logs everything; "10000"
  // stays 10000. "18446744073709551614" never gets this far, as it is neither all ones nor within
  // the signed range.
  return *n < 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(*n);
}

}  // namespace

// A view of the table itself, with no copy made. The order of the rows is the order of the help
// listing, so moving a row moves its help entry.
std::span<const OptionDef> all() { return TABLE; }

// Goes through the rows in order and compares names exactly, so "Port" and "--port" are both
// unknown while "port" is found. Callers have to strip dashes and settle the case first. The
// pointer returned refers to a row of the constant table and must not be freed.
const OptionDef* find(std::string_view name) {
  for (const OptionDef& def : TABLE) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// Works on the text alone and does not look the name up, so it accepts names that are not in the
// table.
std::string id_of(std::string_view name) {
  std::string id(name);
  for (char& c : id) {
    // "aof-rewrite-min-size" becomes "aof_rewrite_min_size"; a name without a dash, such as
    // "port", comes back unchanged.
    if (c == '-') c = '_';
  }
  return id;
}

// Every accepted text must also be readable by the matching case of `store_value`, which
// dereferences the parser's result untested. When a rule changes for one kind, change both
// functions. The returned text gives only the reason; it names the option only where the parser
// called here puts the name in.
std::string check_value(const OptionDef& def, std::string_view text) {
  switch (def.kind) {
    case Kind::port:
      // The range in the message is written out by hand and repeats the limit in `read_number`, so
      // a new limit needs an edit in both places. The same holds for the next three kinds.
      return read_number(def.kind, text) ? "" : "value is not a number from 0 to 65535";
    case Kind::u32:
      return read_number(def.kind, text) ? "" : "value is not a number from 0 to 4294967295";
    case Kind::u32_priority:
      return read_number(def.kind, text) ? "" : "value is not a number from 0 to 2147483647";
    case Kind::u64:
      return read_number(def.kind, text) ? "" : "value is not a number from 0 to 18446744073709551615";
    case Kind::count:
      return read_number(def.kind, text) ? "" : "value is not an unsigned number";
    case Kind::threshold:
      // The range named is the signed one. The all-ones default lies outside it and is accepted
      // too, because `read_threshold` tests for it separately.
      return read_threshold(text) ? "" : "value is not a number from -9223372036854775808 to 9223372036854775807";
    case Kind::memory: {
      // The option is passed with its dashes, the form used on the command line, for the parser to
      // use as the name of the value.
      Parsed<uint64_t> p = parse_memory("--" + std::string(def.name), text);
      return p ? "" : p.error;
    }
    case Kind::flag:
    case Kind::yes_no: {
      // Both kinds read a given word alike. What sets them apart, whether the option may stand
      // without a value, is not decided here: this function always has a text to judge.
      Parsed<bool> p = parse_yes_no(text);
      return p ? "" : p.error;
    }
    case Kind::choice:
    case Kind::io_model: {
      // Built up while searching and used only if no word matches; a match returns early and drops
      // it. For `log-format` the full list reads "text, json".
      std::string list;
      // Lower-cased once, before the loop, so "JSON" matches the entry "json".
      const std::string word = ascii_lower(text);
      for (std::string_view w : def.words) {
        if (w == word) return "";
        if (!list.empty()) list += ", ";
        list += w;
      }
      // A row of these kinds must supply `words`. With an empty list the loop does nothing, every
      // value is refused and the message names no alternatives.
      return "value must be one of: " + list;
    }
    // Nothing is checked for these kinds, and an empty text passes too. A row such as
    // `appendfsync`, whose help names particular words, is declared as `text`, so another word is
    // not refused at this point.
    case Kind::text:
    case Kind::host_port:
      return "";
  }
  // Each enumerator returns inside the switch, so this line is there for a value outside the
  // enumeration. The switch has no `default`, which lets a compiler warn when a new `Kind` is
  // added without a case.
  return "";
}

void store_value(const OptionDef& def, Config& config, std::string_view text) {
  // The assertion disappears when `NDEBUG` is defined, so it does not replace the caller's own
  // call to `check_value`. The dereferences below depend on that call having succeeded.
  assert(def.kind != Kind::host_port && check_value(def, text).empty());
  // The kind also fixes which member pointer the row must hold. `std::get` throws
  // `std::bad_variant_access` if they disagree, for example if a `port` row named a 64-bit field.
  // The mismatch compiles, because `Field` accepts each of its pointer types whatever the kind, so
  // it shows up only when a value is stored.
  switch (def.kind) {
    case Kind::port:
      // `def.field` says which member to fill and `config.*` applies it to this object. The cast
      // loses nothing, as the reader has limited the value to 65535.
      config.*std::get<uint16_t Config::*>(def.field) = static_cast<uint16_t>(*read_number(def.kind, text));
      break;
    case Kind::u32:
    case Kind::u32_priority:
      // One case serves both kinds because their fields have the same type; `read_number` still
      // applies the lower limit of `u32_priority`.
      config.*std::get<uint32_t Config::*>(def.field) = static_cast<uint32_t>(*read_number(def.kind, text));
      break;
    case Kind::u64:
    case Kind::count:
      config.*std::get<uint64_t Config::*>(def.field) = *read_number(def.kind, text);
      break;
    case Kind::threshold:
      // Stores the converted form, not the number typed: "-5" ends up as 18446744073709551615.
      // Code that reads the field therefore has one value for off and need not look for negatives.
      config.*std::get<uint64_t Config::*>(def.field) = *read_threshold(text);
      break;
    case Kind::memory:
      // The name is passed without dashes here, unlike in `check_value`. That makes no difference
      // to the stored value, since an accepted text produces no error message to show it in.
      config.*std::get<uint64_t Config::*>(def.field) = *parse_memory(def.name, text).value;
      break;
    case Kind::flag:
    case Kind::yes_no:
      config.*std::get<bool Config::*>(def.field) = *parse_yes_no(text).value;
      break;
    case Kind::io_model: {
      const std::string word = ascii_lower(text);
      // `automatic` is the fallback, not a match on "auto". After `check_value` the only word left
      // for it is "auto", so the result is exact as long as `IO_MODELS` keeps its three entries.
      config.*std::get<IoModel Config::*>(def.field) = word == "uring"    ? IoModel::uring
                                                       : word == "evloop" ? IoModel::evloop
                                                                          : IoModel::automatic;
      break;
    }
    case Kind::choice:
      // The lower-cased word is stored, so code that reads the field can compare it with the words
      // of the table directly: "JSON" is kept as "json".
      config.*std::get<std::string Config::*>(def.field) = ascii_lower(text);
      break;
    case Kind::text:
      // Makes an owned copy, so the field does not depend on the buffer behind `text`. Case and
      // blanks are kept, which matters for passwords and paths.
      config.*std::get<std::string Config::*>(def.field) = std::string(text);
      break;
    case Kind::host_port:
      // One occurrence of this kind consists of two values, so a single text cannot fill the
      // field. The assertion above rules the kind out; without assertions the call leaves `config`
      // unchanged.
      break;
  }
}

}  // namespace velmor::config::options
