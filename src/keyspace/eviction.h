// eviction: the maxmemory policies, access stamps, and making room under the
// memory limit.
//
// Stamp word (an entry's u32 `stamp`):
//   bits 31-30 = 01  LRU: bits 29-0 the access clock at the last access
//   bits 31-30 = 10  LFU: bits 23-8 access minutes, bits 7-0 the counter
//   0                no stamp
// Access clock: whole seconds on the monotonic clock since START, plus 2^24;
// access minutes: (clock / 60) mod 65536.
//
// Callers: start-up and CONFIG SET (the statics, set_policy,
// set_key_access_tracking); the pipeline (stamp per command, make_room before
// writes, allowed_when_out_of_memory, stamp_after_command under the LRM
// policies); the store (Access::after_use for LFU counting); OBJECT
// IDLETIME/FREQ and RESTORE (idle_seconds, frequency, restored).
//
// make_room samples keys by the policy into a pool of 5 candidates, evicts the
// best (write-order stripe, then the shard write lock), announces it
// ("evicted", WATCH, tracking, unindexing through keyspace::expiry::hooks()) and
// propagates DEL; it gives up under noeviction, while stalled, after two empty
// passes, after 65 vanished victims, or when more than 2 × excess + 1 MiB was
// evicted without memory going down.
//
// Concurrency: the statics are relaxed atomics written by start-up and
// CONFIG SET. Sampling takes one shard read lock at a time; removal takes the
// victim's stripe and shard write lock, never while sampling. The per-thread
// caches (kept spots, database list) need no lock. Several threads may evict
// at once; a key chosen by two is removed once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace velmor::keyspace::eviction {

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
// Stamp kind keys keep: 0 none, 1 LRU, 2 LRM, 3 LFU.
extern std::atomic<uint8_t> TRACK;
// key-access-tracking: LRU stamps also under the policies that need none.
extern std::atomic<bool> TRACK_ALWAYS;
// Access stamps are being recorded (TRACK != 0).
extern std::atomic<bool> RECORDING;
// Keys sampled per database per pass, 1..64.
extern std::atomic<uint64_t> SAMPLES;
extern std::atomic<uint32_t> LFU_LOG_FACTOR;     // 10
extern std::atomic<uint32_t> LFU_DECAY_MINUTES;  // 1; 0 never decays
// The used figure at which eviction last stalled; 0 when not stalled.
// CONFIG SET maxmemory clears it.
extern std::atomic<uint64_t> STALLED_AT;
// Keys evicted (INFO evicted_keys).
extern std::atomic<uint64_t> EVICTED_KEYS;

// Sets POLICY, then TRACK and RECORDING.
void set_policy(uint8_t policy) noexcept;
// Sets TRACK_ALWAYS, then re-derives TRACK and RECORDING.
void set_key_access_tracking(bool on) noexcept;

// Origin of the access clock (the first call of access_clock or stamp).
std::chrono::steady_clock::time_point start();
// The access clock at `now`.
uint32_t access_clock(std::chrono::steady_clock::time_point now) noexcept;
// The per-command stamp template: 0 (TRACK 0 or 2), an LRU stamp (positive as
// i32) or an LFU template with counter 0 (negative as i32).
int32_t stamp(std::chrono::steady_clock::time_point now) noexcept;

// The name of a policy number ("noeviction", "allkeys-lru", ...).
std::string_view policy_name(uint8_t policy) noexcept;
// Whether the upper-cased command may run while memory is over the limit.
bool allowed_when_out_of_memory(std::string_view name) noexcept;

// Evicts by the policy in force until the used figure is within `limit`;
// false when eviction gave up. `take_stripe`: whether a victim's write-order
// stripe must be taken here (the caller does not hold its keys' stripes).
// REQUIRES: the caller holds its write-gate slot and no shard lock.
// Where the DEL of each evicted key goes (the command's log and replication
// road); `sink` is handed back unchanged.
using Propagate = void (*)(void* sink, uint32_t db, std::string_view key);
bool make_room(const store::Store& store, uint64_t limit, bool take_stripe, Propagate propagate, void* sink);
// The same on a bare store (CONFIG SET maxmemory, tests): the victim's DEL is
// handed to keyspace::expiry::hooks().propagate when a target is registered and listens.
bool make_room_in(const store::Store& store, uint64_t limit, bool take_stripe);
// The used-memory figure eviction compares with the limit. Replaceable by
// tests (null restores mem::memory_use::counted()).
using UsedFigure = uint64_t (*)();
void set_used_figure(UsedFigure f) noexcept;
uint64_t used_figure();

// Stamps one key after a write command under the LRM policies.
void stamp_after_command(const store::Store& store, uint64_t db, std::string_view key, bool success);

struct Access {
  // The stamp after one access of kind `kind` (0-3) at access clock `clock`.
  static uint32_t after_use(uint32_t old, uint8_t kind, uint32_t clock) noexcept;
};

// Idle seconds of an LRU stamp (else 0), at the access clock now.
uint64_t idle_seconds(uint32_t stamp) noexcept;
// The decayed LFU counter (else 5), at the access minutes now.
uint32_t frequency(uint32_t stamp) noexcept;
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
