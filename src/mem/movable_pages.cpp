#include "mem/movable_pages.h"

#include <sys/mman.h>

#include <cstring>

#include "mem/huge_pages.h"
#include "mem/memory_use.h"

// Leaves the old range mapped, its pages gone (Linux 5.7 and later).
#ifndef MREMAP_DONTUNMAP
#define MREMAP_DONTUNMAP 4
#endif

namespace velmor::mem {

namespace {

uintptr_t round_up(uintptr_t v, uintptr_t to) noexcept { return (v + to - 1) & ~(to - 1); }
uintptr_t round_down(uintptr_t v, uintptr_t to) noexcept { return v & ~(to - 1); }

void* at(uintptr_t a) noexcept { return reinterpret_cast<void*>(a); }

// A small block (too small for a string that gives its pages) is whole 4 KB
// pages; a large one whole 2 MB pages.
bool in_huge_pages(std::size_t n) noexcept { return n >= HUGE_BLOCK; }
std::size_t movable_size(std::size_t n) noexcept {
  return round_up(n == 0 ? 1 : n, in_huge_pages(n) ? HUGE_PAGE : PAGE);
}

// Unmaps [from, to); false when the system refuses (it may, splitting a
// mapping past the process's limit on their number).
bool cut(uintptr_t from, uintptr_t to) noexcept { return from >= to || ::munmap(at(from), to - from) == 0; }

}  // namespace

char* map_movable(std::size_t n) {
  const std::size_t size = movable_size(n);
  if (!in_huge_pages(n)) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) memory_use::allocation_failed(n, PAGE);
    memory_use::add(static_cast<int64_t>(size));
    return static_cast<char*>(p);
  }
  void* r = ::mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (r == MAP_FAILED) memory_use::allocation_failed(n, HUGE_PAGE);
  // Only the 2 MB-aligned stretch is kept: the whole block is then one
  // mapping with one advice.
  const uintptr_t start = round_up(reinterpret_cast<uintptr_t>(r), HUGE_PAGE);
  (void)cut(reinterpret_cast<uintptr_t>(r), start);
  (void)cut(start + size, reinterpret_cast<uintptr_t>(r) + size + HUGE_PAGE);
#ifdef MADV_HUGEPAGE
  (void)::madvise(at(start), size, MADV_HUGEPAGE);
#endif
  memory_use::add(static_cast<int64_t>(size));
  return static_cast<char*>(at(start));
}

void unmap_movable(char* p, std::size_t n) noexcept {
  if (p == nullptr) return;
  const std::size_t size = movable_size(n);
  (void)::munmap(p, size);
  memory_use::add(-static_cast<int64_t>(size));
}

char* move_out(const char* from, std::size_t n, std::size_t before) noexcept {
  const uintptr_t s = reinterpret_cast<uintptr_t>(from);
  const uintptr_t first = round_up(s, PAGE);
  const uintptr_t last = round_down(s + n, PAGE);
  if (last <= first) return nullptr;
  // Room for the bytes at any offset in a 2 MB page, with `before` bytes and
  // a part page on either side.
  const std::size_t room = n + before + 2 * PAGE + HUGE_PAGE;
  void* r = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (r == MAP_FAILED) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(r);
  // The bytes land at the offset they have in their 2 MB page, so that the
  // kernel moves whole 2 MB pages as they are instead of splitting them.
  const uintptr_t d = base + before + ((s - (base + before)) & (HUGE_PAGE - 1));
  const uintptr_t start = round_down(d - before, PAGE);
  const uintptr_t end = round_up(d + n, PAGE);
  if (!cut(base, start) || !cut(end, base + room)) {
    (void)::munmap(r, room);
    return nullptr;
  }
  // The old range stays mapped, empty: a hole there would be free for any
  // new mapping of the process, which the block's owner would then unmap
  // with the block.
  void* moved = ::mremap(at(first), last - first, last - first, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP,
                         at(d + (first - s)));
  if (moved == MAP_FAILED) {
    (void)::munmap(at(start), end - start);
    return nullptr;
  }
  std::memcpy(at(d), from, first - s);
  std::memcpy(at(d + (last - s)), at(last), s + n - last);
  memory_use::add(static_cast<int64_t>(end - start));
  return static_cast<char*>(at(d));
}

void unmap_moved(const char* bytes, std::size_t n, std::size_t before) noexcept {
  const uintptr_t start = moved_block_start(bytes, before);
  unmap_block(at(start), moved_block_end(bytes, n) - start);
}

void unmap_block(void* start, std::size_t size) noexcept {
  (void)::munmap(start, size);
  memory_use::add(-static_cast<int64_t>(size));
}

}  // namespace velmor::mem
