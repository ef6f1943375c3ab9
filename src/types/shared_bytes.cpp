#include "types/shared_bytes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mem/huge_pages.h"
#include "mem/memory_use.h"
#include "mem/movable_pages.h"
#include "mem/value_slab.h"

namespace velmor::types::shared_bytes {

namespace {

[[noreturn]] void too_long(std::size_t len) {
  std::fprintf(stderr, "a value of %zu bytes\n", len);
  std::abort();
}

// A heap block of `total` bytes, counted. A big one asks the kernel for 2 MB
// pages: a copy of a 64 MB value then faults a few dozen pages in instead of
// sixteen thousand, which on a virtual machine is most of the copy's cost.
void* heap_block(std::size_t total) {
  void* p = std::malloc(total);
  if (!p) mem::memory_use::allocation_failed(total, alignof(uint64_t));
  mem::memory_use::add(static_cast<int64_t>(total));
  mem::prefer_huge_pages(p, total);
  return p;
}

// A taken string's block has room in front of its bytes for the header and,
// when the header is not 4-aligned, the count word before it.
constexpr std::size_t TAKEN_FRONT = 16;

}  // namespace

SharedBytes::Header* SharedBytes::allocate(std::size_t len) {
  if (len >= (std::size_t{1} << 32)) too_long(len);
  std::size_t total = sizeof(Header) + len;
  void* mem;
  if (fits_slab(len)) {
    mem = mem::value_slab::alloc(mem::value_slab::class_of(total));
  } else {
    // Large strings live on the heap, counted at their exact size.
    mem = heap_block(total);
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

std::optional<SharedBytes> SharedBytes::take_pages(const char* from, std::size_t len) {
  if (len >= (std::size_t{1} << 32)) too_long(len);
  static_assert(TAKEN_FRONT >= sizeof(Header) + 2 * sizeof(std::atomic<uint32_t>) - 1);
  char* bytes = mem::move_out(from, len, TAKEN_FRONT);
  if (bytes == nullptr) return std::nullopt;
  auto* h = reinterpret_cast<Header*>(bytes - sizeof(Header));
  new (&count_word(h)) std::atomic<uint32_t>(1u | TAKEN);
  set_len(h, len);
  return SharedBytes(h);
}

SharedBytes SharedBytes::with_room(std::string_view bytes, std::size_t capacity) {
  if (capacity <= bytes.size() || fits_slab(capacity)) return make(bytes);
  if (capacity >= (std::size_t{1} << 32)) too_long(capacity);
  const std::size_t total = sizeof(uint64_t) + sizeof(Header) + capacity;
  char* block = static_cast<char*>(heap_block(total));
  const uint64_t cap = capacity;
  std::memcpy(block, &cap, sizeof cap);
  auto* h = reinterpret_cast<Header*>(block + sizeof(uint64_t));
  new (&h->refs) std::atomic<uint32_t>(1u | ROOMY);
  h->len = static_cast<uint32_t>(bytes.size());
  char* out = block + sizeof(uint64_t) + sizeof(Header);
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  // The room is zero from the start: growing into it writes nothing.
  std::memset(out + bytes.size(), 0, capacity - bytes.size());
  return SharedBytes(h);
}

void SharedBytes::Sole::grow_to(std::size_t len) noexcept {
  // The spare bytes of a roomy string are zero, and an exact string has none.
  set_len(h_, len);
}

std::size_t SharedBytes::footprint_raw(const void* raw) noexcept {
  if (!raw) return 0;
  auto* h = static_cast<const Header*>(raw);
  if (roomy(h)) return sizeof(uint64_t) + sizeof(Header) + capacity_of(h);
  const uint32_t len = len_of(h);
  if (count_word(h).load(std::memory_order_relaxed) & TAKEN) {
    const char* bytes = reinterpret_cast<const char*>(h) + sizeof(Header);
    return mem::moved_block_end(bytes, len) - mem::moved_block_start(bytes, TAKEN_FRONT);
  }
  std::size_t total = sizeof(Header) + len;
  return fits_slab(len) ? mem::value_slab::OBJECT_SIZE[mem::value_slab::class_of(total)] : total;
}

void SharedBytes::retain(Header* h) noexcept {
  uint32_t old = count_word(h).fetch_add(1, std::memory_order_relaxed);
  // 2^29 holders means the count is about to reach the form bits, after
  // which a release could free a live string.
  if (old & (TAKEN >> 1)) [[unlikely]] std::abort();
}

void SharedBytes::release(Header* h) noexcept {
  // acq_rel rather than a release decrement and an acquire fence: the same
  // ordering on x86, and one ThreadSanitizer can follow, so a real race on
  // the bytes would still show.
  const uint32_t old = count_word(h).fetch_sub(1, std::memory_order_acq_rel);
  if ((old & COUNT_MASK) != 1) return;
  if (old & ROOMY) {
    const std::size_t total = sizeof(uint64_t) + sizeof(Header) + capacity_of(h);
    std::free(reinterpret_cast<char*>(h) - sizeof(uint64_t));
    mem::memory_use::add(-static_cast<int64_t>(total));
    return;
  }
  if (old & TAKEN) {
    mem::unmap_moved(reinterpret_cast<const char*>(h) + sizeof(Header), len_of(h), TAKEN_FRONT);
    return;
  }
  const std::size_t len = len_of(h);
  std::size_t total = sizeof(Header) + len;
  if (fits_slab(len)) {
    mem::value_slab::free(h, mem::value_slab::class_of(total));
  } else {
    std::free(h);
    mem::memory_use::add(-static_cast<int64_t>(total));
  }
}

}  // namespace velmor::types::shared_bytes
