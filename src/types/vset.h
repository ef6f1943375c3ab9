// vset: the representation of a vector set (kind 5): named elements, each a
// vector of `dimension` floats with optional JSON attributes kept as text.
//
// Callers: the vector-set commands, the snapshot and RDB readers, under the
// value's lock (exclusive for changes).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "types/key_bytes.h"
#include "types/distance_metric.h"

namespace velmor::types {

struct VSetEntry {
  std::vector<float> vector;              // `dimension` floats
  std::optional<std::string> attributes;  // the element's JSON attributes as text
};

struct VectorSetInner {
  absl::flat_hash_map<types::key_bytes::KeyBytes, VSetEntry> elements;
  std::size_t dimension = 0;
  types::DistanceMetric metric = types::DistanceMetric::L2;

  // An empty set whose elements will all have `dim` floats, compared by `m`.
  static VectorSetInner with_metric(std::size_t dim, types::DistanceMetric m) {
    VectorSetInner v;
    v.dimension = dim;
    v.metric = m;
    return v;
  }
  std::size_t size() const noexcept { return elements.size(); }
  bool empty() const noexcept { return elements.empty(); }
  std::size_t element_count() const noexcept { return elements.size(); }
  // Names, vectors and attribute texts copied; dimension and metric copied.
  VectorSetInner deep_clone() const { return VectorSetInner(*this); }
};

}  // namespace velmor::types
