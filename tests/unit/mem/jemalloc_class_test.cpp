#include <gtest/gtest.h>

#if defined(VELMOR_ALLOC_JEMALLOC)
#include <jemalloc/jemalloc.h>

#include "mem/jemalloc_class.h"

using namespace velmor;

namespace {

// The counting allocator adds and subtracts this figure for sized new/delete
// and the allocator's own figure for unsized delete: if they ever differed the
// used-memory sum would drift.
TEST(JemallocClass, MatchesTheAllocatorsSizeClassOverItsWholeRange) {
  using mem::memory_use::detail::jemalloc_class;
  using mem::memory_use::detail::JEMALLOC_CLASS_LIMIT;
  for (std::size_t s = 1; s <= JEMALLOC_CLASS_LIMIT; s += (s < 70000 ? 1 : 4093)) {
    ASSERT_EQ(jemalloc_class(s), nallocx(s, 0)) << "size " << s;
  }
  ASSERT_EQ(jemalloc_class(JEMALLOC_CLASS_LIMIT), nallocx(JEMALLOC_CLASS_LIMIT, 0));
}

}  // namespace
#endif
