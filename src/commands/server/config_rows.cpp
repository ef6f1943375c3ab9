// commands::server::config_rows and config_get: the settings in force as
// (name, value) rows, read where each setting acts, in a fixed order.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>

#include "acl/users.h"
#include "base/glob.h"
#include "base/secrets.h"
#include "commands/server/config_backend.h"
#include "config/redis_settings.h"
#include "config/value_grammar.h"
#include "search/settings/settings.h"
#include "keyspace/eviction.h"
#include "net/listeners.h"
#include "replication/state.h"
#include "types/array.h"

namespace velmor::commands::server {

namespace {

namespace in_force = config::in_force;
// Relaxed order is enough because each row reads one word by itself. Rows built while a CONFIG SET
// of several pairs runs can show some of its pairs applied and others not yet.
constexpr auto R = std::memory_order_relaxed;

std::string yes_no(bool b) { return b ? "yes" : "no"; }

// Passwords and secrets: the marker when set, the empty text when not.
std::string secret(bool set) { return set ? std::string(config::REDACTED) : std::string(); }


// The search setting's value before anything sets it.
std::string search_default(std::string_view name) {
  // The comparison is exact, so callers pass the name as the table spells it, such as TIMEOUT. A
  // name the table lacks gives the empty text.
  for (const search::settings::Setting& s : search::settings::table()) {
    if (s.name == name) return std::string(s.default_value);
  }
  return {};
}

std::string current_dir() {
  std::string buf(PATH_MAX, '\0');
  // The buffer starts at PATH_MAX bytes and doubles while getcwd reports ERANGE, so with a
  // PATH_MAX of 4096 the second try has 8192. Any other failure, such as a working directory that
  // has been removed, gives the empty text instead of an error.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  // getcwd ends the path with a NUL but leaves the string at its full buffer size. Without this
  // cut the dir row would carry thousands of trailing NUL bytes.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return base::to_utf8_lossy(buf);
}

}  // namespace

// Rows are appended in stages, and the order of the calls is the order clients see. Stage 1
// appends without any check, so its names must be distinct as written; stages 2 and 3 are checked
// against stage 1, and stage 4 against all rows before it. A null run_time only switches off the
// collecting for CONFIG REWRITE and changes no row.
std::vector<Row> config_rows(const ConfigContext& ctx, std::vector<config::RunTimeRow>* run_time) {
  const config::Config& o = ctx.options;
  in_force::Services& s = ctx.services;
  const in_force::ReplSettings& repl = s.repl;
  auto num = [](auto v) { return std::to_string(v); };
  std::vector<Row> rows;
  rows.reserve(128);
  auto add = [&](std::string_view name, std::string value) {
    rows.push_back({std::string(name), std::move(value)});
  };
  // A setting no option holds: its row, and what CONFIG REWRITE compares.
  auto note_run_time = [&](std::optional<std::string> initial) {
    // Copies the last row, so this must run directly after the row it belongs to was appended. The
    // row itself stays in place for the caller.
    if (run_time) run_time->push_back({rows.back().name, rows.back().value, std::move(initial)});
  };
  auto add_run_time = [&](std::string_view name, std::string value, std::string initial) {
    add(name, std::move(value));
    note_run_time(std::move(initial));
  };

  // Stage 1.
  add("repl-timeout", num(repl.repl_timeout.load(R)));
  add("repl-ping-replica-period", num(repl.repl_ping_replica_period.load(R)));
  add("shutdown-timeout", num(repl.shutdown_timeout.load(R)));
  add("replica-priority", num(repl.replica_priority.load(R)));
  // Both names read the same word, so the older name has no value of its own.
  add("slave-priority", num(repl.replica_priority.load(R)));
  add("replica-announced", yes_no(repl.replica_announced.load(R)));
  add("replica-full-sync-guard", std::string(in_force::full_sync_guard_name(repl.full_sync_guard.load(R))));
  add("replica-full-sync-guard-ratio", num(repl.replica_full_sync_guard_ratio.load(R)));
  add("masteruser", repl.master_user());
  // Only whether a password is set leaves this line; the password text itself never enters a row.
  add("masterauth", secret(!repl.master_auth().empty()));
  add("repl-replica-max-backlog-bytes", num(repl.repl_replica_max_backlog_bytes.load(R)));
  add("repl-replica-sync-max-backlog-bytes", num(repl.repl_replica_sync_max_backlog_bytes.load(R)));
  add("cluster-enabled", yes_no(o.cluster_enabled));
  add("cluster-config-file", o.cluster_config_file);
  add("cluster-node-timeout", num(o.cluster_node_timeout));
  add("cluster-announce-ip", o.cluster_announce_ip);
  // Host name and client port come from one call, so the two rows below describe the same entry.
  // Without an entry both fall back to the option set.
  std::optional<std::pair<std::string, uint16_t>> own = s.cluster.own_entry();
  add("cluster-announce-hostname", own ? own->first : o.cluster_announce_hostname);
  add("cluster-preferred-endpoint-type",
      s.cluster.enabled.load(R) ? std::string(in_force::endpoint_name(s.cluster.endpoint.load(R)))
                                : o.cluster_preferred_endpoint_type);
  add("cluster-announce-port", num(o.cluster_announce_port));
  add("cluster-announce-client-port", num(own ? own->second : o.cluster_announce_client_port));
  add("cluster-announce-bus-port", num(o.cluster_announce_bus_port));
  add("cluster-bus-port-protected-mode", yes_no(o.cluster_bus_port_protected_mode));
  add("protected-mode", yes_no(in_force::PROTECTED_MODE_ON.load(R)));
  add("key-access-tracking", yes_no(keyspace::eviction::TRACK_ALWAYS.load(R)));
  add("tls-cluster", yes_no(o.tls_cluster));
  add("tls-replication", yes_no(o.tls_replication));
  add("cluster-bus-secret", secret(!o.cluster_bus_secret.empty()));
  add("cluster-require-full-coverage", yes_no(o.cluster_require_full_coverage));
  // All ones in the live word means that the option applies. With an option of 5000, a live word
  // of UINT64_MAX shows 5000, while a live 0 is a real value and shows 0.
  auto override_all_ones = [](uint64_t v, uint64_t option) { return v == UINT64_MAX ? option : v; };
  add("cluster-slot-migration-handoff-max-lag-bytes",
      num(override_all_ones(in_force::HANDOFF_MAX_LAG_BYTES.load(R),
                            o.cluster_slot_migration_handoff_max_lag_bytes)));
  add("cluster-slot-migration-write-pause-timeout",
      num(override_all_ones(in_force::WRITE_PAUSE_TIMEOUT_MS.load(R),
                            o.cluster_slot_migration_write_pause_timeout)));
  add("cluster-replica-validity-factor", num(s.cluster.replica_validity_factor.load(R)));
  add("slowlog-entry-max-argc", num(s.slow_log->max_argc.load(R)));
  add("slowlog-entry-max-string-len", num(s.slow_log->max_string_len.load(R)));
  // Here zero, not all ones, is the mark for falling back to the option: a live 0 with an option
  // of 100 shows 100, a live 250 shows 250. The word is loaded once, so the value tested is also
  // the value printed.
  int64_t idmp_duration = in_force::IDMP_DEFAULT_DURATION.load(R);
  add("stream-idmp-duration", idmp_duration != 0 ? num(idmp_duration) : num(o.stream_idmp_duration));
  add("backupdirname", o.backupdirname);
  add("backup-sealed-ttl", num(override_all_ones(in_force::BACKUP_SEALED_TTL.load(R), o.backup_sealed_ttl)));
  add("preload-file", o.preload_file);
  int64_t idmp_maxsize = in_force::IDMP_DEFAULT_MAXSIZE.load(R);
  add("stream-idmp-maxsize", idmp_maxsize != 0 ? num(idmp_maxsize) : num(o.stream_idmp_maxsize));
  add_run_time("stream-node-max-entries", num(in_force::STREAM_NODE_MAX_ENTRIES.load(R)),
               num(in_force::STREAM_NODE_MAX_ENTRIES_DEFAULT));
  add_run_time("stream-node-max-bytes", num(in_force::STREAM_NODE_MAX_BYTES.load(R)),
               num(in_force::STREAM_NODE_MAX_BYTES_DEFAULT));
  add_run_time("array-slice-size", num(types::ARRAY_SLICE_SIZE.load(R)), num(types::ARRAY_SLICE_SIZE_DEFAULT));
  add_run_time("array-sparse-kmax", num(types::ARRAY_SPARSE_KMAX.load(R)), num(types::ARRAY_SPARSE_KMAX_DEFAULT));
  add_run_time("array-sparse-kmin", num(types::ARRAY_SPARSE_KMIN.load(R)), num(types::ARRAY_SPARSE_KMIN_DEFAULT));

  // Stage 2: appended only under names not listed yet (none are, today).
  std::size_t first_block = rows.size();
  auto add_new = [&](std::string_view name, std::string value) {
    // The scan stops at the end of stage 1, so two calls from the later stages with one name would
    // both append a row. Names added below must be distinct among themselves.
    for (std::size_t i = 0; i < first_block; ++i) {
      if (rows[i].name == name) return false;
    }
    add(name, std::move(value));
    return true;
  };
  auto add_new_run_time = [&](std::string_view name, std::string value, std::string initial) {
    // Noted only if a row was really appended. After a refused name the last row belongs to
    // another setting, and that one would be recorded with the wrong initial value.
    if (add_new(name, std::move(value))) note_run_time(std::move(initial));
  };
  // A running server asks its listener registry: after CONFIG SET port 0 the
  // plaintext port is closed and reads 0, not the start-up port.
  const bool listener_registered = net::listeners::server_port(o.port, o.tls_port, net::listeners::Kind::plaintext) != nullptr;
  // Without a registered listener the port comes from the shared services, where 0 makes the port
  // row fall back to the option.
  uint16_t listening = listener_registered ? net::listeners::current_port(o.port, o.tls_port, net::listeners::Kind::plaintext)
                                           : s.listening_port.load(R);
  uint16_t listening_tls = s.listening_tls_port.load(R);
  // Read once because two rows show it, lua-time-limit and busy-reply-threshold, which therefore
  // agree within one reply. Only the second is noted as a run-time setting, so CONFIG REWRITE is
  // handed the value under one name.
  std::string busy = config::remembered_config("busy-reply-threshold").value_or(std::string(config::BUSY_REPLY_THRESHOLD_DEFAULT));
  int64_t slower_than = static_cast<int64_t>(s.slow_log->log_slower_than_us.load(R));
  add_new("bind", o.bind);
  // A zero counts as an answer only when a listener is registered. Registered and 0 shows 0;
  // unregistered and 0 shows the option, say 6379; unregistered and 7000 shows 7000.
  add_new("port", num(listening != 0 || listener_registered ? listening : o.port));
  // Unlike the plaintext port, a zero here leads to the option in every case.
  add_new("tls-port", num(listening_tls != 0 ? listening_tls : o.tls_port));
  add_new("logfile", o.logfile);
  add_new("log-format", o.log_format);
  add_new("databases", num(o.databases));
  add_new("threads", num(o.threads));
  add_new("maxmemory", num(RUNTIME_MAXMEMORY.load(R)));
  add_new("maxmemory-policy", std::string(in_force::eviction_policy_name(keyspace::eviction::POLICY.load(R))));
  add_new("maxmemory-samples", num(keyspace::eviction::SAMPLES.load(R)));
  add_new("lfu-log-factor", num(keyspace::eviction::LFU_LOG_FACTOR.load(R)));
  add_new("lfu-decay-time", num(keyspace::eviction::LFU_DECAY_MINUTES.load(R)));
  add_new("activedefrag", yes_no(in_force::COMPACTION_ENABLED.load(R)));
  add_new("active-defrag-ignore-bytes", num(in_force::COMPACTION_IGNORE_BYTES.load(R)));
  add_new("active-defrag-threshold-lower", num(in_force::COMPACTION_THRESHOLD_LOWER.load(R)));
  add_new("active-defrag-cycle-max", num(in_force::COMPACTION_CYCLE_MAX.load(R)));
  // The default user as it is now: ACL SETUSER changes it as well as
  // CONFIG SET requirepass does.
  std::shared_ptr<acl::Users> users = acl::server_users();
  // The row depends on the nopass flag, not on stored digests. No user table, no default user and
  // a default user with nopass all show the empty text. The local shared pointer keeps the table
  // alive during the read.
  add_new("requirepass",
          secret(users && users->read_user("default", [](const acl::AclUser* u) { return u && !u->nopass; })));
  // Asks the process for its working directory, so the row follows a change of directory after
  // start-up.
  add_new("dir", current_dir());
  add_new("aclfile", o.aclfile);
  // Every negative value is shown as -1: a stored -5 prints -1, while 0 and 10000 print as they
  // are.
  add_new("slowlog-log-slower-than", slower_than < 0 ? "-1" : num(slower_than));
  add_new("slowlog-max-len", num(s.slow_log->max_len.load(R)));
  add_new("acllog-max-len", num(s.acllog_max_len.load(R)));
  add_new("appendonly", yes_no(in_force::AOF_ENABLED.load(R)));
  uint8_t level = in_force::log_level();
  // Levels 1 to 4 have names; 0 and anything above 4 read as nothing.
  add_new("loglevel", level == 1   ? "warning"
                      : level == 2 ? "notice"
                      : level == 3 ? "verbose"
                      : level == 4 ? "debug"
                                   : "nothing");
  add_new("repl-backlog-size", num(repl.repl_backlog_size.load(R)));
  add_new("repl-backlog-ttl", num(repl.repl_backlog_ttl.load(R)));
  add_new("repl-diskless-load", repl.flush_before_load.load(R) ? "disabled" : "swapdb");
  // A constant text: no option and no live value is read for this row.
  add_new("tcp-backlog", "511");
  add_new("lua-time-limit", busy);
  add_new("lua-parallel-scripts", yes_no(in_force::TAG_LOCKS_ENABLED.load(R)));
  add_new_run_time("busy-reply-threshold", busy, std::string(config::BUSY_REPLY_THRESHOLD_DEFAULT));
  add_new("auto-aof-rewrite-percentage", num(in_force::AOF_AUTO_REWRITE_PERCENTAGE.load(R)));
  add_new("auto-aof-rewrite-min-size", num(in_force::AOF_AUTO_REWRITE_MIN_SIZE.load(R)));
  add_new("min-replicas-to-write", num(repl.min_replicas_to_write.load(R)));
  add_new("min-replicas-max-lag", num(repl.min_replicas_max_lag.load(R)));
  add_new("notify-keyspace-events", in_force::flags_to_string(in_force::KS_FLAGS.load(R)));
  add_new_run_time("tracking-table-max-keys", num(s.tracking_max_keys.load(R)),
                   num(in_force::TRACKING_MAX_KEYS_DEFAULT));
  add_new_run_time("search-timeout", search::settings::config_value("TIMEOUT"), search_default("TIMEOUT"));
  // Value and initial value are both lower-cased, so a difference in letter case alone does not
  // count as a changed setting.
  add_new_run_time("search-on-timeout", base::ascii_lower(search::settings::config_value("ON_TIMEOUT")),
                   base::ascii_lower(search_default("ON_TIMEOUT")));
  add_new_run_time("search-min-stem-len", search::settings::config_value("MINSTEMLEN"),
                   search_default("MINSTEMLEN"));
  add_new("hll-write-format", repl.hll_redis.load(R) ? "redis" : "legacy");

  // Stage 3: the master this node follows, if it is a replica, as the
  // replication state holds it. CONFIG keeps no copy of the address: a copy
  // written after the state's lock is let go can be left by two REPLICAOFs at
  // once naming the other master, and CONFIG REWRITE would carry that into
  // the next start.
  std::optional<std::pair<std::string, uint16_t>> master = ctx.repl_state.followed_master();
  // Host and port are joined by one space, as in "primary 6379". Without a master the text is
  // empty, but both rows are still listed, and being built from one read they cannot disagree.
  std::string master_text = master ? master->first + " " + num(master->second) : std::string();
  add_new("replicaof", master_text);
  add_new("slaveof", master_text);

  // Stage 4: the remembered settings not listed yet, hidden ones left out
  // (CONFIG GET shows those only by name, but CONFIG REWRITE keeps them).
  std::size_t fixed = rows.size();
  // A remembered setting's initial value is its seed, if it has one.
  auto note_remembered = [&](std::string name, std::string value) {
    std::optional<std::string_view> seed = config::seeded_value(name);
    // The seed is looked up before the name is moved away here. No seed is passed on as no initial
    // value, which is different from an empty one. The pointer is not tested, so callers must
    // check run_time first.
    run_time->push_back({std::move(name), std::move(value), seed ? std::optional<std::string>(*seed) : std::nullopt});
  };
  for (Row& row : config::remembered_rows()) {
    if (config::redis_settings::is_hidden(row.name)) {
      if (run_time) note_remembered(std::move(row.name), std::move(row.value));
      continue;
    }
    bool listed = false;
    // Compares with the rows of the earlier stages only, not with remembered rows appended by this
    // loop.
    for (std::size_t i = 0; i < fixed && !listed; ++i) listed = rows[i].name == row.name;
    // The row read where the setting acts wins; the remembered copy is neither shown nor noted for
    // CONFIG REWRITE.
    if (listed) continue;
    // Another server's name for an option shows the option in force, however
    // it was set since (under another of its names, or rolled back).
    if (std::optional<std::string> in_force_value = alias_in_force(ctx, row.name)) {
      row.value = std::move(*in_force_value);
    }
    // CONFIG REWRITE writes a remembered secret as it is kept.
    if (run_time) note_remembered(row.name, row.value);
    // Must stay after the note above. Redacting first would hand CONFIG REWRITE the marker in
    // place of the secret, and the real value would be lost from the file.
    if (base::is_secret_setting(row.name)) row.value = secret(!row.value.empty());
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<Row> config_get(const ConfigContext& ctx, const std::vector<std::string>& patterns) {
  std::vector<std::string> lowered;
  lowered.reserve(patterns.size());
  // Row names are lower-case, so a pattern such as MAXMEM* has to be folded before it can match
  // maxmemory.
  for (const std::string& p : patterns) lowered.push_back(base::ascii_lower(base::to_utf8_lossy(p)));
  std::vector<Row> out;
  // The full row list is built even for a single exact name. Rows form the outer loop, which keeps
  // the reply in row order whatever the order of the patterns.
  for (Row& row : config_rows(ctx)) {
    for (const std::string& p : lowered) {
      // Starts as false for each pair of row and pattern, so no state of one match reaches the
      // next.
      bool skip_longer = false;
      if (p == row.name || p == "*" || base::glob::match_from(p, row.name, skip_longer, 0)) {
        out.push_back(std::move(row));
        // Stopping at the first match keeps a row from appearing twice for patterns such as "max*"
        // and "*". It is also required because the row has just been moved from, and its name can
        // no longer be compared.
        break;
      }
    }
  }
  // Plain equality is the only test here, so "*" and other wildcards do not bring up a hidden
  // setting. One that was never remembered answers with its fallback value.
  for (const auto& [name, fallback] : config::redis_settings::hidden()) {
    for (const std::string& p : lowered) {
      if (p == name) {
        out.push_back({std::string(name), config::remembered_config(name).value_or(std::string(fallback))});
        // The same hidden name given twice still yields one row.
        break;
      }
    }
  }
  return out;
}

}  // namespace velmor::commands::server
