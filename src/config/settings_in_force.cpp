/*
 * Holds the live values behind CONFIG SET and CONFIG GET, with the parsers and printers that turn
 * option text into small numbers and back. At start-up seed_from clamps a copy of the options with
 * as_started, parses the textual ones and stores the results in process-wide atomics and in a
 * Services object. Numbers are relaxed atomics read without a lock, while texts sit behind their
 * owner's mutex. Changes to the node's cluster identity go to an attached backend, or to a local
 * own entry when there is none.
 */
#include "config/settings_in_force.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "base/loglevel.h"
#include "base/sha256.h"
#include "config/value_grammar.h"

namespace velmor::config::in_force {


// What a reader sees before seed_from has run. These atomics are constant-initialized, so no other
// static initializer can find them unset.
std::atomic<bool> PROTECTED_MODE_ON{true};
std::atomic<bool> PROTECTED_MODE_BIND_EXPLICIT{false};
std::atomic<bool> TAG_LOCKS_ENABLED{false};

std::atomic<bool> AOF_ENABLED{false};
std::atomic<uint64_t> AOF_AUTO_REWRITE_PERCENTAGE{100};
std::atomic<uint64_t> AOF_AUTO_REWRITE_MIN_SIZE{67108864};
std::atomic<bool> AOF_ACK_AFTER_WRITE{true};
std::atomic<bool> AOF_FSYNC_ALWAYS{false};
std::atomic<bool> AOF_PREAMBLE{true};

std::atomic<int64_t> IDMP_DEFAULT_MAXSIZE{0};
std::atomic<int64_t> IDMP_DEFAULT_DURATION{0};
std::atomic<int64_t> STREAM_NODE_MAX_BYTES{STREAM_NODE_MAX_BYTES_DEFAULT};
std::atomic<int64_t> STREAM_NODE_MAX_ENTRIES{STREAM_NODE_MAX_ENTRIES_DEFAULT};
std::atomic<uint64_t> BACKUP_SEALED_TTL{UINT64_MAX};
std::atomic<uint64_t> HANDOFF_MAX_LAG_BYTES{UINT64_MAX};
std::atomic<uint64_t> WRITE_PAUSE_TIMEOUT_MS{UINT64_MAX};

std::atomic<uint64_t> TRACKING_DEFAULT_MAX_KEYS{TRACKING_MAX_KEYS_DEFAULT};

namespace {

// Relaxed is enough because each setting stands alone. A reader loading two of them may see one
// old and one new value, so none may be used to publish other data.
constexpr auto R = std::memory_order_relaxed;

// The index is the policy number that the parser returns and the printer takes, so reordering the
// names renumbers the policies.
constexpr std::array<std::string_view, 10> POLICY_NAMES = {
    "noeviction",   "allkeys-lru",  "allkeys-lfu",  "allkeys-lrm",     "allkeys-random",
    "volatile-lru", "volatile-lfu", "volatile-lrm", "volatile-random", "volatile-ttl"};

struct KsLetter {
  char letter;
  uint32_t bit;
};
// The eleven KS_CLASSES bits ORed together: 0x7fc covers the nine from 0x4 to 0x400, then come
// 0x80000 and 0x100000. A class missing here would be left out of 'A', and flags_to_string would
// drop its letter whenever it prints 'A'.
constexpr uint32_t KS_ALL = 0x1807fc;
// The order in which flags_to_string spells the classes.
constexpr std::array<KsLetter, 11> KS_CLASSES = {{{'g', 0x4},
                                                  {'$', 0x8},
                                                  {'l', 0x10},
                                                  {'s', 0x20},
                                                  {'h', 0x200},
                                                  {'z', 0x40},
                                                  {'x', 0x80},
                                                  {'e', 0x100},
                                                  {'t', 0x400},
                                                  {'a', 0x80000},
                                                  {'d', 0x100000}}};
// Letters that 'A' does not include, so they must be spelled out. flags_to_string appends them
// after the classes, in this order.
constexpr std::array<KsLetter, 10> KS_OTHERS = {{{'K', 0x1},
                                                 {'E', 0x2},
                                                 {'m', 0x800},
                                                 {'n', 0x10000},
                                                 {'o', 0x20000},
                                                 {'c', 0x40000},
                                                 {'S', 0x1000},
                                                 {'T', 0x2000},
                                                 {'I', 0x4000},
                                                 {'V', 0x8000}}};

// 0 means an unknown letter: it adds nothing when ORed in, and the strict parser takes it as the
// sign to refuse. No table entry may therefore have a zero bit.
uint32_t ks_bit(char c) {
  if (c == 'A') return KS_ALL;
  for (const KsLetter& l : KS_CLASSES) {
    if (l.letter == c) return l.bit;
  }
  for (const KsLetter& l : KS_OTHERS) {
    if (l.letter == c) return l.bit;
  }
  return 0;
}

base::Mutex LOG_CAPTURE_MU;
LogCapture LOG_CAPTURE VELMOR_GUARDED_BY(LOG_CAPTURE_MU);

}  // namespace

std::optional<uint8_t> parse_eviction_policy(std::string_view name) {
  for (std::size_t i = 0; i < POLICY_NAMES.size(); ++i) {
    // "ALLKEYS-LRU" matches index 1 and gives 1.
    if (ascii_iequal(name, POLICY_NAMES[i])) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

std::string_view eviction_policy_name(uint8_t policy) {
  return policy < POLICY_NAMES.size() ? POLICY_NAMES[policy] : POLICY_NAMES[0];
}



// "KEA" gives 0x1 | 0x2 | 0x1807fc = 0x1807ff. Repeated letters change nothing, and empty text
// gives 0.
uint32_t parse_ks_flags(std::string_view text) {
  uint32_t flags = 0;
  for (char c : text) {
    // Bytes of multi-byte characters are never class letters.
    if (static_cast<unsigned char>(c) < 0x80) flags |= ks_bit(c);
  }
  return flags;
}

std::optional<uint32_t> parse_ks_flags_strict(std::string_view text) {
  // Looks at the whole text first, because parse_ks_flags would silently skip a bad character.
  // Empty text passes and yields 0, which is distinct from nullopt.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80 || ks_bit(c) == 0) return std::nullopt;
  }
  return parse_ks_flags(text);
}

std::string flags_to_string(uint32_t flags) {
  std::string out;
  // 'A' stands in for the class letters only when all eleven bits are set. 0x1807ff prints as
  // "AKE", while 0x81 prints as "xK": the order is the tables', not that of the text once parsed.
  if ((flags & KS_ALL) == KS_ALL) {
    out.push_back('A');
  } else {
    for (const KsLetter& l : KS_CLASSES) {
      if (flags & l.bit) out.push_back(l.letter);
    }
  }
  for (const KsLetter& l : KS_OTHERS) {
    if (flags & l.bit) out.push_back(l.letter);
  }
  return out;
}

uint8_t log_level() { return base::loglevel::LOG_LEVEL.load(R); }
void set_log_level(uint8_t level) { base::loglevel::LOG_LEVEL.store(level, R); }

std::optional<uint8_t> parse_log_level(std::string_view name) {
  // Synonyms share a number, so the name the operator wrote cannot be recovered from the level.
  std::string n = ascii_lower(name);
  if (n == "debug") return 4;
  if (n == "verbose") return 3;
  if (n == "notice" || n == "info") return 2;
  if (n == "warning" || n == "warn") return 1;
  if (n == "nothing" || n == "error") return 0;
  return std::nullopt;
}

void log(uint8_t level, std::string_view message) {
  uint8_t current = log_level();
  // Higher numbers are more verbose: at level 2 a message of level 3 is dropped and one of level 1
  // passes. 255 silences everything, which the first comparison alone would not do.
  if (current < level || current == 255) return;
  {
    base::MutexLock lock(LOG_CAPTURE_MU);
    if (LOG_CAPTURE) {
      // The capture runs with LOG_CAPTURE_MU held, so it must not call log or
      // capture_log_for_tests itself. A captured line does not reach the real writer.
      LOG_CAPTURE(level, message);
      return;
    }
  }
  base::loglevel::write(level, message);
}

// An empty function ends the capture, since log tests it before calling.
void capture_log_for_tests(LogCapture capture) {
  base::MutexLock lock(LOG_CAPTURE_MU);
  LOG_CAPTURE = std::move(capture);
}

void ReplSettings::set_master_auth(std::string text) {
  base::MutexLock lock(mu_);
  master_auth_ = std::move(text);
}
std::string ReplSettings::master_auth() const {
  base::MutexLock lock(mu_);
  return master_auth_;
}
void ReplSettings::set_master_user(std::string text) {
  base::MutexLock lock(mu_);
  master_user_ = std::move(text);
}
std::string ReplSettings::master_user() const {
  base::MutexLock lock(mu_);
  return master_user_;
}

std::optional<uint8_t> parse_full_sync_guard(std::string_view text) {
  // "no" is a synonym that full_sync_guard_name prints back as "off".
  if (ascii_iequal(text, "off") || ascii_iequal(text, "no")) return 0;
  if (ascii_iequal(text, "empty")) return 1;
  if (ascii_iequal(text, "shrink")) return 2;
  return std::nullopt;
}

std::string_view full_sync_guard_name(uint8_t mode) {
  // An unknown mode reads as "empty", the same mode seed_from falls back to.
  return mode == 0 ? "off" : mode == 2 ? "shrink" : "empty";
}

std::optional<bool> flush_before_load(std::string_view text) {
  std::string t = ascii_lower(text);
  // The optional says whether the word is known and the bool inside is the answer, so callers must
  // not mistake an engaged false for a failure.
  if (t == "swapdb") return false;
  if (t == "disabled" || t == "on-empty-db" || t == "flushdb") return true;
  return std::nullopt;
}

void ClusterSettings::create_own_entry(std::string hostname, uint16_t client_port) {
  base::MutexLock lock(mu_);
  // Replaces an entry that already exists, so seeding twice is fine.
  own_.emplace(std::move(hostname), client_port);
}
void ClusterSettings::drop_own_entry() {
  base::MutexLock lock(mu_);
  own_.reset();
}
// Hands out a counted copy and releases mu_ before the caller uses it. Backend calls thus run
// without this lock, and a concurrent attach cannot destroy the backend in the middle of one.
std::shared_ptr<ClusterBackend> ClusterSettings::backend() const {
  base::MutexLock lock(mu_);
  return backend_;
}
void ClusterSettings::attach(std::shared_ptr<ClusterBackend> backend) {
  base::MutexLock lock(mu_);
  backend_ = std::move(backend);
}
std::optional<std::pair<std::string, uint16_t>> ClusterSettings::own_entry() const {
  // With a backend attached, own_ is neither read nor changed. The lock below is taken only after
  // backend() has released it.
  if (const std::shared_ptr<ClusterBackend> b = backend()) return b->own_entry();
  base::MutexLock lock(mu_);
  return own_;
}
void ClusterSettings::set_my_hostname(std::string hostname) {
  if (const std::shared_ptr<ClusterBackend> b = backend()) return b->set_my_hostname(std::move(hostname));
  base::MutexLock lock(mu_);
  // Without an own entry, as on a node outside cluster mode, the change is dropped.
  if (own_) own_->first = std::move(hostname);
}
void ClusterSettings::set_my_announced_client_port(uint16_t port) {
  if (const std::shared_ptr<ClusterBackend> b = backend()) return b->set_my_announced_client_port(port);
  base::MutexLock lock(mu_);
  if (own_) own_->second = port;
}
void ClusterSettings::set_endpoint(uint8_t kind) {
  // The field is stored whether or not a backend is attached; the backend is then told as well.
  endpoint.store(kind, std::memory_order_relaxed);
  if (const std::shared_ptr<ClusterBackend> b = backend()) b->set_endpoint(kind);
}
void ClusterSettings::set_replica_validity_factor(uint64_t factor) {
  replica_validity_factor.store(factor, std::memory_order_relaxed);
  if (const std::shared_ptr<ClusterBackend> b = backend()) b->set_replica_validity_factor(factor);
}
void ClusterSettings::refresh_state() {
  if (const std::shared_ptr<ClusterBackend> b = backend()) b->refresh_state();
}

bool valid_hostname(std::string_view text) {
  // 255 bytes pass and 256 do not. Empty text is accepted, as the loop finds nothing to refuse.
  if (text.size() >= 256) return false;
  for (char c : text) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::optional<uint8_t> parse_endpoint(std::string_view text) {
  std::string t = ascii_lower(text);
  if (t == "ip") return 0;
  if (t == "hostname") return 1;
  if (t == "unknown-endpoint") return 2;
  return std::nullopt;
}

std::string_view endpoint_name(uint8_t kind) {
  // Unknown kinds print as "ip", matching the fallback in seed_from.
  return kind == 1 ? "hostname" : kind == 2 ? "unknown-endpoint" : "ip";
}

namespace {
// Keeps "no password" as an empty digest instead of hashing the empty text; the methods below
// derive nopass from that.
std::string digest_of(std::string_view password) {
  return password.empty() ? std::string() : base::sha256_hex(password);
}
}  // namespace

void DefaultUser::set_requirepass(std::string_view password) {
  // Hashed before the lock is taken, so readers do not wait for it.
  std::string digest = digest_of(password);
  base::MutexLock lock(mu_);
  state_.nopass = digest.empty();
  state_.known.clear();
  // The digest is copied here because the next line moves it away.
  if (!digest.empty()) state_.known.emplace_back(digest, password);
  state_.digest = std::move(digest);
  state_.password = std::string(password);
}
std::string DefaultUser::password_digest() const {
  base::MutexLock lock(mu_);
  // restore can put back any State, so nopass is checked rather than relying on the text being
  // empty.
  return state_.nopass ? std::string() : state_.digest;
}
std::string DefaultUser::password() const {
  base::MutexLock lock(mu_);
  return state_.nopass ? std::string() : state_.password;
}
DefaultUser::State DefaultUser::state() const {
  base::MutexLock lock(mu_);
  return state_;
}
void DefaultUser::restore(State state) {
  base::MutexLock lock(mu_);
  state_ = std::move(state);
}
void DefaultUser::reset(std::string_view password) {
  std::string digest = digest_of(password);
  base::MutexLock lock(mu_);
  // Replaces the whole state, including the clear texts noted earlier. The digest is copied here
  // and moved into known afterwards.
  state_ = State{digest.empty(), digest, std::string(password), {}};
  if (!digest.empty()) state_.known.emplace_back(std::move(digest), password);
}
void DefaultUser::note_password(std::string_view password) {
  if (password.empty()) return;
  std::string digest = digest_of(password);
  base::MutexLock lock(mu_);
  // One entry per digest, so giving the same password again does not grow the list. The password
  // in force stays as it was.
  for (const auto& [d, clear] : state_.known) {
    if (d == digest) return;
  }
  state_.known.emplace_back(std::move(digest), password);
}
void DefaultUser::keep_only(const std::vector<std::string>& digests) {
  base::MutexLock lock(mu_);
  // Touches only the known clear texts, not digest or password. An empty list forgets them all.
  std::erase_if(state_.known, [&](const std::pair<std::string, std::string>& k) {
    return std::find(digests.begin(), digests.end(), k.first) == digests.end();
  });
}
std::optional<std::string> DefaultUser::clear_text_of(std::string_view digest) const {
  base::MutexLock lock(mu_);
  for (const auto& [d, clear] : state_.known) {
    if (d == digest) return clear;
  }
  return std::nullopt;
}

Services::Services() {
  // Capturing this is sound because the atomic members make Services neither copyable nor movable.
  // nullopt means success here and in save_node_config.
  move_listener = [this](uint16_t port) -> std::optional<std::string> {
    listening_port.store(port, R);
    return std::nullopt;
  };
  make_room = [](uint64_t) { return true; };
  // Start-up installs the client registry's answer; until then all fit.
  clients_that_fit = [](uint64_t n) { return ClientsFit{std::nullopt, n}; };
  save_node_config = []() -> std::optional<std::string> { return std::nullopt; };
  // Until the append-only log subsystem runs its writer, there is no log to
  // open: refuse the way the turn-on sequence refuses without a writer.
  turn_aof_on = [] {
    std::string why = "the AOF writer has not started yet";
    // The same reason goes to the log and to the client's error reply.
    log(LOG_WARN, "CONFIG SET appendonly yes: " + why);
    return Reply::error(
        "ERR CONFIG SET failed (possibly related to argument 'appendonly') - Unable to turn on AOF: " + why);
  };
}

// Built on first use, and the language makes that first call thread-safe.
Services& shared_services() {
  static Services services;
  return services;
}

// Works on its own copy, so the caller keeps the numbers as configured: active-defrag-cycle-max
// 250 becomes 100 and 0 becomes 1, while the original still says 250 or 0.
Config as_started(Config o) {
  o.active_defrag_cycle_max = std::clamp<uint32_t>(o.active_defrag_cycle_max, 1, 100);
  o.maxmemory_samples = std::clamp<uint64_t>(o.maxmemory_samples, 1, 64);
  o.replica_full_sync_guard_ratio = std::min<uint64_t>(o.replica_full_sync_guard_ratio, 100);
  o.replica_priority = std::min<uint32_t>(o.replica_priority, 2147483647u);
  return o;
}

void seed_from(const Config& options, Services& s) {
  // Everything below reads the clamped o; reading options instead would bypass the ranges.
  const Config o = as_started(options);
  RUNTIME_MAXMEMORY.store(o.maxmemory, R);
  // No scripting engine runs scripts side by side yet; the tag locks start off.
  TAG_LOCKS_ENABLED.store(false, R);
  mem::compaction::set_enabled(o.activedefrag);
  COMPACTION_IGNORE_BYTES.store(o.active_defrag_ignore_bytes, R);
  COMPACTION_THRESHOLD_LOWER.store(o.active_defrag_threshold_lower, R);
  COMPACTION_CYCLE_MAX.store(o.active_defrag_cycle_max, R);
  KS_FLAGS.store(parse_ks_flags(o.notify_keyspace_events), R);
  PROTECTED_MODE_ON.store(o.protected_mode, R);
  PROTECTED_MODE_BIND_EXPLICIT.store(o.bind_explicit, R);
  set_log_level(parse_log_level(o.loglevel).value_or(LOG_INFO));

  AOF_ENABLED.store(o.aof, R);
  AOF_AUTO_REWRITE_PERCENTAGE.store(o.aof_rewrite_percentage, R);
  AOF_AUTO_REWRITE_MIN_SIZE.store(o.aof_rewrite_min_size, R);
  AOF_PREAMBLE.store(o.aof_preamble, R);

  // Clears run-time overrides back to their "the option applies" values, which matters when
  // seeding a process that has already run.
  IDMP_DEFAULT_MAXSIZE.store(0, R);
  IDMP_DEFAULT_DURATION.store(0, R);
  BACKUP_SEALED_TTL.store(UINT64_MAX, R);
  HANDOFF_MAX_LAG_BYTES.store(UINT64_MAX, R);
  WRITE_PAUSE_TIMEOUT_MS.store(UINT64_MAX, R);

  ReplSettings& r = s.repl;
  r.repl_timeout.store(o.repl_timeout, R);
  r.repl_ping_replica_period.store(o.repl_ping_replica_period, R);
  r.shutdown_timeout.store(o.shutdown_timeout, R);
  r.min_replicas_max_lag.store(o.min_replicas_max_lag, R);
  r.replica_full_sync_guard_ratio.store(o.replica_full_sync_guard_ratio, R);
  r.repl_backlog_size.store(o.repl_backlog_size, R);
  r.repl_backlog_ttl.store(o.repl_backlog_ttl, R);
  r.repl_replica_max_backlog_bytes.store(o.repl_replica_max_backlog_bytes, R);
  r.repl_replica_sync_max_backlog_bytes.store(o.repl_replica_sync_max_backlog_bytes, R);
  // The cast cannot overflow: as_started has capped the value at 2147483647, the largest int32_t.
  r.replica_priority.store(static_cast<int32_t>(o.replica_priority), R);
  r.min_replicas_to_write.store(o.min_replicas_to_write, R);
  r.replica_announced.store(o.replica_announced, R);
  // Text that does not parse falls back to a default here instead of failing, since this function
  // has no way to report an error.
  r.flush_before_load.store(flush_before_load(o.repl_diskless_load).value_or(true), R);
  r.hll_redis.store(ascii_lower(o.hll_write_format) == "redis", R);
  r.full_sync_guard.store(parse_full_sync_guard(o.replica_full_sync_guard).value_or(1), R);
  r.replica_announced_port.store(o.replica_announced_port, R);
  r.set_master_user(o.masteruser);
  r.set_master_auth(o.masterauth);

  s.cluster.enabled.store(o.cluster_enabled, R);
  // Stored straight into the field, so an attached backend is not called from here.
  s.cluster.endpoint.store(parse_endpoint(o.cluster_preferred_endpoint_type).value_or(0), R);
  s.cluster.replica_validity_factor.store(o.cluster_replica_validity_factor, R);
  // The else branch matters on a reseed: it removes an entry left by an earlier cluster
  // configuration.
  if (o.cluster_enabled) {
    s.cluster.create_own_entry(o.cluster_announce_hostname, o.cluster_announce_client_port);
  } else {
    s.cluster.drop_own_entry();
  }

  s.users.reset(o.requirepass);
  s.slow_log->log_slower_than_us.store(o.slowlog_log_slower_than, R);
  s.slow_log->set_max_len(o.slowlog_max_len);
  s.slow_log->max_argc.store(o.slowlog_entry_max_argc, R);
  s.slow_log->max_string_len.store(o.slowlog_entry_max_string_len, R);
  s.acllog_max_len.store(o.acllog_max_len, R);
  // Taken from the process-wide default rather than from an option.
  s.tracking_max_keys.store(TRACKING_DEFAULT_MAX_KEYS.load(R), R);
  s.listening_port.store(o.port, R);
  s.listening_tls_port.store(o.tls_port, R);
}

}  // namespace velmor::config::in_force
