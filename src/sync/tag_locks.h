// tag_locks: hash-tag mutexes that let scripts run side by side.
//
// While "lua-parallel-scripts" is on (ENABLED), a script whose keys all carry
// the same hash tag runs beside other scripts, holding the mutex of that tag's
// stripe instead of running alone under the closed command gate; commands that
// would see the whole keyspace then run alone, and ordinary writers take the
// tag mutexes of their keys so they never interleave with such a script.
//
// Callers: the command pipeline (script tag choice, KeysGuard for writers),
// CONFIG SET (the switch), active expiry (TriedKeys / take_for_expiry), search
// indexing (reads BESIDE_OTHERS).
//
// Lock order: write-gate slot, tag mutexes in ascending stripe order,
// write-order stripes, shard locks. A guard takes all its tag mutexes at once,
// ascending, and never adds one later.
//
// Which form to call: a script holds its tag mutex for the whole script, which
// can be long. Worker threads therefore use the `try_` forms and park the
// request when they report "would wait"; plain threads may use the blocking
// forms. Active expiry uses `take_for_expiry` (an immediate try, or a wait of
// at most 5 ms once a stripe has failed it more than twice in a row).
//
// ENABLED is changed only while the command gate is closed (CONFIG SET of the
// switch runs alone) and starts off whatever the configuration file says.
// SCRIPT_TAG, BESIDE_OTHERS, NEXT_SCRIPT_ALLOWED and MISSES are per thread.
// Guards belong to the thread that took them. Move-only.
#pragma once

#include <absl/container/inlined_vector.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"
#include "sync/write_gate.h"

namespace velmor::sync::tag_locks {

inline constexpr std::size_t STRIPES = 1024;

struct alignas(64) TagStripe {
  base::Mutex mutex;
};
static_assert(sizeof(TagStripe) == 64, "each tag mutex alone in its 64-byte block");

extern TagStripe STRIPE[STRIPES];
extern std::atomic<bool> ENABLED;

// The tag of the script this thread runs beside others (none outside one).
extern thread_local std::optional<std::string> SCRIPT_TAG;
// That script holds a tag mutex (search indexing reads it).
extern thread_local constinit bool BESIDE_OTHERS;
// Lets the next script command of this thread run beside others under its tag
// lock; the pipeline reads and clears it at every script command.
extern thread_local constinit bool NEXT_SCRIPT_ALLOWED;
// Failures in a row of `take_for_expiry` per stripe (saturating at 255).
extern thread_local constinit std::array<uint8_t, STRIPES> MISSES;

using TagLock = std::unique_lock<base::Mutex>;

// The key's hash tag: the bytes strictly between its first "{" and the first
// "}" after it, when there is such a "}" and they are not empty.
std::optional<std::string_view> tag_of(std::string_view key) noexcept;

// The stripe of a tag: FNV-1a 64 of its bytes, folded (h ^ h >> 32), 10 bits.
uint16_t stripe_of_tag(std::string_view tag) noexcept;

// True when every key carries `tag` byte for byte (a key without a tag fails).
template <class Keys>
bool script_tag(const Keys& keys, std::string_view tag) noexcept {
  for (const auto& k : keys) {
    const std::optional<std::string_view> t = tag_of(std::string_view(k));
    if (!t || *t != tag) return false;
  }
  return true;
}

// KEYS, SCAN, DBSIZE, SWAPDB, FLUSHDB, FLUSHALL, RANDOMKEY (exact upper case).
bool sees_the_whole_keyspace(std::string_view name) noexcept;

// The parameter name is lua-parallel-scripts (ASCII case ignored).
bool is_switch(std::string_view parameter) noexcept;

// CONFIG SET argv (argv[0] "CONFIG", argv[1] "SET") names the switch among its
// parameter names (argv[2], argv[4], ...).
bool config_set_names_switch(std::span<const std::string_view> argv) noexcept;

// The tag's stripe mutex: blocking (plain threads) or an immediate try
// (worker threads; the lock does not own the mutex when the try failed).
TagLock lock_tag(std::string_view tag);
TagLock try_lock_tag(std::string_view tag);

// A script running beside others: the write-gate guard it entered with, its
// tag mutex, and whether it recorded SCRIPT_TAG. Drop releases, in this
// order, the record, the tag mutex, the write-gate guard.
class ScriptGuard {
 public:
  ScriptGuard() = default;
  ScriptGuard(ScriptGuard&& o) noexcept;
  ScriptGuard& operator=(ScriptGuard&& o) noexcept;
  ScriptGuard(const ScriptGuard&) = delete;
  ScriptGuard& operator=(const ScriptGuard&) = delete;
  ~ScriptGuard() { reset(); }
  void reset() noexcept;
  bool recorded() const noexcept { return recorded_; }

 private:
  friend ScriptGuard hold(std::string_view, std::optional<sync::write_gate::WriteGuard>, TagLock);
  std::optional<sync::write_gate::WriteGuard> gate_;
  TagLock mutex_;
  bool recorded_ = false;
};

// Records the script's tag for this thread unless a script of this thread
// already did (nested scripts record nothing): SCRIPT_TAG = tag, BESIDE_OTHERS
// = whether `mutex` owns a mutex. The guard keeps `gate` and `mutex` either way.
ScriptGuard hold(std::string_view tag, std::optional<sync::write_gate::WriteGuard> gate, TagLock mutex);

// The tag mutexes of an ordinary writer's keys: a list ascending (several
// stripes) or a single one, and optionally the write-gate guard taken with
// them. Drop releases the single mutex, the list ascending, then the gate.
class KeysGuard {
 public:
  KeysGuard() = default;
  KeysGuard(KeysGuard&& o) noexcept;
  KeysGuard& operator=(KeysGuard&& o) noexcept;
  KeysGuard(const KeysGuard&) = delete;
  KeysGuard& operator=(const KeysGuard&) = delete;
  ~KeysGuard() { reset(); }
  // Unchecked: releases, in a loop, the stripes lock_tags took.
  void reset() noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS;

  // Keeps the write-gate guard with the tag mutexes (released after them).
  void keep_gate(sync::write_gate::WriteGuard gate) { gate_.emplace(std::move(gate)); }
  bool is_empty() const noexcept { return single_ < 0 && list_.empty(); }
  // The stripes held, ascending (tests and diagnostics).
  absl::InlinedVector<uint16_t, 4> held() const;

 private:
  friend struct KeysAccess;
  absl::InlinedVector<uint16_t, 4> list_;
  int32_t single_ = -1;
  std::optional<sync::write_gate::WriteGuard> gate_;
};

// Distinct tag stripes of `keys`, ascending (keys without a tag add nothing).
absl::InlinedVector<uint16_t, 4> tag_stripes(std::span<const std::string_view> keys);

// Locks the tag mutexes of the keys' tags (blocking; plain threads).
// Unchecked (also try_lock_tags): locks a list of stripes in a loop and keeps
// them in the returned guard.
KeysGuard lock_tags(std::span<const std::string_view> keys) VELMOR_NO_THREAD_SAFETY_ANALYSIS;
// As `lock_tags`, never waiting: none (nothing held) when a mutex is taken.
std::optional<KeysGuard> try_lock_tags(std::span<const std::string_view> keys)
    VELMOR_NO_THREAD_SAFETY_ANALYSIS;

// Active expiry's take of one stripe: an immediate try, or a wait of at most
// 5 ms once this thread failed on the stripe more than twice in a row. Updates
// MISSES. True when the mutex is now held by the caller (unlock it directly).
// Unchecked: the stripe is chosen at run time, so the analysis cannot name
// the mutex it leaves held.
bool take_for_expiry(uint16_t stripe) VELMOR_NO_THREAD_SAFETY_ANALYSIS;

// Active expiry over a batch of keys: the tag mutexes it got (released on
// drop) and the stripes it did not get, whose keys it must leave alone.
class TriedKeys {
 public:
  TriedKeys() = default;
  TriedKeys(TriedKeys&& o) noexcept;
  TriedKeys& operator=(TriedKeys&& o) noexcept;
  TriedKeys(const TriedKeys&) = delete;
  TriedKeys& operator=(const TriedKeys&) = delete;
  ~TriedKeys() { reset(); }
  // Unchecked: releases, in a loop, the stripes take_for_expiry took.
  void reset() noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS;

  // The key's tag stripe was not taken (keys without a tag are never skipped).
  bool skips(std::string_view key) const noexcept;
  std::span<const uint16_t> taken() const noexcept { return taken_; }
  std::span<const uint16_t> missed() const noexcept { return missed_; }

 private:
  friend TriedKeys try_keys_for_expiry(std::span<const std::string_view> keys);
  absl::InlinedVector<uint16_t, 4> taken_;
  absl::InlinedVector<uint16_t, 4> missed_;
};

// Tries the tag stripes of `keys` in ascending order with `take_for_expiry`.
TriedKeys try_keys_for_expiry(std::span<const std::string_view> keys);

}  // namespace velmor::sync::tag_locks
