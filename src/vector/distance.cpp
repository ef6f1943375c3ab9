/*
 * Turns raw little-endian vector blobs into floats and measures how far apart two float vectors
 * are under three metrics. The element type fixes the stride at which a blob is read, and the
 * arithmetic runs through the simd kernel that simd::selected() names at each call. A prepared
 * query pays for cosine normalization once, so each comparison after that needs only the stored
 * vector's norm.
 */
#include "vector/distance.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "base/text.h"
#include "vector/simd.h"

namespace velmor::vector {

std::optional<DistanceMetric> metric_from_str(std::string_view name) noexcept {
  if (base::ascii_iequal(name, "L2")) return DistanceMetric::L2;
  if (base::ascii_iequal(name, "COSINE")) return DistanceMetric::Cosine;
  if (base::ascii_iequal(name, "IP") || base::ascii_iequal(name, "INNERPRODUCT")) return DistanceMetric::Ip;
  return std::nullopt;
}

std::optional<VectorType> parse_vector_type(std::string_view name) noexcept {
  if (base::ascii_iequal(name, "FLOAT32")) return VectorType::Float32;
  if (base::ascii_iequal(name, "FLOAT64")) return VectorType::Float64;
  if (base::ascii_iequal(name, "FLOAT16")) return VectorType::Float16;
  if (base::ascii_iequal(name, "BFLOAT16")) return VectorType::BFloat16;
  return std::nullopt;
}

std::size_t element_size(VectorType t) noexcept {
  // Indexed by the enumerator's value, so the table must keep the order of VectorType.
  static constexpr std::size_t SIZES[] = {4, 8, 2, 2};
  return SIZES[static_cast<uint8_t>(t)];
}

namespace {

template <class U>
U load_le(const char* p) noexcept {
  U v = 0;
  // Building the value byte by byte works at any alignment and host byte order; the unsigned char
  // cast keeps bytes from 0x80 up from sign-extending.
  for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// IEEE half to single, exactly; every NaN becomes the positive quiet NaN.
float half_to_float(uint16_t h) noexcept {
  const uint32_t sign = static_cast<uint32_t>(h >> 15) << 31;
  const uint32_t e = (h >> 10) & 0x1F;
  uint32_t f = h & 0x3FF;
  uint32_t bits;
  if (e == 31) {
    bits = f == 0 ? (sign | 0x7F800000u) : 0x7FC00000u;
  } else if (e != 0) {
    // Moves the exponent bias from 15 to 127 and widens the fraction from 10 to 23 bits: 0x3C00
    // has e = 15, which becomes 127, so 1.0.
    bits = sign | ((e - 15 + 127) << 23) | (f << 13);
  } else if (f == 0) {
    bits = sign;
  } else {
    // Subnormal half: normal as a single. Shift the fraction up until its
    // leading one leaves the 10-bit field, one exponent step per shift.
    int32_t exp = 1 - 15 + 127;
    // Ends because f is nonzero here. For h = 1, ten shifts take exp from 113 to 103, giving
    // 2^-24.
    while ((f & 0x400) == 0) {
      f <<= 1;
      --exp;
    }
    f &= 0x3FF;
    bits = sign | (static_cast<uint32_t>(exp) << 23) | (f << 13);
  }
  return std::bit_cast<float>(bits);
}

}  // namespace

std::optional<std::vector<float>> decode(VectorType t, std::string_view blob, std::size_t dim) {
  const std::size_t s = element_size(t);
  // The division comes first so that dim * s cannot overflow; the equality then rejects leftover
  // bytes.
  if (dim > blob.size() / s || blob.size() != dim * s) return std::nullopt;
  std::vector<float> out(dim);
  const char* p = blob.data();
  for (std::size_t i = 0; i < dim; ++i, p += s) {
    switch (t) {
      case VectorType::Float32: out[i] = std::bit_cast<float>(load_le<uint32_t>(p)); break;
      case VectorType::Float64: out[i] = static_cast<float>(std::bit_cast<double>(load_le<uint64_t>(p))); break;
      case VectorType::Float16: out[i] = half_to_float(load_le<uint16_t>(p)); break;
      case VectorType::BFloat16:
        // A bfloat16 is the upper half of a single: 0x3F80 becomes 0x3F800000, or 1.0.
        out[i] = std::bit_cast<float>(static_cast<uint32_t>(load_le<uint16_t>(p)) << 16);
        break;
    }
  }
  return out;
}

float dist_l2_sq(std::span<const float> a, std::span<const float> b) noexcept {
  return simd::l2_sq_at(simd::selected(), a, b);
}

float dist_ip(std::span<const float> a, std::span<const float> b) noexcept {
  return 1.0f - simd::dot_at(simd::selected(), a, b);
}

float distance(DistanceMetric m, std::span<const float> a, std::span<const float> b) noexcept {
  switch (m) {
    case DistanceMetric::L2: return dist_l2_sq(a, b);
    case DistanceMetric::Ip: return dist_ip(a, b);
    case DistanceMetric::Cosine: break;
  }
  const simd::DotNorms r = simd::dot_norms_at(simd::selected(), a, b);
  // Two roots, since the product of the squared norms could leave float range: 1e20 * 1e20 would
  // overflow.
  const float den = std::sqrt(r.bb) * std::sqrt(r.aa);
  if (den == 0.0f) return 1.0f;
  return 1.0f - r.dot / den;
}

std::vector<float> normalize_to_unit(std::vector<float> v) noexcept {
  const float s = simd::dot_at(simd::selected(), v, v);
  // A zero or NaN sum leaves the vector unscaled.
  if (s > 0.0f && !v.empty()) {
    const float n = std::sqrt(s);
    for (float& x : v) x = x / n;
  }
  return v;
}

PreparedQuery::PreparedQuery(std::span<const float> query, DistanceMetric m) : metric_(m) {
  if (m == DistanceMetric::Cosine) {
    owned_ = normalize_to_unit(std::vector<float>(query.begin(), query.end()));
    vector_ = owned_;
  } else {
    // Only a view is kept, so the caller's floats must outlive this object.
    vector_ = query;
  }
}

float PreparedQuery::to_raw(std::span<const float> stored) const noexcept {
  switch (metric_) {
    case DistanceMetric::L2: return dist_l2_sq(vector_, stored);
    case DistanceMetric::Ip: return dist_ip(vector_, stored);
    case DistanceMetric::Cosine: break;
  }
  const simd::DotNorms r = simd::dot_norms_at(simd::selected(), vector_, stored);
  // The query's norm is already divided out. A zero query has dot 0 and so also yields 1, matching
  // distance().
  if (r.bb == 0.0f) return 1.0f;
  return 1.0f - r.dot / std::sqrt(r.bb);
}

}  // namespace velmor::vector
