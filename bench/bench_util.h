// Heap-traffic counters shared by the benchmarks.
//
// Two figures: the allocator's cumulative per-thread byte count (jemalloc's
// thread.allocated), which also catches memory freed again within one
// operation, and the change of mem::memory_use::used(), which is what the server's
// own accounting sees. Each benchmark binary includes this on its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mem/memory_use.h"

using namespace velmor;

extern "C" int mallctl(const char*, void*, std::size_t*, void*, std::size_t) __attribute__((weak));

namespace bench_util {

// Bytes this thread has allocated so far; -1 when the process runs on another
// allocator than jemalloc.
inline int64_t thread_allocated() {
  if (mallctl == nullptr) return -1;
  uint64_t v = 0;
  std::size_t sz = sizeof v;
  if (mallctl("thread.allocated", &v, &sz, nullptr, 0) != 0) return -1;
  return static_cast<int64_t>(v);
}

// Both figures from construction on, divided by a number of operations.
class HeapTraffic {
 public:
  HeapTraffic() : alloc_(thread_allocated()), net_(static_cast<int64_t>(mem::memory_use::used())) {}

  // Allocated bytes per operation; -1 when the allocator cannot tell.
  double alloc_per(double ops) const {
    const int64_t a = thread_allocated();
    return (a < 0 || alloc_ < 0) ? -1.0 : static_cast<double>(a - alloc_) / ops;
  }
  // Net change of the accounted figure per operation.
  double net_per(double ops) const {
    return static_cast<double>(static_cast<int64_t>(mem::memory_use::used()) - net_) / ops;
  }

 private:
  int64_t alloc_;
  int64_t net_;
};

}  // namespace bench_util
