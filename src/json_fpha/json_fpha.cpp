// FPHA rounding of numeric arrays and the binary16 widening (json_fpha.h).
#include "json_fpha/json_fpha.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace velmor::json_fpha {

namespace {

using types::JsonDoc;

// Round to nearest, ties to even, of a binary32 value to binary16 bits.
uint16_t f32_to_f16_bits(float x) noexcept {
  const uint32_t b = std::bit_cast<uint32_t>(x);
  const uint16_t sign = static_cast<uint16_t>((b >> 16) & 0x8000);
  const uint32_t e = (b >> 23) & 0xFF;
  const uint32_t m = b & 0x7FFFFF;
  // A NaN keeps a non-zero fraction, so it does not turn into infinity.
  if (e == 255) return static_cast<uint16_t>(sign | 0x7C00 | (m ? 0x200 : 0));
  if (e > 142) return static_cast<uint16_t>(sign | 0x7C00);
  if (e >= 113) {
    // Moves the exponent from bias 127 to bias 15, hence 112, and keeps the top 10 fraction bits.
    uint32_t h = ((e - 112) << 10) | (m >> 13);
    const bool round = (m & 0x1000) != 0;
    // Bit 0x2000 is the lowest kept bit: an exact tie rounds up only when that bit is odd. 65520
    // is such a tie and carries from 0x7BFF to 0x7C00, infinity.
    const bool rest = (m & 0x0FFF) != 0 || (m & 0x2000) != 0;
    if (round && rest) ++h;  // a carry may reach the exponent, up to infinity
    return static_cast<uint16_t>(sign | h);
  }
  if (e >= 102) {
    const uint32_t sig = m | 0x800000;
    const uint32_t shift = 126 - e;  // 14 ... 24
    uint32_t kept = sig >> shift;
    const bool round = ((sig >> (shift - 1)) & 1) != 0;
    const bool sticky = (sig & ((1u << (shift - 1)) - 1)) != 0;
    // At e = 102 nothing is kept yet: exactly 2^-25 is a tie and goes to zero, anything above it
    // to the smallest subnormal.
    if (round && (sticky || (kept & 1))) ++kept;
    return static_cast<uint16_t>(sign | kept);
  }
  return sign;
}

// The double nearest to the shortest decimal text of the binary32 value.
double via_shortest_text(float f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

bool round_element(JsonDoc& v, Kind kind) {
  double d = 0;
  switch (v.type()) {
    case JsonDoc::value_t::number_unsigned: d = static_cast<double>(*v.get_ptr<uint64_t*>()); break;
    case JsonDoc::value_t::number_integer: d = static_cast<double>(*v.get_ptr<int64_t*>()); break;
    default: d = *v.get_ptr<double*>(); break;
  }
  if (!std::isfinite(d)) return false;
  if (kind == Kind::FP64) {
    // Integers become doubles here too, so the array ends up with one number type.
    v = JsonDoc(d);
    return true;
  }
  const float x = static_cast<float>(d);
  float r = x;
  if (kind == Kind::FP16) {
    r = f16_bits_to_f32(f32_to_f16_bits(x));
  } else if (kind == Kind::BF16) {
    const uint32_t b = std::bit_cast<uint32_t>(x);
    // Adds just under half of the dropped 16 bits, plus one when the kept part is odd, which sends
    // ties to even: 0x3F808000 gives 0x3F800000, 0x3F818000 gives 0x3F820000.
    const uint32_t rounded = (b + 0x7FFF + ((b >> 16) & 1)) & 0xFFFF0000u;
    r = std::bit_cast<float>(rounded);
  }
  // A finite input can still overflow the narrower format, as 65520 does in FP16.
  if (!std::isfinite(r)) return false;
  v = JsonDoc(via_shortest_text(r));
  return true;
}

}  // namespace

float f16_bits_to_f32(uint16_t h) noexcept {
  const uint32_t s = static_cast<uint32_t>(h >> 15) << 31;
  const uint32_t e = (h >> 10) & 0x1F;
  uint32_t f = h & 0x3FF;
  if (e == 0) {
    if (f == 0) return std::bit_cast<float>(s);
    // Subnormal: f × 2^-24, normalised.
    uint32_t exp = 113;  // 2^-14 as a biased binary32 exponent, before shifting
    // Ends because f is not zero. For f = 1 it shifts ten times and exp reaches 103, which is
    // 2^-24.
    while ((f & 0x400) == 0) {
      f <<= 1;
      --exp;
    }
    f &= 0x3FF;
    return std::bit_cast<float>(s | (exp << 23) | (f << 13));
  }
  if (e == 31) {
    if (f == 0) return std::bit_cast<float>(s | 0x7F800000u);
    return std::bit_cast<float>(0x7FC00000u);
  }
  return std::bit_cast<float>(s | ((e + 112) << 23) | (f << 13));
}

bool apply(JsonDoc& v, Kind kind) {
  if (auto* o = v.get_ptr<JsonDoc::object_t*>()) {
    for (auto& m : *o)
      if (!apply(m.second, kind)) return false;
    return true;
  }
  if (auto* a = v.get_ptr<JsonDoc::array_t*>()) {
    // An empty array counts as not numeric; the loop below then has nothing to visit and the call
    // succeeds.
    bool numeric = !a->empty();
    for (const JsonDoc& e : *a)
      if (!e.is_number()) {
        numeric = false;
        break;
      }
    for (JsonDoc& e : *a)
      if (!(numeric ? round_element(e, kind) : apply(e, kind))) return false;
    return true;
  }
  return true;
}

}  // namespace velmor::json_fpha
