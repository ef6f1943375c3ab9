// Config::rewrite_text and Config::rewrite_to_disk: CONFIG REWRITE's file.
//
// The file is not edited but replaced whole: 71 possible directive lines in a
// fixed order, each "name value", then the settings read only at start where
// they differ from their defaults (a server started by a service manager from
// some other directory must come back to its data directory), then the
// settings no option holds (run-time and remembered ones) where they differ
// from their defaults or the file gave them: a line the operator wrote and
// the start obeyed (maxclients 3) must not vanish. Text values go through
// `quote`, so every line reads back as exactly one value (a password with a
// blank, a path with a quote, a master host with a blank); the master user
// and the run-time settings are written as stored, quoted only when the bare
// text would not read back as itself. Before anything is written, every line
// is read back as the next start will read it, and the option set it gives
// goes through the start's checks: a value it would refuse (a path given on
// the command line that is not UTF-8, a cluster node's port past 55535)
// fails the rewrite instead of the start. The new text reaches the disk
// through "<path>.tmp", synced before the rename, and the directory is synced
// after it, so that a crash leaves either the old file or the whole new one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

#include "base/thread_annotations.h"
#include "config/config.h"
#include "base/os_files.h"
#include "config/file_reader.h"
#include "config/options_table.h"
#include "config/settings_in_force.h"
#include "config/startup_checks.h"
#include "config/value_grammar.h"

namespace velmor::config {

namespace {

const Config DEFAULTS{};

// Whether the file reader reads `text`, written bare, back as exactly this
// one value: a token ends at white space, and one that starts with a quote
// or "#" is read as quoted or as a comment. A backslash is an ordinary
// character in a bare token.
bool reads_back_bare(std::string_view text) {
  if (text.empty() || text.front() == '"' || text.front() == '\'' || text.front() == '#') return false;
  for (std::size_t i = 0; i < text.size();) {
    if (is_unicode_space(next_code_point(text, i))) return false;
  }
  return true;
}

// As stored where the bare text reads back as itself, else quoted.
std::string as_stored(std::string_view text) {
  return reads_back_bare(text) ? std::string(text) : quote(text);
}

std::string os_error_text(int err) { return std::system_category().message(err); }

RewriteOutcome os_error(int err) { return {RewriteOutcome::Kind::os_error, os_error_text(err)}; }

// Why the next start would refuse a line of `text`, or nothing when it reads
// every line. The lines are applied to a scratch option set only.
std::optional<std::string> refusal_on_reading_back(std::string_view text) {
  Config scratch;
  const GivenIds none;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::string_view name = line.substr(0, line.find(' '));
    auto refusal = [&](std::string_view why) {
      return "the " + std::string(name) + " in force would not be read back at the next start: " + std::string(why);
    };
    if (!is_valid_utf8(line)) return refusal("it is not valid UTF-8");
    Parsed<std::vector<std::string>> words = tokenize_line(line);
    if (!words) return refusal(words.error);
    if (words.value->empty()) continue;
    std::string directive = ascii_lower(words.value->front());
    words.value->erase(words.value->begin());
    DirectiveResult r = scratch.apply_directive(directive, *words.value, none, DirectiveReach::option_set_only);
    if (r.is_refused()) return refusal(r.text);
  }
  if (std::optional<std::string> fatal = startup_checks::check_options(scratch).fatal) {
    return "the settings in force would not pass the next start's checks: " + *fatal;
  }
  return std::nullopt;
}

// The directory holding `path`, for syncing the rename.
std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::vector<Row> Config::run_time_settings_to_write(const std::vector<RunTimeRow>& in_force) const {
  auto file_gave = [&](std::string_view name) {
    for (const std::string& d : run_time_directives_in_file) {
      if (d == name || (d == "lua-time-limit" && name == "busy-reply-threshold")) return true;
    }
    return false;
  };
  std::vector<Row> out;
  std::optional<uint64_t> initial_kmin;
  for (const RunTimeRow& r : in_force) {
    if (r.name == "array-sparse-kmin" && r.initial) initial_kmin = read_unsigned(*r.initial, UINT32_MAX);
    // Remembered under an option's own name (appendfsync): that option's
    // line carries it. Another server's name for an option (aof-use-rdb-
    // preamble) is kept: CONFIG GET shows it under that name.
    if (options::find(r.name) != nullptr) continue;
    if (!r.initial || r.value != *r.initial || file_gave(r.name)) out.push_back({r.name, r.value});
  }
  std::sort(out.begin(), out.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
  // A start applies the lines in order, and refuses array-sparse-kmax at or
  // below the kmin in force (its initial value at first): such a kmax needs
  // its smaller kmin first. Any other pair reads in name order.
  auto kmax = std::find_if(out.begin(), out.end(), [](const Row& r) { return r.name == "array-sparse-kmax"; });
  auto kmin = std::find_if(out.begin(), out.end(), [](const Row& r) { return r.name == "array-sparse-kmin"; });
  if (kmax != out.end() && kmin != out.end() && initial_kmin) {
    std::optional<uint64_t> n = read_unsigned(kmax->value, UINT32_MAX);
    if (n && *n != 0 && *n <= *initial_kmin) std::iter_swap(kmax, kmin);
  }
  return out;
}

std::vector<std::string> Config::set_back_by_command_line(const Config& in_force) const {
  // A text option whose words name one state: compared by that state.
  auto same_text = [](std::string_view option, const std::string& a, const std::string& b) {
    auto by = [&](auto parse) { return parse(a) == parse(b); };
    if (option == "loglevel") return by(in_force::parse_log_level);
    if (option == "maxmemory-policy") return by(in_force::parse_eviction_policy);
    if (option == "notify-keyspace-events") return by(in_force::parse_ks_flags);
    if (option == "repl-diskless-load") return by(in_force::flush_before_load);
    if (option == "replica-full-sync-guard") return by(in_force::parse_full_sync_guard);
    if (option == "cluster-preferred-endpoint-type") return by(in_force::parse_endpoint);
    if (option == "hll-write-format" || option == "appendfsync") {
      return by([](std::string_view t) { return ascii_lower(t); });
    }
    return a == b;
  };
  // Compared as the start puts them in force: a start given 150 for
  // active-defrag-cycle-max runs with 100, as this server does now.
  const Config given = in_force::as_started(*this);
  const Config now = in_force::as_started(in_force);
  std::vector<std::string> out;
  for (const options::OptionDef& def : options::all()) {
    if (!given_on_command_line(command_line_ids, options::id_of(def.name))) continue;
    // Every start turns the tag locks off, whatever the option says, until a
    // scripting engine runs scripts side by side: nothing to set back.
    if (def.name == "lua-parallel-scripts") continue;
    bool same = std::visit(
        [&](auto field) {
          using T = std::remove_cvref_t<decltype(this->*field)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return same_text(def.name, given.*field, now.*field);
          } else {
            return given.*field == now.*field;
          }
        },
        def.field);
    if (!same) out.emplace_back(def.name);
  }
  return out;
}

std::string Config::rewrite_text(uint32_t keyspace_flags, const std::vector<Row>& run_time) const {
  std::string out;
  auto line = [&](std::string_view name, std::string_view value) {
    out.append(name);
    out.push_back(' ');
    out.append(value);
    out.push_back('\n');
  };
  auto num = [&](std::string_view name, uint64_t v) { line(name, std::to_string(v)); };
  auto yes_no = [&](std::string_view name, bool v) { line(name, v ? "yes" : "no"); };
  auto text = [&](std::string_view name, std::string_view v) { line(name, quote(v)); };
  auto text_if = [&](std::string_view name, std::string_view v) {
    if (!v.empty()) text(name, v);
  };
  auto stored_if = [&](std::string_view name, std::string_view v) {
    if (!v.empty()) line(name, as_stored(v));
  };

  num("port", port);
  text("bind", bind);
  yes_no("protected-mode", protected_mode);
  num("threads", threads);
  yes_no("aof", aof);
  yes_no("aof-preamble", aof_preamble);
  num("aof-rewrite-percentage", aof_rewrite_percentage);
  yes_no("lua-parallel-scripts", lua_parallel_scripts);
  num("aof-rewrite-min-size", aof_rewrite_min_size);
  num("databases", databases);
  num("maxmemory", maxmemory);
  text("maxmemory-policy", maxmemory_policy);
  num("maxmemory-samples", maxmemory_samples);
  num("lfu-log-factor", lfu_log_factor);
  num("lfu-decay-time", lfu_decay_time);
  yes_no("activedefrag", activedefrag);
  num("active-defrag-ignore-bytes", active_defrag_ignore_bytes);
  num("active-defrag-threshold-lower", active_defrag_threshold_lower);
  num("active-defrag-cycle-max", active_defrag_cycle_max);
  yes_no("key-access-tracking", key_access_tracking);
  text("loglevel", loglevel);
  text_if("logfile", logfile);
  if (log_format != "text") text("log-format", log_format);
  text_if("requirepass", requirepass);
  text_if("aclfile", aclfile);
  if (slowlog_log_slower_than == UINT64_MAX) {
    line("slowlog-log-slower-than", "-1");
  } else {
    num("slowlog-log-slower-than", slowlog_log_slower_than);
  }
  num("slowlog-max-len", slowlog_max_len);
  num("acllog-max-len", acllog_max_len);
  yes_no("cluster-enabled", cluster_enabled);
  num("cluster-node-timeout", cluster_node_timeout);
  num("repl-replica-max-backlog-bytes", repl_replica_max_backlog_bytes);
  num("repl-replica-sync-max-backlog-bytes", repl_replica_sync_max_backlog_bytes);
  text_if("masterauth", masterauth);
  stored_if("masteruser", masteruser);
  if (!update_check) line("update-check", "no");
  if (update_check_url != DEFAULTS.update_check_url) text("update-check-url", update_check_url);
  num("repl-backlog-size", repl_backlog_size);
  num("repl-backlog-ttl", repl_backlog_ttl);
  text("repl-diskless-load", repl_diskless_load);
  text("hll-write-format", hll_write_format);
  text("appendfsync", appendfsync);
  num("repl-timeout", repl_timeout);
  num("shutdown-timeout", shutdown_timeout);
  num("replica-priority", replica_priority);
  yes_no("replica-announced", replica_announced);
  num("min-replicas-to-write", min_replicas_to_write);
  num("min-replicas-max-lag", min_replicas_max_lag);
  num("repl-ping-replica-period", repl_ping_replica_period);
  text("replica-full-sync-guard", replica_full_sync_guard);
  num("replica-full-sync-guard-ratio", replica_full_sync_guard_ratio);
  text_if("cluster-announce-ip", cluster_announce_ip);
  text_if("cluster-announce-hostname", cluster_announce_hostname);
  text("cluster-preferred-endpoint-type", cluster_preferred_endpoint_type);
  if (cluster_announce_port != 0) num("cluster-announce-port", cluster_announce_port);
  if (cluster_announce_client_port != 0) num("cluster-announce-client-port", cluster_announce_client_port);
  if (cluster_announce_bus_port != 0) num("cluster-announce-bus-port", cluster_announce_bus_port);
  text_if("cluster-bus-secret", cluster_bus_secret);
  yes_no("cluster-bus-port-protected-mode", cluster_bus_port_protected_mode);
  text("cluster-config-file", cluster_config_file);
  num("cluster-replica-validity-factor", cluster_replica_validity_factor);
  yes_no("cluster-require-full-coverage", cluster_require_full_coverage);
  num("slowlog-entry-max-argc", slowlog_entry_max_argc);
  num("slowlog-entry-max-string-len", slowlog_entry_max_string_len);
  num("stream-idmp-duration", stream_idmp_duration);
  num("stream-idmp-maxsize", stream_idmp_maxsize);
  text("backupdirname", backupdirname);
  num("backup-sealed-ttl", backup_sealed_ttl);
  num("cluster-slot-migration-handoff-max-lag-bytes", cluster_slot_migration_handoff_max_lag_bytes);
  num("cluster-slot-migration-write-pause-timeout", cluster_slot_migration_write_pause_timeout);
  text("notify-keyspace-events", in_force::flags_to_string(keyspace_flags));
  if (replicaof && replicaof->size() == 2 && !cluster_enabled)
    line("replicaof", quote((*replicaof)[0]) + " " + quote((*replicaof)[1]));

  // Read only at start.
  text_if("dir", dir);
  // Only the file's own line: a restore named on the command line is done
  // once, and repeated at every start it would drop what was written since.
  if (preload_file_in_file) text("preload-file", *preload_file_in_file);
  // The option's words name the models in the enum's order.
  if (io_model != DEFAULTS.io_model)
    line("io-model", options::find("io-model")->words[static_cast<std::size_t>(io_model)]);
  if (replica_announced_port != DEFAULTS.replica_announced_port)
    num("replica-announced-port", replica_announced_port);
  if (tls_port != DEFAULTS.tls_port) num("tls-port", tls_port);
  text_if("tls-cert-file", tls_cert_file);
  text_if("tls-key-file", tls_key_file);
  text_if("tls-ca-cert-file", tls_ca_cert_file);
  if (tls_auth_clients != DEFAULTS.tls_auth_clients) text("tls-auth-clients", tls_auth_clients);
  text_if("tls-auth-clients-allowed-names", tls_auth_clients_allowed_names);
  if (tls_cluster != DEFAULTS.tls_cluster) yes_no("tls-cluster", tls_cluster);
  if (tls_replication != DEFAULTS.tls_replication) yes_no("tls-replication", tls_replication);
  text_if("tls-client-cert-file", tls_client_cert_file);
  text_if("tls-client-key-file", tls_client_key_file);

  for (const Row& r : run_time) line(r.name, as_stored(r.value));
  return out;
}

RewriteOutcome Config::rewrite_to_disk(uint32_t keyspace_flags, const std::vector<Row>& run_time) const {
  if (!config_file_read) return {RewriteOutcome::Kind::no_config_file, {}};
  const std::string text = rewrite_text(keyspace_flags, run_time);
  if (std::optional<std::string> why = refusal_on_reading_back(text)) {
    return {RewriteOutcome::Kind::unreadable, std::move(*why)};
  }
  const std::string& path = configfile;
  // Appended, never in place of an extension: "a.conf" and "a.tmp" may both
  // be configuration files of their own.
  const std::string tmp = path + ".tmp";
  // Two rewrites share the temporary path; one at a time keeps either from
  // removing or renaming the other's half-written file.
  static base::Mutex one_at_a_time;
  base::MutexLock lock(one_at_a_time);

  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  auto fail = [&](int err) {
    ::close(fd);
    return os_error(err);
  };

  struct stat old {};
  mode_t mode = 0600;
  bool have_old = ::stat(path.c_str(), &old) == 0;
  if (have_old) mode = old.st_mode & 07777;
  while (::fchmod(fd, mode) != 0) {
    if (errno != EINTR) return fail(errno);
  }
  if (have_old) (void)!::fchown(fd, old.st_uid, old.st_gid);

  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) return os_error(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return os_error(errno);
  if (int err = base::sync_directory(directory_of(path))) return os_error(err);
  return {};
}

}  // namespace velmor::config
