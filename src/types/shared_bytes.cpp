#include "types/shared_bytes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mem/memory_use.h"
#include "mem/value_slab.h"

namespace velmor::types::shared_bytes {

namespace {

[[noreturn]] void too_long(std::size_t len) {
  std::fprintf(stderr, "a value of %zu bytes\n", len);
  std::abort();
}

}  // namespace

SharedBytes::Header* SharedBytes::allocate(std::size_t len) {
  if (len >= (std::size_t{1} << 32)) too_long(len);
  std::size_t total = sizeof(Header) + len;
  void* mem;
  if (fits_slab(len)) {
    mem = mem::value_slab::alloc(mem::value_slab::class_of(total));
  } else {
    // Large strings live on the heap, counted at their exact size.
    mem = std::malloc(total);
    if (!mem) mem::memory_use::allocation_failed(total, alignof(Header));
    mem::memory_use::add(static_cast<int64_t>(total));
  }
  auto* h = static_cast<Header*>(mem);
  new (&h->refs) std::atomic<uint32_t>(1);
  h->len = static_cast<uint32_t>(len);
  return h;
}

SharedBytes SharedBytes::make(std::string_view bytes) {
  Header* h = allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(reinterpret_cast<char*>(h) + sizeof(Header), bytes.data(), bytes.size());
  return SharedBytes(h);
}

SharedBytes SharedBytes::concat(std::string_view a, std::string_view b) {
  Header* h = allocate(a.size() + b.size());
  char* out = reinterpret_cast<char*>(h) + sizeof(Header);
  if (!a.empty()) std::memcpy(out, a.data(), a.size());
  if (!b.empty()) std::memcpy(out + a.size(), b.data(), b.size());
  return SharedBytes(h);
}

std::size_t SharedBytes::footprint() const noexcept {
  if (!p_) return 0;
  std::size_t total = sizeof(Header) + p_->len;
  return fits_slab(p_->len) ? mem::value_slab::OBJECT_SIZE[mem::value_slab::class_of(total)] : total;
}

void SharedBytes::retain(Header* h) noexcept {
  uint32_t old = h->refs.fetch_add(1, std::memory_order_relaxed);
  // 2^31 holders means the count is about to wrap and free a live string.
  if (old & 0x80000000u) [[unlikely]] std::abort();
}

void SharedBytes::release(Header* h) noexcept {
  // acq_rel rather than a release decrement and an acquire fence: the same
  // ordering on x86, and one ThreadSanitizer can follow, so a real race on
  // the bytes would still show.
  if (h->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::size_t len = h->len;
  std::size_t total = sizeof(Header) + len;
  if (fits_slab(len)) {
    mem::value_slab::free(h, mem::value_slab::class_of(total));
  } else {
    std::free(h);
    mem::memory_use::add(-static_cast<int64_t>(total));
  }
}

}  // namespace velmor::types::shared_bytes
