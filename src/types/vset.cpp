#include "types/vset.h"

#include <atomic>
#include <chrono>
#include <cstring>

namespace velmor::types {

namespace {

uint64_t mix(uint64_t z) noexcept {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A different start in every process, so no two runs order a set alike.
const uint64_t PROCESS_BASE =
    mix(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        reinterpret_cast<uintptr_t>(&PROCESS_BASE));

std::atomic<uint64_t> NEXT{0};

}  // namespace

void AttrText::assign(std::string_view s) {
  // Texts longer than 4 GiB cannot arrive: a request argument is far smaller.
  const auto n = static_cast<uint32_t>(s.size());
  char* p = new char[sizeof n + s.size()];
  std::memcpy(p, &n, sizeof n);
  if (!s.empty()) std::memcpy(p + sizeof n, s.data(), s.size());
  reset();
  p_ = p;
}

uint64_t new_vset_seed() noexcept {
  return mix(PROCESS_BASE + NEXT.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace velmor::types
