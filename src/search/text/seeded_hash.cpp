/*
 * Hashes byte strings with seeded XXH3, whose code XXH_INLINE_ALL compiles in here.
 */
#include "search/text/seeded_hash.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace velmor::search::text {

uint64_t hash_bytes(std::string_view bytes, uint64_t seed) noexcept {
  return XXH3_64bits_withSeed(bytes.data(), bytes.size(), seed);
}

}  // namespace velmor::search::text
