// config: the server's option set and the memory limit in force.
//
// `config::Config` is the start-up configuration: 87 options, each with a
// command-line form (--name), a default, a value rule and (for 85 of them) a
// configuration-file directive of the same name. Start-up builds it from the
// command line (config/command_line.h), applies the configuration file
// (config/file_reader.h; the command line wins over the file, the file over
// the default), and from then on it is shared read-only. Settings changed at
// run time do not live here: CONFIG SET changes them where they act (the
// owning modules' statics and service objects, see config/settings_in_force.h),
// CONFIG GET reports those, and CONFIG REWRITE folds them into a copy of the
// option set (`with_values`) that it writes back (`rewrite_to_disk`).
//
// Fields are named after the options with "-" as "_"; that snake-case name is
// also the option's id for the value-source query (`given_on_command_line`).
// The default member initialisers are the option defaults; the option table
// (config/options_table.h) holds the same defaults as texts for the help
// listing, and a unit test keeps the two equal.
//
// Concurrency: built on the main thread before any other thread exists, then
// read-only. `with_values` and `apply_directive` work on a caller-owned copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mem/memory_use.h"

namespace velmor::config {

// The I/O model the io-model option asks for ("auto", "uring", "evloop").
enum class IoModel : uint8_t { automatic, uring, evloop };

// Whether a configuration-file directive of this name (lower case) sets an
// option of the option set (under its own name or another server's name for
// it). Other directives set run-time settings, remember other servers'
// settings, or are accepted with no effect.
bool sets_an_option(std::string_view directive);

// The option that another server's name for it stands for, where CONFIG SET
// sets the option under that name as the file reader does
// (replica-announce-port and slave-announce-port: replica-announced-port;
// aof-use-rdb-preamble: aof-preamble); nothing for any other name.
std::optional<std::string_view> option_of_alias(std::string_view name);

// Why the configuration file's reader refuses the line `name value`, with
// `value` as one word (as CONFIG REWRITE writes it), or nothing when it
// takes it. CONFIG SET asks before it remembers another server's setting,
// so that a value the next start would refuse is refused now. Reads the
// line into a scratch option set: touches nothing else.
std::optional<std::string> directive_refusal(std::string_view name, std::string_view value);

// The option ids (snake case) whose values came from the command line.
using GivenIds = std::vector<std::string>;
// The value-source query: true only when `id` was given on the command line.
bool given_on_command_line(const GivenIds& given, std::string_view id);

// One (name, value) row of the settings in force, as CONFIG GET reports them.
struct Row {
  std::string name;
  std::string value;
  friend bool operator==(const Row&, const Row&) = default;
};
// The row of that name, or null.
const Row* find_row(const std::vector<Row>& rows, std::string_view name);

// A setting in force that no option holds (a run-time setting, a remembered
// or hidden one), as CONFIG GET builds it, with the value it has before
// anything sets it: a default or a seed, or none for a remembered setting
// that has neither.
struct RunTimeRow {
  std::string name;
  std::string value;
  std::optional<std::string> initial;
};

// What one directive did: taken, taken with a warning to report, or refused
// (the option set is then unchanged by it).
struct DirectiveResult {
  enum class Kind : uint8_t { applied, warning, refused };
  Kind kind = Kind::applied;
  std::string text;

  static DirectiveResult applied() { return {}; }
  static DirectiveResult warning(std::string t) { return {Kind::warning, std::move(t)}; }
  static DirectiveResult refused(std::string t) { return {Kind::refused, std::move(t)}; }
  bool is_refused() const { return kind == Kind::refused; }
};

// How far a directive reaches. The file reader applies every directive with
// its run-time effects (settings of other servers, tracking-table-max-keys);
// `with_values` only builds an option set, so it must not touch the server.
enum class DirectiveReach : uint8_t { everything, option_set_only };

// What `rewrite_to_disk` reports.
struct RewriteOutcome {
  // unreadable: a line the next start would refuse; nothing was written.
  enum class Kind : uint8_t { written, no_config_file, os_error, unreadable };
  Kind kind = Kind::written;
  std::string error;  // the operating system's text, or why a line is unreadable
};

// Upper bounds of two start-up counts, and their refusals.
inline constexpr uint64_t MAX_DATABASES = 4096;
inline constexpr uint64_t MAX_THREADS = 1024;
inline constexpr const char* TOO_MANY_DATABASES = "'databases' must be at most 4096";
inline constexpr const char* TOO_MANY_THREADS = "'threads' must be at most 1024";

struct Config {
  // Network, process and memory.
  uint16_t port = 6380;
  std::string bind = "0.0.0.0";
  bool protected_mode = true;
  uint64_t threads = 0;
  // Persistence (interleaved as in the help order).
  bool aof = false;
  std::string appendfsync = "everysec";
  bool aof_preamble = true;
  bool lua_parallel_scripts = true;
  uint64_t aof_rewrite_percentage = 100;
  uint64_t aof_rewrite_min_size = 67108864;
  uint64_t databases = 16;
  uint64_t maxmemory = 0;
  uint64_t query_buffer_idle_resize_after_ms = 2000;
  std::string maxmemory_policy = "noeviction";
  uint64_t maxmemory_samples = 5;
  uint32_t lfu_log_factor = 10;
  bool key_access_tracking = false;
  uint32_t lfu_decay_time = 1;
  bool activedefrag = true;
  uint64_t active_defrag_ignore_bytes = 67108864;
  uint32_t active_defrag_threshold_lower = 20;
  uint32_t active_defrag_cycle_max = 10;
  std::string dir;
  std::string loglevel = "info";
  std::string logfile;
  std::string log_format = "text";
  IoModel io_model = IoModel::automatic;
  // Replication.
  std::optional<std::vector<std::string>> replicaof;
  uint16_t replica_announced_port = 0;
  uint32_t replica_priority = 100;
  bool replica_announced = true;
  // Security, slow log.
  std::string requirepass;
  std::string aclfile;
  // All ones: the slow log is off (shown as -1).
  uint64_t slowlog_log_slower_than = UINT64_MAX;
  uint64_t slowlog_max_len = 128;
  uint64_t acllog_max_len = 128;
  bool cluster_enabled = false;
  uint64_t cluster_node_timeout = 15000;
  std::string configfile = "/etc/velmor/velmor.conf";
  // TLS (accepted and ignored).
  uint16_t tls_port = 0;
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string tls_ca_cert_file;
  std::string tls_auth_clients = "yes";
  std::string tls_auth_clients_allowed_names;
  bool tls_cluster = false;
  bool tls_replication = false;
  std::string tls_client_cert_file;
  std::string tls_client_key_file;
  // Release check.
  bool update_check = true;
  std::string update_check_url = "https://github.com/velmor/velmor/releases/latest";
  std::string notify_keyspace_events;
  // Replication, continued.
  uint64_t repl_replica_max_backlog_bytes = 268435456;
  uint64_t repl_replica_sync_max_backlog_bytes = 1073741824;
  uint64_t repl_backlog_size = 67108864;
  uint64_t repl_backlog_ttl = 3600;
  std::string repl_diskless_load = "disabled";
  std::string masterauth;
  std::string masteruser;
  uint64_t repl_timeout = 60;
  uint64_t shutdown_timeout = 10;
  uint32_t min_replicas_to_write = 0;
  uint64_t min_replicas_max_lag = 10;
  uint64_t repl_ping_replica_period = 10;
  std::string replica_full_sync_guard = "empty";
  uint64_t replica_full_sync_guard_ratio = 50;
  // Cluster.
  std::string cluster_announce_ip;
  std::string cluster_announce_hostname;
  std::string cluster_preferred_endpoint_type = "ip";
  uint16_t cluster_announce_port = 0;
  uint16_t cluster_announce_client_port = 0;
  uint16_t cluster_announce_bus_port = 0;
  std::string cluster_bus_secret;
  bool cluster_bus_port_protected_mode = false;
  std::string cluster_config_file = "nodes.conf";
  bool cluster_require_full_coverage = true;
  uint64_t cluster_replica_validity_factor = 10;
  uint64_t slowlog_entry_max_argc = 32;
  uint64_t slowlog_entry_max_string_len = 128;
  // Streams and backups.
  uint64_t stream_idmp_duration = 100;
  uint64_t stream_idmp_maxsize = 100;
  std::string backupdirname = "backupdir";
  uint64_t backup_sealed_ttl = 0;
  std::string preload_file;
  uint64_t cluster_slot_migration_handoff_max_lag_bytes = 1048576;
  uint64_t cluster_slot_migration_write_pause_timeout = 10000;
  std::string hll_write_format = "legacy";

  // Not options: `bind` was given explicitly (command line or file), and the
  // configuration file was read at start (CONFIG REWRITE needs it).
  bool bind_explicit = false;
  bool config_file_read = false;
  // The preload-file line the configuration file holds, if any. A restore
  // named on the command line is done once: CONFIG REWRITE keeps only this.
  std::optional<std::string> preload_file_in_file;
  // The directives of the configuration file that set no option (run-time
  // settings, other servers' settings), in file order: CONFIG REWRITE keeps
  // a line for each even where its value is the default.
  std::vector<std::string> run_time_directives_in_file;
  // The ids of the options the command line gave: the next start with the
  // same command line takes those values again, whatever the file says.
  GivenIds command_line_ids;

  // Applies one configuration-file directive: `name` lower-cased by the
  // caller, `values` the line's other words. A directive for an option given
  // on the command line (`given`) is still read and checked, but not stored.
  // Names no directive knows go to the run-time settings and the names of
  // other servers (with DirectiveReach::everything only). A refusal leaves the
  // option set as it was.
  DirectiveResult apply_directive(std::string_view name, const std::vector<std::string>& values,
                                  const GivenIds& given, DirectiveReach reach = DirectiveReach::everything);

  // A copy carrying the settings in force (rows as CONFIG GET builds them):
  // each row is applied as a directive, never overriding; refused rows keep
  // the copy's value, rows holding the redaction marker are skipped. A text
  // setting's row is one value, a replicaof row the host (blanks and all)
  // and the port after its last blank. Touches nothing outside the copy.
  Config with_values(const std::vector<Row>& rows) const;

  // The names of the options the command line gave (`command_line_ids`)
  // whose values in `in_force` (a `with_values` copy) differ from this
  // option set's, in option order: what the next start given the same
  // command line sets back. Two texts that mean the same (loglevel info and
  // notice) do not differ.
  std::vector<std::string> set_back_by_command_line(const Config& in_force) const;

  // The master address of `replicaof` when it holds exactly a host and a
  // 16-bit port; nothing otherwise.
  std::optional<std::pair<std::string, uint16_t>> replicaof_addr() const;

  // The settings in force that no option holds, as CONFIG REWRITE keeps
  // them: each of `in_force` (CONFIG GET's, hidden ones included) where its
  // value differs from its initial value or the configuration file gave it,
  // but for those an option's own line writes. In name order, but for the
  // one order a start needs (array-sparse-kmin before a kmax at or below
  // the initial kmin).
  std::vector<Row> run_time_settings_to_write(const std::vector<RunTimeRow>& in_force) const;

  // The configuration file text CONFIG REWRITE writes for this option set;
  // `keyspace_flags` are the keyspace-event classes in force, `run_time`
  // the settings of `run_time_settings_to_write`, written last. No replicaof
  // line on a cluster node (its master is in the node file, and a start in
  // cluster mode refuses the directive); the settings read only at start
  // follow the others where they differ from their defaults.
  std::string rewrite_text(uint32_t keyspace_flags, const std::vector<Row>& run_time = {}) const;
  // Replaces the file named by `configfile` with `rewrite_text` through
  // "<configfile>.tmp" (synced, then renamed, then the directory synced),
  // keeping the old file's mode and owner. Refused without touching the disk
  // when no configuration file was read at start, and with an error (the
  // file left as it was) when a line would not read back or the option set
  // it gives would fail the start's checks: either would stop the next start.
  RewriteOutcome rewrite_to_disk(uint32_t keyspace_flags, const std::vector<Row>& run_time = {}) const;
};

// The text CONFIG GET shows instead of a password or secret that is set.
inline constexpr std::string_view REDACTED = "**redacted**";

}  // namespace velmor::config
