// types::DistanceMetric: the distance of vector indexes and vector sets, one
// byte. The keyspace only stores it (a vector set's metric is fixed when the
// set is made) and copies it.
#pragma once

#include <cstdint>

namespace velmor::types {

enum class DistanceMetric : uint8_t {
  L2 = 0,      // Euclidean
  Cosine = 1,
  Ip = 2,      // inner product
};

}  // namespace velmor::types
