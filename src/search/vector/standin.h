// search::vector (stand-in): the live vector indexes a search index keeps per
// VECTOR field, in their simplest form until the graph library lands: both
// kinds keep one vector per key, so that a field's documents can be counted,
// replaced and removed. Nothing searches them yet.
//
// Concurrency: each index has its own mutex; counters are atomics read
// without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/thread_annotations.h"
#include "search/schema.h"
#include "search/text/seeded_hash.h"

namespace velmor::search::vector {

class KeyedVectors {
 public:
  void insert(std::string_view key, std::vector<float> v) VELMOR_EXCLUDES(mu_);
  // True when the key had a vector.
  bool remove(std::string_view key) VELMOR_EXCLUDES(mu_);
  bool has(std::string_view key) const VELMOR_EXCLUDES(mu_);
  std::vector<std::string> keys() const VELMOR_EXCLUDES(mu_);
  uint64_t live() const noexcept { return live_.load(std::memory_order_relaxed); }

 private:
  mutable base::Mutex mu_;
  absl::flat_hash_map<std::string, std::vector<float>, text::SeededHash, std::equal_to<>> map_ VELMOR_GUARDED_BY(mu_);
  std::atomic<uint64_t> live_{0};
};

class VectorIndex : public KeyedVectors {};

class HnswIndex : public KeyedVectors {
 public:
  HnswIndex(uint64_t m, uint64_t ef_construction) : m_(m), ef_construction_(ef_construction) {}
  uint64_t m() const noexcept { return m_; }
  uint64_t ef_construction() const noexcept { return ef_construction_; }
  uint64_t tombstones() const noexcept { return 0; }
  bool compacting() const noexcept { return false; }
  uint64_t changes() const noexcept { return changes_.load(std::memory_order_relaxed); }
  void count_change() noexcept { changes_.fetch_add(1, std::memory_order_relaxed); }

 private:
  uint64_t m_;
  uint64_t ef_construction_;
  std::atomic<uint64_t> changes_{0};
};

// Inserts or replaces the key's vector (COSINE vectors at unit length).
void hnsw_insert_doc(HnswIndex& graph, std::string_view key, std::vector<float> v, Metric metric, uint32_t doc_id);

}  // namespace velmor::search::vector
