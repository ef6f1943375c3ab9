// commands::vset_filter decimal fast path: the plain decimal texts (optional
// sign, digits, optionally a point and more digits) that clients send for
// vector components and filter numbers, read without the general float
// reader and with the same rounding.
//
// Inline because VADD's VALUES reader calls it once per component (128 and
// more times a command): a call per value, and a branch on the sign that
// random data cannot predict, were a large share of its cost.
//
// Concurrency: pure functions.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace velmor::commands::vset_filter::decimal {

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Exact powers of ten as doubles.
inline constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Exact powers of ten as floats, as far as they are exact.
inline constexpr float POW10_F32[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
inline constexpr uint64_t POW10_INT[] = {1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000, 100'000'000};

// Eight ASCII characters, the first in the lowest byte: all digits?
inline constexpr uint64_t ZEROS = 0x3030303030303030ull;
inline bool eight_digits(uint64_t x) noexcept {
  return (((x + 0x4646464646464646ull) | (x - ZEROS)) & 0x8080808080808080ull) == 0;
}
// Their value as a decimal number, the first the most significant.
inline uint32_t eight_digit_value(uint64_t x) noexcept {
  constexpr uint64_t MASK = 0x000000FF000000FFull;
  constexpr uint64_t MUL1 = 100 + (1'000'000ull << 32), MUL2 = 1 + (10'000ull << 32);
  x -= ZEROS;
  x = x * 10 + (x >> 8);
  return static_cast<uint32_t>(((x & MASK) * MUL1 + ((x >> 16) & MASK) * MUL2) >> 32);
}

// The plain forms: [+-] digits [. digits], 19 digits at most, whose digits
// as an integer w are at most 2^53 and whose fraction has at most 22 digits.
// Then w and 10^fraction are exact doubles and their quotient is the value
// rounded once to double. For a float that double is rounded again, which
// gives the value rounded once to float unless the double lies exactly
// halfway between two floats (the value may lie on either side of it): that
// case is left to the general reader. A float whose w is at most 2^24 and
// whose fraction has at most ten digits (what clients send for vector
// components) skips the double: w and 10^fraction are exact floats then, and
// one float division is the value rounded once. The value goes to `out`;
// false when the text is not of these forms.
template <class F>
inline bool parse_plain(std::string_view s, F& out) noexcept {
  const char* p = s.data();
  const char* const end = p + s.size();
  if (p == end) return false;
  // The sign is taken without a branch: in real vectors it is a coin toss.
  const bool negative = *p == '-';
  p += static_cast<std::size_t>(negative || *p == '+');
  uint64_t w = 0;
  int digits = 0, fraction = 0;
  const char* const start = p;
  for (; p != end && is_digit(*p); ++p, ++digits) w = w * 10 + static_cast<uint64_t>(*p - '0');
  if (p == start) return false;
  if (p != end && *p == '.') {
    ++p;
    const char* const point = p;
    const std::size_t left = static_cast<std::size_t>(end - p);
    if (left - 1 < 8 && s.size() >= 8) {
      // One to eight fraction digits, the usual case: the eight bytes that
      // end the text, the bytes before the point replaced by zeros, read as
      // one eight-digit number of the fraction's own value.
      uint64_t x;
      std::memcpy(&x, end - 8, 8);
      const uint64_t before = (uint64_t{1} << (8 * (8 - left))) - 1;
      x = (x & ~before) | (ZEROS & before);
      if (eight_digits(x)) {
        w = w * POW10_INT[left] + eight_digit_value(x);
        p = end;
        digits += static_cast<int>(left);
        fraction = static_cast<int>(left);
      }
    } else {
      // Eight digits at a time; a last run of fewer is read from the eight
      // bytes that end the text, as if followed by zeros (the same value
      // with a longer fraction).
      for (;;) {
        const std::size_t rest = static_cast<std::size_t>(end - p);
        uint64_t x;
        if (rest >= 8) {
          std::memcpy(&x, p, 8);
        } else if (rest > 0 && s.size() >= 8) {
          std::memcpy(&x, end - 8, 8);
          x = (x >> (8 * (8 - rest))) | (ZEROS << (8 * rest));
        } else {
          break;
        }
        if (!eight_digits(x)) break;
        w = w * 100'000'000 + eight_digit_value(x);
        p += std::min<std::size_t>(rest, 8);
        digits += 8;
        fraction += 8;
      }
    }
    for (; p != end && is_digit(*p); ++p, ++digits, ++fraction) w = w * 10 + static_cast<uint64_t>(*p - '0');
    if (p == point) return false;
  }
  if (p != end || digits > 19 || w > (uint64_t{1} << 53) || fraction > 22) return false;
  if constexpr (std::is_same_v<F, float>) {
    // Digits below 2^24 and a fraction of at most ten digits: w and 10^fraction
    // (5^10 < 2^24) are exact floats, and one float division rounds their
    // quotient once, correctly.
    if (w <= (uint64_t{1} << 24) && fraction <= 10) {
      const float f = static_cast<float>(w) / POW10_F32[fraction];
      out = std::bit_cast<float>(std::bit_cast<uint32_t>(f) | (static_cast<uint32_t>(negative) << 31));
      return true;
    }
  }
  double d = static_cast<double>(w);
  if (fraction != 0) d /= POW10[fraction];
  if constexpr (std::is_same_v<F, float>) {
    // d is 0 or at least 1e-22: a normal float, 29 bits longer as a double.
    constexpr uint64_t LOW = (uint64_t{1} << 29) - 1, HALF = uint64_t{1} << 28;
    if ((std::bit_cast<uint64_t>(d) & LOW) == HALF) return false;
    const float f = static_cast<float>(d);
    out = std::bit_cast<float>(std::bit_cast<uint32_t>(f) | (static_cast<uint32_t>(negative) << 31));
  } else {
    out = std::bit_cast<double>(std::bit_cast<uint64_t>(d) | (static_cast<uint64_t>(negative) << 63));
  }
  return true;
}

}  // namespace velmor::commands::vset_filter::decimal
