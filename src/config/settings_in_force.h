// config::in_force: the run-time settings that CONFIG SET changes and CONFIG
// GET reports, as far as their owning modules do not exist yet.
//
// A setting in force lives where it acts: a process-wide static of the module
// that reads it, or a field of a shared service object (replication state,
// cluster state, users table, slow log, ACL log, tracking table). Where the
// owning module already declares the static (keyspace::eviction::POLICY,
// keyspace::eviction::LFU_LOG_FACTOR, keyspace::eviction::LFU_DECAY_MINUTES, keyspace::eviction::TRACK,
// mem::memory_use::NEAR, types::ARRAY_*, types::DEFAULT_DUPLICATE_POLICY,
// clients::MAX_CLIENTS, base::loglevel::LOG_LEVEL) the configuration code
// uses it directly. Everything below is a stand-in named after its future
// owner; when that module lands it takes the value over and the stand-in goes.
//
// `Services` gathers the stand-in service objects and the calls into modules
// that do not exist yet (listeners, eviction, node-file save, turning the
// append-only log on) as replaceable hooks; the CONFIG front end builds a
// `commands::server::ConfigContext` over it from the command context.
//
// Concurrency: process-wide values and plain service fields are single words
// (relaxed atomics) written by CONFIG SET without a lock; a reader sees the
// old or the new value. Texts (master user and password, the own node entry,
// the default user) sit behind their object's mutex, held only for one read
// or write.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "config/config.h"
#include "events/keyspace_events.h"
#include "config/reply.h"
#include "mem/compaction.h"
#include "stats/latency.h"
#include "stats/slowlog.h"

namespace velmor::config::in_force {

// --- eviction (owner: keyspace::eviction, which holds its settings) ---
// The policy number of a name (any ASCII case), 0 noeviction .. 9 volatile-ttl.
std::optional<uint8_t> parse_eviction_policy(std::string_view name);
// The name of a policy number ("noeviction" for anything unknown).
std::string_view eviction_policy_name(uint8_t policy);

// --- compaction: the settings of mem::compaction ---
inline std::atomic<bool>& COMPACTION_ENABLED = mem::compaction::ENABLED;
inline std::atomic<uint64_t>& COMPACTION_IGNORE_BYTES = mem::compaction::IGNORE_BYTES;
inline std::atomic<uint32_t>& COMPACTION_THRESHOLD_LOWER = mem::compaction::THRESHOLD_LOWER;
inline std::atomic<uint32_t>& COMPACTION_CYCLE_MAX = mem::compaction::CYCLE_MAX;

// --- protected_mode, tag_locks ---
extern std::atomic<bool> PROTECTED_MODE_ON;
extern std::atomic<bool> PROTECTED_MODE_BIND_EXPLICIT;
extern std::atomic<bool> TAG_LOCKS_ENABLED;

// --- aof (owner: aof) ---
extern std::atomic<bool> AOF_ENABLED;
extern std::atomic<uint64_t> AOF_AUTO_REWRITE_PERCENTAGE;
extern std::atomic<uint64_t> AOF_AUTO_REWRITE_MIN_SIZE;
extern std::atomic<bool> AOF_ACK_AFTER_WRITE;
extern std::atomic<bool> AOF_FSYNC_ALWAYS;
// aof-preamble in force. The log writer writes delta logs only, so nothing
// reads it but CONFIG: it is what CONFIG GET shows under the option's other
// name (aof-use-rdb-preamble) and what CONFIG REWRITE writes.
extern std::atomic<bool> AOF_PREAMBLE;

// --- keyspace_events (owner: keyspace_events) ---
// The events module's own flags, under the name the configuration uses.
inline std::atomic<uint32_t>& KS_FLAGS = events::KS_FLAGS;
// Every known class letter of the text (A = g$lshzxetad); others ignored.
uint32_t parse_ks_flags(std::string_view text);
// Nothing when a character is not one of "KEg$lshzxetmdnaocASTIV".
std::optional<uint32_t> parse_ks_flags_strict(std::string_view text);
// The letters that spell the flags ("AKE" for K|E|A, "" for none).
std::string flags_to_string(uint32_t flags);
inline constexpr std::string_view KS_FLAGS_HINT = "Invalid event class character. Use 'Ag$lshzxeKEtmdn'.";

// --- commands::stream_extra, commands::backup, cluster::migration ---
extern std::atomic<int64_t> IDMP_DEFAULT_MAXSIZE;   // 0: the option's value applies
extern std::atomic<int64_t> IDMP_DEFAULT_DURATION;  // 0: the option's value applies
extern std::atomic<int64_t> STREAM_NODE_MAX_BYTES;
extern std::atomic<int64_t> STREAM_NODE_MAX_ENTRIES;
inline constexpr int64_t STREAM_NODE_MAX_BYTES_DEFAULT = 4096;
inline constexpr int64_t STREAM_NODE_MAX_ENTRIES_DEFAULT = 100;
extern std::atomic<uint64_t> BACKUP_SEALED_TTL;       // all ones: the option applies
extern std::atomic<uint64_t> HANDOFF_MAX_LAG_BYTES;   // all ones: the option applies
extern std::atomic<uint64_t> WRITE_PAUSE_TIMEOUT_MS;  // all ones: the option applies

// --- latency, tracking ---
// The latency monitor's own threshold (stats::latency::THRESHOLD_MS).
inline std::atomic<uint64_t>& LATENCY_THRESHOLD_MS = stats::latency::THRESHOLD_MS;
extern std::atomic<uint64_t> TRACKING_DEFAULT_MAX_KEYS;
inline constexpr uint64_t TRACKING_MAX_KEYS_DEFAULT = 1000000;

// --- loglevel (owner: the logger; LOG_LEVEL is already there) ---
// 0 ERROR/nothing, 1 WARN, 2 INFO, 3 VERBOSE, 4 DEBUG.
uint8_t log_level();
void set_log_level(uint8_t level);
// The level of a configuration name (debug, verbose, notice, info, warning,
// warn, nothing, error; any ASCII case).
std::optional<uint8_t> parse_log_level(std::string_view name);
// Writes a line when the level lets it through. Tests may capture lines.
void log(uint8_t level, std::string_view message);
using LogCapture = std::function<void(uint8_t, std::string_view)>;
void capture_log_for_tests(LogCapture capture);

inline constexpr uint8_t LOG_WARN = 1;
inline constexpr uint8_t LOG_INFO = 2;

// --- replication::ReplState: the settings fields CONFIG reads and writes ---
class ReplSettings {
 public:
  std::atomic<uint64_t> repl_timeout{60};
  std::atomic<uint64_t> repl_ping_replica_period{10};
  std::atomic<uint64_t> shutdown_timeout{10};
  std::atomic<uint64_t> min_replicas_max_lag{10};
  std::atomic<uint64_t> replica_full_sync_guard_ratio{50};
  std::atomic<uint64_t> repl_backlog_size{67108864};
  std::atomic<uint64_t> repl_backlog_ttl{3600};
  std::atomic<uint64_t> repl_replica_max_backlog_bytes{268435456};
  std::atomic<uint64_t> repl_replica_sync_max_backlog_bytes{1073741824};
  std::atomic<int32_t> replica_priority{100};
  std::atomic<uint32_t> min_replicas_to_write{0};
  std::atomic<bool> replica_announced{true};
  std::atomic<bool> flush_before_load{true};  // clear: swapdb
  std::atomic<bool> hll_redis{false};         // set: hll-write-format redis
  std::atomic<uint8_t> full_sync_guard{1};    // 0 off, 1 empty, 2 shrink
  // The port a replica gives its master (REPLCONF listening-port) at its
  // next handshake; 0: the port it listens on.
  std::atomic<uint16_t> replica_announced_port{0};

  void set_master_auth(std::string text);
  std::string master_auth() const;
  void set_master_user(std::string text);
  std::string master_user() const;

 private:
  mutable base::Mutex mu_;
  std::string master_auth_ VELMOR_GUARDED_BY(mu_);
  std::string master_user_ VELMOR_GUARDED_BY(mu_);
};

// replication::FullSyncGuard::parse: off/no, empty, shrink in any ASCII case.
std::optional<uint8_t> parse_full_sync_guard(std::string_view text);
std::string_view full_sync_guard_name(uint8_t mode);
// replication::flush_before_load: off for swapdb, on for disabled,
// on-empty-db and flushdb (any ASCII case); nothing otherwise.
std::optional<bool> flush_before_load(std::string_view text);

// --- cluster::ClusterState: this node's announced identity and settings ---
// What CONFIG reaches of the cluster state. The cluster layer sits above this
// one and attaches its state at start; until then (and in tests) a stand-in
// own entry answers.
class ClusterBackend {
 public:
  virtual ~ClusterBackend() = default;
  virtual std::optional<std::pair<std::string, uint16_t>> own_entry() const = 0;
  virtual void set_my_hostname(std::string hostname) = 0;
  virtual void set_my_announced_client_port(uint16_t port) = 0;
  virtual void set_endpoint(uint8_t kind) = 0;
  virtual void set_replica_validity_factor(uint64_t factor) = 0;
  virtual void refresh_state() = 0;
};

class ClusterSettings {
 public:
  std::atomic<bool> enabled{false};
  std::atomic<uint8_t> endpoint{0};  // 0 ip, 1 hostname, 2 unknown-endpoint
  std::atomic<uint64_t> replica_validity_factor{10};

  // The node table's entry of this node exists only on a cluster node.
  void create_own_entry(std::string hostname, uint16_t client_port);
  void drop_own_entry();
  // (hostname, announced client port) of the own entry, if there is one.
  std::optional<std::pair<std::string, uint16_t>> own_entry() const;
  void set_my_hostname(std::string hostname);
  void set_my_announced_client_port(uint16_t port);
  void set_endpoint(uint8_t kind);
  void set_replica_validity_factor(uint64_t factor);
  void refresh_state();
  // The cluster state CONFIG changes from now on (start-up, cluster mode);
  // null detaches it (tests).
  void attach(std::shared_ptr<ClusterBackend> backend);

 private:
  std::shared_ptr<ClusterBackend> backend() const;
  mutable base::Mutex mu_;
  std::optional<std::pair<std::string, uint16_t>> own_ VELMOR_GUARDED_BY(mu_);
  std::shared_ptr<ClusterBackend> backend_ VELMOR_GUARDED_BY(mu_);
};

// cluster::valid_hostname: shorter than 256 bytes of letters, digits, '-', '.'.
bool valid_hostname(std::string_view text);
// cluster::Endpoint::parse: ip, hostname, unknown-endpoint (any ASCII case).
std::optional<uint8_t> parse_endpoint(std::string_view text);
std::string_view endpoint_name(uint8_t kind);

// --- acl: the user named "default", as far as requirepass touches it ---
// ACL LOAD rebuilds the default user from the password's SHA-256 digest
// (base::sha256_hex) when the users file names none. The users table keeps
// digests only; the clear texts of the default user's passwords that this
// process was given (requirepass, ACL SETUSER default >password) are kept
// here for one reader only: CONFIG REWRITE, which must write the password in
// force to the file the next start reads. They are never shown (CONFIG GET
// shows the marker) nor logged.
class DefaultUser {
 public:
  // What requirepass has left: nopass, or the password and its digest; and
  // the clear texts known for the user's passwords, by digest.
  struct State {
    bool nopass = true;
    std::string digest;
    std::string password;
    std::vector<std::pair<std::string, std::string>> known;  // (digest, clear text)
    bool operator==(const State&) const = default;
  };

  // requirepass: a non-empty password makes it the one password; empty makes
  // the user nopass.
  void set_requirepass(std::string_view password);
  // The digest of the password in force as last set by requirepass (empty
  // when nopass).
  std::string password_digest() const;
  // That password itself (empty when nopass): what CONFIG REWRITE writes as
  // requirepass when the users file holds the default user.
  std::string password() const;
  // The whole state, and putting it back (a failed CONFIG SET).
  State state() const;
  void restore(State state);
  // Start-up's user: present, with the option's password (or nopass).
  void reset(std::string_view password);

  // ACL SETUSER default gave this password (not empty) in clear.
  void note_password(std::string_view password);
  // Forgets the clear texts of passwords the user no longer has.
  void keep_only(const std::vector<std::string>& digests);
  // The clear text of a password the user has, when it is known.
  std::optional<std::string> clear_text_of(std::string_view digest) const;

 private:
  mutable base::Mutex mu_;
  State state_ VELMOR_GUARDED_BY(mu_);
};

// The answer of clients::clients_that_fit.
struct ClientsFit {
  std::optional<std::string> error;  // the limit could not be read
  uint64_t clients = 0;
};

// The shared services CONFIG reaches, and the calls it makes into modules
// that do not exist yet. Each hook has a working default.
struct Services {
  ReplSettings repl;
  ClusterSettings cluster;
  DefaultUser users;
  // The server's slow log, whose limits CONFIG sets (stats::slowlog::shared).
  std::shared_ptr<stats::slowlog::SlowLog> slow_log = stats::slowlog::shared();
  std::atomic<uint64_t> acllog_max_len{128};         // acl::AclLog's limit
  std::atomic<uint64_t> tracking_max_keys{TRACKING_MAX_KEYS_DEFAULT};  // the tracking table's limit

  // listen: the ports the listeners are bound to now (0: none of that kind).
  std::atomic<uint16_t> listening_port{0};
  std::atomic<uint16_t> listening_tls_port{0};
  // listen::move_to: moves the plaintext listener (0 closes it); an error
  // text when the new port cannot be listened on. Default: records the port.
  std::function<std::optional<std::string>(uint16_t)> move_listener;
  // keyspace::eviction::make_room_in(limit): true when memory fits.
  std::function<bool(uint64_t)> make_room;
  // clients::clients_that_fit.
  std::function<ClientsFit(uint64_t)> clients_that_fit;
  // cluster::persist::save_from_state: an error text when the node
  // configuration file could not be written.
  std::function<std::optional<std::string>()> save_node_config;
  // Turning the append-only log on at run time (appendonly yes while off).
  std::function<Reply()> turn_aof_on;

  Services();
};

// The process's one set of services (start-up fills it from the options).
Services& shared_services();

// The option set with each number as start-up puts it in force: the ranges
// it clamps to (active-defrag-cycle-max 1 to 100, maxmemory-samples 1 to 64,
// replica-full-sync-guard-ratio at most 100, replica-priority at most
// 2147483647). Seeding and CONFIG REWRITE's comparison of what the command
// line sets back both read it.
Config as_started(Config options);

// Sets every setting in force from the option set, as start-up does once the
// configuration is complete: the process-wide statics, the services' fields
// and the remembered appendfsync. Also the tests' way back to a known state.
void seed_from(const Config& options, Services& services);

}  // namespace velmor::config::in_force
