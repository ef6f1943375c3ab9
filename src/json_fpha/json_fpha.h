// json_fpha: rounding the numbers of numeric JSON arrays to a float
// precision (JSON.SET ... FPHA), and the exact binary16 widening that the
// rounding and the snapshot's CBOR reader share.
//
// `apply` walks a value depth first: an object's member values and the
// elements of arrays that are not all numbers are visited; the elements of a
// non-empty all-number array are rounded, each becoming a double. The stored
// double is the one nearest to the shortest decimal text of the rounded value
// (FP32 of 0.1 stores 0.1), so what clients read back is that text.
//
// Concurrency: pure; any thread. The caller owns the value it rounds.
#pragma once

#include <cstdint>

#include "types/json.h"

namespace velmor::json_fpha {

enum class Kind : uint8_t { FP16, BF16, FP32, FP64 };

// Rounds every element of every all-number array inside `v`. False when an
// element cannot be represented (a non-finite input, or an infinite or NaN
// result); `v` is then partly rounded and must be dropped.
bool apply(types::JsonDoc& v, Kind kind);

// The binary32 value of a binary16 bit pattern, exactly; every NaN becomes
// the quiet NaN 0x7FC00000.
float f16_bits_to_f32(uint16_t h) noexcept;

}  // namespace velmor::json_fpha
