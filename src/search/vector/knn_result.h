// search::vector (knn_result): one nearest-neighbour hit, as every KNN
// search of the vector index returns it (flat, graph, filtered), and the
// order of distances they all share.
//
// Concurrency: plain values.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

namespace velmor::search::vector {

struct KnnResult {
  std::string key;  // the document key
  float distance = 0;  // the metric's distance; smaller is nearer

  bool operator==(const KnnResult&) const = default;
};

// A key whose unsigned order is the IEEE 754 total order of floats:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline uint32_t total_order_key(float f) noexcept {
  const uint32_t b = std::bit_cast<uint32_t>(f);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}
inline bool total_less(float a, float b) noexcept { return total_order_key(a) < total_order_key(b); }
// The order of the walk heaps: a NaN of either sign above every number.
inline uint32_t walk_order_key(float f) noexcept { return std::isnan(f) ? UINT32_MAX : total_order_key(f); }

}  // namespace velmor::search::vector
