// expiry: key deadlines, the removal of keys found past them, and the one road
// by which every such removal is announced and propagated.
//
// Three kinds of callers:
//   - command families and the pipeline: the deadline and lazy-expiry
//     operations in namespace commands::helpers below (is_expired before
//     acting on a key, the *_on_read forms on read paths, set/clear_expiry for
//     the EXPIRE family and PERSIST);
//   - the store: `written_over`, after releasing a write lock under which
//     writes replaced or removed keys past their deadline;
//   - log replay, recovery, a replica's load or apply: the holds (HELD,
//     FIELDS_HELD, REPLAYING per thread; LOADING process-wide).
//
// Due test: a key is due when it has a deadline strictly below now (Unix ms,
// wall clock) and HELD is 0 on the running thread; a deadline equal to now is
// live. Due keys are absent to every read whether removed or not. A hash
// whose every field is due is a due key too: the store's lookups hide it,
// and the lazy expiry below (is_expired, delete_key_if_expired) removes it
// through the deletion of its fields (field_expiry.h).
//
// Removal order (every road): the thread's write-gate slot (taken before
// anything judges whether the deletion is propagated, so that no cut starting
// a listener falls between that judgement and the removal), the key's
// write-order stripe, the shard's write lock; the shard lock is released before the deletion record is sent, the
// stripe and the slot after it. The "expired" event is raised before the
// record is sent.
//
// Announcement and propagation go through `Hooks` (keyspace event, WATCH,
// tracking and search-index updates, and the deletion record). Until the
// keyspace-event, WATCH, tracking, search and replication modules land the
// installed hooks do nothing; tests install observers.
//
// Concurrency: every operation here must be called WITHOUT the key's shard
// lock; it may be called while the running command holds its write-order
// stripes and write-gate slot (recognised as already held). Holds are
// per-thread; the switches are relaxed atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "types/key_bytes.h"
#include "store/expiry_hooks.h"
#include "store/store.h"
#include "sync/write_gate.h"
#include "sync/write_order.h"

namespace velmor::replication {
class ReplState;
struct HubSender;
}  // namespace velmor::replication

namespace velmor::keyspace::expiry {

// ---- holds and switches ------------------------------------------------------

// Non-zero: no key is due on this thread (log replay, recovery, full-sync
// load, a replica applying a master that sends its own deletions). The store
// owns the variable and reads it.
using store::lazy_expiry::HELD;
// The same for hash fields (owned by the store, which reads it too).
using store::lazy_expiry::FIELDS_HELD;
// Non-zero while this thread replays the append-only log.
extern constinit thread_local uint32_t REPLAYING;
// Loads running (replay, recovery, full-sync load): the active cycle and field
// expiry stand still while non-zero.
extern std::atomic<uint64_t> LOADING;
// The active cycle runs (DEBUG SET-ACTIVE-EXPIRE n sets it to n != 0).
extern std::atomic<bool> ACTIVE;
// The active cycle is paused (DEBUG PAUSE-CRON n sets it to n != 0).
extern std::atomic<bool> CRON_PAUSED;

// Set on plain threads (the active expiry threads): ordering may wait for the
// write gate. Elsewhere (worker threads) a pending cut makes a removal wait
// for a later access instead.
extern constinit thread_local bool MAY_BLOCK;

// Lowers a hold counter by one, never below 0 (holds nest).
inline void lower(uint32_t& hold) noexcept {
  if (hold != 0) --hold;
}
inline void lower(std::atomic<uint64_t>& hold) noexcept {
  uint64_t v = hold.load(std::memory_order_relaxed);
  while (v != 0 && !hold.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
  }
}

// Raises HELD (and FIELDS_HELD with `fields`) for its lifetime.
class HoldScope {
 public:
  explicit HoldScope(bool fields = true) noexcept : fields_(fields) {
    ++HELD;
    if (fields_) ++FIELDS_HELD;
  }
  ~HoldScope() {
    lower(HELD);
    if (fields_) lower(FIELDS_HELD);
  }
  HoldScope(const HoldScope&) = delete;
  HoldScope& operator=(const HoldScope&) = delete;

 private:
  bool fields_;
};

// Slots being imported in an atomic migration: their keys end here only by
// the deletions their source forwards, so neither lazy nor active expiry
// removes them (due ones are only hidden) until the import is over. Counted
// per slot, so holders nest; `spared` is one relaxed load while none is.
void spare_slots(std::span<const uint16_t> slots) noexcept;
void unspare_slots(std::span<const uint16_t> slots) noexcept;
bool spared(std::string_view key) noexcept;

// A client pause (either mode) is in force: read paths hide due keys without
// removing them, and propagated removals wait.
bool pause_in_force() noexcept;

// ---- the clock -----------------------------------------------------------------

// Wall clock in Unix ms: seconds × 1000 + ns / 1e6, saturating; 0 before 1970.
// Inside a command, the command's own time (base::clock::COMMAND_WALL_MS).
uint64_t now_ms() noexcept;
// The conversion itself (exposed for the edge cases: negative seconds give 0,
// overflow saturates at 2^64 − 1).
uint64_t unix_ms(int64_t seconds, int64_t nanoseconds) noexcept;
// A due test on a raw deadline at `now`, honouring HELD.
inline bool due_at(std::optional<uint64_t> deadline, uint64_t now) noexcept {
  return HELD == 0 && deadline && *deadline < now;
}

// ---- targets: where deletions are propagated ---------------------------------------

struct Target {
  std::shared_ptr<replication::ReplState> state;
  std::shared_ptr<replication::HubSender> hub;

  // Sends the deletion of `key` in `db` (DEL, or UNLINK by lazy_expire()).
  // REQUIRES: the key has left its shard, the shard lock is released and the
  // caller holds the key's Ordered guard (or the batch equivalent).
  void propagate(uint32_t db, std::string_view key) const;
};

// Registers (replacing any earlier entry) the target of the store `identity`.
void register_target(uintptr_t identity, Target target);
// Forgets the target of `identity` (tests).
void unregister_target(uintptr_t identity);
// A copy of the store's target, when registered.
std::optional<Target> find_target(uintptr_t identity);
// Anybody listens: the append-only log is on, or a replica is registered, or
// the backlog is active, or a stream tap is attached.
bool has_listener(const Target& target) noexcept;
// The node is a replica.
bool is_replica(const Target& target) noexcept;
// The node is a replica whose master sends the deletion of keys it expires.
bool master_sends_deletions(const Target& target) noexcept;
// The replication stream was ended for shutdown.
bool stream_ended(const Target& target) noexcept;

// true when expiry deletions are sent as UNLINK (remembered setting
// "lazyfree-lazy-expire" equal to "yes" in any case), else DEL.
bool lazy_expire();

// ---- ordering ----------------------------------------------------------------------

// The guard of one ordered expiry deletion: the thread's write-gate slot
// (re-entrant) and the key's write-order stripe (none when the thread runs
// alone or already holds stripes). Dropping it releases the stripe first, then
// the slot.
class Ordered {
 public:
  Ordered() = default;
  Ordered(Ordered&&) noexcept = default;
  Ordered& operator=(Ordered&&) noexcept = default;
  ~Ordered() { reset(); }
  void reset() noexcept {
    stripes_.reset();
    gate_.reset();
  }
  // Whether a write-gate slot could not be had (a cut is pending on a worker).
  bool gate_refused() const noexcept { return refused_; }

 private:
  friend Ordered order(uint32_t db, std::string_view key);
  friend Ordered order_batch(uint32_t db, std::span<const types::key_bytes::KeyBytes> keys);
  friend Ordered order_stripes_only(uint32_t db, std::span<const std::string_view> keys);
  sync::write_gate::WriteGuard gate_;
  sync::write_order::OrderGuard stripes_;
  bool refused_ = false;
};

// The write-gate slot and the key's stripe, exclusively.
Ordered order(uint32_t db, std::string_view key);
// The write-gate slot and the stripes of all keys (ascending, distinct).
Ordered order_batch(uint32_t db, std::span<const types::key_bytes::KeyBytes> keys);
// Only the stripes (a removal that is not propagated).
Ordered order_stripes_only(uint32_t db, std::span<const std::string_view> keys);

// ---- announcement hooks ----------------------------------------------------------

// What a removal announces. Every hook may be null (does nothing).
struct Hooks {
  // The keyspace event `event` ("expired", "evicted", ...) in class `class_bit`
  // for `key` in `db` of store `identity`. Called under the shard's write lock
  // on the lazy and active roads, after it on the written-over road.
  void (*event)(uintptr_t identity, uint32_t db, uint32_t class_bit, std::string_view event,
                std::string_view key) = nullptr;
  // WATCH invalidation, client-side-caching invalidation and unindexing of a
  // removed key (after every lock has been released).
  void (*removed)(uintptr_t identity, uint32_t db, std::string_view key) = nullptr;
  // The deletion record (`words`: DEL/UNLINK key, or HDEL key fields...), the
  // replication layer's replicate_expired. A stand-in until it lands.
  void (*propagate)(const Target& target, uint32_t db, std::span<const std::string_view> words) = nullptr;
  // Search upkeep of a hash that keeps its key: some of its fields expired, or
  // its field watch came due with nothing to delete. The search layer decides
  // whether any index covers it (and whether indexing is deferred).
  void (*reindex)(uintptr_t identity, uint32_t db, std::string_view key) = nullptr;
  // The per-field notifications of `event` for `fields` of `key` (when the
  // notification flags ask for them), after `event` itself.
  void (*subkey_event)(uintptr_t identity, uint32_t db, std::string_view event, std::string_view key,
                       std::span<const std::string> fields) = nullptr;
  // The record of a deletion a replica makes of its own accord (catch-up
  // after its master restarted), for its own log only (replication's
  // log_own_deletion).
  void (*log_own)(const Target& target, uint32_t db, std::span<const std::string_view> words) = nullptr;
};
// Installs the hooks (start-up or tests; before threads that expire start).
void set_hooks(const Hooks& hooks);
const Hooks& hooks() noexcept;

// Class bits of the events raised here.
inline constexpr uint32_t EXPIRED_CLASS = 0x80;   // 'x'
inline constexpr uint32_t EVICTED_CLASS = 0x100;  // 'e'
inline constexpr uint32_t HASH_CLASS = 0x200;
inline constexpr uint32_t GENERIC_CLASS = 0x4;

// Keys removed by the active cycle, and hash fields removed by expiry (INFO
// expired_keys's companions; stats::EXPIRED_KEYS counts every removed key).
extern std::atomic<uint64_t> EXPIRED_KEYS_ACTIVE;
extern std::atomic<uint64_t> EXPIRED_SUBKEYS;

// ---- the written-over road -------------------------------------------------------

// Keys that writes found past their deadline in `db` of store `identity`, in
// the order found, already out of the map and counted. Announces each, then
// propagates all of them in one ordering with one choice of command word.
void written_over(uintptr_t store_identity, uint32_t db, std::span<const types::key_bytes::KeyBytes> keys);

// Test hook kept from the store's first tests: called first by written_over.
using WrittenOverObserver = void (*)(uintptr_t store_identity, uint32_t db,
                                     std::span<const types::key_bytes::KeyBytes> keys);
void set_written_over_observer(WrittenOverObserver observer);

}  // namespace velmor::keyspace::expiry

// ---- deadline and lazy-expiry operations used by the command families ----------
//
// All take the store, a valid database index and the key, and must be called
// without the key's shard lock.
namespace velmor::commands::helpers {

// The key exists and is due: past its own deadline, or a hash whose every
// field is past its deadline (field_expiry::all_fields_due). Changes nothing;
// no lock when the shard has no key with a deadline and no hash with field
// deadlines.
bool is_expired(const store::Store& store, uint64_t db, std::string_view key);
// Gives a live key the deadline `deadline_ms` (Unix ms). false when the key is
// missing or due (a due key is then removed with its announcement).
bool set_expiry(const store::Store& store, uint64_t db, std::string_view key, uint64_t deadline_ms);
// Removes a live key's deadline (PERSIST). false when missing, due (then
// removed) or without deadline (then still stamped).
bool clear_expiry(const store::Store& store, uint64_t db, std::string_view key);

// Removes the key when due, announcing and propagating it (a hash whose every
// field is due through the deletion of its fields, field_expiry::expire_due).
// true: the key was due and is gone for clients (removed, or on a replica
// following a master that sends deletions, only found due). false: nothing
// done.
bool delete_key_if_expired(const store::Store& store, uint64_t db, std::string_view key);
// is_expired, then delete_key_if_expired.
bool expire_if_past(const store::Store& store, uint64_t db, std::string_view key);
inline bool lazy_expire_key(const store::Store& store, uint64_t db, std::string_view key) {
  return expire_if_past(store, db, key);
}
// For read paths that already found the key due: during a client pause true
// and nothing removed; otherwise delete_key_if_expired.
bool expire_on_read(const store::Store& store, uint64_t db, std::string_view key);
// is_expired first (false gives false), then expire_on_read.
bool lazy_expire_on_read(const store::Store& store, uint64_t db, std::string_view key);

}  // namespace velmor::commands::helpers
