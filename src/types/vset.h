// vset: the representation of a vector set (kind 5): named elements, each a
// vector of `dimension` floats with optional JSON attributes kept as text.
//
// Callers: the vector-set commands, the snapshot and RDB readers, under the
// value's lock (exclusive for changes).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "types/key_bytes.h"
#include "types/distance_metric.h"

namespace velmor::types {

struct VSetEntry {
  std::vector<float> vector;              // `dimension` floats
  std::optional<std::string> attributes;  // the element's JSON attributes as text
};

// Element names hash with a seed of their set's own, so the iteration order
// differs from set to set; lookups take the name's bytes without a copy.
struct VSetNameHash {
  using is_transparent = void;
  uint64_t seed = 0;
  std::size_t operator()(std::string_view name) const noexcept {
    return absl::Hash<std::pair<uint64_t, std::string_view>>{}({seed, name});
  }
  std::size_t operator()(const types::key_bytes::KeyBytes& k) const noexcept { return (*this)(k.view()); }
};
struct VSetNameEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  bool operator()(const types::key_bytes::KeyBytes& a, std::string_view b) const noexcept { return a.view() == b; }
  bool operator()(std::string_view a, const types::key_bytes::KeyBytes& b) const noexcept { return a == b.view(); }
  bool operator()(const types::key_bytes::KeyBytes& a, const types::key_bytes::KeyBytes& b) const noexcept {
    return a.view() == b.view();
  }
};

// A fresh seed for a new set's name hasher.
uint64_t new_vset_seed() noexcept;

struct VectorSetInner {
  using Elements = absl::flat_hash_map<types::key_bytes::KeyBytes, VSetEntry, VSetNameHash, VSetNameEq>;
  Elements elements;
  std::size_t dimension = 0;
  types::DistanceMetric metric = types::DistanceMetric::L2;

  // An empty set whose elements will all have `dim` floats, compared by `m`,
  // with a freshly seeded name hasher.
  static VectorSetInner with_metric(std::size_t dim, types::DistanceMetric m) {
    VectorSetInner v;
    v.elements = Elements(0, VSetNameHash{new_vset_seed()});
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
