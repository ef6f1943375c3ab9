// eviction: what the keyspace uses of memory eviction.
//
// Stand-in until the eviction subsystem lands: the settings that decide which
// access stamp keys keep, the per-command stamp template and the stamp update
// after one access. The real module replaces eviction.cpp and keeps these
// declarations (it adds policy parsing, sampling and make_room).
//
// Stamp word (an entry's u32 `stamp`):
//   bits 31-30 = 01  LRU: bits 29-0 the access clock at the last access
//   bits 31-30 = 10  LFU: bits 23-8 access minutes, bits 7-0 the counter
//   0                no stamp
// Access clock: whole seconds on the monotonic clock since START, plus 2^24.
//
// Concurrency: the statics are plain process-wide values written by start-up
// and CONFIG SET and read without ordering by every command thread (relaxed
// atomics). The LFU draw uses each thread's own generator.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace commands {
struct CommandContext;
}

namespace eviction {

// The maxmemory policy in force, 0 noeviction .. 9 volatile-ttl.
extern std::atomic<uint8_t> POLICY;
// Stamp kind keys keep: 0 none, 1 LRU, 2 LRM, 3 LFU.
extern std::atomic<uint8_t> TRACK;
extern std::atomic<uint32_t> LFU_LOG_FACTOR;     // 10
extern std::atomic<uint32_t> LFU_DECAY_MINUTES;  // 1; 0 never decays
// Origin of the access clock (the first call of access_clock or stamp).
std::chrono::steady_clock::time_point start();

// The access clock at `now`.
uint32_t access_clock(std::chrono::steady_clock::time_point now) noexcept;
// The per-command stamp template: 0 (TRACK 0 or 2), an LRU stamp (positive as
// i32) or an LFU template with counter 0 (negative as i32).
int32_t stamp(std::chrono::steady_clock::time_point now) noexcept;

// Access stamps are being recorded after commands.
extern std::atomic<bool> RECORDING;

// The name of a policy number ("noeviction", "allkeys-lru", ...).
std::string_view policy_name(uint8_t policy) noexcept;
// Whether the upper-cased command may run while memory is over the limit.
bool allowed_when_out_of_memory(std::string_view name) noexcept;
// Evicts by the policy in force until counted use is within `maxmemory`; false
// when nothing more can be evicted. (No eviction yet: reports whether use is
// within the limit.)
bool make_room(commands::CommandContext& ctx, uint64_t maxmemory, bool flag);
// Stamps one key after a command (`success`: the command did not fail). (No
// recording yet: does nothing.)
void stamp_after_command(const commands::CommandContext& ctx, std::string_view key, bool success);

struct Access {
  // The stamp after one access of kind `kind` (0-3) at access clock `clock`.
  static uint32_t after_use(uint32_t old, uint8_t kind, uint32_t clock) noexcept;
};

}  // namespace eviction
