// search::text (seeded_hash): the string hash of the search engine's maps.
//
// Every term dictionary, key map shard and tag value map hashes with a seed
// of its own, drawn once when the map is made, so that a client who learns
// one map's collisions learns nothing about another's.
//
// Concurrency: seeds come from base::random_seed (any thread); a hasher is
// immutable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/random_seed.h"

namespace velmor::search::text {

using base::random_seed;

// XXH3 of the bytes under `seed` (0 gives the fixed, unseeded hash).
uint64_t hash_bytes(std::string_view bytes, uint64_t seed) noexcept;

// A transparent string hasher for Abseil's maps.
struct SeededHash {
  using is_transparent = void;
  uint64_t seed = random_seed();
  std::size_t operator()(std::string_view s) const noexcept { return hash_bytes(s, seed); }
  std::size_t operator()(const std::string& s) const noexcept { return hash_bytes(s, seed); }
};

}  // namespace velmor::search::text
