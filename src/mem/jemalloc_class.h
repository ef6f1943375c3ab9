// The usable size jemalloc gives a request of `size` bytes (its size class),
// computed without asking the allocator: on x86-64 with 4 KiB pages the classes
// are 8, then multiples of 16 up to 128, then four classes per doubling. The
// counting allocator uses it on the hot path because nallocx() and sallocx()
// cost as much as the allocation itself; a unit test checks it against
// nallocx() over every size it is used for.
#pragma once

#include <cstddef>

namespace velmor::mem::memory_use::detail {

// Sizes above this are looked up with the allocator instead.
inline constexpr std::size_t JEMALLOC_CLASS_LIMIT = std::size_t{1} << 24;

constexpr std::size_t jemalloc_class(std::size_t size) noexcept {
  if (size <= 8) return 8;
  if (size <= 128) return (size + 15) & ~std::size_t{15};
  unsigned lg = 63 - static_cast<unsigned>(__builtin_clzll(size - 1));
  std::size_t delta = std::size_t{1} << (lg - 2);
  return (size + delta - 1) & ~(delta - 1);
}

}  // namespace velmor::mem::memory_use::detail
