// replication::digest: order-independent digests of values and of the whole
// dataset, so that a master and a replica holding the same data can tell so
// without sending it.
//
// `value_digest` feeds the canonical bytes of one value into a streaming XXH3
// hasher (seed 0) the caller owns: one kind tag byte, then the kind's bytes.
// Hashes and sets are fed as the wrapping sum of one XXH3-64 per field or
// member, so their internal order does not matter; a hash with field
// deadlines adds one more term per deadline, so it digests as a plain hash of
// the same fields while it has none; lists and sorted sets in their defined
// order; a string as its bytes, except that a valid HyperLogLog leaves out its
// cached cardinality (bytes 8 to 15); the other kinds (JSON, vector sets,
// streams, time series, arrays) as their native snapshot encoding. DEBUG DIGEST-VALUE finishes the hasher with
// the 128-bit result.
//
// `dataset_digest` adds up, wrapping, one XXH3-64 term per key (database
// index, key, value) and one per deadline, so the result depends only on the
// data: not on shards, threads or iteration order. It reads no clock: keys
// past their deadline but still stored count like any other.
//
// Concurrency: value_digest takes the value's own read lock while it reads a
// collection. dataset_digest reads the shards holding keys on up to 8 threads,
// each holding one shard read lock at a time for the scan of that shard; it is not
// an atomic snapshot (a concurrent write in a shard not yet scanned may or may
// not count).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/store.h"
#include "store/value_ref.h"
#include "types/value.h"

namespace velmor::replication::digest {

// A streaming XXH3 hasher, seed 0, default secret (fresh when made).
class Hasher {
 public:
  Hasher() noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(std::string_view bytes) noexcept;
  void update_u64(uint64_t v) noexcept;  // 8 bytes, least significant first
  uint64_t digest64() const noexcept;
  // {high, low} of the 128-bit result.
  std::array<uint64_t, 2> digest128() const noexcept;

 private:
  alignas(64) unsigned char state_[640];
};

// XXH3-64, seed 0, of `bytes`.
uint64_t xxh3_64(std::string_view bytes) noexcept;

// Appends the canonical bytes of the value to `hasher`.
void value_digest(Hasher& hasher, const store::shard_map::ValueRef& value);
void value_digest(Hasher& hasher, const types::VelmorValue& value);

// The digest of every key, value and deadline of the store; 0 without keys.
uint64_t dataset_digest(const store::Store& store);

// Whether a string is a valid HyperLogLog sketch (installed by the
// HyperLogLog family, which owns the format; until then no string is one).
using HllCheck = bool (*)(std::string_view bytes) noexcept;
void set_hll_check(HllCheck check) noexcept;

}  // namespace velmor::replication::digest
