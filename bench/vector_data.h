// Seeded test vectors shared by the vector benchmarks: drawn around 64 random
// centres (a Gaussian mixture), so that graphs and recall behave as on
// clustered real data; the same seed gives the same vectors in every binary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace bench_vectors {

inline std::vector<std::vector<float>> mixture(std::size_t n, uint64_t seed, std::size_t dim) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(64, std::vector<float>(dim));
  std::mt19937_64 crng(12345);
  for (auto& c : centres)
    for (float& x : c) x = unit(crng) * 4.0f;
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    const auto& c = centres[rng() % centres.size()];
    for (std::size_t i = 0; i < dim; ++i) v[i] = c[i] + unit(rng);
  }
  return out;
}

}  // namespace bench_vectors
