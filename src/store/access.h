// store::access: the per-thread access state that stamps keys for eviction.
//
// The command pipeline opens an AccessScope around each command; the shard map
// reads STAMP on every access of a key and applies it (part of the map's
// contract: 0 none, positive an LRU stamp stored as is, negative an LFU
// template applied through `counted`).
//
// In frequency mode a key's counter moves at most once per mention per command
// for the first six distinct keys a command touches (the COUNTED_KEYS memo),
// and at every touch for further keys; NAMED holds how often the command names
// each key it names more than once.
//
// Concurrency: all state is per thread; nothing here locks. `counted` writes the
// entry's stamp with a relaxed store under the shard's read lock (a racing store
// may win).
//
// Hot path: `counted` runs on every key access in LFU mode.
#pragma once

#include <atomic>
#include <chrono>

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "types/key_bytes.h"
#include "store/entry.h"

namespace velmor::store::access {


// ---- stamp words ----
// An entry's u32 stamp:
//   bits 31-30 = 01  LRU: bits 29-0 the access clock at the last access
//   bits 31-30 = 10  LFU: bits 23-8 access minutes, bits 7-0 the counter
//   0                no stamp
// Access clock: whole seconds on the monotonic clock since start(), plus 2^24;
// access minutes: (clock / 60) mod 65536. The settings are relaxed atomics
// written by start-up and CONFIG SET (through keyspace::eviction).

// Stamp kind keys keep: 0 none, 1 LRU, 2 LRM, 3 LFU.
extern std::atomic<uint8_t> TRACK;
extern std::atomic<uint32_t> LFU_LOG_FACTOR;     // 10
extern std::atomic<uint32_t> LFU_DECAY_MINUTES;  // 1; 0 never decays

inline constexpr uint32_t CLOCK_BASE = 1u << 24;
inline constexpr uint32_t LRU_MARK = 0x40000000u;
inline constexpr uint32_t LFU_MARK = 0x80000000u;
inline constexpr uint32_t KIND_BITS = 0xC0000000u;
inline constexpr uint32_t LFU_INIT = 5;

inline bool is_lru(uint32_t s) noexcept { return (s & KIND_BITS) == LRU_MARK; }
inline bool is_lfu(uint32_t s) noexcept { return (s & KIND_BITS) == LFU_MARK; }
// The LFU counter of `stamp` after the decay periods up to `minutes`.
uint32_t decayed(uint32_t stamp, uint32_t minutes) noexcept;

// Origin of the access clock (the first call of access_clock or stamp).
std::chrono::steady_clock::time_point start();
// The access clock at `now`.
uint32_t access_clock(std::chrono::steady_clock::time_point now) noexcept;
// The per-command stamp template: 0 (TRACK 0 or 2), an LRU stamp (positive as
// i32) or an LFU template with counter 0 (negative as i32).
int32_t stamp(std::chrono::steady_clock::time_point now) noexcept;

struct Access {
  // The stamp after one access of kind `kind` (0-3) at access clock `clock`.
  static uint32_t after_use(uint32_t old, uint8_t kind, uint32_t clock) noexcept;
};

// Idle seconds of an LRU stamp (else 0), at the access clock now.
uint64_t idle_seconds(uint32_t stamp) noexcept;
// The decayed LFU counter (else 5), at the access minutes now.
uint32_t frequency(uint32_t stamp) noexcept;

// The running command's stamp template (see the header comment).
extern constinit thread_local int32_t STAMP;

// Key identities counted by the running command and their counts.
struct CountedKeys {
  uint64_t hashes[6];
  uint8_t counts[6];
  uint8_t fill;
};
extern constinit thread_local CountedKeys COUNTED_KEYS;

// Keys the running command names more than once, with their mention counts
// (capped at 255).
extern thread_local std::vector<std::pair<types::key_bytes::KeyBytes, uint8_t>> NAMED;

// Applies the frequency-mode template `s` to `e`, whose key identity for the
// memo is `id` (its hash XOR the map's address).
// REQUIRES: s < 0.
void counted(const entry::Entry* e, int32_t s, uint64_t id) noexcept;

// The commands that only look at keys and never stamp them: the rows marked
// so (command_table/table.h), and any name of the search family.
bool looks_only(std::string_view upper_name) noexcept;

// Sets this thread's stamp for one command and restores the previous one when
// it ends.
class AccessScope {
 public:
  // `upper_name`: the command name in upper case; `script`: the command runs
  // a script; `arg_count`: arguments including the name; `keys`: the arguments
  // at the command's key positions, in order; `now`: the current monotonic time.
  AccessScope(std::string_view upper_name, bool script, std::size_t arg_count,
              std::span<const std::string_view> keys, std::chrono::steady_clock::time_point now);
  // The same when the caller has decided from the command's row whether it
  // stamps (`stamps` false: a script, or a command that only looks).
  AccessScope(std::size_t arg_count, std::span<const std::string_view> keys,
              std::chrono::steady_clock::time_point now, bool stamps);
  ~AccessScope() { STAMP = previous_; }
  AccessScope(const AccessScope&) = delete;
  AccessScope& operator=(const AccessScope&) = delete;

 private:
  int32_t previous_;
};

}  // namespace velmor::store::access
