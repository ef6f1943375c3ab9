#include "commands/memory/memory_layout.h"

#include <algorithm>
#include <bit>

namespace velmor::commands::memory_layout {

uint64_t hash_table(uint64_t c, uint64_t s) noexcept {
  if (c == 0) return 0;
  uint64_t b;
  if (c < 4) {
    b = 4;
  } else if (c < 8) {
    b = 8;
  } else if (c < 15) {
    b = 16;
  } else {
    b = std::bit_ceil(c * 8 / 7);
  }
  return b + (b * s + 15) / 16 * 16 + 16;
}

uint64_t hash_fields(const types::FieldMap& fields, uint64_t n) {
  const uint64_t c = fields.capacity();
  const uint64_t m = fields.size();
  auto field_size = [&](std::size_t i) {
    const types::FieldMap::Field& f = fields.at(i);
    return static_cast<uint64_t>(f.name.size()) + shared(f.value.size());
  };
  uint64_t payload = 0;
  if (n >= m) {
    for (std::size_t i = 0; i < m; ++i) payload += field_size(i);
  } else if (n != 0) {
    const uint64_t t = std::max<uint64_t>(m / n, 1);
    uint64_t sum = 0;
    for (uint64_t k = 0; k < n; ++k) sum += field_size(static_cast<std::size_t>(k * t));
    payload = static_cast<uint64_t>(static_cast<unsigned __int128>(m) * sum / n);
  }
  return hash_table(c, 8) + 48 * c + payload;
}

uint64_t sampled(uint64_t m, uint64_t n, const std::function<uint64_t()>& next_size) {
  if (m == 0 || n == 0) return 0;
  const uint64_t j = std::min(m, n);
  uint64_t sum = 0;
  for (uint64_t i = 0; i < j; ++i) sum += next_size();
  if (n >= m) return sum;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(m) * sum / n);
}

uint64_t size_class(uint64_t l) noexcept {
  if (l <= 128) return (l + 15) / 16 * 16;
  const unsigned shift = static_cast<unsigned>(std::bit_width(l - 1) - 1) - 2;
  const uint64_t step = uint64_t{1} << shift;
  return (l + step - 1) / step * step;
}

}  // namespace velmor::commands::memory_layout
