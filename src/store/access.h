// store::access: the per-thread access state that stamps keys for eviction.
//
// The command pipeline opens an AccessScope around each command; the shard map
// reads STAMP on every access of a key and applies it (Part of the map's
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

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "types/key_bytes.h"
#include "store/entry.h"

namespace velmor::store::access {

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

// The commands that only look at keys and never stamp them.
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
  ~AccessScope() { STAMP = previous_; }
  AccessScope(const AccessScope&) = delete;
  AccessScope& operator=(const AccessScope&) = delete;

 private:
  int32_t previous_;
};

}  // namespace velmor::store::access
