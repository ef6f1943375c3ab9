// numbers: the texts of numbers that commands read and write — integer and
// float arguments, sorted-set scores and the canonical forms stored values
// and replies use.
//
// Callers: the command families (counters, hash fields, bit offsets, scores,
// sample values, timeouts) and anything else that must read a number exactly
// as they do. One grammar per kind of number, so that a value one command
// stores reads back the same through every other.
//
// Concurrency: pure functions, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::numbers {

// Integer text: optional single sign, one or more ASCII digits, nothing else,
// inside the signed 64-bit range.
std::optional<int64_t> parse_integer_text(std::string_view text) noexcept;
// Float text: optional sign, then inf/infinity/nan (any case) or a decimal
// with at most one point and an optional exponent. Overflow reads as
// infinity, underflow as zero, sign kept.
std::optional<double> parse_float_text(std::string_view text) noexcept;
// The canonical integer text into `buf` (20 bytes hold -2^63); the used part.
std::string_view decimal(int64_t v, char (&buf)[20]) noexcept;
// INCRBYFLOAT's text: the shortest round-tripping digits written positionally,
// no trailing zeros, "-0" for negative zero.
// REQUIRES: v is finite.
std::string format_float_text(double v);
void append_float_text(std::string& out, double v);

// A score argument: valid UTF-8, no white space, the hexadecimal form or else
// the decimal form, never NaN; an infinity only when spelt "inf"/"infinity"
// (overflowing texts such as 1e999 give nothing).
std::optional<double> parse_score(std::string_view bytes) noexcept;
// The hexadecimal float form alone ("[+-]0x<hex>[.<hex>][p<int32>]"), computed
// digit by digit in double precision; nothing when the text does not match.
std::optional<double> parse_hex_float(std::string_view text) noexcept;
// The hexadecimal form, else the decimal float form, over the whole text (NaN
// and overflowing texts included: callers decide what they accept).
std::optional<double> parse_hex_or_float_text(std::string_view text) noexcept;

}  // namespace velmor::numbers
