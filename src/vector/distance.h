// vector::distance: element types of vector blobs, distance metrics, and the
// metric distances over f32 vectors that the vector-set commands and the
// search engine's indexes share.
//
// For every metric a smaller distance means a nearer vector:
//   L2      squared Euclidean distance (no square root)
//   COSINE  1 - cosine similarity; exactly 1 when a norm is 0
//   IP      1 - dot product
// All arithmetic is in f32, through the kernels of vector/simd.h at the level
// chosen once per process; lists of different lengths are compared over the
// shorter length (callers compare lengths where it matters).
//
// Concurrency: pure functions (the level choice is the only shared state,
// see simd.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "types/distance_metric.h"

namespace velmor::vector {

// The metric: 0 L2, 1 COSINE, 2 IP (the byte stored with a vector set).
using DistanceMetric = types::DistanceMetric;

// "L2", "COSINE", "IP" or "INNERPRODUCT", ASCII case ignored; else nothing.
std::optional<DistanceMetric> metric_from_str(std::string_view name) noexcept;

// How the elements of a vector blob are encoded.
enum class VectorType : uint8_t { Float32 = 0, Float64 = 1, Float16 = 2, BFloat16 = 3 };
// FLOAT32, FLOAT64, FLOAT16 or BFLOAT16, ASCII case ignored; else nothing.
std::optional<VectorType> parse_vector_type(std::string_view name) noexcept;
// Bytes per element: 4, 8, 2, 2.
std::size_t element_size(VectorType t) noexcept;
// `dim` floats from a little-endian blob of exactly dim x element_size bytes;
// nothing for any other length. Values are not checked.
std::optional<std::vector<float>> decode(VectorType t, std::string_view blob, std::size_t dim);

// Squared Euclidean distance.
float dist_l2_sq(std::span<const float> a, std::span<const float> b) noexcept;
// 1 - dot(a, b).
float dist_ip(std::span<const float> a, std::span<const float> b) noexcept;
// The metric's distance.
float distance(DistanceMetric m, std::span<const float> a, std::span<const float> b) noexcept;

// Scales `v` in place to unit Euclidean length and hands it back; a zero
// vector, an empty one or one whose squared norm is NaN is returned unchanged.
std::vector<float> normalize_to_unit(std::vector<float> v) noexcept;

// A query vector made ready to be measured against many stored vectors: under
// COSINE an owned unit-length copy, else the caller's values (borrowed: they
// must outlive the query).
class PreparedQuery {
 public:
  // REQUIRES: `query`'s values outlive this object.
  PreparedQuery(std::span<const float> query, DistanceMetric m);
  // A temporary vector, const or not, would be freed before the first measurement.
  PreparedQuery(const std::vector<float>&& query, DistanceMetric m) = delete;
  // The metric's distance from the query to `stored`.
  float to_raw(std::span<const float> stored) const noexcept;

 private:
  std::vector<float> owned_;
  std::span<const float> vector_;
  DistanceMetric metric_;
};

}  // namespace velmor::vector
