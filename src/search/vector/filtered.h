// search::vector (filtered): KNN among documents that passed another test:
// the bounded best-k collector, the brute-force KNN over offered keys, the
// loop over the rows of an aggregation, and the admission test that lets a
// graph search accept only the documents of a candidate set.
//
// Concurrency: a Best and a FilteredKnn belong to one command thread.
// FilteredKnn::offer takes the index's locks for one lookup only and offers
// to the collector with no lock held. The admission test takes the postings
// read lock only to resolve a node's unknown document id, then caches the id
// in the node (an atomic store of the same value by every resolver).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "search/postings/postings_lock.h"
#include "search/vector/knn_result.h"
#include "search/vector/live_index.h"

namespace velmor::search::vector {

// Keeps the k nearest (key, distance) pairs offered: a max-heap by distance
// alone (the root is the farthest held), under the total order of floats.
class Best {
 public:
  explicit Best(uint64_t k);
  // Keeps the pair when fewer than k are held or it is strictly nearer than
  // the farthest held; copies the key only then.
  void offer(std::string_view key, float distance);
  // The held pairs, nearest first (equal distances in no defined order).
  std::vector<KnnResult> into_sorted() &&;
  std::size_t size() const noexcept { return entries_.size(); }
  std::size_t reserved() const noexcept { return entries_.capacity(); }

 private:
  void sift_down(std::size_t i, std::size_t n) noexcept;
  std::vector<KnnResult> entries_;
  uint64_t k_;
};

// A query prepared for one VECTOR field and a Best: callers offer document
// keys one at a time. Borrows the query (except under COSINE, where it keeps
// a unit-length copy); holds its own reference to the index.
class FilteredKnn {
 public:
  // REQUIRES: `query`'s values outlive this object.
  FilteredKnn(const LiveIndex& index, std::span<const float> query, uint64_t k,
              ::velmor::vector::DistanceMetric metric);
  // A temporary vector, const or not, would be freed before the first offer.
  FilteredKnn(const LiveIndex& index, const std::vector<float>&& query, uint64_t k,
              ::velmor::vector::DistanceMetric metric) = delete;
  // Measures the key's stored vector, if it has one of the query's length,
  // and offers it; nothing happens otherwise.
  void offer(std::string_view key);
  std::vector<KnnResult> nearest() &&;

 private:
  Best best_;
  std::vector<float> owned_;  // the unit-length copy under COSINE
  std::span<const float> query_;
  ::velmor::vector::DistanceMetric metric_;
  LiveIndex index_;  // a copy: two shared references, so no borrowed index can dangle
  // Flat indexes keep vectors as given: COSINE is measured by the stored norm.
  std::optional<::velmor::vector::PreparedQuery> flat_query_;
};

// The name of a result row's key entry.
inline constexpr std::string_view ROW_KEY = "__key";

// KNN among result rows (each a map from field name to text value; rows
// without "__key" are skipped). With a deadline (monotonic µs) the clock is
// read once per 1024 keyed rows; reaching it stops with what was measured
// and the timed-out flag.
template <class Rows>
std::pair<std::vector<KnnResult>, bool> knn_filtered(const LiveIndex& index, std::span<const float> query,
                                                     uint64_t k, ::velmor::vector::DistanceMetric metric,
                                                     const Rows& rows, std::optional<int64_t> deadline) {
  FilteredKnn knn(index, query, k, metric);
  uint32_t counter = 0;
  bool timed_out = false;
  static const std::string key_name(ROW_KEY);
  for (const auto& row : rows) {
    auto it = row.find(key_name);
    if (it == row.end()) continue;
    if (deadline && ++counter == 1024) {
      if (base::clock::mono_us() >= *deadline) {
        timed_out = true;
        break;
      }
      counter = 0;
    }
    knn.offer(std::string_view(it->second));
  }
  return {std::move(knn).nearest(), timed_out};
}

// The admission test of a graph search among candidates: true when the
// node's document id is set in `candidates` (bit id % 64 of word id / 64; an
// id past the last word is not). A node whose id is unknown is resolved
// through the postings' key map and the id cached in the node; a key the
// postings do not hold is not admitted. The references must outlive the test.
Admit admit_among(postings::PostingsLock& postings, std::span<const uint64_t> candidates);

}  // namespace velmor::search::vector
