#include "types/shared_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mem/memory_use.h"
#include "mem/value_slab.h"

using namespace velmor;

namespace {

using types::shared_bytes::SharedBytes;

int64_t my_slot_bytes() { return mem::memory_use::COUNTS[mem::memory_use::take_slot()].bytes.load(); }

TEST(SharedBytes, SlabOrHeapByTotalSize) {
  struct Case {
    std::size_t len;
    bool slab;
    std::size_t footprint;
  };
  const Case cases[] = {
      {0, true, 16},
      {8, true, 16},
      {9, true, 32},
      {4088, true, 4096},   // 8 + 4088 = 4096: the largest slab class
      {4089, false, 4097},  // one more byte goes to the heap, counted exactly
      {100000, false, 100008},
  };
  // The allocator's own bookkeeping grows on first use of a class; warm it up.
  for (const Case& c : cases) SharedBytes::make(std::string(c.len, 'w'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    int64_t before = my_slot_bytes();
    {
      SharedBytes s = SharedBytes::make(std::string(c.len, 'v'));
      EXPECT_EQ(SharedBytes::fits_slab(c.len), c.slab);
      EXPECT_EQ(s.footprint(), c.footprint);
      EXPECT_EQ(s.size(), c.len);
      EXPECT_EQ(s.ref_count(), 1u);
      EXPECT_EQ(my_slot_bytes() - before, static_cast<int64_t>(c.footprint));
      if (c.slab) {
        EXPECT_EQ(mem::value_slab::OBJECT_SIZE[mem::value_slab::class_of(8 + c.len)], c.footprint);
      }
    }
    EXPECT_EQ(my_slot_bytes(), before);
  }
}

TEST(SharedBytes, ReferencesAreSharedAndTheLastOneFrees) {
  int64_t before = my_slot_bytes();
  SharedBytes a = SharedBytes::make("hello");
  {
    SharedBytes b = a;
    SharedBytes c;
    c = b;
    EXPECT_EQ(a.ref_count(), 3u);
    EXPECT_EQ(b.data(), a.data());
    SharedBytes d = std::move(c);
    EXPECT_FALSE(c);
    EXPECT_EQ(c.view(), "");
    EXPECT_EQ(a.ref_count(), 3u);
  }
  EXPECT_EQ(a.ref_count(), 1u);
  void* raw = std::move(a).into_raw();
  EXPECT_FALSE(a);
  EXPECT_EQ(SharedBytes::view_raw(raw), "hello");
  SharedBytes e = SharedBytes::clone_raw(raw);
  EXPECT_EQ(e.ref_count(), 2u);
  SharedBytes f = SharedBytes::from_raw(raw);
  EXPECT_EQ(f.view(), "hello");
  e = SharedBytes();
  f = SharedBytes();
  EXPECT_EQ(my_slot_bytes(), before);
}

TEST(SharedBytes, ConcatJoinsBothRuns) {
  struct Case {
    std::string a, b;
  };
  const Case cases[] = {{"", ""}, {"ab", ""}, {"", "cd"}, {"ab", "cd"}, {std::string(4000, 'x'), std::string(200, 'y')}};
  for (const Case& c : cases) {
    SharedBytes s = SharedBytes::concat(c.a, c.b);
    EXPECT_EQ(s.view(), c.a + c.b);
  }
}

TEST(SharedBytes, RoomyStringsCountTheirRoomAndShowOnlyTheirBytes) {
  struct Case {
    std::size_t len, capacity;
    bool roomy;
    std::size_t footprint;
  };
  const Case cases[] = {
      {100, 100000, true, 100016},    // u64 capacity + header + room
      {5000, 8000, true, 8016},
      {5000, 5000, false, 5008},      // no room to give: an exact string
      {100, 4000, false, 112},        // room within the slab's sizes is not kept
      {0, 10000, true, 10016},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.len << " in " << c.capacity);
    const std::string bytes(c.len, 'r');
    int64_t before = my_slot_bytes();
    {
      SharedBytes s = SharedBytes::with_room(bytes, c.capacity);
      EXPECT_EQ(s.view(), bytes);
      EXPECT_EQ(s.capacity(), c.roomy ? c.capacity : c.len);
      EXPECT_EQ(s.footprint(), c.footprint);
      EXPECT_EQ(my_slot_bytes() - before, static_cast<int64_t>(c.footprint));
      // More holders leave the form alone.
      SharedBytes other = s;
      EXPECT_EQ(s.ref_count(), 2u);
      EXPECT_EQ(other.capacity(), s.capacity());
    }
    EXPECT_EQ(my_slot_bytes(), before);
  }
  EXPECT_EQ(SharedBytes::footprint_raw(nullptr), 0u);
  EXPECT_EQ(SharedBytes::capacity_raw(nullptr), 0u);
}

TEST(SharedBytes, OnlyTheSoleHolderWritesAndGrowsIntoZeroRoom) {
  SharedBytes s = SharedBytes::with_room("abc", 10000);
  {
    SharedBytes reader = s;
    EXPECT_FALSE(s.sole().has_value());
    EXPECT_FALSE(SharedBytes::sole_raw(nullptr).has_value());
  }
  auto w = s.sole();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->data(), s.data());
  EXPECT_EQ(w->capacity(), 10000u);
  w->grow_to(9000);
  w->data()[8999] = 'z';
  EXPECT_EQ(s.size(), 9000u);
  EXPECT_EQ(s.view(), std::string("abc").append(8996, '\0').append("z"));
  w->grow_to(10000);
  EXPECT_EQ(s.view().substr(9000), std::string(1000, '\0'));
  // An exact string is written in place too, within its own length.
  SharedBytes exact = SharedBytes::make(std::string(6000, 'e'));
  ASSERT_TRUE(exact.sole().has_value());
  EXPECT_EQ(exact.sole()->capacity(), 6000u);
}

TEST(SharedBytes, HandlesCrossThreadsAndTheLastHolderFrees) {
  uint64_t used_before = mem::memory_use::used();
  {
    SharedBytes s = SharedBytes::make(std::string(100, 'q'));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([s] {
        for (int i = 0; i < 10000; ++i) {
          SharedBytes copy = s;
          ASSERT_EQ(copy.size(), 100u);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(s.ref_count(), 1u);
  }
  EXPECT_EQ(mem::memory_use::used(), used_before);
}

}  // namespace
