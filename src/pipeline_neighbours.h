// pipeline_neighbours: what the command pipeline calls in neighbouring modules.
//
// Stand-ins until those modules land: each block is the least the pipeline
// uses, declared in its module's own namespace with the signature that module
// will have, so that the real module replaces it by deleting the block (and its
// definitions in pipeline_neighbours.cpp) and including its own header. Checks
// pass through, hooks do nothing, tables that decide the pipeline's path (the
// write-command list, the fast-command list) are complete.
//
// Concurrency: the shared state here is atomics or objects that lock
// themselves; thread-locals belong to the thread running a command.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client_neighbours.h"
#include "expiry.h"
#include "field_expiry.h"
#include "client_registry.h"
#include "cmdstats.h"
#include "commands/server.h"
#include "key_bytes.h"
#include "loglevel.h"
#include "stats.h"
#include "store/mod.h"
#include "store/shard_lock.h"

namespace commands {
struct CommandContext;
}

// ---- Replication, master side ----------------------------------------------
namespace replication {

// The one replication state. Only the fields the pipeline reads or writes.
struct ReplState {
  std::atomic<bool> is_replica{false};
  std::atomic<uint64_t> replicas{0};
  std::atomic<uint64_t> stream_taps{0};
  std::atomic<bool> backlog_active{false};
  std::atomic<bool> resync_point_held{false};
  // A full-synchronisation payload from the master is being loaded.
  std::atomic<bool> loading_full_sync{false};
  std::atomic<uint32_t> min_replicas_to_write{0};
  // A SELECT of a database other than 0 has been noted.
  std::atomic<bool> database_selected{false};
  // On a replica: the master sends the deletion of every key / hash field it
  // expires (set by the replica session when it links to its master).
  std::atomic<bool> master_sends_expired_keys{false};
  std::atomic<bool> master_sends_expired_fields{false};
  // The replication stream was ended for shutdown.
  std::atomic<bool> stream_ended_for_shutdown{false};

  // With min-replicas-to-write set, on a master: fewer replicas than required
  // (the stand-in counts every replica as good).
  bool lacks_good_replicas() const noexcept;
  // The first SELECT of a database other than 0 is noted.
  void note_database_selected(uint64_t db) noexcept;
  // Given none, forgets the resync point.
  void set_resync_point(std::nullopt_t) noexcept { resync_point_held.store(false); }
};

// The handle through which non-write commands enter the replication stream.
struct HubSender {};

// The fixed list of 159 write command names (exact, upper case).
bool is_write_command(std::string_view name) noexcept;
// Whether the command changes data and must be propagated.
bool command_mutates_for_replication(std::string_view name, std::span<const std::string_view> argv) noexcept;
// Whether a read-only replica refuses the command from an ordinary client.
bool is_denied_on_readonly_replica(std::string_view name, std::span<const std::string_view> argv) noexcept;
// The context writes the log, or a tap is attached, or (on a master, not
// applying the master's stream) replicas or a backlog exist.
bool write_is_observed(const commands::CommandContext& ctx) noexcept;
// Feeds one write to the taps, the log and the replicas. The stand-in hands
// the encoded command to the context's log sink when the context logs.
void replicate_one_write(commands::CommandContext& ctx, std::span<const std::string_view> command);
// Puts an encoded non-write command (PUBLISH) into the replication stream.
void propagate_in_order(ReplState& repl, HubSender* hub, std::string bytes);

namespace script_feed {
// Set by a handler that recorded an effect for propagation.
extern constinit thread_local bool CHANGED;
// The deterministic commands that stand for the executed write; the stand-in
// answers the command itself.
std::vector<std::span<const std::string_view>> commands_for_propagation(
    const commands::CommandContext& ctx, std::string_view name, std::span<const std::string_view> argv,
    std::string_view reply);
}  // namespace script_feed

}  // namespace replication

// ---- Users and access control -----------------------------------------------
namespace acl {

extern std::atomic<uint64_t> RESTRICTED_CMD_CLIENTS;
extern std::atomic<uint64_t> RESTRICTED_KEY_CLIENTS;

struct AclUser {
  // Commands (upper case) this user may not run; the stand-in's only rule.
  std::vector<std::string> denied_commands;
};

// The users table: user name to AclUser behind a writer-preferring lock.
class Users {
 public:
  // Runs f(const AclUser*) under the read lock (null when the user is absent).
  template <class F>
  decltype(auto) read_user(std::string_view name, F&& f) const VELMOR_EXCLUDES(lock_) {
    struct VELMOR_SCOPED_CAPABILITY Unlock {
      store::shard_lock::RwLock& l;
      explicit Unlock(store::shard_lock::RwLock& held) VELMOR_REQUIRES_SHARED(held) : l(held) {}
      ~Unlock() VELMOR_RELEASE() { l.unlock_shared(); }
    };
    lock_.lock_shared();
    Unlock u{lock_};
    auto it = users_.find(std::string(name));
    return std::forward<F>(f)(it == users_.end() ? nullptr : &it->second);
  }
  void set(std::string name, AclUser user) VELMOR_EXCLUDES(lock_);
  void remove(std::string_view name) VELMOR_EXCLUDES(lock_);

 private:
  mutable store::shard_lock::RwLock lock_;
  std::unordered_map<std::string, AclUser> users_ VELMOR_GUARDED_BY(lock_);
};

struct Denial {
  enum class Kind : uint8_t { command, key, channel };
  Kind kind;
  std::string object;
};

// Nothing, or why the user may not run the command.
std::optional<Denial> check_permission(const AclUser& user, std::string_view name,
                                       std::span<const std::string_view> argv);

class AclLog {
 public:
  struct Entry {
    std::string reason, object, user, client_info;
  };
  void record(std::string_view reason, std::string_view object, std::string_view user, std::string client_info);
  std::vector<Entry> entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// The client information of an ACL log entry.
std::string log_client_info(const client_registry::ClientRegistryInner& registry, uint64_t client_id,
                            std::string_view peer_addr);

}  // namespace acl

// ---- Server administration, statistics, diagnostics ---------------------------
namespace latency {
// Latency-monitor threshold in ms; 0 = off.
extern std::atomic<uint64_t> THRESHOLD_MS;
class LatencyTracker {
 public:
  void record(std::string_view event, uint32_t ms);
  std::vector<std::pair<std::string, uint32_t>> samples() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, uint32_t>> samples_;
};
}  // namespace latency

namespace slowlog {
class SlowLog {};
}  // namespace slowlog

namespace commands::hotkeys {
// A hot-key sampling session runs.
extern std::atomic<bool> ACTIVE;
// Adds one command's costs to the running session (nothing while none runs).
void after_command(const commands::CommandContext& ctx, std::string_view name, std::string_view reply,
                   std::chrono::steady_clock::time_point started) noexcept;
}  // namespace commands::hotkeys

// ---- CLIENT PAUSE (namespace client_pause: `pause` is POSIX pause()) ------------
namespace client_pause {
// bit 0 hand-over hold pending; bit 1 moving keys held; bit 2 a client pause
// has taken hold; bits 3.. change count.
extern std::atomic<uint64_t> HANDOFF;
inline constexpr uint64_t FLAG_BITS = 7;
// A hand-over pause is in force (its deadline has not passed).
bool handoff_pause_in_force() noexcept;
// Waits (blocking) until the hand-over hold ends. Plain threads only.
void wait_out_handoff() noexcept;
// A client pause holds this command inside the gate.
bool held_in_gate(std::span<const std::string_view> argv,
                  std::span<const std::vector<std::string_view>> queued) noexcept;
}  // namespace client_pause

// ---- Blocking waits, events, tracking, MONITOR -----------------------------------
namespace commands::blocking {
// The connection's blocking slot: what the pipeline reads of it.
struct BlockingSlot {
  bool parked = false;          // holds a parked blocking command being re-run
  bool wait_registered = false; // a blocking wait is registered
  bool pass_pause = false;      // the re-run may pass a CLIENT PAUSE hold
};
// Drops a pending wait in the slot; the 22-byte held marker.
std::string hold_for_pause(BlockingSlot* slot);
}  // namespace commands::blocking

namespace keyspace_events {
extern std::atomic<uint32_t> KS_FLAGS;
inline constexpr uint32_t GENERIC = 0x4;
inline constexpr uint32_t KEY_MISS = 0x800;
inline constexpr uint32_t NEW_KEY = 0x10000;
inline constexpr uint32_t HELD_MODE = 0x60000;
struct Publisher {};
void notify(Publisher* events, uint64_t db, uint32_t class_bit, std::string_view event, std::string_view key);
// The events a successful write's family does not raise itself.
void command_events(Publisher* events, uint64_t db, std::string_view name, std::span<const std::string_view> argv,
                    std::string_view reply);
}  // namespace keyspace_events

namespace monitor {
extern std::atomic<uint64_t> MONITOR_COUNT;
struct MonitorRegistry {};
void feed(MonitorRegistry* monitors, std::span<const std::string_view> argv, uint64_t db, std::string_view peer_addr);
}  // namespace monitor

namespace tracking {
struct TrackingTableInner {};
// Invalidations collected for the running connection during its command.
extern thread_local std::string PENDING_BEFORE;
// The pending invalidations followed by the reply (PENDING_BEFORE emptied).
std::string preceded(std::string reply);
}  // namespace tracking

namespace watch {
// The connection's WATCH interface. The stand-in watches nothing.
class WatchNotifier {
 public:
  virtual ~WatchNotifier() = default;
  virtual bool has_watchers() const { return false; }
};
// Keys handlers reported as left unchanged during the running command.
extern thread_local std::vector<std::pair<uint64_t, key_bytes::KeyBytes>> UNCHANGED;
}  // namespace watch

namespace wait_table {
class WaitTable {
 public:
  std::atomic<uint64_t> waiting{0};    // waiting tickets
  std::atomic<uint64_t> receivers{0};  // signal receivers
  bool is_empty() const noexcept { return waiting.load() == 0 && receivers.load() == 0; }
  // Every key of the signal map and both lines, once per map it is in.
  std::vector<key_bytes::KeyBytes> keys_in_maps() const;
  // Wakes the key's first live waiter of each line and signals its receivers.
  void notify_signal(std::string_view key);
};
}  // namespace wait_table

// ---- Cluster --------------------------------------------------------------------
namespace cluster {
struct ClusterState {
  std::atomic<bool> enabled{false};
};
namespace routing {
// The routing decision's refusal for the command (MOVED, ASK, CROSSSLOT,
// TRYAGAIN, CLUSTERDOWN), or nothing when it is served here. The stand-in
// serves everything.
std::optional<std::string> refusal_for(const commands::CommandContext& ctx, std::string_view name, bool asking);
}  // namespace routing
namespace ddl {
bool already_done(std::string_view error_text) noexcept;
// The client is itself a node spreading a search-schema command.
bool is_spreading_peer(const client_registry::ClientInfo& client) noexcept;
// Sends the command to the other masters; an error message on failure.
std::optional<std::string> forward(ClusterState& cluster, replication::ReplState& repl,
                                   std::span<const std::string_view> argv);
}  // namespace ddl
}  // namespace cluster

// ---- Search, field expiry, key helpers ----------------------------------------------
namespace vector {
extern std::atomic<bool> SNAPSHOT_INDEX_REBUILD;
extern std::atomic<bool> DEFER_INDEXING;
// The search index catalogue: the pipeline reads whether any index exists.
struct Indexes {
  std::atomic<bool> any{false};
};
void reindex_key(Indexes& catalogue, const store::Store& store, uint64_t db, std::string_view key, int mode);
void reindex_key(Indexes& catalogue, const store::Store& store, uint64_t db, std::string_view key);
void maybe_unindex(Indexes& catalogue, uint64_t db, std::string_view key);
void rebuild_indexes(Indexes& catalogue, const store::Store& store);
// Projects a JSON document onto the JSON indexes whose prefixes match.
void index_json_key(Indexes& catalogue, const store::Store& store, uint64_t db, std::string_view key);
}  // namespace vector

// field_expiry and the key-deadline helpers (commands::helpers::is_expired,
// delete_key_if_expired, ...) live in their own modules.

// ---- Append-only log ------------------------------------------------------------
namespace commands::ctx {
class AofSender;
}

namespace aof {
extern std::atomic<uint64_t> AOF_LOST_RECORDS;
extern std::atomic<bool> AOF_ENABLED;
extern std::atomic<bool> ACK_AFTER_WRITE;
extern std::atomic<bool> FSYNC_ALWAYS;
// The sink of the process-wide writer, installed once (null until then).
extern std::atomic<commands::ctx::AofSender*> GLOBAL_AOF_TX;
// Hands one record to the running context's sink; false when it was lost.
bool queue_record(commands::ctx::AofSender& sink, std::string record);
// Hands one record to the process-wide writer's sink; false (counted and, the
// first time, logged) when none is installed or it lost the record.
bool send_to_global_writer(std::string record);
// Counts one lost record; the first loss of the process is logged.
void count_lost_record() noexcept;
}  // namespace aof

// ---- Later stretches of the command handler ---------------------------------------
namespace commands::handler {
// Held keyspace events around a write that replaces values.
void replace_watch_begin(commands::CommandContext& ctx, std::string_view name);
void replace_watch_end(commands::CommandContext& ctx, std::string_view name);
// Dirties the watchers of the keys the write changed.
void notify_watchers_of_changed_keys(commands::CommandContext& ctx, std::string_view name, std::string_view reply);
// Registers the keys a read read, or invalidates those a write changed.
void track_for_clients(commands::CommandContext& ctx, std::string_view name, std::string_view reply, bool wrote,
                       bool mutates);
}  // namespace commands::handler
