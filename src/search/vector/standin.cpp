/*
 * Keeps one vector per key in a mutex-guarded map and mirrors the number of keys in an atomic that
 * changes only under that mutex, so the count can be read without locking. Document inserts go
 * through hnsw_insert_doc, which normalizes cosine vectors before storing them and then counts a
 * change.
 */
#include "search/vector/standin.h"

#include <utility>

#include "vector/distance.h"

namespace velmor::search::vector {

void KeyedVectors::insert(std::string_view key, std::vector<float> v) {
  const base::MutexLock g(mu_);
  auto [it, added] = map_.try_emplace(std::string(key));
  // An existing key only has its vector replaced, so live_ rises just for a new one.
  it->second = std::move(v);
  if (added) live_.fetch_add(1, std::memory_order_relaxed);
}

bool KeyedVectors::remove(std::string_view key) {
  const base::MutexLock g(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return false;
  map_.erase(it);
  live_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

bool KeyedVectors::has(std::string_view key) const {
  const base::MutexLock g(mu_);
  return map_.contains(key);
}

std::vector<std::string> KeyedVectors::keys() const {
  const base::MutexLock g(mu_);
  std::vector<std::string> out;
  out.reserve(map_.size());
  for (const auto& [k, v] : map_) out.push_back(k);
  return out;
}

void hnsw_insert_doc(HnswIndex& graph, std::string_view key, std::vector<float> v, Metric metric, uint32_t) {
  if (metric == Metric::Cosine) v = ::velmor::vector::normalize_to_unit(std::move(v));
  graph.insert(key, std::move(v));
  graph.count_change();
}

}  // namespace velmor::search::vector
