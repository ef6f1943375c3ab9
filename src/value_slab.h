// value_slab: the entry slab allocator.
//
// Hands out the memory of every key entry and every shared string of at most
// 4096 bytes, in 112 size classes carved from 64 KiB slabs inside 2 MiB-aligned
// regions mapped from the OS. Each thread owns one current slab per class and
// allocates from it without locks; objects freed by other threads go on a
// lock-free list of their slab. Sparse slabs wait on a per-class partial list;
// empty slabs give their pages back (MADV_DONTNEED) and serve any class again.
//
// Callers compute the class with `class_of` and pass the same class to `free`;
// sizes above 4096 never come here. Every alloc/free adjusts the calling
// thread's memory_use counter by the class's object size.
//
// Hot path: alloc and free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace value_slab {

inline constexpr int CLASSES = 112;
inline constexpr std::size_t MAX_OBJECT = 4096;
inline constexpr std::size_t SLAB_BYTES = 65536;
inline constexpr std::size_t REGION_BYTES = 2 * 1024 * 1024;

extern const uint16_t OBJECT_SIZE[CLASSES];
extern const int32_t OBJECTS_PER_SLAB[CLASSES];

// The size class of a byte size.
// REQUIRES: 1 <= size <= 4096.
constexpr int class_of(std::size_t size) {
  if (size <= 512) return static_cast<int>((size - 1) / 16);
  if (size <= 2048) return static_cast<int>(32 + (size - 513) / 32);
  return static_cast<int>(80 + (size - 2049) / 64);
}

// A free object of class `cls` (contents undefined). Ends the process when the
// OS refuses a new region.
void* alloc(int cls) noexcept;
// Gives back an object allocated with class `cls`.
void free(void* p, int cls) noexcept;

struct Fill {
  uint64_t reserved;  // slabs in use × 64 KiB
  uint64_t live;      // live object bytes (an owned slab counts whole)
};
// Reserved and live slab bytes, for INFO and for compaction.
Fill fill();

// Puts every slab taken out of circulation by compaction back into circulation.
void finish_evacuation();

}  // namespace value_slab
