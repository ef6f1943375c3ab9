// commands::memory_layout: the sizes MEMORY USAGE estimates a value from:
// hash tables by their capacity and slot size, and sampled element sizes
// extrapolated to the whole collection. Pure arithmetic; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "types/hash.h"

namespace velmor::commands::memory_layout {

// Allocation of a hash table holding `capacity` slots of `slot` bytes: one
// control byte per bucket, the slots rounded up to 16, 16 trailing control
// bytes; 0 for no capacity.
uint64_t hash_table(uint64_t capacity, uint64_t slot) noexcept;

// An insertion-ordered field map: its index, its 48-byte entries and the bytes
// of its field names and values, `samples` fields read at an even stride and
// scaled to all (0: nothing read; at least the field count: every field).
uint64_t hash_fields(const types::FieldMap& fields, uint64_t samples);

// The sizes of the first `samples` of `count` elements, each produced by one
// call of `next_size` in the table's iteration order, scaled to all; every
// element when samples >= count; 0 when either is 0.
uint64_t sampled(uint64_t count, uint64_t samples, const std::function<uint64_t()>& next_size);

// A shared byte string of `len` bytes: 16 bytes of head, rounded up to 8.
constexpr uint64_t shared(uint64_t len) noexcept { return (len + 16 + 7) / 8 * 8; }
// The allocator class of `len` bytes: multiples of 16 up to 128, then four
// classes per power of two.
uint64_t size_class(uint64_t len) noexcept;

}  // namespace velmor::commands::memory_layout
