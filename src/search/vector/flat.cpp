#include "search/vector/flat.h"

#include <algorithm>
#include <utility>

namespace velmor::search::vector {

void VectorIndex::insert(std::string key, std::vector<float> vector) {
  ExclusiveHold hold(lock);
  map.insert_or_assign(std::move(key), std::move(vector));
}

void VectorIndex::remove(std::string_view key) {
  ExclusiveHold hold(lock);
  auto it = map.find(key);
  if (it != map.end()) map.erase(it);
}

std::size_t VectorIndex::size() const {
  SharedHold hold(lock);
  return map.size();
}

std::optional<std::vector<float>> VectorIndex::get(std::string_view key) const {
  SharedHold hold(lock);
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::vector<KnnResult> knn_flat(const VectorIndex& index, std::span<const float> query, uint64_t k,
                                ::velmor::vector::DistanceMetric metric) {
  SharedHold hold(index.lock);
  const ::velmor::vector::PreparedQuery prepared(query, metric);
  struct Measured {
    float distance;
    const std::string* key;
  };
  std::vector<Measured> all;
  all.reserve(index.map.size());
  for (const auto& [key, stored] : index.map) {
    if (stored.size() != query.size()) continue;
    all.push_back({prepared.to_raw(stored), &key});
  }
  const auto nearer = [](const Measured& a, const Measured& b) { return total_less(a.distance, b.distance); };
  if (k < all.size()) {
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end(), nearer);
    all.resize(k);
  }
  std::sort(all.begin(), all.end(), nearer);
  std::vector<KnnResult> out;
  out.reserve(all.size());
  for (const Measured& m : all) out.push_back({*m.key, m.distance});
  return out;
}

}  // namespace velmor::search::vector
