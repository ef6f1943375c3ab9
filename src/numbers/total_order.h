// total_order: the IEEE 754 total order of doubles as integer keys, so that
// sorts, heaps and merges over numbers compare plain integers and give every
// value — both zeros, both infinities, NaNs of either sign — one place:
//   -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
//
// Callers: the search sorters, reducers, result merges and fusions.
// Concurrency: pure functions, no state.
#pragma once

#include <bit>
#include <cstdint>

namespace velmor::numbers {

// A key whose signed order is the total order: negative numbers get their
// magnitude bits flipped, so a larger magnitude sorts lower.
constexpr int64_t total_order(double v) noexcept {
  const int64_t bits = std::bit_cast<int64_t>(v);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

// The same order as an unsigned key (the signed key with its top bit flipped),
// for radix-style keys and unsigned comparisons.
constexpr uint64_t total_order_unsigned(double v) noexcept {
  return static_cast<uint64_t>(total_order(v)) ^ (uint64_t{1} << 63);
}

}  // namespace velmor::numbers
