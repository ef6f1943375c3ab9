// base::random_seed: the seeds of the process's keyed hashes (the shard
// maps' hash keys, the search engine's map seeds).
//
// Concurrency: any thread, any time; one relaxed atomic add per draw.
#pragma once

#include <cstdint>

namespace velmor::base {

// A fresh 64-bit seed: one draw from the OS per process, then a splitmix64
// sequence shared by every caller, so no two draws repeat.
uint64_t random_seed() noexcept;

// One step of a splitmix64 sequence of the caller's own: advances `state`
// and returns its next value. The same start gives the same values on every
// run (tests that need one layout of a keyed table).
uint64_t splitmix64_next(uint64_t& state) noexcept;

}  // namespace velmor::base
