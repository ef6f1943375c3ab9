// MEMORY USAGE's sizing rules and the DOCTOR verdicts.
#include <gtest/gtest.h>

#include "commands/memory/memory.h"
#include "commands/memory/memory_layout.h"

using namespace velmor::commands;

namespace {

TEST(MemoryLayout, SizeClasses) {
  // A size is rounded up to its class, and one that equals a class stays there, as 128 does. The
  // steps widen with size: 129 goes up by 32s to 160, 257 by 64s to 320.
  EXPECT_EQ(memory_layout::size_class(35), 48u);  // a 10-byte string under a 5-byte key
  EXPECT_EQ(memory_layout::size_class(225), 256u);
  EXPECT_EQ(memory_layout::size_class(128), 128u);
  EXPECT_EQ(memory_layout::size_class(129), 160u);
  EXPECT_EQ(memory_layout::size_class(257), 320u);
  EXPECT_EQ(memory_layout::shared(5), 24u);
}

TEST(MemoryLayout, HashTableBuckets) {
  EXPECT_EQ(memory_layout::hash_table(0, 24), 0u);
  // The sum is one byte per bucket, one slot per bucket and a fixed 16: 3 entries take 4 buckets,
  // so 4 + 4 * 8 + 16. An empty table costs nothing, not even the 16.
  EXPECT_EQ(memory_layout::hash_table(3, 8), 4u + 32 + 16);
  EXPECT_EQ(memory_layout::hash_table(7, 8), 8u + 64 + 16);
  EXPECT_EQ(memory_layout::hash_table(14, 8), 16u + 128 + 16);
  // 15 slots: 8 * 15 / 7 = 17, rounded up to 32 buckets.
  EXPECT_EQ(memory_layout::hash_table(15, 24), 32u + 768 + 16);
}

TEST(MemoryLayout, SampledScalesTheFirstElements) {
  uint64_t next = 0;
  auto sizes = [&] { return 10 + next++; };  // 10, 11, 12, ...
  // The first two sizes, 10 + 11 = 21, are averaged and scaled to 100 elements: 1050.
  EXPECT_EQ(memory_layout::sampled(100, 2, sizes), 100u * 21 / 2);
  next = 0;
  // A limit above the count sums every element once: 10 + 11 + 12.
  EXPECT_EQ(memory_layout::sampled(3, UINT64_MAX, sizes), 33u);
  EXPECT_EQ(memory_layout::sampled(0, 5, sizes), 0u);
  // Zero samples must give 0, not a division by zero.
  EXPECT_EQ(memory_layout::sampled(5, 0, sizes), 0u);
}

TEST(MemoryDoctor, Verdicts) {
  const uint64_t mib = 1 << 20;
  EXPECT_TRUE(memory::doctor_text(4 * mib, 100 * mib, 4 * mib, false).starts_with("Hi Quill"));
  // 1.5 times used but only 8 MiB above it: not high fragmentation.
  EXPECT_TRUE(memory::doctor_text(16 * mib, 24 * mib, 16 * mib, false).starts_with("Quill, I love"));
  // Here 40 MiB is twice the 20 used and 20 MiB above it, which counts as high fragmentation.
  EXPECT_TRUE(memory::doctor_text(20 * mib, 40 * mib, 20 * mib, false).ends_with("turn on activedefrag."));
  EXPECT_TRUE(memory::doctor_text(20 * mib, 40 * mib, 20 * mib, true).starts_with("High fragmentation"));
  EXPECT_TRUE(memory::doctor_text(20 * mib, 20 * mib, 31 * mib, false).starts_with("Peak memory"));
}

}  // namespace
