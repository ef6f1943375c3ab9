// mem (movable pages): blocks of private anonymous memory whose pages can be
// handed to another block by remapping them instead of copying their bytes.
//
// A full-sync payload of hundreds of megabytes is received into such a block;
// a long string in it becomes a store string that takes the pages holding it
// (types::shared_bytes::SharedBytes::take_pages). On a virtual machine most of
// what a fresh block costs is the kernel clearing its pages on first touch:
// taking the pages instead of copying them into a second fresh block halves
// what a big value costs to arrive.
//
// Blocks are counted in the calling thread's memory_use counter at their
// mapped size. Pages moved out of a block leave a hole in it: its owner reads
// those bytes no more and only unmaps the block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmor::mem {

inline constexpr std::size_t PAGE = 4096;
inline constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// A block of at least `n` bytes, one mapping that whole pages can be moved
// out of anywhere; from HUGE_BLOCK bytes up 2 MB-aligned and advised for 2 MB
// pages as a whole. The process ends, as on any failed allocation, when the
// system refuses.
char* map_movable(std::size_t n);
// Gives back a block of map_movable(n).
void unmap_movable(char* p, std::size_t n) noexcept;

// A new block holding a copy of the `n` bytes at `from` at an address of the
// same offset in a 2 MB page, `before` bytes of it in front of them: the
// whole pages of [from, from + n) are moved (their stretch of the old block
// is left empty), the parts of a page at either end copied. Returns the address the
// bytes now start at; null when the pages cannot be moved (nothing changed
// then; the caller copies). The block is [page below (result - before),
// page above (result + n)), counted like map_movable's.
// REQUIRES: [from, from + n) lies in one block of map_movable that nothing
// else reads those pages of, and holds at least one whole page.
char* move_out(const char* from, std::size_t n, std::size_t before) noexcept;
// The bounds of the block move_out made for bytes starting at `at` that end
// at `end`, `before` bytes in front of them.
inline uintptr_t moved_block_start(const char* at, std::size_t before) noexcept {
  return (reinterpret_cast<uintptr_t>(at) - before) & ~uintptr_t{PAGE - 1};
}
inline uintptr_t moved_block_end(const char* at, std::size_t n) noexcept {
  return (reinterpret_cast<uintptr_t>(at) + n + PAGE - 1) & ~uintptr_t{PAGE - 1};
}
// Gives back a block move_out made.
void unmap_moved(const char* at, std::size_t n, std::size_t before) noexcept;
// The same, by the block's start and size.
void unmap_block(void* start, std::size_t size) noexcept;

}  // namespace velmor::mem
