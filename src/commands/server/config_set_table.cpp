/*
 * Applies CONFIG SET to settings that act on live server state, such as listeners, memory limits,
 * eviction, the append-only log, replication and the cluster. config_set_table sends alias names
 * to set_option_alias, looks other names up in one table of handlers, and gives no reply for a
 * name it does not hold. A typical handler reads the text, answers an error if it does not fit,
 * and otherwise changes an atomic or calls a service reached through ConfigContext. maxclients
 * differs: its handler tests whether the number can be carried and stores nothing. Names fixed at
 * run time accept just the value in force.
 */
#include "commands/server/config_set_table.h"
#include "acl/users.h"

#include <limits>
#include <unordered_map>

#include "clients/registry.h"
#include "config/value_grammar.h"
#include "keyspace/eviction.h"
#include "tracking/tracking.h"
#include "mem/memory_use.h"
#include "persistence/aof/turn_on.h"

namespace velmor::commands::server {

namespace {

namespace in_force = config::in_force;
using base::read_signed;
using base::read_unsigned;

// The settings are stored as independent words. Relaxed order is enough for a single value, but it
// does not publish two related stores as a pair.
constexpr auto R = std::memory_order_relaxed;
// The bounds passed to read_unsigned. The narrowing casts further down rely on them: a value read
// with U16 fits uint16_t, one read with U32 fits uint32_t.
constexpr uint64_t U16 = 65535;
constexpr uint64_t U32 = 4294967295u;
constexpr uint64_t U64 = std::numeric_limits<uint64_t>::max();
constexpr int64_t I64 = std::numeric_limits<int64_t>::max();

// For messages that are complete in themselves; set_failed is the form that also names the
// setting.
Reply err(std::string_view text) { return Reply::error(std::string(text)); }

// yes/no of CONFIG SET: exactly "yes" or "no" in any ASCII case.
std::optional<bool> yes_no(std::string_view value) {
  // The result has three states. Callers test !on for text that is neither word and then use *on
  // for the answer; an optional holding false still counts as present, so !on is not a test for
  // "no".
  std::string v = base::ascii_lower(value);
  if (v == "yes") return true;
  if (v == "no") return false;
  return std::nullopt;
}

using Handler = MaybeReply (*)(const ConfigContext&, std::string_view name, std::string_view value);

// Settings stored as one unsigned word: P when the value does not read.
template <uint64_t Max, class Store>
MaybeReply unsigned_or_p(std::string_view value, Store store) {
  // store runs only after a successful read, so a refused value leaves the setting untouched. Max
  // has to fit the type that store casts to, as U32 does for the uint32_t settings.
  std::optional<uint64_t> n = read_unsigned(value, Max);
  if (!n) return err(NOT_AN_INTEGER);
  store(*n);
  return Reply::ok();
}

// The refusals come first and move_listener last, because it is the one step here that changes
// anything. A port refused by the tests therefore leaves the current listener as it was.
MaybeReply set_port(const ConfigContext& ctx, std::string_view, std::string_view value) {
  std::optional<uint64_t> n = read_unsigned(value, U16);
  if (!n) return err(PORT_RANGE);
  // This is the TLS port actually listening, not the configured option, so closing the plaintext
  // port is judged by what can be reached now.
  uint16_t tls_in_use = ctx.services.listening_tls_port.load(R);
  if (*n == 0 && tls_in_use == 0) {
    return err(
        "ERR port 0 turns the plaintext port off, which leaves no port to reach this server on: open the "
        "TLS port (tls-port) first");
  }
  // With tls-cluster on, this test does not apply, but port 0 still has to pass the announced-port
  // tests below.
  if (*n == 0 && ctx.options.cluster_enabled && !ctx.options.tls_cluster) {
    return err("ERR a cluster node without tls-cluster is known by its plaintext port: it cannot be closed");
  }
  // Peers and clients reach a cluster node at the port it announces, its
  // listening port unless cluster-announce-port names another, and nothing
  // would tell them of a move: they would be sent to a closed port. An
  // announced port equal to the one being left is the same case.
  const uint16_t listening = ctx.services.listening_port.load(R);
  // Example for the two tests that follow, on a cluster node listening on 7000. With no announced
  // port, or with 7000 announced, a move to 7001 is refused, while setting 7000 again passes. With
  // 17000 announced, the move to 7001 goes on to move_listener.
  const uint16_t announced = ctx.options.cluster_announce_port;
  if (ctx.options.cluster_enabled && announced == 0 && *n != listening) {
    return err("ERR a cluster node without cluster-announce-port is known by its plaintext port: it cannot move");
  }
  if (ctx.options.cluster_enabled && announced != 0 && announced == listening && *n != listening) {
    return err("ERR a cluster node whose cluster-announce-port " + std::to_string(announced) +
               " is its plaintext port is known by that port: it cannot move");
  }
  // The optional carries a failure text, so an empty result means success. The number already
  // passed the U16 bound, which makes the cast exact.
  if (std::optional<std::string> failure = ctx.services.move_listener(static_cast<uint16_t>(*n))) {
    return Reply::error("ERR Unable to listen on this port: " + *failure);
  }
  return Reply::ok();
}

MaybeReply set_maxmemory(const ConfigContext& ctx, std::string_view, std::string_view value) {
  std::optional<uint64_t> limit = config::memory_value(value);
  if (!limit) return err("ERR argument must be a memory value");
  // The limit is stored before the two resets, and all three come before make_room. Neither the
  // NEAR flag nor the STALLED_AT mark set under the old limit is left standing when room is made
  // for the new one. A limit of 0 skips that step, and the result of make_room does not alter the
  // OK reply.
  RUNTIME_MAXMEMORY.store(*limit, R);
  mem::memory_use::NEAR.store(false, R);
  keyspace::eviction::STALLED_AT.store(0, R);
  // The new limit is in force before eviction starts; the reply waits for it.
  if (*limit != 0) (void)ctx.services.make_room(*limit);
  return Reply::ok();
}

// A check placed ahead of the real setter. An empty result means "no objection", not "done": the
// handler in config_set_global.cpp does the range test, the store and the remembering.
MaybeReply set_maxclients(const ConfigContext& ctx, std::string_view, std::string_view value) {
  std::optional<uint64_t> n = read_unsigned(value, U32);
  // Unreadable text and a number no larger than the one in force pass through without asking about
  // the system limit, since only growth can exceed it. Bad text gets its error from the later
  // handler.
  if (!n || *n <= clients::MAX_CLIENTS.load(R)) return std::nullopt;
  in_force::ClientsFit fit = ctx.services.clients_that_fit(*n);
  if (fit.error) return Reply::error("ERR Can't read the open-file limit: " + *fit.error);
  // Anything but an exact fit is refused rather than lowered silently. If 20000 is asked for and
  // 12000 fit, the reply names 12000 and the old limit stays.
  if (fit.clients != *n) {
    return Reply::error(
        "ERR The operating system is not able to handle the specified number of clients, try with " +
        std::to_string(fit.clients));
  }
  return std::nullopt;
}

// Also takes 0, 1, true and false, all in exact spelling. Turning the log off answers OK without
// asking whether it was on.
MaybeReply set_appendonly(const ConfigContext& ctx, std::string_view, std::string_view value) {
  // Compared as given: "YES" is refused here, unlike the yes/no settings.
  if (value == "no" || value == "0" || value == "false") {
    persistence::aof::switch_log_off();
    return Reply::ok();
  }
  // The order of the steps below matters. The stored outcome comes first, because a held request
  // whose turn-on failed would otherwise find the log off and start another one. The enabled flag
  // alone is not proof of success while a turn-on is still running.
  if (value == "yes" || value == "1" || value == "true") {
    // A request held while its turn-on ran answers what the turn-on came to.
    if (ctx.log_turned_on) return *ctx.log_turned_on;
    // On already, unless a turn-on has switched it on and not yet made it count.
    if (in_force::AOF_ENABLED.load(R) && !persistence::aof::turning_on()) return Reply::ok();
    return ctx.services.turn_aof_on();
  }
  return err("ERR Invalid argument for CONFIG SET appendonly");
}

MaybeReply set_replica_priority(const ConfigContext& ctx, std::string_view, std::string_view value) {
  std::optional<int64_t> n = read_signed(value);
  // Text that is no integer and an integer out of range get different messages, which is why the
  // number is read as signed 64-bit first. The range then makes the cast to int32_t exact.
  if (!n) return err(CANNOT_PARSE_INTEGER);
  if (*n < 0 || *n > 2147483647) return err("ERR argument must be between 0 and 2147483647 inclusive");
  ctx.services.repl.replica_priority.store(static_cast<int32_t>(*n), R);
  return Reply::ok();
}

MaybeReply set_full_sync_guard(const ConfigContext& ctx, std::string_view name, std::string_view value) {
  // An unknown word is refused before anything is stored. The log line prints the name derived
  // from the parsed mode, so it shows what is in force and not the spelling received.
  std::optional<uint8_t> mode = in_force::parse_full_sync_guard(value);
  if (!mode) return set_failed(name, "argument must be one of: off, empty, shrink");
  ctx.services.repl.full_sync_guard.store(*mode, R);
  in_force::log(in_force::LOG_INFO, "Replication: replica-full-sync-guard set to " +
                                        std::string(in_force::full_sync_guard_name(*mode)));
  return Reply::ok();
}

MaybeReply set_cluster_hostname(const ConfigContext& ctx, std::string_view name, std::string_view value) {
  if (!in_force::valid_hostname(value)) {
    return set_failed(name,
                      "Hostnames must be less than 256 characters and only contain alphanumeric characters, "
                      "'-' or '.'");
  }
  in_force::ClusterSettings& cluster = ctx.services.cluster;
  // Taken before the change, because this copy is what the rollback below restores. Its first
  // member is the hostname.
  std::optional<std::pair<std::string, uint16_t>> before = cluster.own_entry();
  cluster.set_my_hostname(std::string(value));
  // Runs after each change of the hostname, including the rollback, so the cluster state is
  // refreshed for the name that is current.
  cluster.refresh_state();
  // Memory is changed first and the file written second, so a failed write has to be undone in
  // memory. As with move_listener, a value in the optional is the failure text.
  if (std::optional<std::string> failure = ctx.services.save_node_config()) {
    // The node file still names the old hostname: keep the two in step, and
    // say so instead of answering OK for a change that would not survive.
    if (before) cluster.set_my_hostname(before->first);
    cluster.refresh_state();
    return set_failed(name, "the node configuration file could not be written: " + *failure);
  }
  return Reply::ok();
}

// Another server's name for an option (replica-announce-port, aof-use-rdb-
// preamble): the value is read as the file reader reads that line and acts
// on the option in force at once, as a restart from a rewritten file would.
// The name is remembered, so that CONFIG GET shows it (with the value in
// force) and CONFIG REWRITE writes it back under it.
MaybeReply set_option_alias(const ConfigContext& ctx, std::string_view name, std::string_view value) {
  // The reader itself gives the value: the line read into a scratch option set.
  config::Config line;
  // Reading into the scratch object means that a refused value has touched nothing in force. Only
  // the field belonging to this alias is then copied from it.
  config::DirectiveResult read =
      line.apply_directive(name, {std::string(value)}, {}, config::DirectiveReach::option_set_only);
  if (read.is_refused()) return set_failed(name, read.text);
  // Any alias other than the one for replica-announced-port falls into the else branch and sets
  // the preamble flag. A further alias would need its own branch here and in alias_in_force.
  if (config::option_of_alias(name) == "replica-announced-port") {
    ctx.services.repl.replica_announced_port.store(line.replica_announced_port, R);
  } else {
    in_force::AOF_PREAMBLE.store(line.aof_preamble, R);
  }
  // Comes after the store, so the text remembered is the new value as it now stands in force. The
  // dereference relies on config_set_table calling this function only for names that
  // option_of_alias knows, the same condition under which alias_in_force returns a value.
  config::remember_config(name, *alias_in_force(ctx, name));
  return Reply::ok();
}

// Names that cannot change at run time: setting the value in force is a no-op.
MaybeReply set_immutable(const ConfigContext& ctx, std::string_view name, std::string_view value) {
  // Compares with the row text exactly, letter case included: if the row says "yes", then "yes" is
  // answered OK and "YES" is refused. A name that has no row is refused as well.
  for (const Row& row : config_rows(ctx)) {
    if (row.name == name) {
      if (row.value == value) return Reply::ok();
      break;
    }
  }
  return set_failed(name, "can't set immutable config");
}

const std::unordered_map<std::string_view, Handler>& table() {
  // The handlers cannot capture, so whatever belongs to the server arrives through the
  // ConfigContext argument on each call. The inner lambdas that capture it by reference are run
  // before unsigned_or_p returns and do not outlive it.
  static const std::unordered_map<std::string_view, Handler> t = [] {
    std::unordered_map<std::string_view, Handler> m;
    // Listeners and TLS.
    m["port"] = set_port;
    m["tls-port"] = [](const ConfigContext&, std::string_view, std::string_view v) -> MaybeReply {
      // The range is tested before the TLS answer is given, so 70000 gets the port error, while
      // 443 gets the reply that there is no TLS.
      std::optional<uint64_t> n = read_unsigned(v, U16);
      if (!n) return err(PORT_RANGE);
      return config_set_tls_port(static_cast<uint16_t>(*n));
    };
    m["tls-replication"] = [](const ConfigContext&, std::string_view, std::string_view v) -> MaybeReply {
      std::optional<bool> on = yes_no(v);
      if (!on) return err(MUST_BE_YES_NO);
      return config_set_tls_replication(*on);
    };
    // Logging.
    m["loglevel"] = [](const ConfigContext&, std::string_view, std::string_view v) -> MaybeReply {
      std::optional<uint8_t> level = in_force::parse_log_level(v);
      if (!level) return err("ERR Invalid log level. Valid values: debug, verbose, notice, warning, nothing");
      in_force::set_log_level(*level);
      return Reply::ok();
    };
    // Memory and eviction.
    m["maxmemory"] = set_maxmemory;
    m["maxmemory-policy"] = [](const ConfigContext&, std::string_view n, std::string_view v) -> MaybeReply {
      // Parsing yields a small code, and set_policy is called with it instead of a store to an
      // atomic here. An unknown word leaves the policy unchanged.
      std::optional<uint8_t> policy = in_force::parse_eviction_policy(v);
      if (!policy) {
        return set_failed(
            n,
            "argument(s) must be one of the following: volatile-lru, allkeys-lru, volatile-lfu, "
            "allkeys-lfu, volatile-lrm, allkeys-lrm, volatile-random, allkeys-random, "
            "volatile-ttl, noeviction");
      }
      keyspace::eviction::set_policy(*policy);
      return Reply::ok();
    };
    m["maxmemory-samples"] = [](const ConfigContext&, std::string_view n, std::string_view v) -> MaybeReply {
      std::optional<uint64_t> s = read_unsigned(v, U64);
      // The bound is U64 and not 64, but the outcome is the same: unreadable, zero and too large
      // all end in one message. Zero samples are never stored.
      if (!s || *s < 1 || *s > 64) return set_failed(n, "argument must be between 1 and 64 inclusive");
      keyspace::eviction::SAMPLES.store(*s, R);
      return Reply::ok();
    };
    // No return type is written because the lambda just returns what unsigned_or_p gives, a
    // MaybeReply. The types must match exactly for the conversion to Handler.
    m["lfu-log-factor"] = [](const ConfigContext&, std::string_view, std::string_view v) {
      return unsigned_or_p<U32>(v, [](uint64_t n) { keyspace::eviction::LFU_LOG_FACTOR.store(uint32_t(n), R); });
    };
    m["lfu-decay-time"] = [](const ConfigContext&, std::string_view, std::string_view v) {
      return unsigned_or_p<U32>(v, [](uint64_t n) { keyspace::eviction::LFU_DECAY_MINUTES.store(uint32_t(n), R); });
    };
    m["key-access-tracking"] = [](const ConfigContext&, std::string_view, std::string_view v) -> MaybeReply {
      std::optional<bool> on = yes_no(v);
      if (!on) return err(MUST_BE_YES_NO);
      keyspace::eviction::set_key_access_tracking(*on);
      return Reply::ok();
    };
    // This entry never stores the number. Its handler only objects when the system cannot carry
    // it.
    m["maxclients"] = set_maxclients;
    // Defragmentation.
    m["activedefrag"] = [](const ConfigContext&, std::string_view n, std::string_view v) -> MaybeReply {
      std::optional<bool> on = yes_no(v);
      if (!on) return set_failed(n, "argument must be 'yes' or 'no'");
      mem::compaction::set_enabled(*on);
      return Reply::ok();
    };
    m["active-defrag-threshold-lower"] = [](const ConfigContext&, std::string_view n,
                                            std::string_view v) -> MaybeReply {
      std::optional<uint64_t> t = read_unsigned(v, U32);
      // Zero is allowed here, whereas active-defrag-cycle-max below starts at 1 and stops at 99.
      if (!t || *t > 1000) return set_failed(n, "argument must be between 0 and 1000 inclusive");
      in_force::COMPACTION_THRESHOLD_LOWER.store(uint32_t(*t), R);
      return Reply::ok();
    };
    m["active-defrag-cycle-max"] = [](const ConfigContext&, std::string_view n,
                                      std::string_view v) -> MaybeReply {
      std::optional<uint64_t> c = read_unsigned(v, U32);
      if (!c || *c < 1 || *c > 99) return set_failed(n, "argument must be between 1 and 99 inclusive");
      in_force::COMPACTION_CYCLE_MAX.store(uint32_t(*c), R);
      return Reply::ok();
    };
    m["active-defrag-ignore-bytes"] = [](const ConfigContext&, std::string_view n,
                                         std::string_view v) -> MaybeReply {
      std::optional<uint64_t> b = config::memory_value(v);
      if (!b) return set_failed(n, "argument must be a memory value");
      in_force::COMPACTION_IGNORE_BYTES.store(*b, R);
      return Reply::ok();
    };
    // Access, scripts and users.
    m["protected-mode"] = [](const ConfigContext&, std::string_view, std::string_view v) -> MaybeReply {
      std::optional<bool> on = yes_no(v);
      if (!on) return err(MUST_BE_YES_NO);
      in_force::PROTECTED_MODE_ON.store(*on, R);
      return Reply::ok();
    };
    m["lua-parallel-scripts"] = [](const ConfigContext&, std::string_view, std::string_view v) -> MaybeReply {
      std::optional<bool> on = yes_no(v);
      if (!on) return err(MUST_BE_YES_NO);
      in_force::TAG_LOCKS_ENABLED.store(*on, R);
      return Reply::ok();
    };
    m["requirepass"] = [](const ConfigContext& ctx, std::string_view, std::string_view v) -> MaybeReply {
      // The password goes to the users object of the context and also to the one acl::server_users
      // returns, if there is one. Updating just one would let the two disagree. The shared_ptr
      // keeps the second alive during the call.
      ctx.services.users.set_requirepass(v);
      if (std::shared_ptr<acl::Users> users = acl::server_users()) users->set_requirepass(v);
      return Reply::ok();
    };
    // Append-only log.
    m["appendonly"] = set_appendonly;
    // Where a setting has two names, both map to one handler and one stored value, so the later
    // CONFIG SET wins whichever name it used.
    Handler rewrite_percentage = [](const ConfigContext&, std::string_view, std::string_view v) {
      return unsigned_or_p<U64>(v, [](uint64_t n) { in_force::AOF_AUTO_REWRITE_PERCENTAGE.store(n, R); });
    };
    m["auto-aof-rewrite-percentage"] = rewrite_percentage;
    m["aof-rewrite-percentage"] = rewrite_percentage;
    Handler rewrite_min_size = [](const ConfigContext&, std::string_view n,
                                  std::string_view v) -> MaybeReply {
      // parse_memory is given the name and supplies its own error text, which is passed on after
      // the ERR prefix instead of a fixed message.
      config::Parsed<uint64_t> size = config::parse_memory(n, v);
      if (!size) return Reply::error("ERR " + size.error);
      in_force::AOF_AUTO_REWRITE_MIN_SIZE.store(*size.value, R);
      return Reply::ok();
    };
    m["auto-aof-rewrite-min-size"] = rewrite_min_size;
    m["aof-rewrite-min-size"] = rewrite_min_size;
    // Replication.
    Handler master_auth = [](const ConfigContext& ctx, std::string_view, std::string_view v) -> MaybeReply {
      ctx.services.repl.set_master_auth(std::string(v));
      return Reply::ok();
    };
    m["masterauth"] = master_auth;
    m["primaryauth"] = master_auth;
    Handler master_user = [](const ConfigContext& ctx, std::string_view, std::string_view v) -> MaybeReply {
      ctx.services.repl.set_master_user(std::string(v));
      return Reply::ok();
    };
    m["masteruser"] = master_user;
    m["primaryuser"] = master_user;
    m["repl-timeout"] = [](const ConfigContext& ctx, std::string_view n, std::string_view v) -> MaybeReply {
      std::optional<uint64_t> t = read_unsigned(v, U64);
      // Zero is refused here, while repl-ping-replica-period below goes through unsigned_or_p and
      // accepts it.
      if (!t || *t == 0) return set_failed(n, "argument must be a positive integer");
      ctx.services.repl.repl_timeout.store(*t, R);
      return Reply::ok();
    };
    Handler ping_period = [](const ConfigContext& ctx, std::string_view, std::string_view v) {
      return unsigned_or_p<U64>(v,
                                [&](uint64_t n) { ctx.services.repl.repl_ping_replica_period.store(n, R); });
    };
    m["repl-ping-replica-period"] = ping_period;
    m["repl-ping-slave-period"] = ping_period;
    m["shutdown-timeout"] = [](const ConfigContext& ctx, std::string_view n,
                               std::string_view v) -> MaybeReply {
      // The upper bound is given to read_unsigned itself, so a number that is too large and text
      // that is no number share one message. Zero is valid.
      std::optional<uint64_t> t = read_unsigned(v, 2147483647u);
      if (!t) return set_failed(n, "argument must be between 0 and 2147483647 inclusive");
      ctx.services.repl.shutdown_timeout.store(*t, R);
      return Reply::ok();
    };
    Handler to_write = [](const ConfigContext& ctx, std::string_view, std::string_view v) {
      // Zero is accepted for both this count and the lag below; neither handler looks at the other
      // setting.
      return unsigned_or_p<U32>(
          v, [&](uint64_t n) { ctx.services.repl.min_replicas_to_write.store(uint32_t(n), R); });
    };
    m["min-replicas-to-write"] = to_write;
    m["min-slaves-to-write"] = to_write;
    Handler max_lag = [](const ConfigContext& ctx, std::string_view, std::string_view v) {
      return unsigned_or_p<U64>(v, [&](uint64_t n) { ctx.services.repl.min_replicas_max_lag.store(n, R); });
    };
    m["min-replicas-max-lag"] = max_lag;
    m["min-slaves-max-lag"] = max_lag;
    m["replica-priority"] = set_replica_priority;
    m["slave-priority"] = set_replica_priority;
    m["replica-announced"] = [](const ConfigContext& ctx, std::string_view,
                                std::string_view v) -> MaybeReply {
      std::optional<bool> on = yes_no(v);
      if (!on) return err(MUST_BE_YES_NO);
      ctx.services.repl.replica_announced.store(*on, R);
      return Reply::ok();
    };
    m["replica-full-sync-guard"] = set_full_sync_guard;
    m["replica-full-sync-guard-ratio"] = [](const ConfigContext& ctx, std::string_view n,
                                            std::string_view v) -> MaybeReply {
      std::optional<uint64_t> r = read_unsigned(v, 100);
      // A whole number from 0 to 100, both ends included; a fraction or a percent sign is not
      // stripped here.
      if (!r) return set_failed(n, "argument must be between 0 and 100");
      ctx.services.repl.replica_full_sync_guard_ratio.store(*r, R);
      return Reply::ok();
    };
    m["repl-backlog-size"] = [](const ConfigContext& ctx, std::string_view n,
                                std::string_view v) -> MaybeReply {
      // Read as a plain number, unlike the two max-backlog-bytes settings below, which go through
      // memory_value. Zero is refused here but accepted for repl-backlog-ttl.
      std::optional<uint64_t> s = read_unsigned(v, U64);
      if (!s || *s == 0) return set_failed(n, "argument must be a positive integer");
      ctx.services.repl.repl_backlog_size.store(*s, R);
      return Reply::ok();
    };
    m["repl-backlog-ttl"] = [](const ConfigContext& ctx, std::string_view n,
                               std::string_view v) -> MaybeReply {
      std::optional<uint64_t> t = read_unsigned(v, U64);
      if (!t) return set_failed(n, "argument must be a non-negative integer");
      ctx.services.repl.repl_backlog_ttl.store(*t, R);
      return Reply::ok();
    };
    m["repl-replica-max-backlog-bytes"] = [](const ConfigContext& ctx, std::string_view n,
                                             std::string_view v) -> MaybeReply {
      std::optional<uint64_t> b = config::memory_value(v);
      // The bound of 1 excludes zero, so neither this limit nor the one for replicas in sync can
      // be set to 0. They are separate values, and setting one leaves the other alone.
      if (!b || *b < 1) return set_failed(n, "argument must be a memory value of at least 1 byte");
      ctx.services.repl.repl_replica_max_backlog_bytes.store(*b, R);
      return Reply::ok();
    };
    m["repl-replica-sync-max-backlog-bytes"] = [](const ConfigContext& ctx, std::string_view n,
                                                  std::string_view v) -> MaybeReply {
      std::optional<uint64_t> b = config::memory_value(v);
      if (!b || *b < 1) return set_failed(n, "argument must be a memory value of at least 1 byte");
      ctx.services.repl.repl_replica_sync_max_backlog_bytes.store(*b, R);
      return Reply::ok();
    };
    m["repl-diskless-load"] = [](const ConfigContext& ctx, std::string_view n,
                                 std::string_view v) -> MaybeReply {
      // The accepted words collapse into one flag, so the word itself is not kept. A result of
      // false is a valid answer; only an empty optional means an unknown word.
      std::optional<bool> flush = in_force::flush_before_load(v);
      if (!flush) return set_failed(n, "argument must be one of: disabled, on-empty-db, swapdb, flushdb");
      ctx.services.repl.flush_before_load.store(*flush, R);
      return Reply::ok();
    };
    m["hll-write-format"] = [](const ConfigContext& ctx, std::string_view n,
                               std::string_view v) -> MaybeReply {
      std::string f = base::ascii_lower(v);
      // Compared without regard to case. "redis" turns the flag on and "legacy" turns it off.
      if (f != "redis" && f != "legacy") {
        return set_failed(n, "argument(s) must be one of the following: legacy redis");
      }
      ctx.services.repl.hll_redis.store(f == "redis", R);
      return Reply::ok();
    };
    // Diagnostics, events and tracking.
    m["slowlog-max-len"] = [](const ConfigContext& ctx, std::string_view, std::string_view v) {
      // Goes through set_max_len, whereas the other slow log settings are stored straight into its
      // atomics.
      return unsigned_or_p<U64>(v, [&](uint64_t n) { ctx.services.slow_log->set_max_len(n); });
    };
    m["slowlog-log-slower-than"] = [](const ConfigContext& ctx, std::string_view,
                                      std::string_view v) -> MaybeReply {
      std::optional<int64_t> t = read_signed(v);
      if (!t) return err(NOT_AN_INTEGER);
      // A negative number becomes the OFF constant, because a plain cast of -1 would give a huge
      // threshold instead of a marker. Zero is kept as 0 and does not mean off.
      ctx.services.slow_log->log_slower_than_us.store(*t < 0 ? stats::slowlog::OFF : uint64_t(*t), R);
      return Reply::ok();
    };
    m["slowlog-entry-max-argc"] = [](const ConfigContext& ctx, std::string_view,
                                     std::string_view v) -> MaybeReply {
      std::optional<int64_t> a = read_signed(v);
      if (!a) return err(CANNOT_PARSE_INTEGER);
      // The lower bound is 2, so 1 is refused. With negatives excluded, the cast to uint64_t keeps
      // the value.
      if (*a < 2 || *a > 2147483647) return err("ERR argument must be between 2 and 2147483647 inclusive");
      ctx.services.slow_log->max_argc.store(uint64_t(*a), R);
      return Reply::ok();
    };
    m["slowlog-entry-max-string-len"] = [](const ConfigContext& ctx, std::string_view,
                                           std::string_view v) -> MaybeReply {
      std::optional<int64_t> l = read_signed(v);
      if (!l) return err(CANNOT_PARSE_INTEGER);
      if (*l < 1) return err("ERR argument must be between 1 and 9223372036854775807 inclusive");
      ctx.services.slow_log->max_string_len.store(uint64_t(*l), R);
      return Reply::ok();
    };
    m["acllog-max-len"] = [](const ConfigContext& ctx, std::string_view, std::string_view v) {
      return unsigned_or_p<U64>(v, [&](uint64_t n) { ctx.services.acllog_max_len.store(n, R); });
    };
    m["tracking-table-max-keys"] = [](const ConfigContext& ctx, std::string_view, std::string_view v) {
      // The keys that no longer fit are dropped and their clients told.
      return unsigned_or_p<U64>(v, [&](uint64_t n) {
        // The setting is stored before the table is trimmed, so the limit is already the new one
        // while apply_max_keys works, and the reply is built after both steps.
        ctx.services.tracking_max_keys.store(n, R);
        tracking::apply_max_keys(n);
      });
    };
    m["notify-keyspace-events"] = [](const ConfigContext&, std::string_view n,
                                     std::string_view v) -> MaybeReply {
      // The text is parsed completely before the store, so one that is refused leaves the current
      // event flags in force.
      std::optional<uint32_t> flags = in_force::parse_ks_flags_strict(v);
      if (!flags) return set_failed(n, in_force::KS_FLAGS_HINT);
      in_force::KS_FLAGS.store(*flags, R);
      return Reply::ok();
    };
    // Streams and backups.
    m["stream-idmp-maxsize"] = [](const ConfigContext&, std::string_view, std::string_view v) -> MaybeReply {
      std::optional<int64_t> s = read_signed(v);
      // Two stages give two messages: "abc" cannot be parsed, while 0 and 10001 are integers
      // outside the range. stream-idmp-duration works the same way with 86400 as its upper end.
      if (!s) return err(CANNOT_PARSE_INTEGER);
      if (*s < 1 || *s > 10000) return err("ERR argument must be between 1 and 10000 inclusive");
      in_force::IDMP_DEFAULT_MAXSIZE.store(*s, R);
      return Reply::ok();
    };
    m["stream-idmp-duration"] = [](const ConfigContext&, std::string_view, std::string_view v) -> MaybeReply {
      std::optional<int64_t> d = read_signed(v);
      if (!d) return err(CANNOT_PARSE_INTEGER);
      if (*d < 1 || *d > 86400) return err("ERR argument must be between 1 and 86400 inclusive");
      in_force::IDMP_DEFAULT_DURATION.store(*d, R);
      return Reply::ok();
    };
    m["backup-sealed-ttl"] = [](const ConfigContext&, std::string_view, std::string_view v) -> MaybeReply {
      std::optional<int64_t> t = read_signed(v);
      if (!t) return err(CANNOT_PARSE_INTEGER);
      // There is no upper test because read_signed already ends at the number named in the
      // message. Zero is allowed.
      if (*t < 0) return err("ERR argument must be between 0 and 9223372036854775807 inclusive");
      in_force::BACKUP_SEALED_TTL.store(uint64_t(*t), R);
      return Reply::ok();
    };
    // Cluster.
    m["cluster-announce-hostname"] = set_cluster_hostname;
    m["cluster-announce-client-port"] = [](const ConfigContext& ctx, std::string_view,
                                           std::string_view v) -> MaybeReply {
      // Port 0 passes, since only the upper bound is tested. No listener is moved: the number is
      // only handed to the cluster settings as the announced port.
      std::optional<uint64_t> p = read_unsigned(v, U16);
      if (!p) return err(PORT_RANGE);
      ctx.services.cluster.set_my_announced_client_port(uint16_t(*p));
      return Reply::ok();
    };
    m["cluster-preferred-endpoint-type"] = [](const ConfigContext& ctx, std::string_view n,
                                              std::string_view v) -> MaybeReply {
      // The parsed code is what set_endpoint receives; the three words in the message are the
      // choices offered to the caller.
      std::optional<uint8_t> e = in_force::parse_endpoint(v);
      if (!e)
        return set_failed(n, "argument(s) must be one of the following: ip, hostname, unknown-endpoint");
      ctx.services.cluster.set_endpoint(*e);
      return Reply::ok();
    };
    m["cluster-replica-validity-factor"] = [](const ConfigContext& ctx, std::string_view,
                                              std::string_view v) -> MaybeReply {
      std::optional<int64_t> f = read_signed(v);
      // Text that is no number and a negative number share this message, and 0 is a valid factor.
      if (!f || *f < 0) return err("ERR argument must be between 0 and 9223372036854775807 inclusive");
      ctx.services.cluster.set_replica_validity_factor(uint64_t(*f));
      return Reply::ok();
    };
    m["cluster-slot-migration-handoff-max-lag-bytes"] = [](const ConfigContext&, std::string_view n,
                                                           std::string_view v) -> MaybeReply {
      std::optional<uint64_t> b = config::memory_value(v);
      // Held to the signed maximum although the variable is stored as unsigned, so sizes from
      // 9223372036854775808 up are refused.
      if (!b || *b > uint64_t(I64)) return set_failed(n, "argument must be a memory value");
      in_force::HANDOFF_MAX_LAG_BYTES.store(*b, R);
      return Reply::ok();
    };
    m["cluster-slot-migration-write-pause-timeout"] = [](const ConfigContext&, std::string_view n,
                                                         std::string_view v) -> MaybeReply {
      std::optional<int64_t> t = read_signed(v);
      // The signed read refuses what is above the signed maximum, and this test refuses what is
      // below zero. After both, the cast to uint64_t is exact.
      if (!t || *t < 0) return set_failed(n, "argument must be between 0 and 9223372036854775807 inclusive");
      in_force::WRITE_PAUSE_TIMEOUT_MS.store(uint64_t(*t), R);
      return Reply::ok();
    };
    // Settings that cannot change at run time.
    for (std::string_view name : {"pidfile",
                                  "logfile",
                                  "aclfile",
                                  "daemonize",
                                  "databases",
                                  "log-format",
                                  "unixsocket",
                                  "supervised",
                                  "io-threads",
                                  "tcp-backlog",
                                  "appenddirname",
                                  "appendfilename",
                                  "set-proc-title",
                                  "tls-cluster",
                                  "cluster-enabled",
                                  "cluster-config-file",
                                  "cluster-announce-ip",
                                  "cluster-node-timeout",
                                  "cluster-announce-port",
                                  "cluster-announce-bus-port",
                                  "cluster-require-full-coverage",
                                  "cluster-bus-port-protected-mode",
                                  "cluster-bus-secret"}) {
      // The handler finds the setting by the name passed to it, so one function serves the list. A
      // name added here also needs a row in config_rows, or even setting its present value is
      // refused.
      m[name] = set_immutable;
    }
    return m;
  }();
  return t;
}

}  // namespace

// Shared with config_set_global.cpp, so refusals from both tables have the same form. The name is
// quoted as the caller passed it, and the text follows the dash unchanged.
Reply set_failed(std::string_view name, std::string_view text) {
  return Reply::error("ERR CONFIG SET failed (possibly related to argument '" + std::string(name) + "') - " +
                      std::string(text));
}

// Gives the live value as text, not the remembered one, so a change made under the option's main
// name shows here too. An empty result means that the name is no alias.
std::optional<std::string> alias_in_force(const ConfigContext& ctx, std::string_view name) {
  std::optional<std::string_view> option = config::option_of_alias(name);
  if (!option) return std::nullopt;
  // The port is the only alias answered as a number. Any other known alias is answered as yes or
  // no from the preamble flag, matching the branches in set_option_alias.
  if (*option == "replica-announced-port") return std::to_string(ctx.services.repl.replica_announced_port.load(R));
  return in_force::AOF_PREAMBLE.load(R) ? "yes" : "no";
}

MaybeReply config_set_table(const ConfigContext& ctx, std::string_view name, std::string_view value) {
  // The names are the reader's: config::option_of_alias knows them.
  if (config::option_of_alias(name)) return set_option_alias(ctx, name, value);
  // The keys are lower case and the lookup is exact, so a name in another case is not found. Not
  // found gives an empty result and not an error, which lets the caller try elsewhere, for example
  // in config_set_global.
  auto it = table().find(name);
  if (it == table().end()) return std::nullopt;
  return it->second(ctx, name, value);
}

// Port 0 asks for no TLS listener, which is already the case in this build, so it is answered OK
// without changing anything. Any other port is an error.
Reply config_set_tls_port(uint16_t port) {
  if (port == 0) return Reply::ok();
  return Reply::error("ERR this build has no TLS (the `tls` feature)");
}

// Follows the same rule as config_set_tls_port: "no" matches the state of this build and succeeds,
// "yes" cannot be honoured and is refused.
Reply config_set_tls_replication(bool on) {
  if (!on) return Reply::ok();
  return Reply::error("ERR this build has no TLS (the `tls` feature)");
}

}  // namespace velmor::commands::server
