// The process's global allocator: every operator new/delete form goes to the
// platform allocator chosen at build time and is counted in the calling
// thread's memory_use counter.
//
// operator delete is not always told the size, so both sides count the
// allocator's usable size of the block (what the block really occupies). For
// jemalloc the size class of a request is computed arithmetically
// (jemalloc_class.h), so the common sized new/delete pair never asks the
// allocator for sizes: malloc() and free() keep their fast paths, which
// mallocx()/sdallocx() do not have. Failure of a throwing form ends the process
// (allocation failure is never recovered from); nothrow forms return null.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "mem/memory_use.h"

#if defined(VELMOR_ALLOC_JEMALLOC)
#include <jemalloc/jemalloc.h>

#include "mem/jemalloc_class.h"
#elif defined(VELMOR_ALLOC_MIMALLOC)
#include <mimalloc.h>
#else
#include <malloc.h>
#endif

namespace {

constexpr std::size_t kDefaultAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

inline void* platform_alloc(std::size_t size, std::size_t align) noexcept {
  if (size == 0) size = 1;
  void* p;
#if defined(VELMOR_ALLOC_JEMALLOC)
  if (align <= kDefaultAlign && size <= velmor::mem::memory_use::detail::JEMALLOC_CLASS_LIMIT) [[likely]] {
    p = std::malloc(size);
    if (p) velmor::mem::memory_use::add(static_cast<int64_t>(velmor::mem::memory_use::detail::jemalloc_class(size)));
  } else {
    p = mallocx(size, align <= kDefaultAlign ? 0 : MALLOCX_ALIGN(align));
    if (p) velmor::mem::memory_use::add(static_cast<int64_t>(sallocx(p, 0)));
  }
#elif defined(VELMOR_ALLOC_MIMALLOC)
  p = align <= kDefaultAlign ? mi_malloc(size) : mi_malloc_aligned(size, align);
  if (p) velmor::mem::memory_use::add(static_cast<int64_t>(mi_usable_size(p)));
#else
  if (align <= kDefaultAlign) {
    p = std::malloc(size);
  } else {
    p = nullptr;
    if (posix_memalign(&p, align, size) != 0) p = nullptr;
  }
  if (p) velmor::mem::memory_use::add(static_cast<int64_t>(malloc_usable_size(p)));
#endif
  return p;
}

inline void platform_free(void* p) noexcept {
  if (!p) return;
#if defined(VELMOR_ALLOC_JEMALLOC)
  velmor::mem::memory_use::add(-static_cast<int64_t>(sallocx(p, 0)));
  std::free(p);
#elif defined(VELMOR_ALLOC_MIMALLOC)
  velmor::mem::memory_use::add(-static_cast<int64_t>(mi_usable_size(p)));
  mi_free(p);
#else
  velmor::mem::memory_use::add(-static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
#endif
}

inline void platform_free_sized(void* p, std::size_t size, std::size_t align) noexcept {
  if (!p) return;
#if defined(VELMOR_ALLOC_JEMALLOC)
  if (size == 0) size = 1;
  if (align <= kDefaultAlign && size <= velmor::mem::memory_use::detail::JEMALLOC_CLASS_LIMIT) [[likely]] {
    velmor::mem::memory_use::add(-static_cast<int64_t>(velmor::mem::memory_use::detail::jemalloc_class(size)));
    std::free(p);
  } else {
    platform_free(p);
  }
#else
  (void)size;
  (void)align;
  platform_free(p);
#endif
}

inline void* must_alloc(std::size_t size, std::size_t align) {
  void* p = platform_alloc(size, align);
  if (!p) [[unlikely]] velmor::mem::memory_use::allocation_failed(size, align);
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return must_alloc(n, kDefaultAlign); }
void* operator new[](std::size_t n) { return must_alloc(n, kDefaultAlign); }
void* operator new(std::size_t n, std::align_val_t a) {
  return must_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return must_alloc(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return platform_alloc(n, kDefaultAlign);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return platform_alloc(n, kDefaultAlign);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return platform_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return platform_alloc(n, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { platform_free(p); }
void operator delete[](void* p) noexcept { platform_free(p); }
void operator delete(void* p, std::size_t n) noexcept { platform_free_sized(p, n, kDefaultAlign); }
void operator delete[](void* p, std::size_t n) noexcept {
  platform_free_sized(p, n, kDefaultAlign);
}
void operator delete(void* p, std::align_val_t a) noexcept { platform_free(p); (void)a; }
void operator delete[](void* p, std::align_val_t a) noexcept { platform_free(p); (void)a; }
void operator delete(void* p, std::size_t n, std::align_val_t a) noexcept {
  platform_free_sized(p, n, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::size_t n, std::align_val_t a) noexcept {
  platform_free_sized(p, n, static_cast<std::size_t>(a));
}
void operator delete(void* p, const std::nothrow_t&) noexcept { platform_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { platform_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  platform_free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  platform_free(p);
}
