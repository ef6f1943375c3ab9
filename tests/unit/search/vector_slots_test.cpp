// Layer-0 block storage of HNSW graphs: where ids live, how big blocks are,
// how link records clamp, and the visited set's sparse reset.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "search/vector/slots.h"

namespace velmor::search::vector::slots {
namespace {

TEST(VectorSlots, IdsLieInGrowingBlocksThenBlocksOf1024) {
  struct Case {
    uint32_t id;
    uint64_t block, pos;
  };
  const Case cases[] = {{0, 0, 0},    {7, 0, 7},     {8, 1, 0},    {23, 1, 15},   {24, 2, 0},
                        {1015, 6, 511}, {1016, 7, 0}, {2039, 7, 1023}, {2040, 8, 0}, {UINT32_MAX - 1, 4194310, 6}};
  for (const Case& c : cases) {
    const Place p = place_of(c.id);
    EXPECT_EQ(p.block, c.block) << c.id;
    EXPECT_EQ(p.pos, c.pos) << c.id;
  }
}

TEST(VectorSlots, ReservingAnIdCreatesEveryBlockUpToIt) {
  Slots s(4, 32);
  EXPECT_EQ(s.blocks(), 0u);
  EXPECT_FALSE(s.reserved(0));
  EXPECT_FALSE(s.present(0));  // an unreserved id is simply not live
  s.reserve(2000);
  EXPECT_EQ(s.blocks(), 8u);
  EXPECT_TRUE(s.reserved(2039));
  EXPECT_FALSE(s.reserved(2040));
  s.reserve(5);  // already there: nothing new
  EXPECT_EQ(s.blocks(), 8u);
}

TEST(VectorSlots, StridesAndBlockSizesFollowDimAndM) {
  EXPECT_EQ(vec_stride_for(0), 16u);
  EXPECT_EQ(vec_stride_for(16), 16u);
  EXPECT_EQ(vec_stride_for(17), 32u);
  EXPECT_EQ(link_stride_for(32), 37u);  // M 16: 32 + 4 slack + the count
  EXPECT_EQ(link_stride_for(4), 6u);    // M 2: slack of a quarter, 1

  struct Case {
    uint64_t dim, block, bytes, align;
  };
  const Case cases[] = {
      {128, 0, 5312, 64},       // 8 ids x 661 bytes, rounded to 64
      {128, 7, 676864, 64},     // 1024 ids
      {768, 6, 1649152, 64},    // 512 ids, just under 2 MiB
      {768, 7, 3298304, 2097152},
  };
  for (const Case& c : cases) {
    Slots s(c.dim, 32);
    s.reserve(static_cast<uint32_t>(c.block == 0 ? 0 : (c.block < 7 ? (8u << c.block) - 8 : 1016)));
    EXPECT_EQ(s.block_size(c.block), c.bytes) << c.dim << "/" << c.block;
    EXPECT_EQ(block_align(block_ids(c.block), s.vec_stride(), s.link_stride()), c.align);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s.block_base(c.block)) % c.align, 0u);
  }
}

TEST(VectorSlots, VectorsAre64ByteAlignedAndBlocksStartZeroed) {
  Slots s(17, 32);
  s.reserve(40);
  for (uint32_t id : {0u, 1u, 9u, 40u}) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s.vec(id)) % 64, 0u);
    EXPECT_EQ(s.vec(id)[16], 0.0f);
    EXPECT_EQ(s.link_count(id), 0u);
    EXPECT_FALSE(s.present(id));
  }
}

TEST(VectorSlots, LinkRecordsHoldAtMostTheirCapacityAndReadersClamp) {
  Slots s(2, 32);  // M 16: 36 links per record
  s.reserve(0);
  std::vector<uint32_t> forty;
  for (uint32_t i = 0; i < 40; ++i) forty.push_back(100 + i);
  s.write_links(3, forty);
  EXPECT_EQ(s.link_count(3), 36u);
  std::vector<uint32_t> out{7};  // read_links appends
  s.read_links(3, out);
  ASSERT_EQ(out.size(), 37u);
  EXPECT_EQ(out[0], 7u);
  EXPECT_EQ(out[1], 100u);
  EXPECT_EQ(out[36], 135u);

  s.set_link_count(3, 50);  // a torn or corrupt count
  out.clear();
  s.read_links(3, out);
  EXPECT_EQ(out.size(), 36u);

  s.write_links(3, std::vector<uint32_t>{1, 2});
  s.append_link(3, 9);
  out.clear();
  s.read_links(3, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 2, 9}));
}

TEST(VectorSlots, VisitedResetZeroesOnlyWhatTheLastWalkTouched) {
  Visited v;
  v.reset(100);
  EXPECT_EQ(v.words().size(), 2u);
  EXPECT_TRUE(v.insert(3));
  EXPECT_FALSE(v.insert(3));
  EXPECT_TRUE(v.insert(5 * 64 + 1));  // beyond the words: grows
  EXPECT_TRUE(v.insert(5 * 64 + 2));
  EXPECT_EQ(v.touched(), (std::vector<uint32_t>{0, 5}));
  v.reset(10);
  EXPECT_TRUE(v.touched().empty());
  EXPECT_EQ(v.words().size(), 6u);  // never shrinks
  for (uint64_t w : v.words()) EXPECT_EQ(w, 0u);
  EXPECT_FALSE(v.contains(3));
  EXPECT_TRUE(v.insert(3));
}

}  // namespace
}  // namespace velmor::search::vector::slots
