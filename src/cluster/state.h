// cluster::ClusterState: the one view a node has of its cluster: its own id,
// the node table, the owner of each of the 16384 hash slots, per-slot
// migration states, epochs, failure reports, the election and write-hold
// bookkeeping, and the two flags every command consults (`state_ok`,
// `serving`).
//
// One instance per process, made at start-up (`new_disabled`, `new_enabled`
// or `build` from nodes.conf) and never replaced; CLUSTER RESET resets it in
// place. Shared by reference count among connections, routing, the CLUSTER
// commands, the replication callbacks, the nodes.conf saver, the bus and slot
// migration. It knows nothing of the last two: they sit above it
// (cluster/bus/, cluster/migration/) and act on it; the records of migration
// tasks it holds are cluster/migration_records.h.
//
// Concurrency (every lock ranks in cluster/lock_order.h, checked in debug
// builds):
//   - Lock order: `forgotten` (only CLUSTER RESET holds it across others),
//     then `failure_reports` / `peers_at_start` / `election` / `votes_cast`
//     (never taken with a table held), `save_lock`, `handoff_guard`,
//     `nodes`, `slots`, `my_id`, `migrations`, then one leaf: the deletion
//     record, `released_slots`, `last_fence_at`, `write_hold`,
//     `last_migration_away`, the replicas when the dataset was lost, the
//     replicas on disk, or the registry. Whoever needs the node table and
//     the slot table takes `nodes` before `slots`; `my_id` is held only to
//     copy the id.
//   - No lock is held across network I/O; only `save_lock` is held across the
//     nodes.conf write (cluster/persist.h).
//   - `enabled`, `state_ok`, `serving`, `fenced_only`, `fail_fence`, `lost_dataset`,
//     `failover_running`, `current_epoch`, `last_vote_epoch`,
//     `writes_unconfirmed`, `bus_ticked_us`, `promotions` and the counters
//     are atomics read without a lock; `serving` and `lost_dataset` change by
//     exchange, so exactly one caller sees a true-to-false change and does its
//     follow-up (the hand-over generation step, the log line).
//   - Set-once cells (`hooks`, `bus_runtime`, `bus_secret`, `save_sender`) are
//     written at most once, the first value staying.
//   - `doors` (the keys of cluster/peer_proof.h) takes a lock of its own, a
//     leaf, and is shared with the threads that prove this node to others.
//   - Every query copies what it returns and releases its locks before it
//     returns. Operations that change slot ownership return plain error texts
//     (the CLUSTER commands answer them as "ERR {}").
//
// Hot path: routing reads `enabled`/`serving` without a lock and takes the
// slot table, own id and (only when a migration exists) the migration table
// as a reader, one at a time, copying 41 bytes each.
#pragma once

#include <array>
#include <bitset>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/thread_annotations.h"
#include "cluster/lock_order.h"
#include "cluster/migration_records.h"
#include "cluster/node.h"
#include "cluster/peer_proof.h"
#include "cluster/slot.h"
#include "cluster/takeover_record.h"
#include "replication/cluster_link.h"

namespace velmor::config {
struct Config;
}
namespace velmor::replication {
class ReplState;
}

namespace velmor::cluster {

using node::flags::FAIL;
using node::flags::HANDSHAKE;
using node::flags::MASTER;
using node::flags::MYSELF;
using node::flags::NOADDR;
using node::flags::PFAIL;
using node::flags::REPLICA;

// The flag bits under their older names (kept for the replica-side callers).
namespace node_flag = node::flags;

inline constexpr std::string_view DISABLED_NODE_ID = node::DISABLED_ID;

// Why no new epoch can be taken (bump_epoch gave none).
inline constexpr std::string_view EPOCHS_EXHAUSTED =
    "the cluster's epochs have reached 18446744073709551614, the last that can be raised: no new epoch can be taken";

// The refusal of a write while a master makes sure it still owns its slots
// (ClusterState::admits_writes).
inline constexpr std::string_view UNCONFIRMED_SLOTS =
    "TRYAGAIN this master has not made sure yet that it still owns its slots";

// Set on the thread that ran a write that changed data, taken by the
// connection the write came from once the command is done: a batch holding
// such a write is answered only once a silence judged meanwhile is settled.
// A write that changed nothing (a pop of an empty list, a blocking pop that
// parked) is answered as a read is: nothing of it can be lost.
inline constinit thread_local bool WROTE_DATA = false;
inline bool take_wrote_data() noexcept {
  const bool was = WROTE_DATA;
  WROTE_DATA = false;
  return was;
}

using NodeMap = absl::flat_hash_map<NodeId, ClusterNode>;
using SlotOwners = std::array<std::optional<NodeId>, SLOTS>;
// Per slot, the epoch of its last hand-over with its data (an import's
// take-over, SETSLOT NODE naming the node that took it) as this node knows
// it; 0 when none is known. It is what a claim on the slot is first weighed
// by (cluster/bus/apply.cpp): a view that has not seen the slot's last
// hand-over is older than the slot's owner, whatever epoch it claims at.
// But only a hand-over that was announced: one this node heard of only in
// a claim its taker withheld from all but its replicas (it may have died
// before anyone else heard it) says nothing of other views, and a claim is
// then weighed by rank (`unannounced`, set for those slots).
struct HandoverEpochs {
  std::array<uint64_t, SLOTS> epoch{};
  std::bitset<SLOTS> unannounced;
  uint64_t& operator[](std::size_t slot) noexcept { return epoch[slot]; }
  uint64_t operator[](std::size_t slot) const noexcept { return epoch[slot]; }
  // Whether `slot`'s hand-over weighs a claim (one is known, and announced).
  bool announced(std::size_t slot) const noexcept { return epoch[slot] != 0 && !unannounced.test(slot); }
  void clear() noexcept {
    epoch.fill(0);
    unannounced.reset();
  }
};

// The maximal runs of consecutive slots `id` owns in `owners`, ascending, as
// (first, last) pairs.
std::vector<std::pair<uint16_t, uint16_t>> slot_ranges(const SlotOwners& owners, const NodeId& id);
// `slots` merged into runs of consecutive numbers, as (first, last) pairs.
// REQUIRES: `slots` sorted, without duplicates.
std::vector<std::pair<uint16_t, uint16_t>> slot_ranges(std::span<const uint16_t> slots);

// The migration state of one slot.
struct MigrationState {
  enum class Kind : uint8_t { Migrating, Importing };
  Kind kind = Kind::Migrating;
  NodeId node;  // the target (migrating) or the source (importing)
  friend bool operator==(const MigrationState&, const MigrationState&) = default;
};

// One range of consecutive slots a node claims, with its config epoch and
// the epoch of the range's last hand-over as the claimant knows it.
struct SlotClaim {
  uint16_t start = 0;
  uint16_t end = 0;
  uint64_t epoch = 0;
  uint64_t handover_epoch = 0;
  // False while the claimant withholds the claim from all but its replicas:
  // nobody else may have heard of that hand-over.
  bool handover_announced = true;
  friend bool operator==(const SlotClaim&, const SlotClaim&) = default;
};

// The four slot health figures; ok + pfail + fail = assigned.
struct SlotHealth {
  uint64_t assigned = 0;
  uint64_t ok = 0;
  uint64_t pfail = 0;
  uint64_t fail = 0;
};

// The election this replica runs as a candidate.
struct Election {
  std::optional<uint64_t> deadline_ms;  // manual failover: won by then or abandoned
  absl::flat_hash_set<NodeId> voters;
  uint64_t epoch = 0;
  NodeId master_id;
  uint64_t started_ms = 0;
  bool completed = false;
  bool forced = false;
};

// Why a master holds its writes until it has made sure it still owns its
// slots: a peer says it was marked FAIL (it serves none of its slots), one of
// its replicas asked for a manual failover (writes are paused), it started
// from its files, or its bus was silent for longer than the node timeout (a
// stop, a stall): a replica of it may have been elected meanwhile. The last
// two refuse writes and serve reads.
enum class HoldReason : uint8_t { marked_fail, manual_failover, started, silent };

// The write hold of this master.
struct WriteHold {
  static constexpr uint8_t HELD = 0;
  static constexpr uint8_t HELD_WITH_PAUSE = 1;
  static constexpr uint8_t NONE = 2;
  uint64_t since_ms = 0;
  uint64_t check_at_ms = 0;
  uint64_t last_log_ms = 0;
  HoldReason reason = HoldReason::manual_failover;  // of the event that began the hold
  bool check_running = false;
  uint8_t state = NONE;
};
// "this node was marked FAIL", "a manual failover", "this node started",
// "this node was silent for longer than the node timeout".
std::string_view hold_reason_text(HoldReason reason) noexcept;

// How many of this node's replicas have applied its heartbeat as it stood
// when a round began: each is counted once its answer to this node's PING is
// back (a node applies a PING before it answers it). `answered` is written on
// the bus thread; any thread reads it.
struct HeardRound {
  // The replicas asked, and whether each has answered (set before `answered`
  // counts it): both made before the round starts, the same size.
  std::vector<NodeId> ids;
  std::unique_ptr<std::atomic<bool>[]> heard_by;
  std::atomic<std::size_t> answered{0};
  std::size_t asked() const { return ids.size(); }
  bool all_heard() const { return answered.load(std::memory_order_acquire) >= asked(); }
  bool heard(std::size_t i) const { return heard_by[i].load(std::memory_order_acquire); }
};

// What start installs once: how this node follows a master, and the pub/sub
// hub cluster-wide publishes reach.
struct ClusterHooks {
  // Makes this server a replica of host:port and starts its replication
  // client (replica_client::ReplicaStarter::start); nothing when the client
  // of host:port runs already, so every caller may ask without counting.
  std::function<void(std::string host, uint16_t port)> follow;
  // Delivers a publish that came from another node: (channel, message,
  // sharded) → receivers.
  std::function<std::size_t(std::string_view, std::string_view, bool)> publish;
};

// A cell written at most once and read without a lock afterwards.
template <typename T>
class SetOnce {
 public:
  SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;
  ~SetOnce() { delete cell_.load(std::memory_order_acquire); }
  // False (and `v` dropped) when a value is set already.
  bool set(T v) {
    auto* fresh = new T(std::move(v));
    T* none = nullptr;
    if (cell_.compare_exchange_strong(none, fresh, std::memory_order_acq_rel)) return true;
    delete fresh;
    return false;
  }
  const T* get() const noexcept { return cell_.load(std::memory_order_acquire); }
  bool has() const noexcept { return get() != nullptr; }

 private:
  std::atomic<T*> cell_{nullptr};
};

// What a refused bus connection did wrong, on either side (the bus logs each
// kind a line a minute, cluster/bus/dialer.h, and counts every one of them
// in the state for CLUSTER INFO).
enum class BusRefusal : uint8_t {
  Cut,       // the handshake ended before its proof: closed, out of time, a read or write error
  Proof,     // a handshake frame or a proof that does not hold
  Frame,     // a frame after the handshake whose seal or sender does not hold
  MeetOnly,  // more than a MEET on a connection whose dialer named no node
  Crowded,   // closed unproven to make room for newer connections
  Field,     // a message giving a field this node would not keep (an address, a host name)
};
inline constexpr std::size_t BUS_REFUSAL_KINDS = 6;
// CLUSTER INFO's word for each: "cut", "proof", "seal", "meet_only",
// "crowded", "field".
std::string_view bus_refusal_word(BusRefusal kind) noexcept;

// The bus thread's runtime as the state sees it: a way to run a task on it.
using BusRuntime = std::function<void(std::function<void()>)>;

// The sending end of the nodes.conf saver's channel of capacity 1.
class SaveSignal;

// The inputs of `build`.
struct Loaded {
  bool enabled = false;
  NodeId my_id;
  std::unique_ptr<SlotOwners> slots;  // null: all unassigned
  std::unique_ptr<HandoverEpochs> handover_epochs;  // null: none known
  NodeMap nodes;
  uint64_t current_epoch = 0;
  uint64_t last_vote_epoch = 0;
  std::optional<std::string> config_file;
  uint64_t node_timeout_ms = 15000;
};

struct ClusterState {
  // ---- construction (state.cpp) ----------------------------------------------
  // The state over `parts`, with `refresh_state` run before it is handed out.
  static std::shared_ptr<ClusterState> build(Loaded parts);
  // A fresh cluster node: a new id, the own entry MYSELF|MASTER, no slots.
  static std::shared_ptr<ClusterState> new_enabled(std::string config_file, uint64_t node_timeout_ms);
  // A node without cluster mode: the id of forty '0', no nodes, no file.
  static std::shared_ptr<ClusterState> new_disabled();

  explicit ClusterState(Loaded parts);
  ~ClusterState();
  ClusterState(const ClusterState&) = delete;
  ClusterState& operator=(const ClusterState&) = delete;

  // ---- fixed at construction ---------------------------------------------------
  const bool enabled_mode;
  // Readers on the hot path read this copy of `enabled_mode`.
  std::atomic<bool> enabled{false};
  const uint64_t node_timeout_ms;
  const std::optional<std::string> config_file;

  // ---- tables --------------------------------------------------------------------
  // Writes to the slot table and to this node's id, counted by their locks
  // (odd while one is under way): `owned_here` keeps a per-thread copy of
  // which slots this node owns and rebuilds it only when the count moved.
  mutable std::atomic<uint64_t> owner_writes{0};
  // Tells one state from another for those per-thread copies.
  const uint64_t serial;
  mutable lock_order::RwLock nodes_lock{lock_order::Rank::nodes};
  NodeMap nodes VELMOR_GUARDED_BY(nodes_lock);
  // The last serial given to an entry the bus made (ClusterNode::membership).
  uint64_t memberships VELMOR_GUARDED_BY(nodes_lock) = 0;
  mutable lock_order::RwLock slots_lock VELMOR_ACQUIRED_AFTER(nodes_lock){lock_order::Rank::slots, &owner_writes};
  std::unique_ptr<SlotOwners> slots VELMOR_GUARDED_BY(slots_lock);
  // Changes with the owners it describes, under the same lock; saved with
  // them in nodes.conf.
  std::unique_ptr<HandoverEpochs> handover_epochs VELMOR_GUARDED_BY(slots_lock);
  mutable lock_order::RwLock my_id_lock VELMOR_ACQUIRED_AFTER(slots_lock){lock_order::Rank::my_id, &owner_writes};
  NodeId my_id VELMOR_GUARDED_BY(my_id_lock);
  mutable lock_order::RwLock migrations_lock VELMOR_ACQUIRED_AFTER(my_id_lock){lock_order::Rank::migrations};
  absl::flat_hash_map<uint16_t, MigrationState> migrations VELMOR_GUARDED_BY(migrations_lock);
  // Whether `migrations` holds an entry (written under its writer lock), so
  // that routing skips the table when no slot migrates.
  std::atomic<bool> any_migration{false};

  // ---- epochs ----------------------------------------------------------------------
  std::atomic<uint64_t> current_epoch{0};
  std::atomic<uint64_t> last_vote_epoch{0};

  // ---- settings (CONFIG SET) ---------------------------------------------------
  std::atomic<uint64_t> replica_validity_factor{10};
  std::atomic<uint8_t> preferred_endpoint{static_cast<uint8_t>(Endpoint::Ip)};
  std::atomic<bool> require_full_coverage{true};

  // ---- health ----------------------------------------------------------------------
  std::atomic<bool> state_ok{false};
  std::atomic<bool> serving{false};
  // Whether the fail fence alone stops `serving`: the slots of other
  // masters are redirected to them meanwhile, as a served node redirects.
  std::atomic<bool> fenced_only{false};
  std::atomic<bool> fail_fence{false};
  std::atomic<bool> lost_dataset{false};
  std::atomic<uint64_t> lost_dataset_since_ms{0};
  // The nodes that could hold this node's data when it came back without its
  // dataset (the lost-dataset fence went up): its replicas then, and the
  // master it had taken over from. One of them that is a master now holds
  // what it lost.
  mutable lock_order::Mutex lost_dataset_mu{lock_order::Rank::leaf};
  std::vector<NodeId> replicas_when_lost VELMOR_GUARDED_BY(lost_dataset_mu);
  // "+LOSTDATA" notices sent to replicas.
  std::atomic<uint64_t> lost_data_notices{0};

  // ---- peers and failure detection ---------------------------------------------
  mutable lock_order::RwLock failure_reports_lock{lock_order::Rank::failure_reports};
  absl::flat_hash_map<NodeId, absl::flat_hash_map<NodeId, uint64_t>> failure_reports
      VELMOR_GUARDED_BY(failure_reports_lock);
  mutable lock_order::RwLock peers_at_start_lock{lock_order::Rank::peers_at_start};
  absl::flat_hash_set<NodeId> peers_at_start VELMOR_GUARDED_BY(peers_at_start_lock);
  mutable lock_order::RwLock forgotten_lock{lock_order::Rank::forgotten};
  absl::flat_hash_map<NodeId, uint64_t> forgotten VELMOR_GUARDED_BY(forgotten_lock);

  // ---- failover ----------------------------------------------------------------------
  mutable lock_order::Mutex votes_mu{lock_order::Rank::votes};
  absl::flat_hash_map<NodeId, int64_t> votes_cast VELMOR_GUARDED_BY(votes_mu);  // monotonic µs
  mutable lock_order::Mutex election_mu{lock_order::Rank::election};
  std::optional<Election> election VELMOR_GUARDED_BY(election_mu);
  std::atomic<bool> failover_running{false};

  // ---- migrations ----------------------------------------------------------------
  mutable lock_order::Mutex released_mu{lock_order::Rank::leaf};
  absl::flat_hash_map<uint16_t, int64_t> released_slots VELMOR_GUARDED_BY(released_mu);  // monotonic µs
  migration::Registry registry;
  // The take-overs this node asked for as a source, kept through a crash
  // until their outcome is known (cluster/takeover_record.h).
  migration::TakeoverRecord takeovers;
  std::shared_ptr<migration::SlotDeletions> deletions = std::make_shared<migration::SlotDeletions>();

  // ---- keys of slots other masters own (cluster/migration/deletion.cpp) ---------
  // When each slot's owner last claimed it in a heartbeat of its own: keys
  // this node holds of a slot another master owns are deleted only on that
  // master's word, heard after the event that made them suspect, not on a
  // view of the slot table that may be behind (a replica promoted before it
  // heard of its master's last take-over). Allocated with the first claim.
  struct ClaimHeard {
    int64_t at_us = 0;  // monotonic µs; 0 never
    uint64_t by = 0;    // claim_tag of the claimant
    // claim_tag of an owner whose own heartbeat left the slot out since
    // (0: none): it holds the slot by no title while it stays the owner.
    uint64_t disowned_by = 0;
  };
  std::unique_ptr<std::array<ClaimHeard, SLOTS>> claims_heard VELMOR_GUARDED_BY(slots_lock);
  // Since when (monotonic µs) a look for such keys is due; 0 when none is.
  // Armed at start, by every promotion and whenever a claim gives a slot to
  // another node (look_for_orphans()).
  std::atomic<int64_t> orphans_due_since{0};
  std::atomic<bool> orphans_looking{false};
  std::atomic<int64_t> orphans_looked_at{0};
  void look_for_orphans() noexcept;
  // Slots whose keys came to this node's shard by MIGRATE (a RESTORE into its
  // master while that master did not own the slot) and that no claim of
  // the shard has covered since. MIGRATE deletes each key on its source as
  // soon as it is sent, so these may be the only copy: the look for keys of
  // slots other masters own keeps them. A master tells its replicas which
  // (moved_in_for, in its heartbeats to them), so that one elected in its
  // place knows (mirror_moved_in).
  void note_moved_in(uint16_t slot) VELMOR_EXCLUDES(moved_in_mu);
  // note_moved_in for `key`'s slot on a master that does not own it; nothing
  // outside cluster mode or on a replica.
  void note_if_moved_in(std::string_view key) VELMOR_EXCLUDES(moved_in_mu, slots_lock, nodes_lock, my_id_lock);
  // What this node's heartbeat to `recipient` says of them: their ranges
  // when it is a replica of this node, none otherwise.
  std::vector<std::pair<uint16_t, uint16_t>> moved_in_for(const std::optional<NodeId>& recipient) const
      VELMOR_EXCLUDES(moved_in_mu, nodes_lock, my_id_lock);
  // A replica takes what its master says of them, those ranges and no other;
  // whether that changed what it knew.
  bool mirror_moved_in(std::span<const std::pair<uint16_t, uint16_t>> ranges) VELMOR_EXCLUDES(moved_in_mu);
  void clear_moved_in(std::span<const uint16_t> slots) VELMOR_EXCLUDES(moved_in_mu);
  // The take-overs this node asked for whose outcome it does not know
  // (`takeovers`) go to its replicas in its heartbeats (asked_for), before
  // the request goes out: a replica elected in its place would otherwise
  // acknowledge writes to slots the destination's withheld claim may take.
  // It mirrors its master's (mirror_asked) and, promoted, asks their
  // destinations in its turn, those slots' writes refused till then
  // (migration::inherit_takeovers).
  std::vector<migration::OpenTakeover> asked_for(const std::optional<NodeId>& recipient) const
      VELMOR_EXCLUDES(nodes_lock, my_id_lock);
  // Whether that changed what this replica knew of `master`'s.
  bool mirror_asked(const NodeId& master, std::vector<migration::OpenTakeover> asked) VELMOR_EXCLUDES(asked_mu);
  // What `master` was last heard to have asked for, taken out of the mirror.
  std::vector<migration::OpenTakeover> take_asked_by(const NodeId& master) VELMOR_EXCLUDES(asked_mu);
  mutable lock_order::Mutex asked_mu{lock_order::Rank::leaf};
  std::optional<NodeId> asked_master VELMOR_GUARDED_BY(asked_mu);
  std::vector<migration::OpenTakeover> masters_asked VELMOR_GUARDED_BY(asked_mu);
  bool moved_in(uint16_t slot) const VELMOR_EXCLUDES(moved_in_mu);
  mutable lock_order::Mutex moved_in_mu{lock_order::Rank::leaf};
  std::bitset<SLOTS> moved_in_slots VELMOR_GUARDED_BY(moved_in_mu);
  std::atomic<bool> any_moved_in{false};

  // Slots of this node's shard (its own, or its master's when it is a
  // replica) that other nodes' claims took, by taker, not counting slots this
  // node was handing over to the taker: a master left with no slot follows
  // the node that took most of them, its shard's new master, whatever claim
  // came last (cluster/bus/apply.cpp).
  struct ShardTakers {
    NodeId shard_master;
    absl::flat_hash_map<NodeId, uint64_t> taken;
  };
  mutable lock_order::Mutex shard_takers_mu{lock_order::Rank::leaf};
  ShardTakers shard_takers VELMOR_GUARDED_BY(shard_takers_mu);
  // Claims withheld from all but this node's replicas (withhold_claims), by
  // import id; `claims_withheld` says whether any is, for the heartbeats.
  struct Withheld {
    std::string id;
    std::vector<migration::Range> ranges;
    int64_t until_us = 0;
  };
  mutable lock_order::Mutex withheld_mu{lock_order::Rank::leaf};
  std::vector<Withheld> withheld VELMOR_GUARDED_BY(withheld_mu);
  std::atomic<bool> claims_withheld{false};

  // ---- hand-over and write hold ------------------------------------------------
  struct HandoffCounts {
    uint64_t handovers = 0;  // hand-overs away from this node in progress
    uint32_t pauses = 0;     // migration write pauses held
  };
  mutable lock_order::Mutex handoff_guard VELMOR_ACQUIRED_BEFORE(nodes_lock){lock_order::Rank::handoff};
  HandoffCounts handoff VELMOR_GUARDED_BY(handoff_guard);
  mutable lock_order::Mutex last_migration_away_mu{lock_order::Rank::leaf};
  std::optional<int64_t> last_migration_away VELMOR_GUARDED_BY(last_migration_away_mu);  // monotonic µs
  std::atomic<uint64_t> fence_count{0};
  mutable lock_order::Mutex last_fence_mu{lock_order::Rank::leaf};
  std::optional<int64_t> last_fence_at VELMOR_GUARDED_BY(last_fence_mu);  // monotonic µs
  mutable lock_order::Mutex write_hold_mu{lock_order::Rank::leaf};
  WriteHold write_hold VELMOR_GUARDED_BY(write_hold_mu);
  // Set while a hold for a start or a silence is up: writes are refused
  // (admits_writes), reads served. Cleared wherever the hold ends.
  std::atomic<bool> writes_unconfirmed{false};
  // The bus tick's latest time (monotonic µs, never 0 once it ticked; 0
  // before): the watchdog measures the bus's silence by it, and a master
  // finding it older than the node timeout holds its writes.
  std::atomic<int64_t> bus_ticked_us{0};
  // The tick time whose silence was last judged off the bus, so that one
  // silence is judged once however many writers find it; and whether this
  // node was `replaceable` at that tick, by which its silence is judged.
  std::atomic<int64_t> silence_judged_us{0};
  std::atomic<bool> replaceable_at_tick{false};
  // Holds begun for a silence, and how many of them had been raised when the
  // check last confirmed this node's slots: a reply made before a silence
  // went out only once the silence was confirmed (net/connection_task).
  std::atomic<uint64_t> silences{0};
  std::atomic<uint64_t> silences_confirmed{0};
  // Follows of a node that took this one's shard (note_heir_followed), and
  // what the last one's heir had acknowledged of this node's stream: a
  // connection reads the count with the stream offset its writes reached,
  // and finds its writes held when the next follow's heir had them.
  std::atomic<uint64_t> heirs_followed{0};
  mutable lock_order::Mutex heir_mu{lock_order::Rank::leaf};
  struct HeirHeld {
    uint64_t follow = 0;  // heirs_followed with this follow counted
    std::optional<uint64_t> acknowledged;
  };
  HeirHeld heir_held VELMOR_GUARDED_BY(heir_mu);
  // Promotions of this node under way (Promotion): its slot view says master
  // before its replication state does.
  std::atomic<uint32_t> promotions{0};

  // ---- set-once cells and bus figures ------------------------------------------
  SetOnce<ClusterHooks> hooks;
  // Starts a heartbeat round whose receipt each replica of this node not
  // failed acknowledges, asked again until the deadline (monotonic µs); the
  // bus installs it (bus::spawn_round_heard_by_replicas).
  SetOnce<std::function<std::shared_ptr<const HeardRound>(int64_t until_us)>> replicas_hear;
  SetOnce<BusRuntime> bus_runtime;
  SetOnce<std::string> bus_secret;
  // This node's door secret and the keys its peers handed it
  // (cluster/peer_proof.h); shared with the threads that prove this node to
  // another.
  const std::shared_ptr<peer_proof::Doors> doors = std::make_shared<peer_proof::Doors>();
  SetOnce<std::shared_ptr<SaveSignal>> save_sender;
  std::atomic<uint64_t> messages_sent{0};
  std::atomic<uint64_t> messages_received{0};
  std::atomic<uint64_t> links_opened{0};
  // Refused bus connections by kind (BusRefusal), both sides together.
  std::array<std::atomic<uint64_t>, BUS_REFUSAL_KINDS> bus_refused{};
  // Whether this node learns its own ip from a bus connection (off: nothing
  // turns it on).
  std::atomic<bool> learning_own_ip{false};

  // ---- nodes.conf saves (cluster/persist.h) --------------------------------------
  mutable lock_order::Mutex save_lock VELMOR_ACQUIRED_BEFORE(handoff_guard){lock_order::Rank::save};
  uint64_t saved_fingerprint VELMOR_GUARDED_BY(save_lock) = 0;

  // ---- replicas on this node's record (state.cpp) -----------------------------------
  // The nodes that follow this one in nodes.conf as a crash would leave it:
  // the replicas a start back without the dataset knows may hold it
  // (check_lost_dataset), so the only ones that count for WAIT. After a save
  // whose syncs are deferred, or that failed, the crash may leave the file
  // before it or the one it wrote: only the nodes both name stay.
  mutable lock_order::Mutex replicas_on_disk_mu{lock_order::Rank::leaf};
  absl::flat_hash_set<NodeId> replicas_on_disk VELMOR_GUARDED_BY(replicas_on_disk_mu);
  // Called after a save changed them, with no lock of the state held
  // (installed once with the replication link: it rechecks the replicas).
  SetOnce<std::function<void()>> replicas_on_disk_changed;
  // This node's record of the replica whose link proved the node id
  // `node_id` (empty: it proved none): no other node of the table has it;
  // one has, but it is not both a replica of this node in the table and on
  // disk (a FAIL entry is not taken: its role is news to come); or it is.
  replication::ReplicaRecord replica_record(std::string_view node_id) const
      VELMOR_EXCLUDES(nodes_lock, my_id_lock, replicas_on_disk_mu);
  // Why the last nodes.conf save failed, while saves fail (none once one
  // succeeds): what keeps the replicas' record off the disk.
  std::optional<std::string> save_failure() const VELMOR_EXCLUDES(save_failure_mu);
  // The outcome of one save (its error, or none), kept for save_failure.
  void note_save(const std::optional<std::string>& error) VELMOR_EXCLUDES(save_failure_mu);
  // The WARN line of a failed save ("Cluster: {what}: {error}"): once when
  // saves begin to fail, then at most once a minute while they do.
  void log_save_failure(std::string_view what, const std::string& error);
  mutable lock_order::Mutex save_failure_mu{lock_order::Rank::leaf};
  std::optional<std::string> last_save_failure VELMOR_GUARDED_BY(save_failure_mu);
  std::atomic<uint64_t> save_failure_logged_s{0};
  // What a save leaves on disk: `saved` is the table it wrote, `synced`
  // whether the file and its rename are on disk. Whether the record changed,
  // and whether it names fewer nodes than `saved` does (a later synced save
  // of the same table must then write it again).
  struct SavedReplicas {
    bool changed = false;
    bool short_of_saved = false;
  };
  SavedReplicas note_replicas_saved(const NodeMap& saved, bool synced)
      VELMOR_REQUIRES(save_lock) VELMOR_EXCLUDES(replicas_on_disk_mu);

  // ---- replicas that hold nothing of a lost dataset (cluster/lost_data.h) -------
  // Records that the replica at `ip`:`port` (its address as the node table
  // knows it) holds nothing of the lost dataset, when a live replica of this
  // node is there; an address of no such replica is not recorded. `said`:
  // the live replicas of this node at recorded addresses; `live`: all of
  // them; `known`: whether `ip`:`port` is one of them.
  struct EmptyReplicas {
    std::size_t said = 0;
    std::size_t live = 0;
    bool known = false;
  };
  // `proven`: the node id the connection proved (CLUSTER PEERPROOF), which
  // stands for the replica instead of its address.
  EmptyReplicas note_empty_replica(std::string ip, uint16_t port, const std::optional<NodeId>& proven = std::nullopt)
      VELMOR_EXCLUDES(empty_replicas_mu, nodes_lock, my_id_lock);
  mutable lock_order::Mutex empty_replicas_mu{lock_order::Rank::empty_replicas};
  std::set<std::pair<std::string, uint16_t>> empty_replicas VELMOR_GUARDED_BY(empty_replicas_mu);
  absl::flat_hash_set<NodeId> empty_replica_ids VELMOR_GUARDED_BY(empty_replicas_mu);

  // ---- queries and small updates (state.cpp) ------------------------------------
  NodeId my_node_id() const VELMOR_EXCLUDES(my_id_lock);
  // This node's id as text.
  std::string myself() const VELMOR_EXCLUDES(my_id_lock);
  // The own entry's master; none when the entry is missing or has none.
  std::optional<NodeId> my_master() const VELMOR_EXCLUDES(nodes_lock, my_id_lock);
  std::optional<std::string> my_master_id() const VELMOR_EXCLUDES(nodes_lock, my_id_lock);
  // Node-table entries following this node, neither FAIL nor in HANDSHAKE.
  std::size_t live_replicas_of_me() const VELMOR_EXCLUDES(nodes_lock, my_id_lock);
  // The address text redirects and topology replies show for `n`.
  std::string endpoint_of(const ClusterNode& n) const;
  Endpoint endpoint() const noexcept { return static_cast<Endpoint>(preferred_endpoint.load(std::memory_order_relaxed)); }
  void set_my_hostname(std::string_view hostname) VELMOR_EXCLUDES(nodes_lock, my_id_lock);
  void set_my_announced_client_port(uint16_t port) VELMOR_EXCLUDES(nodes_lock, my_id_lock);
  void set_peer_hostname(const NodeId& peer, std::string_view hostname, bool announced)
      VELMOR_EXCLUDES(nodes_lock, my_id_lock);
  void set_peer_client_port(const NodeId& peer, uint16_t port, bool announced) VELMOR_EXCLUDES(nodes_lock, my_id_lock);
  // The local address (text) of a bus connection; changes nothing while
  // `learning_own_ip` is off.
  void learn_self_ip(std::string_view address) VELMOR_EXCLUDES(nodes_lock, my_id_lock);
  // The own entry's (hostname, announced client port), when there is one.
  std::optional<std::pair<std::string, uint16_t>> my_announced() const VELMOR_EXCLUDES(nodes_lock, my_id_lock);
  // The own entry's config epoch; none when it is missing.
  std::optional<uint64_t> my_config_epoch() const VELMOR_EXCLUDES(nodes_lock, my_id_lock);

  // ---- start (start.cpp; cluster mode starts in cluster/bus/cluster_start.h) -------
  // refresh_state, then wakes the saver (or saves in place before start).
  void save_soon();
  // Wakes the saver; false when there is none (before start), and nothing
  // is saved then.
  bool wake_saver();

  // ---- health (health.cpp) ------------------------------------------------------
  SlotHealth slot_health() const VELMOR_EXCLUDES(nodes_lock, slots_lock);
  void refresh_state() VELMOR_EXCLUDES(nodes_lock, slots_lock, my_id_lock);
  uint64_t failure_report_count(const NodeId& node) const VELMOR_EXCLUDES(failure_reports_lock);
  // The same as seen at the wall-clock time `now` (ms).
  uint64_t failure_report_count(const NodeId& node, uint64_t now) const VELMOR_EXCLUDES(failure_reports_lock);
  void clear_failure_reports(const NodeId& node) VELMOR_EXCLUDES(failure_reports_lock);
  // Records `reporter`'s report about `node` made at `when_ms`.
  void add_failure_report(const NodeId& node, const NodeId& reporter, uint64_t when_ms)
      VELMOR_EXCLUDES(failure_reports_lock);
  // The nodes that may hold what this node held as a master: its replicas,
  // and the master it took over from last when that one follows no other.
  std::vector<NodeId> holders_of_my_data() const VELMOR_EXCLUDES(nodes_lock, my_id_lock);
  // Raises the lost-dataset fence (start-up): records holders_of_my_data,
  // WARN line, refresh_state.
  void raise_lost_dataset_fence(uint64_t keys_loaded, uint64_t now_ms);
  // Those of them that are no replicas now and neither FAIL nor in HANDSHAKE
  // (masters, or one whose role this node has not heard since it took over
  // from it): they hold what this node lost and serve it, or will.
  std::size_t successors_when_lost() const VELMOR_EXCLUDES(lost_dataset_mu, nodes_lock);

  // ---- reset (reset.cpp) ---------------------------------------------------------
  // A lone master knowing no peer and owning no slot, keeping id, address and
  // epochs; then a save, whose error (if any) is the result.
  std::optional<std::string> soft_reset();

  // ---- slots (slots.cpp) ---------------------------------------------------------
  static std::optional<std::string> unclaimable(const SlotOwners& owners, std::span<const uint64_t> slots);
  std::optional<std::string> check_slots_claimable(std::span<const uint64_t> slots) const VELMOR_EXCLUDES(slots_lock);
  // The number of slots given, or the error text.
  std::variant<uint64_t, std::string> claim_slots(std::span<const uint64_t> slots)
      VELMOR_EXCLUDES(slots_lock, my_id_lock, migrations_lock);
  std::variant<uint64_t, std::string> release_slots(std::span<const uint64_t> slots)
      VELMOR_EXCLUDES(slots_lock, migrations_lock, released_mu);
  std::optional<std::string> set_importing(uint16_t slot, const NodeId& source);
  std::optional<std::string> set_migrating(uint16_t slot, const NodeId& target);
  std::optional<std::string> finalize_slot(uint64_t slot, const NodeId& node);
  void clear_migration(uint16_t slot) VELMOR_EXCLUDES(migrations_lock);
  std::optional<MigrationState> migration_state(uint16_t slot) const VELMOR_EXCLUDES(migrations_lock);
  // This node's slots as maximal runs of one hand-over epoch, ascending, at
  // its config epoch.
  std::vector<SlotClaim> my_slot_claims() const;
  // What this node's heartbeat to `recipient` claims: my_slot_claims(), less
  // the slots an import's take-over is withholding from any node that is not
  // a replica of this one (none: a recipient of no known id).
  std::vector<SlotClaim> slot_claims_for(const std::optional<NodeId>& recipient) const
      VELMOR_EXCLUDES(withheld_mu, nodes_lock, slots_lock);
  // Slots an import (`id`) takes over are claimed to this node's replicas
  // first: until `until_us` (monotonic) or announce_withheld(id), no other
  // node hears this node claim them. The source deletes their keys once it
  // hears the claim, and a replica elected in this node's place claims only
  // the slots it knew its master held: it must have heard the claim before
  // anyone acts on it.
  void withhold_claims(std::string_view id, std::vector<migration::Range> ranges, int64_t until_us)
      VELMOR_EXCLUDES(withheld_mu);
  void announce_withheld(std::string_view id) VELMOR_EXCLUDES(withheld_mu);
  bool owns_slot(uint16_t slot) const VELMOR_EXCLUDES(slots_lock, my_id_lock);
  bool owns_any_slot(const NodeId& node) const VELMOR_EXCLUDES(slots_lock);
  // The number of slots this node owns.
  uint64_t my_slot_count() const VELMOR_EXCLUDES(slots_lock, my_id_lock);
  // The owner of `slot` (a copy).
  std::optional<NodeId> owner_of(uint16_t slot) const VELMOR_EXCLUDES(slots_lock);
  // Whether this node owns `slot`, as of the last write to the slot table or
  // the own id this thread has seen. Hot path (routing): no lock and no shared
  // write while neither changes; after a change, the thread's copy is rebuilt
  // once under the reader locks.
  bool owned_here(uint16_t slot) const VELMOR_EXCLUDES(slots_lock, my_id_lock);
  // Whether this node owns any slot, from the same per-thread copy.
  bool owns_slots_here() const VELMOR_EXCLUDES(slots_lock, my_id_lock);

  // ---- hand-over (handover.cpp) --------------------------------------------------
  // The migration's check: this node's role, its slots and config epoch as the
  // migration saw them at its start; none when they still hold.
  using HandoverCheck = std::function<std::optional<std::string>()>;
  std::optional<std::string> begin_handover(uint64_t fence_count_seen, const HandoverCheck& check)
      VELMOR_EXCLUDES(handoff_guard);
  // Ends one hand-over begun by begin_handover (the migration's guard).
  void end_handover() VELMOR_EXCLUDES(handoff_guard, last_migration_away_mu);
  std::vector<uint16_t> hand_over_slots(std::span<const migration::Range> ranges, const NodeId& dest)
      VELMOR_EXCLUDES(slots_lock, migrations_lock, my_id_lock);
  // Claims the slots of `ranges` at a new config epoch. `handed_over`: they
  // come with their data from their owner (an import's take-over), and the
  // new epoch becomes their hand-over epoch; a source claiming back what it
  // could not hand over keeps the one they had.
  std::optional<std::string> take_over_slots(std::span<const migration::Range> ranges, bool handed_over = true);
  // An import's take-over given up after its claim: the slots of `ranges`
  // this node owns go back to `source` (their keys' holder) in this node's
  // view, then nodes.conf is saved. The config epoch stays where the claim
  // raised it; the source claims the slots again above it.
  std::optional<std::string> give_back_slots(std::span<const migration::Range> ranges, const NodeId& source)
      VELMOR_EXCLUDES(slots_lock, migrations_lock, my_id_lock);
  // The source of such a take-over claims its slots again, as handed back to
  // it, at a new epoch above `given_back_at` (the destination's claim) and
  // every epoch it knows: above the claim in every view that heard it.
  std::optional<std::string> claim_back_above(std::span<const migration::Range> ranges, uint64_t given_back_at);

  // ---- epochs, votes and promotion (epochs.cpp) --------------------------------
  // One above the current epoch and every config epoch this node knows, which
  // becomes the current epoch; none (nothing changes) when that epoch could
  // not be raised again (node::raisable): EPOCHS_EXHAUSTED says so.
  std::optional<uint64_t> bump_epoch() VELMOR_EXCLUDES(nodes_lock);
  // Whether bump_epoch would give none now.
  bool epochs_exhausted() const VELMOR_EXCLUDES(nodes_lock);
  // The election's epoch; none (no election) when bump_epoch gives none.
  std::optional<uint64_t> start_election(const NodeId& master, bool forced, std::optional<uint64_t> deadline_ms)
      VELMOR_EXCLUDES(election_mu);
  uint64_t record_vote(const NodeId& voter, uint64_t epoch) VELMOR_EXCLUDES(nodes_lock, slots_lock, election_mu);
  uint64_t voting_master_count() const VELMOR_EXCLUDES(slots_lock);
  // `basis`: voted (an election won at `epoch`) or took_over (CLUSTER
  // FAILOVER TAKEOVER). The slots taken; none (nothing changed) when this
  // node is no longer a replica of `old_master`.
  std::optional<std::vector<uint16_t>> promote_self(const NodeId& old_master, uint64_t epoch, EpochBasis basis);
  std::optional<std::string> failover_may_begin() VELMOR_EXCLUDES(handoff_guard);

  // ---- write hold (write_hold.cpp) -----------------------------------------------
  void note_marked_failed(const NodeId& reporter);
  void hold_writes_until_confirmed(HoldReason reason, uint64_t check_at_ms) VELMOR_EXCLUDES(handoff_guard);
  bool writes_held() const VELMOR_EXCLUDES(write_hold_mu);
  // Whether a blocked command on `slot` waits on through a change of its
  // routing at `now_us` (monotonic): this node holds its writes until it
  // knows whether it still owns its slots (marked failed, or silent: a bus
  // that stood still is judged first, as a write judges it), and owns
  // `slot` in its view.
  bool keeps_waits_through_hold(uint16_t slot, int64_t now_us) VELMOR_EXCLUDES(slots_lock, my_id_lock);
  void release_held_writes(std::string_view why) VELMOR_EXCLUDES(handoff_guard);
  // The held-write check, begun when `silences_asked` silences had been held
  // for, made sure this node still owns its slots: those silences are
  // confirmed and the hold ends. False (nothing changes) when a silence was
  // held for since: the answers are older than it.
  bool confirm_held_writes(uint64_t silences_asked) VELMOR_EXCLUDES(handoff_guard);
  // Whether some node may have taken this master's slots over while it did
  // not hear: it is a master owning slots, and a node follows it (or is the
  // master it took over from, not heard of since).
  bool replaceable() const VELMOR_EXCLUDES(nodes_lock, slots_lock, my_id_lock);
  // Start-up, before clients are served: a replaceable master holds its
  // writes until the check confirms its slots (it may have been replaced
  // while it was down); any other node starts serving at once.
  void hold_writes_at_start();
  // One bus tick at `now_us` (monotonic): a gap since the previous one longer
  // than the node timeout is a silence, judged before the new time is
  // published (a writer that reads the new time sees the hold); then whether
  // this node is replaceable is noted for the next silence. Whether there
  // was one.
  bool note_bus_tick(int64_t now_us);
  // Whether this node may take a write at `now_us` (monotonic, read after the
  // command arrived): false while a hold for a start or a silence is up. A
  // bus tick older than the node timeout is judged here first, so that a
  // master back from a stop holds its writes before its bus has run again.
  // Hot path (every write in cluster mode): two atomic loads while the bus
  // ticks.
  bool admits_writes(int64_t now_us) {
    const int64_t ticked = bus_ticked_us.load(std::memory_order_acquire);
    if (ticked != 0 && now_us - ticked > static_cast<int64_t>(node_timeout_ms) * 1000 &&
        silence_judged_us.load(std::memory_order_relaxed) != ticked)
      judge_silence(ticked, now_us);
    return !writes_unconfirmed.load(std::memory_order_acquire);
  }
  // A write's admission, for the pipeline and the transactions' fast path
  // alike: true outside cluster mode; in it, admits_writes.
  bool admit_write(int64_t now_us) { return !enabled.load(std::memory_order_relaxed) || admits_writes(now_us); }
  // This node follows `heir`, which took its shard's slots: what the heir
  // had acknowledged of this node's write stream as its replica, if anything
  // (ReplState::acknowledged_by), is recorded with the follow before the
  // hold ends, so a reply that waits for the hold finds it.
  void note_heir_followed(std::optional<uint64_t> acknowledged) VELMOR_EXCLUDES(heir_mu);
  // Whether the heir of the first follow after `followed_before` follows
  // (heirs_followed read then) holds this node's stream up to `offset`: a
  // reply to a write within it is true, whoever serves the slot now.
  bool heir_holds(uint64_t followed_before, uint64_t offset) const VELMOR_EXCLUDES(heir_mu);
  // A promotion of this node under way, from before its slot view says
  // master until its replication state says so too: a write the replica
  // state would refuse meanwhile waits for its end instead (pipeline).
  class Promotion {
   public:
    explicit Promotion(ClusterState& s) : s_(s) { s_.promotions.fetch_add(1, std::memory_order_seq_cst); }
    ~Promotion() { s_.promotions.fetch_sub(1, std::memory_order_seq_cst); }
    Promotion(const Promotion&) = delete;
    Promotion& operator=(const Promotion&) = delete;

   private:
    ClusterState& s_;
  };
  bool promoting() const noexcept { return promotions.load(std::memory_order_seq_cst) != 0; }

 private:
  // Raises fence_count and stamps last_fence_at.
  void note_fence() VELMOR_REQUIRES(handoff_guard);
  void release_held_writes_locked(std::string_view why) VELMOR_REQUIRES(handoff_guard);
  // This thread's copy of the slots this node owns, made again when the slot
  // table or the own id changed since (owned_here).
  const std::bitset<SLOTS>& owned_copy() const VELMOR_EXCLUDES(slots_lock, my_id_lock);
  // The bus last ticked at `ticked` (monotonic µs), more than the node
  // timeout before `now_us`: a master replaceable at that tick holds its
  // writes.
  void judge_silence(int64_t ticked, int64_t now_us);
  // Drops released-slot entries at least 5 s old and records `slots` now.
  void remember_released(std::span<const uint16_t> slots) VELMOR_EXCLUDES(released_mu);
};

// The hand-over generation step: bits 3.. of client_pause::HANDOFF grow by 8
// whenever slot ownership may move away from this node, after the change is
// in the view. Commands routed before it are routed again, those parked on
// keys of the changed slots (blocking::routing_change) included: of `slots`,
// or of every slot when the change is not one of given slots.
void advance_handoff_generation(std::span<const uint16_t> slots) noexcept;
void advance_handoff_generation() noexcept;

// Wall-clock and monotonic readings the state uses.
uint64_t now_ms() noexcept;
int64_t mono_us() noexcept;

// A node id folded to 64 bits, for the claims-heard table.
uint64_t claim_tag(const NodeId& id) noexcept;

}  // namespace velmor::cluster
