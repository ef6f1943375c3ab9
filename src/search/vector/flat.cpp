/*
 * Keeps vectors in a map under one lock and answers nearest-neighbour queries by measuring each
 * one that has the query's length. Writers hold the lock exclusively and readers share it, so
 * searches can overlap while a write waits for a running scan to end.
 */
#include "search/vector/flat.h"

#include <algorithm>
#include <utility>

namespace velmor::search::vector {

// Vectors of any length are accepted; knn_flat passes over those that do not match its query.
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

// Returns a copy made under the hold, since a later write may replace or erase the stored vector.
std::optional<std::vector<float>> VectorIndex::get(std::string_view key) const {
  SharedHold hold(lock);
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::vector<KnnResult> knn_flat(const VectorIndex& index, std::span<const float> query, uint64_t k,
                                ::velmor::vector::DistanceMetric metric) {
  // Held until return, because the entries and measurements below point into the map.
  SharedHold hold(index.lock);
  const ::velmor::vector::PreparedQuery prepared(query, metric);
  struct Measured {
    float distance;
    const std::string* key;
  };
  // The map's order is not the vectors' order in memory, so the hardware
  // sees no stream to fetch ahead: the entries are listed first and each
  // vector is fetched a few entries before it is measured.
  std::vector<const std::pair<const std::string, std::vector<float>>*> entries;
  entries.reserve(index.map.size());
  for (const auto& e : index.map)
    if (e.second.size() == query.size()) entries.push_back(&e);
  const std::size_t bytes = query.size() * sizeof(float);
  const auto fetch = [&](std::size_t i) {
    const char* p = reinterpret_cast<const char*>(entries[i]->second.data());
    for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
  };
  constexpr std::size_t AHEAD = 8;
  // The main loop only fetches eight entries ahead, so the first eight are fetched here: of ten
  // entries, 0 to 7 now, 8 and 9 at steps 0 and 1.
  for (std::size_t i = 0; i < std::min(AHEAD, entries.size()); ++i) fetch(i);
  std::vector<Measured> all;
  all.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + AHEAD < entries.size()) fetch(i + AHEAD);
    all.push_back({prepared.to_raw(entries[i]->second), &entries[i]->first});
  }
  const auto nearer = [](const Measured& a, const Measured& b) { return total_less(a.distance, b.distance); };
  // Partitions the k nearest to the front so that only they are sorted; k = 0 leaves an empty
  // result.
  if (k < all.size()) {
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end(), nearer);
    all.resize(k);
  }
  std::sort(all.begin(), all.end(), nearer);
  std::vector<KnnResult> out;
  out.reserve(all.size());
  // Keys are copied only for the survivors, while the map still owns the originals.
  for (const Measured& m : all) out.push_back({*m.key, m.distance});
  return out;
}

}  // namespace velmor::search::vector
