// search::aggregate (thread_random): the random source of the aggregation
// code (RANDOM_SAMPLE draws, cursor ids): one generator per thread, seeded
// from the process's seed sequence, so no two threads draw the same values.
//
// Concurrency: per thread; no lock.
#pragma once

#include <random>

#include "base/random_seed.h"

namespace velmor::search::aggregate {

inline std::mt19937_64& thread_random() {
  thread_local std::mt19937_64 gen{base::random_seed()};
  return gen;
}

}  // namespace velmor::search::aggregate
