// Config::apply_directive: the vocabulary of the configuration file.
//
// 131 directive names: 98 set one of 85 options (13 of them are other
// servers' names for the same option), 9 are settings this server fixes or
// does not support, 23 are other servers' settings handed to the run-time
// setter, and tracking-table-max-keys sets a process-wide default. Any other
// name falls to the run-time settings and the remembered names of other
// servers. Every value is read and checked before the precedence test, so a
// bad line is refused even when the command line overrides it.
#include <array>
#include <atomic>
#include <limits>
#include <variant>

#include "config/remembered.h"
#include "config/reply.h"
#include "config/config.h"
#include "config/options_table.h"
#include "config/redis_settings.h"
#include "config/settings_in_force.h"
#include "config/value_grammar.h"

namespace velmor::config {

namespace {
// Constant-initialized to null, so a read before registration, even from another static
// initializer, finds null and not an indeterminate pointer.
constinit std::atomic<RunTimeSetter> RUN_TIME_SETTER{nullptr};
}  // namespace

// The release store pairs with the acquire load in set_at_run_time: a thread that sees the pointer
// also sees what the registering thread wrote before it. A second call replaces the setter, and
// null takes it out.
void register_run_time_setter(RunTimeSetter setter) noexcept {
  RUN_TIME_SETTER.store(setter, std::memory_order_release);
}

// An empty result has two sources, no setter registered or a setter that returned nothing itself,
// and callers cannot tell them apart. Both count as "the name is not known at run time".
MaybeReply set_at_run_time(std::string_view name, std::string_view value) {
  // Loaded once into a local, so the null test and the call use the same pointer even if another
  // thread registers in between.
  RunTimeSetter setter = RUN_TIME_SETTER.load(std::memory_order_acquire);
  return setter != nullptr ? setter(name, value) : std::nullopt;
}


namespace {

using Result = DirectiveResult;

// How the text is read, which is not always the type stored: u64, i64 and memory all end in a
// uint64_t field, the others in uint32_t, uint16_t, bool and std::string. A row's rule must agree
// with the type of its option's field, because store_field selects the field by type.
enum class Rule : uint8_t { u64, u32, u16, i64, memory, yes_no, text };

// One row of the table: the name as written in the file, how to read its value, and the option it
// sets. Rows may share an option: "appendonly" and "aof" write the same field, and an "aof" given
// on the command line overrides both.
struct Typed {
  std::string_view directive;
  Rule rule;
  std::string_view option;
  // Another server's name for the option that CONFIG GET shows under this
  // name and CONFIG SET sets (option_of_alias): a start remembers the line
  // too, so the name shows again.
  bool remembered = false;
};

// clang-format off
constexpr Typed TYPED[] = {
  {"threads", Rule::u64, "threads"},
  {"databases", Rule::u64, "databases"},
  {"maxmemory-samples", Rule::u64, "maxmemory-samples"},
  {"aof-rewrite-percentage", Rule::u64, "aof-rewrite-percentage"},
  {"auto-aof-rewrite-percentage", Rule::u64, "aof-rewrite-percentage"},
  {"slowlog-max-len", Rule::u64, "slowlog-max-len"},
  {"slowlog-entry-max-argc", Rule::u64, "slowlog-entry-max-argc"},
  {"slowlog-entry-max-string-len", Rule::u64, "slowlog-entry-max-string-len"},
  {"acllog-max-len", Rule::u64, "acllog-max-len"},
  {"cluster-node-timeout", Rule::u64, "cluster-node-timeout"},
  {"cluster-replica-validity-factor", Rule::u64, "cluster-replica-validity-factor"},
  {"cluster-slot-migration-write-pause-timeout", Rule::u64, "cluster-slot-migration-write-pause-timeout"},
  {"repl-timeout", Rule::u64, "repl-timeout"},
  {"repl-backlog-ttl", Rule::u64, "repl-backlog-ttl"},
  {"repl-ping-replica-period", Rule::u64, "repl-ping-replica-period"},
  {"repl-ping-slave-period", Rule::u64, "repl-ping-replica-period"},
  {"replica-full-sync-guard-ratio", Rule::u64, "replica-full-sync-guard-ratio"},
  {"min-replicas-max-lag", Rule::u64, "min-replicas-max-lag"},
  {"min-slaves-max-lag", Rule::u64, "min-replicas-max-lag"},
  {"shutdown-timeout", Rule::u64, "shutdown-timeout"},
  {"stream-idmp-duration", Rule::u64, "stream-idmp-duration"},
  {"stream-idmp-maxsize", Rule::u64, "stream-idmp-maxsize"},
  {"backup-sealed-ttl", Rule::u64, "backup-sealed-ttl"},
  {"slowlog-log-slower-than", Rule::i64, "slowlog-log-slower-than"},
  {"lfu-log-factor", Rule::u32, "lfu-log-factor"},
  {"lfu-decay-time", Rule::u32, "lfu-decay-time"},
  {"active-defrag-threshold-lower", Rule::u32, "active-defrag-threshold-lower"},
  {"active-defrag-cycle-max", Rule::u32, "active-defrag-cycle-max"},
  {"min-replicas-to-write", Rule::u32, "min-replicas-to-write"},
  {"min-slaves-to-write", Rule::u32, "min-replicas-to-write"},
  {"replica-priority", Rule::u32, "replica-priority"},
  {"slave-priority", Rule::u32, "replica-priority"},
  {"port", Rule::u16, "port"},
  {"tls-port", Rule::u16, "tls-port"},
  {"replica-announced-port", Rule::u16, "replica-announced-port"},
  {"replica-announce-port", Rule::u16, "replica-announced-port", true},
  {"slave-announce-port", Rule::u16, "replica-announced-port", true},
  {"cluster-announce-port", Rule::u16, "cluster-announce-port"},
  {"cluster-announce-client-port", Rule::u16, "cluster-announce-client-port"},
  {"cluster-announce-bus-port", Rule::u16, "cluster-announce-bus-port"},
  {"maxmemory", Rule::memory, "maxmemory"},
  {"aof-rewrite-min-size", Rule::memory, "aof-rewrite-min-size"},
  {"auto-aof-rewrite-min-size", Rule::memory, "aof-rewrite-min-size"},
  {"active-defrag-ignore-bytes", Rule::memory, "active-defrag-ignore-bytes"},
  {"repl-backlog-size", Rule::memory, "repl-backlog-size"},
  {"repl-replica-max-backlog-bytes", Rule::memory, "repl-replica-max-backlog-bytes"},
  {"repl-replica-sync-max-backlog-bytes", Rule::memory, "repl-replica-sync-max-backlog-bytes"},
  {"cluster-slot-migration-handoff-max-lag-bytes", Rule::memory, "cluster-slot-migration-handoff-max-lag-bytes"},
  {"aof", Rule::yes_no, "aof"},
  {"appendonly", Rule::yes_no, "aof"},
  {"aof-preamble", Rule::yes_no, "aof-preamble"},
  {"aof-use-rdb-preamble", Rule::yes_no, "aof-preamble", true},
  {"lua-parallel-scripts", Rule::yes_no, "lua-parallel-scripts"},
  {"protected-mode", Rule::yes_no, "protected-mode"},
  {"activedefrag", Rule::yes_no, "activedefrag"},
  {"key-access-tracking", Rule::yes_no, "key-access-tracking"},
  {"replica-announced", Rule::yes_no, "replica-announced"},
  {"cluster-enabled", Rule::yes_no, "cluster-enabled"},
  {"cluster-require-full-coverage", Rule::yes_no, "cluster-require-full-coverage"},
  {"cluster-bus-port-protected-mode", Rule::yes_no, "cluster-bus-port-protected-mode"},
  {"tls-cluster", Rule::yes_no, "tls-cluster"},
  {"tls-replication", Rule::yes_no, "tls-replication"},
  {"update-check", Rule::yes_no, "update-check"},
  {"dir", Rule::text, "dir"},
  {"logfile", Rule::text, "logfile"},
  {"requirepass", Rule::text, "requirepass"},
  {"aclfile", Rule::text, "aclfile"},
  {"masterauth", Rule::text, "masterauth"},
  {"primaryauth", Rule::text, "masterauth"},
  {"masteruser", Rule::text, "masteruser"},
  {"primaryuser", Rule::text, "masteruser"},
  {"tls-cert-file", Rule::text, "tls-cert-file"},
  {"tls-key-file", Rule::text, "tls-key-file"},
  {"tls-ca-cert-file", Rule::text, "tls-ca-cert-file"},
  {"tls-client-cert-file", Rule::text, "tls-client-cert-file"},
  {"tls-client-key-file", Rule::text, "tls-client-key-file"},
  {"cluster-announce-ip", Rule::text, "cluster-announce-ip"},
  {"cluster-bus-secret", Rule::text, "cluster-bus-secret"},
  {"cluster-config-file", Rule::text, "cluster-config-file"},
  {"preload-file", Rule::text, "preload-file"},
};
// clang-format on

// Settings of other servers that are handed to the run-time setter and
// always reported as without effect here.
constexpr std::array<std::string_view, 23> HANDED_ON = {"hz",
                                                        "dynamic-hz",
                                                        "io-threads",
                                                        "io-threads-do-reads",
                                                        "rdbcompression",
                                                        "appenddirname",
                                                        "activerehashing",
                                                        "lazyfree-lazy-eviction",
                                                        "lazyfree-lazy-server-del",
                                                        "lazyfree-lazy-user-del",
                                                        "repl-disable-tcp-nodelay",
                                                        "repl-diskless-sync",
                                                        "repl-diskless-sync-delay",
                                                        "replica-serve-stale-data",
                                                        "no-appendfsync-on-rewrite",
                                                        "stop-writes-on-bgsave-error",
                                                        "always-show-logo",
                                                        "set-proc-title",
                                                        "proc-title-template",
                                                        "supervised",
                                                        "tcp-backlog",
                                                        "timeout",
                                                        "tcp-keepalive"};

// Run-time settings applied from the file without a warning.
constexpr std::array<std::string_view, 8> QUIETLY_APPLIED = {"maxclients",
                                                             "rdbchecksum",
                                                             "latency-tracking",
                                                             "ts-duplicate-policy",
                                                             "aof-ack-after-write",
                                                             "lazyfree-lazy-expire",
                                                             "latency-monitor-threshold",
                                                             "latency-tracking-info-percentiles"};

// A directive whose value is one word of a fixed list. The directive is also the option's name,
// and that option's field must be a std::string. The words must be lower case here, because the
// input is lowered before it is compared.
struct Enum {
  std::string_view directive;
  std::vector<std::string_view> words;
  std::string_view refusal_tail;  // after "invalid value '<v>' for '<name>': "
};

// Built on the first call, with the thread-safe initialization of a local static, and then shared.
// The rows hold vectors, so the list cannot be a constexpr array as TYPED is. sets_an_option walks
// it too, so a new row is known there at once.
const std::vector<Enum>& enums() {
  static const std::vector<Enum> list = {
      {"loglevel",
       {"debug", "verbose", "notice", "warning", "nothing", "info", "warn", "error"},
       "expected debug, verbose, notice, warning or nothing"},
      {"log-format", {"text", "json"}, "expected text or json"},
      {"appendfsync", {"always", "everysec", "no"}, "expected always, everysec or no"},
      {"hll-write-format", {"legacy", "redis"}, "expected legacy or redis"},
      {"tls-auth-clients", {"yes", "no", "optional"}, "expected yes, no or optional"},
      {"maxmemory-policy",
       {"volatile-lru", "allkeys-lru", "volatile-lfu", "allkeys-lfu", "volatile-lrm", "allkeys-lrm",
        "volatile-random", "allkeys-random", "volatile-ttl", "noeviction"},
       "expected one of volatile-lru, allkeys-lru, volatile-lfu, allkeys-lfu, volatile-lrm, allkeys-lrm, "
       "volatile-random, allkeys-random, volatile-ttl, noeviction"},
      {"repl-diskless-load",
       {"disabled", "on-empty-db", "swapdb", "flushdb"},
       "expected disabled, on-empty-db, swapdb or flushdb"},
  };
  return list;
}

// Takes the value before the name, the reverse of invalid_value. Both are string_views, so swapped
// arguments would compile and only garble the message.
std::string quoted_msg(std::string_view value, std::string_view name, std::string_view tail) {
  return invalid_value(name, value) + ": " + std::string(tail);
}

// One text for a failed numeric read, whether the value was malformed or too large.
std::string not_a_number(std::string_view value, std::string_view name) {
  return quoted_msg(value, name, "not a number in range");
}

// The name between single quotes.
std::string in_quotes(std::string_view name) {
  std::string out;
  // Room for both quotes, so 'bind' reserves 4 + 2 = 6 characters.
  out.reserve(name.size() + 2);
  out.push_back('\'');
  out.append(name);
  out.push_back('\'');
  return out;
}

// Only builds the text; the caller wraps it in Result::warning, so the line still counts as
// accepted.
std::string no_effect(std::string_view name, std::string_view reason) {
  return in_quotes(name) + " is accepted but has no effect: " + std::string(reason);
}

// The single value of a directive, or its refusal.
std::optional<Result> single(std::string_view name, const std::vector<std::string>& values) {
  // An empty result from this function means exactly one value, and callers read values[0] only
  // after that. An empty string counts as a value: it passes here and is left to the directive's
  // own rule.
  if (values.empty()) return Result::refused(in_quotes(name) + " needs a value");
  if (values.size() > 1) {
    return Result::refused(in_quotes(name) + " takes one value, " + std::to_string(values.size()) +
                           " were given");
  }
  return std::nullopt;
}

// Puts one space between the values: {"900", "1"} gives "900 1", and no values give an empty
// string. Quoting in the file is not restored, so {"a b", "c"} and {"a", "b c"} both give "a b c".
std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(' ');
    out += values[i];
  }
  return out;
}

// T must be exactly the field's type, which is why callers spell it out instead of letting it be
// deduced from the value. The option must be in the options table, since the entry found is used
// directly.
template <class T>
void store_field(Config& c, std::string_view option, T value) {
  const options::OptionDef* def = options::find(option);
  // The table's field is a variant of pointers to Config members. std::get picks the alternative
  // for T and throws std::bad_variant_access when the option's field has another type.
  c.*std::get<T Config::*>(def->field) = std::move(value);
}

// Reads and checks the value, then writes one field of c unless the command line gave that option.
// Nothing outside c changes, so apply_typed can run it a second time on a temporary Config. Limits
// go by t.option and messages mostly by name, so an alias has its option's limits but is refused
// under the name the user wrote.
Result read_typed(Config& c, const Typed& t, std::string_view name, const std::string& value,
                  const GivenIds& given) {
  std::string id = options::id_of(t.option);
  // True when the command line gave the option, so the value already in c is kept. Each case asks
  // this only after its checks have passed.
  auto keep = [&] { return given_on_command_line(given, id); };
  switch (t.rule) {
    case Rule::u64: {
      std::optional<uint64_t> n = read_unsigned(value, std::numeric_limits<uint64_t>::max());
      if (!n) return Result::refused(not_a_number(value, name));
      // Together with the next test this limits databases to 1 through MAX_DATABASES. For threads
      // only the upper limit is checked here.
      if (t.option == "databases" && *n < 1) return Result::refused("'databases' must be at least 1");
      if (t.option == "databases" && *n > config::MAX_DATABASES) return Result::refused(config::TOO_MANY_DATABASES);
      if (t.option == "threads" && *n > config::MAX_THREADS) return Result::refused(config::TOO_MANY_THREADS);
      // Both ends are included: 1 and 64 pass, 0 and 65 are refused.
      if (t.option == "maxmemory-samples" && (*n < 1 || *n > 64)) {
        return Result::refused("'maxmemory-samples' must be between 1 and 64");
      }
      if (!keep()) store_field<uint64_t>(c, t.option, *n);
      return Result::applied();
    }
    case Rule::u32: {
      // The largest uint32_t, so the cast at the store below cannot cut anything off.
      std::optional<uint64_t> n = read_unsigned(value, 4294967295u);
      if (!n) return Result::refused(not_a_number(value, name));
      // This option is held to the signed 32-bit range although its field is unsigned: 2147483647
      // passes, while 2147483648 fits the field but is refused. "slave-priority" maps to the same
      // option and meets the same limit.
      if (t.option == "replica-priority" && *n > 2147483647u) {
        return Result::refused(
            quoted_msg(std::to_string(*n), name, "argument must be between 0 and 2147483647 inclusive"));
      }
      if (!keep()) store_field<uint32_t>(c, t.option, static_cast<uint32_t>(*n));
      return Result::applied();
    }
    case Rule::u16: {
      // The largest uint16_t: 65535 passes, 65536 is refused here and is never wrapped to 0 by the
      // cast.
      std::optional<uint64_t> n = read_unsigned(value, 65535);
      if (!n) return Result::refused(not_a_number(value, name));
      if (!keep()) store_field<uint16_t>(c, t.option, static_cast<uint16_t>(*n));
      return Result::applied();
    }
    // Read as signed but stored in an unsigned field. 10000 stays 10000, while -1 and -500 both
    // become 18446744073709551615.
    case Rule::i64: {
      std::optional<int64_t> n = read_signed(value);
      if (!n) return Result::refused(not_a_number(value, name));
      // A negative threshold turns the slow log off, stored as all ones.
      if (!keep()) store_field<uint64_t>(c, t.option, *n < 0 ? UINT64_MAX : static_cast<uint64_t>(*n));
      return Result::applied();
    }
    case Rule::memory: {
      Parsed<uint64_t> n = parse_memory(name, value);
      // parse_memory was given the name and writes the whole message, so its error is passed on
      // without quoted_msg.
      if (!n) return Result::refused(n.error);
      if (!keep()) store_field<uint64_t>(c, t.option, *n.value);
      return Result::applied();
    }
    case Rule::yes_no: {
      Parsed<bool> b = parse_yes_no(value);
      // Tests whether the word could be read, not what it says: "no" is a successful read whose
      // *b.value is false.
      if (!b) return Result::refused(quoted_msg(value, name, "argument must be 'yes' or 'no'"));
      if (!keep()) store_field<bool>(c, t.option, *b.value);
      return Result::applied();
    }
    // Any text is taken as it is, the empty string included; no path or file is checked at this
    // point.
    case Rule::text:
      if (!keep()) store_field<std::string>(c, t.option, value);
      return Result::applied();
  }
  // Every case above returns, so this is reached only by a Rule value outside the enumerators.
  return Result::applied();
}

// Stores the option, then remembers the line under the alias as written when the row asks for it.
// Remembered names live outside c, so they are touched only when reach is everything; a trial run
// such as directive_refusal leaves no trace.
Result apply_typed(Config& c, const Typed& t, std::string_view name, const std::string& value,
                   const GivenIds& given, DirectiveReach reach) {
  // Must come before remembering, so that a refused value is never shown by CONFIG GET.
  Result r = read_typed(c, t, name, value, given);
  if (!t.remembered || r.is_refused() || reach != DirectiveReach::everything) return r;
  // A line the command line overrides with another value never acted:
  // CONFIG GET must not show it, nor CONFIG REWRITE write it back.
  if (given_on_command_line(given, options::id_of(t.option))) {
    // Reads the line into a fresh Config with no command-line options, so the value is really
    // stored there and can be compared with the one in c. With 7000 given on the command line,
    // "replica-announce-port 7000" is remembered and "replica-announce-port 7001" is not. This
    // relies on c already holding the command line's values.
    Config line;
    (void)read_typed(line, t, name, value, {});
    // The lambda is generic because the member's type depends on the option; the same member
    // pointer is applied to both sets, so values are compared after parsing, not as text.
    const bool same = std::visit([&](auto field) { return line.*field == c.*field; },
                                 options::find(t.option)->field);
    if (!same) return r;
  }
  remember_config(name, value);
  return r;
}

// The directives with rules of their own: word lists, checked texts, lists,
// fixed settings. Nothing when the name is none of them.
std::optional<Result> apply_own_rule(Config& c, std::string_view name, const std::vector<std::string>& values,
                                     const GivenIds& given, DirectiveReach reach) {
  // Takes the option's name, which may differ from the directive: "slaveof" has to ask about
  // "replicaof".
  auto keep = [&](std::string_view option) { return given_on_command_line(given, options::id_of(option)); };

  for (const Enum& e : enums()) {
    if (e.directive != name) continue;
    if (auto r = single(name, values)) return r;
    // Lowered before both the comparison and the store: "EVERYSEC" is kept as "everysec", and a
    // refusal quotes the lowered word.
    std::string word = ascii_lower(values[0]);
    bool ok = false;
    for (std::string_view w : e.words) ok = ok || w == word;
    if (!ok) return Result::refused(quoted_msg(word, name, e.refusal_tail));
    if (!keep(name)) store_field<std::string>(c, name, word);
    // The word "no" has been stored by now, unless overridden; the warning adds to the setting and
    // does not replace it.
    if (name == "appendfsync" && word == "no") {
      return Result::warning("'appendfsync no' syncs the append-only file once a second, as 'everysec' does");
    }
    return Result::applied();
  }

  if (name == "cluster-preferred-endpoint-type") {
    if (auto r = single(name, values)) return r;
    // The parsed result serves only as a check. What is stored is the lowered text, since the
    // option's field is a string.
    if (!in_force::parse_endpoint(values[0])) {
      return Result::refused(
          "'cluster-preferred-endpoint-type' must be ip, hostname or unknown-endpoint, not '" + values[0] +
          "'");
    }
    if (!keep(name)) store_field<std::string>(c, name, ascii_lower(values[0]));
    return Result::applied();
  }
  // Here only a wrong number of values is refused. A word that does not parse is stored in lower
  // case and the line is reported as applied.
  if (name == "replica-full-sync-guard") {
    if (auto r = single(name, values)) return r;
    // Every word CONFIG SET takes ("no" for off, any case), kept under the
    // name CONFIG GET shows; any other word is left to the start's check.
    std::optional<uint8_t> mode = in_force::parse_full_sync_guard(values[0]);
    if (!keep(name)) {
      store_field<std::string>(c, name,
                               mode ? std::string(in_force::full_sync_guard_name(*mode)) : ascii_lower(values[0]));
    }
    return Result::applied();
  }
  if (name == "io-model") {
    if (auto r = single(name, values)) return r;
    std::string word = ascii_lower(values[0]);
    // Left unset on purpose: each branch below either assigns it or returns, so the store never
    // reads it uninitialized.
    IoModel model;
    if (word == "auto") {
      model = IoModel::automatic;
    } else if (word == "uring") {
      model = IoModel::uring;
    } else if (word == "evloop") {
      model = IoModel::evloop;
    } else {
      return Result::refused(quoted_msg(word, "io-model", "expected auto, uring or evloop"));
    }
    if (!keep(name)) c.io_model = model;
    return Result::applied();
  }

  if (name == "backupdirname") {
    if (auto r = single(name, values)) return r;
    if (values[0].empty()) return Result::refused("'backupdirname' cannot be empty");
    if (!keep(name)) c.backupdirname = values[0];
    return Result::applied();
  }
  if (name == "update-check-url") {
    if (auto r = single(name, values)) return r;
    if (values[0].rfind("https://", 0) != 0) {
      return Result::refused("'update-check-url' must be an https:// URL, not '" + values[0] + "'");
    }
    if (!keep(name)) c.update_check_url = values[0];
    return Result::applied();
  }
  if (name == "cluster-announce-hostname") {
    if (auto r = single(name, values)) return r;
    if (!in_force::valid_hostname(values[0])) {
      return Result::refused("'cluster-announce-hostname' may only have letters, digits, '-' and '.', not '" +
                             values[0] + "'");
    }
    if (!keep(name)) c.cluster_announce_hostname = values[0];
    return Result::applied();
  }
  if (name == "notify-keyspace-events") {
    if (auto r = single(name, values)) return r;
    // Parsed only to check it. The flags are stored as the user wrote them, not in a normalized
    // order.
    if (!in_force::parse_ks_flags_strict(values[0])) {
      return Result::refused(quoted_msg(values[0], name, in_force::KS_FLAGS_HINT));
    }
    if (!keep(name)) c.notify_keyspace_events = values[0];
    return Result::applied();
  }

  if (name == "bind") {
    // Several values are allowed, unlike most directives, so single() is not used. Only the first
    // one is taken.
    if (values.empty()) return Result::refused("'bind' needs an address");
    // Set before the precedence test, so it records a bind line in the file even when the command
    // line's address stays in force.
    c.bind_explicit = true;
    // Leading dashes are dropped from the address: "-host" is stored as "host".
    std::string_view address = values[0];
    while (!address.empty() && address.front() == '-') address.remove_prefix(1);
    if (!keep("bind")) c.bind = std::string(address);
    // Built after the store, so c.bind names the address really in use, which is the command
    // line's when that overrides the file.
    if (values.size() > 1) {
      return Result::warning("'bind' lists " + std::to_string(values.size()) +
                             " addresses; Velmor listens on one, and uses '" + c.bind + "'");
    }
    return Result::applied();
  }
  if (name == "replicaof" || name == "slaveof") {
    // The host and port arrive as two separate values. "replicaof no one" has two as well, but is
    // refused by the next test because "one" is not a number.
    if (values.size() != 2) return Result::refused(in_quotes(name) + " takes a host and a port");
    // The port is only checked here; replicaof keeps both words as text.
    if (!read_unsigned(values[1], 65535)) return Result::refused(not_a_number(values[1], name));
    if (!keep("replicaof")) c.replicaof = values;
    return Result::applied();
  }
  if (name == "tls-auth-clients-allowed-names") {
    // The values are joined first, so the names may come as several words or as one quoted text.
    // What is stored is the parsed list joined again, not the line as written.
    Parsed<std::vector<std::string>> names = allowed_names(joined(values));
    if (!names) return Result::refused("invalid value for '" + std::string(name) + "': " + names.error);
    if (!keep(name)) c.tls_auth_clients_allowed_names = joined(*names.value);
    return Result::applied();
  }

  // Other servers' settings, fixed or unsupported here: nothing is stored in
  // the option set, but a value taken is remembered as written, as CONFIG
  // SET remembers it (CONFIG GET shows it, CONFIG REWRITE keeps it).
  auto remember = [&](const std::string& value) {
    // The name is the one in the file, so "slave-read-only" is remembered under that spelling and
    // not under "replica-read-only".
    if (reach == DirectiveReach::everything) remember_config(name, value);
  };
  if (name == "save") {
    // Any number of values is taken, none included, and remembered before the warning is decided.
    // "save 900 1" is remembered as "900 1" and warns; a line with only empty values is applied
    // silently.
    remember(joined(values));
    for (const std::string& v : values) {
      if (!v.empty()) {
        return Result::warning(
            no_effect(name, "Velmor does not snapshot on a schedule — use `appendonly yes`, or BGSAVE"));
      }
    }
    return Result::applied();
  }
  if (name == "appendfilename") {
    if (auto r = single(name, values)) return r;
    // An exact, case-sensitive match: naming the fixed file is harmless and accepted, any other
    // name is refused.
    if (values[0] == "appendonly.aof") {
      remember(values[0]);
      return Result::applied();
    }
    return Result::refused(
        "'appendfilename' cannot be changed: the append-only file is always 'appendonly.aof'");
  }
  if (name == "dbfilename") {
    if (auto r = single(name, values)) return r;
    if (values[0] == "dump.vmr" || values[0] == "dump.rdb") {
      remember(values[0]);
      return Result::applied();
    }
    return Result::refused("'dbfilename' cannot be changed: the snapshot is always 'dump.vmr'");
  }
  if (name == "daemonize" || name == "replica-read-only" || name == "slave-read-only" ||
      name == "aof-load-truncated") {
    if (auto r = single(name, values)) return r;
    Parsed<bool> b = parse_yes_no(values[0]);
    if (!b) return Result::refused(quoted_msg(values[0], name, "argument must be 'yes' or 'no'"));
    // Refused before remember() below, so a rejected "yes" is not shown later.
    if (name == "daemonize" && *b.value) {
      return Result::refused("'daemonize yes' is not supported: Velmor runs in the foreground");
    }
    remember(values[0]);
    // The accepted value differs by name. "daemonize no" and "yes" for the other three match what
    // the server does and are applied silently; "no" for those three is remembered but warns.
    if (name == "daemonize" || *b.value) return Result::applied();
    return Result::warning(no_effect(name, name == "aof-load-truncated"
                                               ? "a truncated append-only file is always loaded"
                                               : "a replica is always read-only"));
  }
  if (name == "unixsocket" || name == "pidfile") {
    if (auto r = single(name, values)) return r;
    // Remembered in both cases; only a non-empty value draws the warning.
    remember(values[0]);
    if (values[0].empty()) return Result::applied();
    return Result::warning(no_effect(name, "not supported"));
  }

  for (std::string_view h : HANDED_ON) {
    if (h != name) continue;
    if (values.empty()) return Result::refused(in_quotes(name) + " needs a value");
    // The setter acts outside c, so a trial run stops before it. In that mode only a missing value
    // is refused, and a value the setter would reject goes unnoticed.
    if (reach == DirectiveReach::option_set_only) return Result::applied();
    std::string value = joined(values);
    MaybeReply reply = set_at_run_time(name, value);
    // The inner refused() is a free function that words the message from the setter's error;
    // Result::refused wraps it. This test comes before remember(), so a rejected value is not
    // kept.
    if (reply && reply->is_error()) return Result::refused(refused(name, value, reply->text()));
    // The run-time setter keeps only the names it knows already.
    if (!reply) remember(value);
    return Result::warning(no_effect(name, "Velmor has no such setting"));
  }
  if (name == "tracking-table-max-keys") {
    if (auto r = single(name, values)) return r;
    std::optional<uint64_t> n = read_unsigned(values[0], std::numeric_limits<uint64_t>::max());
    if (!n) return Result::refused(not_a_number(values[0], name));
    // The default lives outside the option set, so the number is checked in every mode but stored
    // only on a full run. The given set is not consulted here.
    if (reach == DirectiveReach::everything) {
      // Relaxed is enough for the number itself: this store publishes no other data with it.
      in_force::TRACKING_DEFAULT_MAX_KEYS.store(*n, std::memory_order_relaxed);
    }
    return Result::applied();
  }
  // Tells apply_directive that the name is none of these, which is different from an applied
  // result and lets the search go on.
  return std::nullopt;
}

// The directives of apply_own_rule that set an option.
constexpr std::array<std::string_view, 11> OWN_RULE_OPTIONS = {
    "cluster-preferred-endpoint-type", "replica-full-sync-guard", "io-model", "backupdirname",
    "update-check-url", "cluster-announce-hostname", "notify-keyspace-events", "bind",
    "replicaof", "slaveof", "tls-auth-clients-allowed-names"};

// Names no directive knows: run-time settings, then other servers' names.
Result fallback(std::string_view name, const std::vector<std::string>& values) {
  // Reached only when reach is everything, so it may call the setter and remember names. The
  // setter is asked first; the list of other servers' names counts only when the setter does not
  // know the name.
  if (values.empty()) return Result::refused(in_quotes(name) + " needs a value");
  std::string value = joined(values);
  MaybeReply reply = set_at_run_time(name, value);
  if (!reply) {
    // A "cluster-" name that the setter does not know is refused as unknown even if
    // is_redis_setting would recognize it, so it is never passed over with a mere warning.
    if (name.rfind("cluster-", 0) != 0 && config::redis_settings::is_redis_setting(name)) {
      config::remember_config(name, value);
      return Result::warning(no_effect(name, "Velmor has no such setting"));
    }
    return Result::refused("unknown directive '" + std::string(name) + "'");
  }
  if (reply->is_error()) return Result::refused(refused(name, value, reply->text()));
  // Tested before the remembered names, so these settings never draw the warning below.
  for (std::string_view q : QUIETLY_APPLIED) {
    if (q == name) return Result::applied();
  }
  // The setter took the value, but the name is among the remembered ones, so the line is reported
  // as having no effect.
  if (config::remembered_config(name)) {
    return Result::warning(no_effect(name, "Velmor has no such setting"));
  }
  return Result::applied();
}

}  // namespace

// Looks through the three tables for an exact match, aliases included. It is false for names that
// leave the option set alone, such as "save", "hz" and "tracking-table-max-keys". A new branch in
// apply_own_rule that sets an option must also be listed in OWN_RULE_OPTIONS, or it is missed
// here.
bool sets_an_option(std::string_view directive) {
  for (const Typed& t : TYPED) {
    if (t.directive == directive) return true;
  }
  for (const Enum& e : enums()) {
    if (e.directive == directive) return true;
  }
  for (std::string_view own : OWN_RULE_OPTIONS) {
    if (own == directive) return true;
  }
  return false;
}

// Answers only for rows marked remembered: "slave-announce-port" gives "replica-announced-port",
// while "appendonly" gives nothing although it too sets another option. The view points into the
// constant table and stays valid.
std::optional<std::string_view> option_of_alias(std::string_view name) {
  for (const Typed& t : TYPED) {
    if (t.remembered && t.directive == name) return t.option;
  }
  return std::nullopt;
}

// A dry run on a default Config that is thrown away, with no command-line options and without
// run-time effects. An empty result means only "not refused": warnings are dropped, and an unknown
// name also gives nothing.
std::optional<std::string> directive_refusal(std::string_view name, std::string_view value) {
  Config scratch;
  DirectiveResult r = scratch.apply_directive(name, {std::string(value)}, {}, DirectiveReach::option_set_only);
  if (r.is_refused()) return std::move(r.text);
  return std::nullopt;
}

// Tries TYPED, then the directives with their own rules, then the run-time fallback, and the first
// that knows the name decides. Names are compared exactly as passed, with no lowering of case
// here.
DirectiveResult Config::apply_directive(std::string_view name, const std::vector<std::string>& values,
                                        const GivenIds& given, DirectiveReach reach) {
  for (const Typed& t : TYPED) {
    if (t.directive != name) continue;
    // Guards the values[0] on the next line, which needs at least one value.
    if (auto r = single(name, values)) return *r;
    return apply_typed(*this, t, name, values[0], given, reach);
  }
  if (std::optional<Result> r = apply_own_rule(*this, name, values, given, reach)) return *r;
  // The fallback works only through run-time state, so a trial run ends here and reports an
  // unknown name as applied.
  if (reach == DirectiveReach::option_set_only) return Result::applied();
  return fallback(name, values);
}

}  // namespace velmor::config
