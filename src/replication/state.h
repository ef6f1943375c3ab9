// replication::ReplState: the one replication state of the process, and the
// entry points of the write stream that the pipeline calls.
//
// Exactly one state is built at start (before the hub task and before any
// client is served), shared by a reference-counted handle and kept to the end
// of the process. It knows the node's place in the replication graph (role,
// replication id, continuation points), how far its write stream has got
// (`master_offset`, `stream_db`), who consumes the stream (registered replicas,
// the backlog, stream taps) and the hub channel's sender.
//
// Guards (every field says which): atomics are read and written without a
// lock; texts sit under `text_mu_` and are always returned as copies; the
// continuation point under `resync_mu_`; the replica tables under their own
// mutexes, taken in the order replica_offsets → replicas → replica_listing;
// the tap list under its reader/writer lock (feed_taps holds it shared while
// it sends, attaching or detaching waits for it). Both reader/writer locks
// are the writer-preferring store::shard_lock::RwLock: neither is taken twice
// on one thread, and a waiting role switch or tap change keeps new readers out.
//
// Invariants:
// - outside a role switch, `is_replica` is true exactly when role() is "slave";
// - `has_resync_point` is true exactly while the point is held;
// - `tap_count` equals the number of taps whenever the tap list is unlocked.
//
// The write-stream operations (encoding, groups, fan-out) live in
// replication/write_stream.h; the three the pipeline calls are declared here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "base/cond_var.h"
#include "base/thread_annotations.h"
#include "replication/classify.h"
#include "replication/cluster_link.h"
#include "config/settings_in_force.h"
#include "replication/hub_msg.h"
#include "store/shard_lock.h"

namespace velmor::command_context {
struct CommandContext;
}
namespace velmor::command_table {
struct CommandRow;
}
namespace velmor::replication {

// A position in a replication stream from which a dataset can be continued.
struct ResyncPoint {
  std::string repl_id;  // 40 hex characters
  uint64_t offset = 0;  // the stream offset at which the dataset stands
  uint64_t db = 0;      // the stream's database there (0 when unknown)
};

// A consumer of the write stream: every chunk that enters the stream is sent
// (one shared copy) on its channel.
struct StreamTap {
  uint64_t id = 0;
  ChunkSender sender;
};

struct ReplicaListing {
  std::string ip;
  uint64_t id = 0;
  uint16_t port = 0;
  std::string node_id;  // the cluster node id it proved on its link; empty: none
};

// The handle through which stream bytes reach the hub (HubMsg::Bytes). An
// empty handle stands for the state's own hub sender.
struct HubSender {
  HubChannelSender channel;
};

class ReplState {
 public:
  ReplState();
  ReplState(const ReplState&) = delete;
  ReplState& operator=(const ReplState&) = delete;

  // ---- identity and role ------------------------------------------------------
  std::atomic<bool> is_replica{false};  // written only by the role switches
  // Raised by every observed write on every worker: alone on its cache line,
  // so the flags every write reads stay shared in the caches.
  alignas(64) std::atomic<uint64_t> master_offset{0};
  char master_offset_line_[64 - sizeof(std::atomic<uint64_t>)] = {};
  // The database the last SELECT in the stream selected; -1 = unknown.
  std::atomic<int64_t> stream_db{-1};
  // Some client selected a database other than 0 since the start (never
  // cleared): from then on every write carries its own SELECT.
  std::atomic<bool> other_db_selected{false};
  std::atomic<uint64_t> replicaof_epoch{0};
  // Serialises role switches, full-sync installs and the shutdown's save;
  // guards no field of its own.
  base::Mutex role_switch;
  base::Mutex epoch_guard VELMOR_ACQUIRED_AFTER(role_switch);

  std::string role() const;
  std::string repl_id() const;
  std::optional<std::pair<std::string, uint64_t>> previous_id() const;
  std::optional<std::pair<std::string, uint16_t>> master_addr() const;
  void set_master_addr(std::optional<std::pair<std::string, uint16_t>> addr);
  // The master this node follows: the address while the role is "slave" and
  // one is held; none on a master, on a start that has not taken the role yet
  // and on a cluster replica still waiting to learn its master's address.
  // Role and address are read under one hold, so they are of one moment.
  // The one source of what CONFIG GET and CONFIG REWRITE show as replicaof.
  std::optional<std::pair<std::string, uint16_t>> followed_master() const;
  std::optional<std::string> stream_origin() const;
  void set_stream_origin(std::optional<std::string> origin);
  // Installed once by the cluster layer; empty without cluster mode.
  ClusterLinkCell cluster_link;
  std::pair<std::string, std::string> credentials() const;  // (user, auth)
  void set_master_auth(std::string auth);
  void set_master_user(std::string user);

  // ---- continuation points ------------------------------------------------------
  std::atomic<bool> has_resync_point{false};
  void set_resync_point(std::optional<ResyncPoint> point);
  std::optional<ResyncPoint> resync_point() const;
  std::optional<uint64_t> start_fingerprint() const;

  // ---- replicas -------------------------------------------------------------------
  // Replicas registered now; greater than 0: some replica consumes the stream.
  std::atomic<uint64_t> registered_replicas{0};
  // The hub keeps a backlog even without replicas.
  std::atomic<bool> backlog_active{false};

  // `node_id`: the cluster node id the replica proved on its link (empty:
  // none), by which its record is looked up.
  std::shared_ptr<ReplicaProgress> register_replica_at(uint64_t id, std::string ip, uint16_t port, uint64_t offset,
                                                       uint64_t sent_bytes, uint8_t link_state, bool on_record = true,
                                                       std::string node_id = {});
  // Asks the cluster link again whether each registered replica is on this
  // master's record (the record changed), and wakes parked WAITs and the
  // links that wait for their record.
  void recheck_replica_records() VELMOR_EXCLUDES(record_mu_);
  // The same for one replica just registered: a record that changed between
  // its link's look and the registration found no replica to recheck.
  void recheck_replica_record(uint64_t id, const std::string& node_id) VELMOR_EXCLUDES(record_mu_);
  // Replicas that count (ReplicaProgress::counts) and acknowledged within
  // `max_lag_s` seconds.
  std::size_t good_replica_count(uint64_t max_lag_s) const;
  // With min-replicas-to-write and min-replicas-max-lag set, on a master:
  // fewer good replicas than required.
  bool lacks_good_replicas() const;
  std::vector<ReplicaListing> replica_listing() const;
  // The furthest offset of this master's stream that the replica which
  // proved cluster node id `node_id` on its link acknowledged: on its link now, or on one that ended since this node's stream offsets
  // last changed meaning (a change of role, a new stream, the backlog let
  // go). A replica elected in this master's place drops its link before the
  // master hears of the election, so what it acknowledged outlives the link.
  // None before the replica acknowledged anything past the point its link
  // began at (a full sync's cut is not its data until it says so), and for a
  // link begun again since (a replica back from a restart may hold less).
  // A replica that proved no node id is known by none: its links count for
  // nobody (an address is no identity).
  std::optional<uint64_t> acknowledged_by(std::string_view node_id) const;
  // The ended links' acknowledgements are forgotten: the offsets they name
  // are no longer this node's stream as it is counted now.
  void forget_ended_acks();
  std::shared_ptr<ReplicaProgress> replica(uint64_t id) const;
  std::map<uint64_t, uint64_t> replica_offsets() const;
  // Woken on every change WAIT may need to see. Waits at most `timeout` for
  // a change after `seen` (the count returned by change_count()).
  uint64_t change_count() const;
  void wait_for_change(uint64_t seen, std::chrono::milliseconds timeout) const;
  void notify_replica_change();

  // ---- taps ---------------------------------------------------------------------------
  std::atomic<uint64_t> tap_count{0};
  // Attaches a tap. Callers attach under the write gate so that the tap sees
  // exactly the writes after their cut.
  void attach_tap(uint64_t id, ChunkSender sender);
  // Removes every tap with this id; an unknown id changes nothing.
  void detach_tap(uint64_t id);
  // Sends one shared copy of `bytes` to every tap (no copy without taps).
  void feed_taps(std::string_view bytes);

  // ---- stream encoding (write_stream.cpp) ------------------------------------
  // The chunks of command `args` in `db`: with other databases in use, one
  // chunk SELECT db + command; else, when the stream is in another database
  // (or unknown), SELECT and the command as two chunks; else the command.
  absl::InlinedVector<std::string, 2> encode_for_stream(uint64_t db, std::span<const std::string_view> args);

  // ---- hub ----------------------------------------------------------------------------
  // The sender of the hub channel. Sends are dropped until the hub task has
  // attached the receiver (take_hub_receiver).
  const HubChannelSender& hub() const noexcept { return hub_; }
  // The hub channel's receiving end, handed out once (the hub task).
  HubReceiver take_hub_receiver();
  // Sends to the hub; false (dropped) when no hub takes messages.
  bool send_to_hub(HubMsg msg) const { return hub_.send(std::move(msg)); }

  // ---- role switches ------------------------------------------------------------------
  void become_slave();
  void become_master();
  // The same, unless a start has set a master's address (it takes the
  // replica role itself): the test and the switch under one hold of
  // role_switch, so no start can come between them. Whether it switched.
  bool become_master_unless_following();
  void resume_as_master(std::string id, uint64_t offset);
  bool is_already_following(std::string_view host, uint16_t port) const;
  // The REPLICAOF epoch of the replication client that runs now (0: none).
  // A start stores it under role_switch; the client puts 0 back as it stops.
  std::atomic<uint64_t> client_epoch{0};
  // Whether the client of the last start runs, follows host:port (host in any
  // letter case) and no start or switch to master came since: a session of it
  // is connecting, syncing, streaming or waiting to reconnect. Needs no
  // lock; under role_switch the answer holds until the lock is let go.
  bool client_follows(std::string_view host, uint16_t port) const;
  // Nothing for database 0 or once noted; else notes it under the write cut.
  // REQUIRES: the caller holds no write-gate slot of its own.
  void note_database_selected(uint64_t db);
  // Start-up: the dataset digest becomes the start fingerprint and the node
  // resumes its own stream at 0.
  void fingerprint_at_start(uint64_t digest, uint64_t elapsed_ms);

  // ---- link to a master (written by the replica session) -------------------------
  std::atomic<bool> master_link_up{false};
  std::atomic<uint64_t> master_last_io_ms{0};
  std::atomic<uint64_t> master_link_down_since_ms{0};
  std::atomic<uint8_t> sync_phase{0};
  // A full-synchronisation payload from the master is being loaded.
  std::atomic<bool> full_sync_in_progress{false};
  // The full sync loading now has put the master's dataset on disk (dump.vmr
  // and a log continuing it): a start loads that from then on. Written under
  // the checkpoint lock, so that its holder reads a settled answer.
  std::atomic<bool> full_sync_on_disk{false};
  std::atomic<uint64_t> session_stamp_ms{0};
  std::atomic<bool> session_flag{false};
  // How this replica treats expiries of its master: the master sends the
  // deletion of keys / hash fields it expires.
  std::atomic<bool> master_sends_expired_keys{false};
  std::atomic<bool> master_sends_expired_fields{false};
  std::atomic<bool> expires_keys_itself{true};
  std::atomic<bool> expires_fields_itself{true};
  std::atomic<bool> master_has_field_expiry{true};
  std::atomic<uint64_t> full_syncs_refused{0};
  // Starts of the replica client: a blocked client that parked under an older
  // count is told its wait ended with the role change.
  std::atomic<uint64_t> replica_starts{0};
  std::optional<std::string> last_sync_refusal() const;
  void set_last_sync_refusal(std::optional<std::string> why);
  void note_master_io();
  int64_t master_last_io_seconds_ago() const;
  std::optional<uint64_t> master_link_down_since_seconds() const;

  // ---- replica session (replica_client) ------------------------------
  // FT.DROPINDEX … DD from the master's stream also deletes the documents
  // (masters from release 1.2 on).
  std::atomic<bool> master_dd_deletes_docs{true};
  // The master continues the held resync point's stream under `id`: only the
  // id changes (nothing when no point is held).
  void rename_resync_point(std::string id);

  // ---- replica side: stream application (replica_client/stream) -------------------
  // Held by each batch of the master's stream while it applies its commands, so
  // that master_offset, the resync point and the bytes forwarded to the hub
  // move together. Taken inside the command gate, before a write-gate slot.
  base::Mutex apply_offset_mu;
  // When a resync point is held, its offset and database become these.
  // Called by the stream applier alone, inside the write-gate slot of each
  // applied write, so a cut (a save) that reads the point sees the offset
  // of the data it froze: the offset is a plain store, and only a change of
  // database takes `resync_mu_`, so that a reader under it never pairs an
  // offset past a SELECT with the database before it.
  void advance_resync_point(uint64_t offset, uint64_t db);

  // ---- settings (CONFIG) ----------------------------------------------------------------
  // The values in force: the ones CONFIG SET changes (config::in_force).
  std::atomic<uint64_t>& repl_timeout_secs = config::in_force::shared_services().repl.repl_timeout;
  std::atomic<uint64_t>& ping_period_secs = config::in_force::shared_services().repl.repl_ping_replica_period;
  std::atomic<uint64_t>& shutdown_timeout_secs = config::in_force::shared_services().repl.shutdown_timeout;
  std::atomic<uint64_t>& min_replicas_max_lag = config::in_force::shared_services().repl.min_replicas_max_lag;
  std::atomic<uint32_t>& min_replicas_to_write = config::in_force::shared_services().repl.min_replicas_to_write;
  std::atomic<uint32_t> replica_priority{100};
  std::atomic<bool>& replica_announced = config::in_force::shared_services().repl.replica_announced;
  std::atomic<uint64_t>& backlog_size = config::in_force::shared_services().repl.repl_backlog_size;
  std::atomic<uint64_t>& backlog_ttl_secs = config::in_force::shared_services().repl.repl_backlog_ttl;

  // ---- hub statistics (INFO) ----------------------------------------------------------
  std::atomic<uint64_t> backlog_first_byte_offset{0};
  std::atomic<uint64_t> backlog_histlen{0};
  std::atomic<uint64_t> replica_queue_peak{0};
  std::atomic<uint64_t> full_syncs{0};
  std::atomic<uint64_t> partial_syncs_ok{0};
  std::atomic<uint64_t> partial_syncs_err{0};
  // The replication stream was ended for shutdown.
  std::atomic<bool> stream_ended{false};

  // Older names of four fields, kept while their readers move over.
  std::atomic<uint64_t>& replicas = registered_replicas;
  std::atomic<uint64_t>& stream_taps = tap_count;
  std::atomic<bool>& resync_point_held = has_resync_point;
  std::atomic<bool>& database_selected = other_db_selected;
  std::atomic<bool>& loading_full_sync = full_sync_in_progress;
  std::atomic<bool>& stream_ended_for_shutdown = stream_ended;

  // ---- hub, replica links and WAIT (replication/state_hub.cpp) ----------------------
  // The hub's handling of REPLCONF ACK: the offset, clamped to what was
  // queued for the replica (base_offset + sent_bytes) and never below its
  // last acknowledgement, becomes its acked_offset; the replica is online.
  void note_ack(uint64_t id, uint64_t offset);
  // The replica table (id, progress) as it is now.
  std::vector<std::pair<uint64_t, std::shared_ptr<ReplicaProgress>>> replica_table() const;
  // A new replication id with no previous one: every replica resyncs in full.
  void start_new_stream_id();

  // ---- what WAIT promised (a hand-over of slots keeps it) ------------------------------
  // The most replicas a client of this master asked WAIT for, or none when
  // this node cannot tell what was promised for the data it holds: it
  // started with keys, or it has followed a master since (either may have
  // promised anything). Never lowered: a promise outlives its WAIT.
  std::optional<uint64_t> promised_replicas() const noexcept {
    if (promises_unknown_.load(std::memory_order_acquire)) return std::nullopt;
    return promised_.load(std::memory_order_acquire);
  }
  // Asked before the WAIT counts, so that a hand-over that reads the promise
  // while the WAIT still waits counts it too.
  void note_promise_asked(uint64_t numreplicas) noexcept {
    uint64_t was = promised_.load(std::memory_order_relaxed);
    while (was < numreplicas && !promised_.compare_exchange_weak(was, numreplicas, std::memory_order_acq_rel)) {
    }
  }
  void note_promises_unknown() noexcept { promises_unknown_.store(true, std::memory_order_release); }

  // ---- master side: blocking work (replmaster) ---------------------------------------
  // Runs a job that blocks (the full-sync cut) on the runtime's blocking
  // pool; set once at start, before any client is served. Unset (tests
  // without a runtime): the job gets a thread of its own.
  std::function<void(std::function<void()>)> run_blocking;

 private:
  friend void forget_replica(ReplState& repl, uint64_t id);
  // The body of the switches to master.
  void switch_to_master() VELMOR_REQUIRES(role_switch);

  mutable store::shard_lock::RwLock text_mu_;
  std::string role_ VELMOR_GUARDED_BY(text_mu_) = "master";
  std::string repl_id_ VELMOR_GUARDED_BY(text_mu_);
  std::optional<std::pair<std::string, uint64_t>> previous_id_ VELMOR_GUARDED_BY(text_mu_);
  std::optional<std::pair<std::string, uint16_t>> master_addr_ VELMOR_GUARDED_BY(text_mu_);
  std::optional<std::string> stream_origin_ VELMOR_GUARDED_BY(text_mu_);
  std::string master_user_ VELMOR_GUARDED_BY(text_mu_);
  std::string master_auth_ VELMOR_GUARDED_BY(text_mu_);
  std::optional<std::string> last_sync_refusal_ VELMOR_GUARDED_BY(text_mu_);

  mutable base::Mutex resync_mu_ VELMOR_ACQUIRED_AFTER(apply_offset_mu);
  // The held point's id; its offset and database live in the two atomics
  // below (the copy's own fields are not read).
  std::optional<ResyncPoint> resync_point_ VELMOR_GUARDED_BY(resync_mu_);
  // Written by set_resync_point (under resync_mu_) and advance_resync_point;
  // the database only under resync_mu_.
  std::atomic<uint64_t> resync_offset_{0};
  std::atomic<uint64_t> resync_db_{0};
  mutable base::Mutex fingerprint_mu_;
  std::optional<uint64_t> start_fingerprint_ VELMOR_GUARDED_BY(fingerprint_mu_);

  mutable base::Mutex offsets_mu_;
  std::map<uint64_t, uint64_t> replica_offsets_ VELMOR_GUARDED_BY(offsets_mu_);
  mutable base::Mutex replicas_mu_ VELMOR_ACQUIRED_AFTER(offsets_mu_);
  std::map<uint64_t, std::shared_ptr<ReplicaProgress>> replicas_ VELMOR_GUARDED_BY(replicas_mu_);
  mutable base::Mutex listing_mu_ VELMOR_ACQUIRED_AFTER(replicas_mu_);
  std::vector<ReplicaListing> replica_listing_ VELMOR_GUARDED_BY(listing_mu_);
  // What replicas whose links ended had acknowledged (acknowledged_by), one
  // entry per proven node id, the oldest dropped past ENDED_ACKS_KEPT.
  struct EndedAck {
    std::string node_id;
    uint64_t offset = 0;
  };
  static constexpr std::size_t ENDED_ACKS_KEPT = 16;
  std::vector<EndedAck> ended_acks_ VELMOR_GUARDED_BY(listing_mu_);
  void keep_ended_ack(const std::string& node_id, uint64_t offset) VELMOR_REQUIRES(listing_mu_);

  // Serialises the rechecks of replicas' records, so that an older answer
  // never overwrites a newer one. Taken before any lock of the cluster layer.
  base::Mutex record_mu_;

  mutable base::Mutex change_mu_;
  mutable base::CondVar change_cv_;
  uint64_t changes_ VELMOR_GUARDED_BY(change_mu_) = 0;

  mutable store::shard_lock::RwLock taps_mu_;
  std::vector<StreamTap> taps_ VELMOR_GUARDED_BY(taps_mu_);

  std::atomic<uint64_t> promised_{0};
  std::atomic<bool> promises_unknown_{false};

  std::shared_ptr<channel::Shared<HubMsg>> hub_shared_;
  HubChannelSender hub_;
  std::atomic<bool> hub_taken_{false};
};

// Removes the replica from every table and wakes waiting WAITs.
void forget_replica(ReplState& repl, uint64_t id);
// A new replication id: 40 lowercase hex characters from 20 random bytes.
std::string generate_repl_id();

// ---- write stream (replication/write_stream.cpp) ----------------------------------

// This context's writes go to the log now: it logs and the log is on. Asked
// at the write, which holds its write-gate slot: CONFIG SET appendonly yes
// turns the log on before its checkpoint cuts the gate, so a write either
// lands in that checkpoint's snapshot or finds the log on.
bool logs_now(const command_context::CommandContext& ctx) noexcept;
// Some observer (log, taps, replicas or backlog) will see this context's writes.
bool write_is_observed(const command_context::CommandContext& ctx) noexcept;
// Feeds one deterministic write (name first) to the taps, the hub and the log,
// with the SELECT the stream needs in front of it.
void replicate_one_write(command_context::CommandContext& ctx, std::span<const std::string_view> command);
// Puts an encoded non-write command (PUBLISH) into the replication stream in
// order; taps and the log never see it.
void propagate_in_order(ReplState& repl, HubSender* hub, std::string bytes);

}  // namespace velmor::replication
