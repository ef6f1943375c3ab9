// Size classes and the address arithmetic: pure functions, checked in-process.
#include <gtest/gtest.h>

#include <cstdint>

#include "mem/value_slab.h"

using namespace velmor;

namespace velmor::mem::value_slab {
namespace {

TEST(SlabClasses, ObjectSizeAndObjectsPerSlab) {
  struct Case {
    int cls;
    int size;
    int per_slab;
  };
  // Sizes step by 16 up to 512 (class 31), by 32 up to 2048 (class 79) and by 64 up to 4096 (class
  // 111). The count is the 65536-byte slab divided by the size, rounded down: 65536 / 3904 gives
  // 16.
  const Case cases[] = {
      {0, 16, 4096},   {2, 48, 1365},   {4, 80, 819},   {31, 512, 128},
      {33, 576, 113},  {47, 1024, 64},  {79, 2048, 32}, {80, 2112, 31},
      {96, 3136, 20},  {108, 3904, 16}, {111, 4096, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls);
    EXPECT_EQ(OBJECT_SIZE[c.cls], c.size);
    EXPECT_EQ(OBJECTS_PER_SLAB[c.cls], c.per_slab);
  }
  // 1365 objects of 48 bytes leave 16 bytes of the slab unused.
  EXPECT_EQ(SLAB_BYTES - 1365 * 48, 16u);
}

TEST(SlabClasses, ClassOfBoundaries) {
  struct Case {
    std::size_t size;
    int cls;
  };
  // Pairs such as 512/513 and 2048/2049 straddle the points where the step changes.
  const Case cases[] = {
      {1, 0},     {16, 0},    {17, 1},    {512, 31},  {513, 32},  {544, 32},
      {545, 33},  {2048, 79}, {2049, 80}, {2112, 80}, {2113, 81}, {4096, 111},
  };
  for (const Case& c : cases) EXPECT_EQ(class_of(c.size), c.cls) << "size " << c.size;
}

TEST(SlabClasses, EverySizeGetsTheSmallestClassThatHoldsIt) {
  for (std::size_t s = 1; s <= MAX_OBJECT; ++s) {
    int c = class_of(s);
    ASSERT_GE(c, 0);
    ASSERT_LT(c, CLASSES);
    ASSERT_GE(OBJECT_SIZE[c], s) << "size " << s;
    // Class 0 has no smaller neighbour. For the others the two bounds leave one answer: 100 bytes
    // fit class 6 (112) but not class 5 (96).
    if (c > 0) {
      ASSERT_LT(OBJECT_SIZE[c - 1], s) << "size " << s;
    }
  }
}

TEST(SlabClasses, HeaderIsFoundFromAnyAddressInTheSlab) {
  // A made-up address with nothing mapped there, so both lookups must work by arithmetic alone. It
  // is a multiple of REGION_BYTES, as real region starts are.
  const uintptr_t region = uintptr_t{7} * REGION_BYTES;
  // Starts at 1 because the region's first slab-sized stretch holds the headers.
  for (uintptr_t k = 1; k < SLABS_PER_REGION; ++k) {
    const uintptr_t start = region + k * SLAB_BYTES;
    const uintptr_t header = region + HEADER_BYTES * k;
    for (uintptr_t off : {uintptr_t{0}, uintptr_t{16}, uintptr_t{SLAB_BYTES - 1}}) {
      SlabPtr h = header_of(reinterpret_cast<const void*>(start + off));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(h), header) << "slab " << k << " offset " << off;
      EXPECT_EQ(slab_start(h), start);
    }
  }
}

TEST(SlabClasses, RelistLimitFollowsTheNearFlag) {
  struct Case {
    int cls;
    bool near;
    int32_t limit;
  };
  // Normally the limit is three quarters of the objects (128 gives 96); near the memory limit it
  // is all but n/64 of them (128 - 2 = 126).
  const Case cases[] = {
      {31, false, 96},  {31, true, 126},   // 128 objects
      {0, false, 3072}, {0, true, 4032},   // 4096: n/64 = 64
      {108, false, 12}, {108, true, 15},   // 16: n/64 = 0, at least one
  };
  for (const Case& c : cases) {
    mem::memory_use::NEAR.store(c.near);
    EXPECT_EQ(relist_limit(c.cls), c.limit) << "class " << c.cls << " near " << c.near;
  }
  // The flag is process-wide and these tests share a process, so it must not stay set for later
  // ones.
  mem::memory_use::NEAR.store(false);
}

}  // namespace
}  // namespace velmor::mem::value_slab
