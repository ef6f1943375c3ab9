// mem (huge pages): the advice that a large block be backed by 2 MB pages.
//
// A fresh block of hundreds of megabytes written once (a value being loaded,
// a full-sync payload, a snapshot image built in memory) otherwise faults in
// one 4 KB page at a time, which on a virtual machine is most of the cost of
// writing it. Only advice: where the kernel has no such pages the block works
// as before.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace velmor::mem {

// Blocks of at least this many bytes are worth the advice.
inline constexpr std::size_t HUGE_BLOCK = std::size_t{4} << 20;

// Advises 2 MB pages for the 2 MB-aligned part of [p, p + n) when n is at
// least HUGE_BLOCK; nothing for a smaller block.
inline void prefer_huge_pages(void* p, std::size_t n) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t HUGE_PAGE = uintptr_t{2} << 20;
  if (p == nullptr || n < HUGE_BLOCK) return;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(HUGE_PAGE - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace velmor::mem
