/*
 * Produces splitmix64 values, from one shared atomic state in random_seed and from the caller's
 * state in splitmix64_next.
 */
#include "base/random_seed.h"

#include <atomic>
#include <random>

namespace velmor::base {

namespace {

constexpr uint64_t GOLDEN_GAMMA = 0x9E3779B97F4A7C15ull;

uint64_t mix(uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

uint64_t random_seed() noexcept {
  static std::atomic<uint64_t> state{[] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }()};
  // fetch_add returns the state before the step, so the constant is added again to mix the value
  // after it.
  return mix(state.fetch_add(GOLDEN_GAMMA, std::memory_order_relaxed) + GOLDEN_GAMMA);
}

uint64_t splitmix64_next(uint64_t& state) noexcept {
  state += GOLDEN_GAMMA;
  return mix(state);
}

}  // namespace velmor::base
