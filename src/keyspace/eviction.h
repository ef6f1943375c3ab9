// eviction: the maxmemory policies, access stamps, and making room under the
// memory limit.
//
// Stamp words and the access clock are the store's (store/access.h); the
// names are kept here for the policies and their callers.
//
// Callers: start-up and CONFIG SET (the statics, set_policy,
// set_key_access_tracking); the pipeline (stamp per command, make_room before
// writes, allowed_when_out_of_memory, stamp_after_command under the LRM
// policies); the store (Access::after_use for LFU counting); OBJECT
// IDLETIME/FREQ and RESTORE (idle_seconds, frequency, restored).
//
// make_room samples keys by the policy into a pool of 5 candidates, evicts the
// best whose write-order key is free at once (the key, then the shard write
// lock), announces it ("evicted", WATCH, tracking, unindexing through
// keyspace::expiry::hooks()) and propagates DEL while it still holds the key,
// so the DEL is recorded after every write of the key it removed and before
// any later one; it gives up under noeviction, while stalled, after two empty
// passes, after 65 victims in a row vanished or held by writers, or when more
// than 2 × excess + 1 MiB was evicted without memory going down.
//
// Concurrency: the statics are relaxed atomics written by start-up and
// CONFIG SET. Sampling takes one shard read lock at a time; removal takes the
// victim's write-order key and shard write lock, never while sampling. The key
// is only tried, never waited for (sync::write_order::try_lock_key_now): the
// caller may be a worker, and may hold keys of its own in any order; a victim
// held by a writer is passed over for the next candidate of the pass. The
// per-thread caches (kept spots, database list) need no lock. Several threads
// may evict at once; a key chosen by two is removed once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/access.h"
#include "store/store.h"

namespace velmor::keyspace::eviction {

// The access stamps themselves belong to the store (store/access.h); their
// settings and arithmetic keep their names here.
using store::access::Access;
using store::access::access_clock;
using store::access::frequency;
using store::access::idle_seconds;
using store::access::LFU_DECAY_MINUTES;
using store::access::LFU_LOG_FACTOR;
using store::access::stamp;
using store::access::start;
using store::access::TRACK;

// The policies, in name-table order.
struct Policy {
  enum : uint8_t {
    NOEVICTION = 0,
    ALLKEYS_LRU,
    ALLKEYS_LFU,
    ALLKEYS_LRM,
    ALLKEYS_RANDOM,
    VOLATILE_LRU,
    VOLATILE_LFU,
    VOLATILE_LRM,
    VOLATILE_RANDOM,
    VOLATILE_TTL,
  };
  // The policy of a name (ASCII case ignored); 255 for anything else.
  static uint8_t parse(std::string_view name) noexcept;
  static bool is_volatile(uint8_t p) noexcept { return p >= VOLATILE_LRU && p <= VOLATILE_TTL; }
};

// The maxmemory policy in force, 0 noeviction .. 9 volatile-ttl.
extern std::atomic<uint8_t> POLICY;
// key-access-tracking: LRU stamps also under the policies that need none.
extern std::atomic<bool> TRACK_ALWAYS;
// Access stamps are being recorded (TRACK != 0).
extern std::atomic<bool> RECORDING;
// Keys sampled per database per pass, 1..64.
extern std::atomic<uint64_t> SAMPLES;
// The used figure at which eviction last stalled; 0 when not stalled.
// CONFIG SET maxmemory clears it.
extern std::atomic<uint64_t> STALLED_AT;
// Keys evicted (INFO evicted_keys).
extern std::atomic<uint64_t> EVICTED_KEYS;

// Sets POLICY, then TRACK and RECORDING.
void set_policy(uint8_t policy) noexcept;
// Sets TRACK_ALWAYS, then re-derives TRACK and RECORDING.
void set_key_access_tracking(bool on) noexcept;

// The name of a policy number ("noeviction", "allkeys-lru", ...).
std::string_view policy_name(uint8_t policy) noexcept;
// Whether the upper-cased command may run while memory is over the limit (its
// row is marked OOM_OK).
bool allowed_when_out_of_memory(std::string_view name) noexcept;

// Evicts by the policy in force until the used figure is within `limit`;
// false when eviction gave up.
// REQUIRES: the caller holds its write-gate slot and no shard lock; it may
// hold write-order keys (a victim among them is passed over).
// Where the DEL of each evicted key goes (the command's log and replication
// road); `sink` is handed back unchanged.
using Propagate = void (*)(void* sink, uint32_t db, std::string_view key);
bool make_room(const store::Store& store, uint64_t limit, Propagate propagate, void* sink);
// The same on a bare store, outside any write command (CONFIG SET maxmemory,
// tests): the victim's DEL is handed to keyspace::expiry::hooks().propagate
// when a target is registered and listens. Each victim is removed and its DEL
// recorded under the thread's write-gate slot, taken here, so that no cut
// (snapshot, log rewrite, a replica's sync) falls between the two. A worker
// thread never waits for the slot: while a cut is pending or held it stops
// and answers false, and the next write makes the rest of the room. It stops
// too while a client pause holds writes (a failover's hand-over among them).
// REQUIRES: no shard lock and no write-order key held.
bool make_room_in(const store::Store& store, uint64_t limit);
// The used-memory figure eviction compares with the limit. Replaceable by
// tests (null restores mem::memory_use::counted()).
using UsedFigure = uint64_t (*)();
void set_used_figure(UsedFigure f) noexcept;
uint64_t used_figure();

// Stamps one key after a write command under the LRM policies.
void stamp_after_command(const store::Store& store, uint64_t db, std::string_view key, bool success);

// Restamps a restored key (RESTORE IDLETIME / FREQ).
void restored(const store::Store& store, uint64_t db, std::string_view key, std::optional<uint64_t> idle,
              std::optional<uint32_t> freq);

// One candidate of a pass.
struct Candidate {
  uint32_t db = 0;
  uint32_t shard = 0;
  uint64_t spot = 0;  // bucket (all-keys) or deadline-list position (volatile)
  const void* entry = nullptr;
  uint64_t score = 0;
};

// The candidate pool: at most 5 by descending score, first offered first among
// equals, and the key bytes of the best one.
class Choice {
 public:
  static constexpr std::size_t SIZE = 5;
  void offer(const Candidate& c, std::string_view key);
  const std::vector<Candidate>& candidates() const noexcept { return pool_; }
  const std::string& best_key() const noexcept { return best_key_; }
  bool empty() const noexcept { return pool_.empty(); }

 private:
  std::vector<Candidate> pool_;
  std::string best_key_;
};

// The score of an entry under `policy` (the higher, the sooner evicted).
uint64_t score_of(uint8_t policy, uint32_t stamp, std::optional<uint64_t> deadline, uint32_t clock) noexcept;

}  // namespace velmor::keyspace::eviction
