// search::vector (flat): the flat index of a VECTOR field declared FLAT: a
// map from document key to vector, answered by measuring every entry. The
// exact counterpart of the graph: no approximation, cost linear in the
// number of documents.
//
// Vectors are kept as decoded (COSINE vectors are not scaled); the index
// keeps neither the dimension nor the metric: the caller passes the metric to
// every search, and the indexing hooks insert only vectors of the field's DIM.
//
// Concurrency: one reader/writer lock over the map. Searches share it for
// their whole run; `insert` and `remove` take it exclusively.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/thread_annotations.h"
#include "search/text/seeded_hash.h"
#include "search/vector/graph_lock.h"
#include "search/vector/knn_result.h"
#include "vector/distance.h"

namespace velmor::search::vector {

class VectorIndex {
 public:
  static std::shared_ptr<VectorIndex> make() { return std::make_shared<VectorIndex>(); }

  // Stores the key's vector, replacing the one it had.
  void insert(std::string key, std::vector<float> vector) VELMOR_EXCLUDES(lock);
  // Forgets the key's vector; nothing when it has none.
  void remove(std::string_view key) VELMOR_EXCLUDES(lock);
  std::size_t size() const VELMOR_EXCLUDES(lock);
  // A copy of the key's vector, if it has one.
  std::optional<std::vector<float>> get(std::string_view key) const VELMOR_EXCLUDES(lock);

  mutable GraphLock lock;
  absl::flat_hash_map<std::string, std::vector<float>, text::SeededHash, std::equal_to<>> map
      VELMOR_GUARDED_BY(lock);
};

// The k nearest entries whose length is the query's, nearest first under the
// total order of floats (equal distances in no defined order).
std::vector<KnnResult> knn_flat(const VectorIndex& index, std::span<const float> query, uint64_t k,
                                ::velmor::vector::DistanceMetric metric) VELMOR_EXCLUDES(index.lock);

}  // namespace velmor::search::vector
