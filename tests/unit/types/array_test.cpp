// Array values: slice shapes (sparse growth, promotion at kmax, dense window
// growth, return to sparse at kmin), range preparation, writes and removals
// across slices, and copy independence.
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "types/array.h"

using namespace velmor;

namespace velmor::types {

// Readable shapes in failure messages (found by argument-dependent lookup).
void PrintTo(const ArraySlice& s, std::ostream* os) {
  // The dense form prints a half-open interval, so a window of 8 at offset 4088 reads
  // "dense[4088,4096)". A sparse slice has no window, so only its capacity and count are shown.
  if (s.is_dense()) {
    *os << "dense[" << s.start << "," << s.start + s.len << ") count " << s.count;
  } else {
    *os << "sparse cap " << s.capacity() << " count " << s.count;
  }
}

namespace {

// This is itself a valid position, so any end computed as one past it wraps to 0.
constexpr uint64_t MAX_POS = std::numeric_limits<uint64_t>::max();

// `start` is an offset within the slice, not an array position, and the window covers start up to
// but not including start + len.
ArraySlice dense(uint32_t start, uint32_t len, uint32_t count) {
  return ArraySlice::dense(start, len, count);
}
ArraySlice sparse(uint32_t capacity, uint32_t count) { return ArraySlice::sparse(capacity, count); }

std::string show(const ArraySlice& s) { return ::testing::PrintToString(s); }

// The three settings are process-wide; every test starts from the defaults
// and leaves them as it found them.
class ArrayTest : public ::testing::Test {
 protected:
  // The old values are saved before the defaults are written, otherwise TearDown would restore the
  // defaults rather than what the process had.
  void SetUp() override {
    saved_[0] = ARRAY_SLICE_SIZE.load();
    saved_[1] = ARRAY_SPARSE_KMAX.load();
    saved_[2] = ARRAY_SPARSE_KMIN.load();
    settings(4096, 10, 5);
  }
  void TearDown() override { settings(saved_[0], saved_[1], saved_[2]); }
  // An array takes its slice size when it is constructed, so a test must call this before creating
  // the array that should use it. All three parameters have the same type, so swapped arguments
  // would compile.
  static void settings(uint32_t slice, uint32_t kmax, uint32_t kmin) {
    ARRAY_SLICE_SIZE.store(slice);
    ARRAY_SPARSE_KMAX.store(kmax);
    ARRAY_SPARSE_KMIN.store(kmin);
  }
  static std::string item(uint64_t p) { return "v" + std::to_string(p); }
  // Positions must be new and distinct, because set() returns false for a replacement. A failed
  // ASSERT leaves only this helper, not the calling test, and it requires the void return type.
  static void fill(ArrayInner& a, std::initializer_list<uint64_t> positions) {
    for (uint64_t p : positions) ASSERT_TRUE(a.set(p, item(p)));
  }
  // Removes `p` the way the array commands do: from the items, then the shape.
  static bool remove(ArrayInner& a, uint64_t p) {
    // An absent item returns before the shape is touched; otherwise the slice's count would drop
    // for an item it never held.
    if (!a.elements.erase(p)) return false;
    a.shape_removed(a.slice_of(p), 1);
    return true;
  }

 private:
  // Slice size, kmax and kmin, in the same order as the parameters of settings().
  uint32_t saved_[3] = {};
};

TEST_F(ArrayTest, DefaultsAndNewArray) {
  ArrayInner a;
  EXPECT_EQ(a.slice_size, 4096u);
  EXPECT_EQ(a.next_insert_index, 0u);
  EXPECT_EQ(a.ring_size, std::nullopt);
  EXPECT_TRUE(a.elements.empty());
  EXPECT_TRUE(a.directory.empty());
}

TEST_F(ArrayTest, SparseCapacityGrowsThenTurnsDenseAtKmax) {
  ArrayInner a;
  // Capacity starts at 4 and doubles when full, but stops at kmax: the fifth item takes it to 8,
  // and the ninth to 10 rather than 16.
  const uint32_t capacity_after[] = {4, 4, 4, 4, 8, 8, 8, 8, 10, 10};
  for (uint64_t p = 0; p < 10; ++p) {
    ASSERT_TRUE(a.set(p, item(p)));
    ASSERT_EQ(a.directory.size(), 1u);
    EXPECT_EQ(a.directory.at(0), sparse(capacity_after[p], uint32_t(p + 1))) << "after " << p;
  }
  // Ten items need a window of 16; offset 10 lies inside it.
  ASSERT_TRUE(a.set(10, item(10)));
  // The eleventh item finds the slice already holding kmax items, so it is promoted first and the
  // new item counted after: 10 + 1 = 11.
  EXPECT_EQ(a.directory.at(0), dense(0, 16, 11)) << show(a.directory.at(0));
  EXPECT_EQ(a.element_count(), 11u);
}

TEST_F(ArrayTest, ReplacingAnItemChangesNoShape) {
  ArrayInner a;
  fill(a, {3, 4});
  // A copy, not a reference, so the comparison below sees the entry as it was before the second
  // write.
  ArraySlice before = a.directory.at(0);
  EXPECT_FALSE(a.set(3, "new"));
  EXPECT_EQ(a.directory.at(0), before);
  EXPECT_EQ(a.elements.find(3), "new");
  EXPECT_EQ(a.elements.find(4), "v4");
  EXPECT_EQ(a.element_count(), 2u);
}

// One row of the table below. Both settings are applied before the array is created, and
// `expected` is the entry of `slice_index` after the last write.
struct ShapeCase {
  const char* name;
  uint32_t kmax;
  uint32_t slice;
  std::vector<uint64_t> positions;  // set in order into a new array
  uint64_t slice_index;
  ArraySlice expected;
};

TEST_F(ArrayTest, ShapesAfterWrites) {
  // A new window has 8 slots, or the whole slice if that is smaller, and is moved down when it
  // would pass the slice end: offset 4095 gives start 4096 - 8 = 4088. Growing right from [0,8) to
  // offset 100 needs 101 slots, rounded up to 128. Growing left from [100,108) to 96 keeps the
  // end: 12 slots round up to 16, so start is 108 - 16 = 92.
  const ShapeCase cases[] = {
      {"kmax 0: first item at the slice end", 0, 4096, {4095}, 0, dense(4088, 8, 1)},
      {"kmax 0: first item at offset 0", 0, 4096, {0}, 0, dense(0, 8, 1)},
      {"kmax 0: first item mid-slice", 0, 4096, {4096 + 300}, 1, dense(300, 8, 1)},
      {"kmax 0: tiny slice", 0, 4, {6}, 1, dense(0, 4, 1)},
      {"kmax 0: grow right doubles to 128", 0, 4096, {0, 100}, 0, dense(0, 128, 2)},
      {"kmax 0: grow right to the whole slice", 0, 256, {0, 200}, 0, dense(0, 256, 2)},
      {"kmax 0: grow right near the end moves start down", 0, 4096, {4080, 4095}, 0,
       dense(4080, 16, 2)},
      {"kmax 0: grow left keeps the end", 0, 4096, {100, 96}, 0, dense(92, 16, 2)},
      {"kmax 0: grow left clamps start at 0", 0, 4096, {4, 0}, 0, dense(0, 16, 2)},
      {"kmax 0: grow left to the whole slice", 0, 64, {60, 0}, 0, dense(0, 64, 2)},
      {"kmax 0: inside the window", 0, 4096, {10, 12, 17}, 0, dense(10, 8, 3)},
      {"promotion window starts at the lowest item", 2, 4096, {1000, 1003, 1001}, 0,
       dense(1000, 8, 3)},
      {"promotion window clamped to the slice end", 2, 4096, {4094, 4095, 4093}, 0,
       dense(4088, 8, 3)},
      {"promotion then widening for a far offset", 10, 4096, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100},
       0, dense(0, 128, 11)},
      {"promotion then growing left", 1, 4096, {4094, 1}, 0, dense(0, 4096, 2)},
      {"kmax 1: sparse capacity 1", 1, 4096, {5}, 0, sparse(1, 1)},
      {"kmax 3: capacity capped at kmax", 3, 4096, {1, 2}, 0, sparse(3, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // kmin stays below kmax wherever kmax is above 0.
    settings(c.slice, c.kmax, c.kmax > 1 ? c.kmax - 1 : 0);
    ArrayInner a;
    // Each position in a row must be distinct, since a replacement returns false and would stop
    // the test here.
    for (uint64_t p : c.positions) ASSERT_TRUE(a.set(p, item(p)));
    ASSERT_TRUE(a.directory.contains(c.slice_index));
    EXPECT_EQ(a.directory.at(c.slice_index), c.expected) << show(a.directory.at(c.slice_index));
  }
}

// Dense windows made directly, then one write: the growth rule on its own.
TEST_F(ArrayTest, DenseWindowGrowth) {
  // `window` is placed in slice 0 by hand with a count of 1, which stands for the item at
  // `existing`; `offset` is the write that forces the growth.
  struct Case {
    ArraySlice window;
    uint64_t existing;  // an item inside the window
    uint64_t offset;
    ArraySlice expected;
  };
  // Rounding the length up can push the window past the slice end, and then start moves down. From
  // 2048 to 4095 takes exactly 2048 slots and fits, but from 2040 it takes 2056, rounded to 4096,
  // which only fits at start 0. Leftwards, [3000,3008) to offset 2000 needs 1008 slots, so 1024
  // ending at 3008 starts at 1984.
  const Case cases[] = {
      {dense(0, 16, 1), 3, 100, dense(0, 128, 2)},
      {dense(64, 64, 1), 70, 10, dense(0, 128, 2)},
      {dense(2048, 8, 1), 2048, 4095, dense(2048, 2048, 2)},
      {dense(2040, 8, 1), 2040, 4095, dense(0, 4096, 2)},
      {dense(1024, 1024, 1), 1500, 1000, dense(0, 2048, 2)},
      {dense(3000, 8, 1), 3001, 2000, dense(1984, 1024, 2)},
      {dense(512, 512, 1), 600, 0, dense(0, 1024, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.window) + " + offset " + std::to_string(c.offset));
    ArrayInner a;
    // Assigning to the items directly leaves the directory alone, so the hand-made window is the
    // only entry when set() runs.
    a.elements.assign(c.existing, item(c.existing));
    a.directory.emplace(0, c.window);
    ASSERT_TRUE(a.set(c.offset, item(c.offset)));
    EXPECT_EQ(a.directory.at(0), c.expected) << show(a.directory.at(0));
  }
}

TEST_F(ArrayTest, PromotedShape) {
  struct Case {
    const char* name;
    uint32_t slice;
    std::vector<uint64_t> positions;
    uint64_t slice_index;
    ArraySlice expected;
  };
  // The expected count is 0 even where items exist: promoted() works out only the window, from the
  // lowest and highest item of the slice. Offsets 10 and 18 span 9 positions, hence a length of
  // 16.
  const Case cases[] = {
      {"empty slice", 4096, {}, 3, dense(0, 8, 0)},
      {"empty tiny slice", 4, {}, 0, dense(0, 4, 0)},
      {"one item", 4096, {4096 * 2 + 77}, 2, dense(77, 8, 0)},
      {"spread of 9 needs 16", 4096, {8192 + 10, 8192 + 18}, 2, dense(10, 16, 0)},
      {"spread over the slice", 4096, {0, 4095}, 0, dense(0, 4096, 0)},
      {"items of other slices do not count", 4096, {4095, 4096 + 5, 8192}, 1, dense(5, 8, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings(c.slice, 0, 0);
    ArrayInner a;
    // Writing to the items alone keeps the directory empty, so the result must come from the items
    // themselves.
    for (uint64_t p : c.positions) a.elements.assign(p, item(p));
    EXPECT_EQ(a.promoted(c.slice_index), c.expected) << show(a.promoted(c.slice_index));
  }
}

TEST_F(ArrayTest, PromotedAtTheTopOfThePositionRange) {
  // With a slice size that does not divide 2^64 the last slice ends past the
  // largest position; its items must still be found.
  ArrayInner a;
  // Overrides the size taken at creation, before any item is stored, so no existing entry was
  // indexed with another size.
  a.slice_size = 12;
  // 2^64 - 1 leaves a remainder of 3 when divided by 12. The slice therefore starts at MAX_POS -
  // 3, and its end, 12 further on, would wrap around to 8 in 64 bits.
  uint64_t last_slice = MAX_POS / 12;
  a.elements.assign(MAX_POS, item(1));  // offset 3 of the last slice
  EXPECT_EQ(a.promoted(last_slice), dense(3, 8, 0)) << show(a.promoted(last_slice));

  ArrayInner b;  // the default slice size divides 2^64: the top slice is whole
  b.set(MAX_POS - 1, item(1));
  b.set(MAX_POS, item(2));
  EXPECT_EQ(b.directory.at(MAX_POS / 4096), sparse(4, 2));
  // The lowest offset is 4094, but a window of 8 starting there would leave the slice, so it
  // starts at 4088.
  EXPECT_EQ(b.promoted(MAX_POS / 4096), dense(4088, 8, 0));
}

// `before` is the entry as it stands prior to the call, and `removed` is the number of items
// reported as gone from that slice.
struct RemovedCase {
  const char* name;
  uint32_t kmax, kmin;
  ArraySlice before;
  uint32_t removed;
  std::optional<ArraySlice> after;  // nullopt: the entry is gone
};

TEST_F(ArrayTest, ShapeAfterRemovals) {
  // Turning sparse needs a count of at most kmin and at most kmax, a nonzero kmax, and a window
  // long enough for the given kmin: at kmin 5, length 32 turns and 16 does not, while at kmin 4
  // length 16 does. In these rows the new capacity equals kmin. Reporting 9 removals from 3 must
  // give 0 instead of wrapping the unsigned count.
  const RemovedCase cases[] = {
      {"dense 64 with 6, 2 removed turns sparse", 10, 5, dense(0, 64, 6), 2, sparse(5, 4)},
      {"dense 64 down to exactly kmin turns sparse", 10, 5, dense(0, 64, 6), 1, sparse(5, 5)},
      {"dense 64 above kmin stays dense", 10, 5, dense(0, 64, 7), 1, dense(0, 64, 6)},
      {"dense 32 is past the threshold", 10, 5, dense(32, 32, 6), 2, sparse(5, 4)},
      {"dense 16 stays dense", 10, 5, dense(0, 16, 6), 2, dense(0, 16, 4)},
      {"dense 8 stays dense", 10, 2, dense(0, 8, 3), 2, dense(0, 8, 1)},
      {"dense 16 with kmin 4 may turn sparse", 10, 4, dense(0, 16, 5), 2, sparse(4, 3)},
      {"kmax 0 keeps every slice dense", 0, 5, dense(0, 4096, 6), 5, dense(0, 4096, 1)},
      {"count above kmax stays dense", 3, 5, dense(0, 4096, 6), 2, dense(0, 4096, 4)},
      {"sparse keeps its capacity", 10, 5, sparse(8, 6), 2, sparse(8, 4)},
      {"last item removed drops the entry", 10, 5, sparse(4, 1), 1, std::nullopt},
      {"over-removal floors at 0 and drops", 10, 5, dense(0, 64, 3), 9, std::nullopt},
      {"empty dense made ahead of a write drops", 10, 5, dense(0, 8, 0), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings(4096, c.kmax, c.kmin);
    ArrayInner a;
    // No items are stored, so the outcome rests on the directory entry and the settings alone.
    a.directory.emplace(7, c.before);
    a.directory.emplace(8, sparse(4, 1));  // a neighbour that must not change
    a.shape_removed(7, c.removed);
    if (c.after) {
      ASSERT_TRUE(a.directory.contains(7));
      EXPECT_EQ(a.directory.at(7), *c.after) << show(a.directory.at(7));
    } else {
      EXPECT_FALSE(a.directory.contains(7));
    }
    EXPECT_EQ(a.directory.at(8), sparse(4, 1));
  }
  ArrayInner a;
  a.shape_removed(1, 1);  // no entry: nothing
  EXPECT_TRUE(a.directory.empty());
}

TEST_F(ArrayTest, PromoteForRangeOnOneSlice) {
  // `first` and `last` are both inclusive, and a `first` above `last` means an empty range. A
  // nullopt `expected` means slice 0 must have no entry.
  struct Case {
    const char* name;
    uint32_t kmax;
    std::vector<uint64_t> present;
    uint64_t first, last;
    std::optional<ArraySlice> expected;  // slice 0 afterwards
  };
  // What decides is the count after the write: positions in the range plus items present, less
  // those inside the range. With 0, 1 and 2 present and kmax 10, range 1 to 9 gives 9 + 3 - 2 = 10
  // and stays sparse, while 1 to 10 gives 11 and turns dense. Only the part of the range in the
  // slice counts, so 4090 to 4100 puts 6 positions in slice 0. The window made ahead is not sized
  // to the range; later writes widen it.
  const Case cases[] = {
      {"small range on a new slice makes nothing", 10, {}, 0, 9, std::nullopt},
      {"long range on a new slice makes it dense ahead", 10, {}, 100, 110, dense(100, 8, 0)},
      {"dense ahead clamped to the slice end", 4, {}, 4090, 4100, dense(4088, 8, 0)},
      {"sparse that still fits stays", 10, {0, 1, 2}, 1, 9, sparse(4, 3)},
      {"sparse that would overflow turns dense", 10, {0, 1, 2}, 1, 10, dense(0, 8, 3)},
      {"range longer than kmax turns sparse dense", 10, {500}, 0, 10, dense(500, 8, 1)},
      {"overlapping items are not counted twice", 4, {0, 1, 2, 3}, 0, 3, sparse(4, 4)},
      {"kmax 0 does nothing", 0, {}, 0, 4095, std::nullopt},
      {"empty range does nothing", 10, {}, 20, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings(4096, c.kmax, 0);
    ArrayInner a;
    // No row has more present items than kmax, so the slice is still sparse when the range is
    // prepared.
    for (uint64_t p : c.present) ASSERT_TRUE(a.set(p, item(p)));
    ASSERT_EQ(a.elements.size(), c.present.size());
    a.promote_for_range(c.first, c.last);
    if (c.expected) {
      ASSERT_TRUE(a.directory.contains(0));
      EXPECT_EQ(a.directory.at(0), *c.expected) << show(a.directory.at(0));
    } else {
      EXPECT_FALSE(a.directory.contains(0));
    }
  }
}

TEST_F(ArrayTest, RangeWriteAcrossSlices) {
  settings(16, 10, 5);
  ArrayInner a;
  fill(a, {33});  // slice 2 already sparse with one item
  a.promote_for_range(10, 40);
  // Slice 0 gets 6 positions (<= kmax): nothing yet. Slice 1 gets 16: dense
  // ahead. Slice 2 gets 9 more on top of 1 present item inside: 9 + 1 - 1.
  EXPECT_FALSE(a.directory.contains(0));
  // The count is 0 because preparation writes no items; the entry exists only on the promise that
  // writes follow.
  EXPECT_EQ(a.directory.at(1), dense(0, 8, 0));
  EXPECT_EQ(a.directory.at(2), sparse(4, 1));
  for (uint64_t p = 10; p <= 40; ++p) a.set(p, item(p));
  // Positions 10 to 15 are 6 items, so capacity has doubled once from 4 to 8.
  EXPECT_EQ(a.directory.at(0), sparse(8, 6));
  EXPECT_EQ(a.directory.at(1), dense(0, 16, 16));
  // Position 33 was already there and is only replaced, so positions 32 to 40 make 9 items, not
  // 10. The total is 6 + 16 + 9 = 31.
  EXPECT_EQ(a.directory.at(2), sparse(10, 9));
  EXPECT_EQ(a.element_count(), 31u);
  EXPECT_EQ(a.directory.size(), 3u);
}

TEST_F(ArrayTest, SliceSizeIsFixedAtCreation) {
  ArrayInner a;
  settings(256, 10, 5);
  ArrayInner b;
  fill(a, {300});
  fill(b, {300});
  EXPECT_EQ(a.slice_size, 4096u);
  EXPECT_EQ(b.slice_size, 256u);
  // Position 300 lies in slice 0 when slices hold 4096 positions, and in slice 1 when they hold
  // 256.
  EXPECT_TRUE(a.directory.contains(0));
  EXPECT_TRUE(b.directory.contains(1));
  ArrayInner z;
  z.slice_size = 0;  // a stored 0 slices by 1
  fill(z, {5});
  EXPECT_EQ(z.directory.at(5), sparse(4, 1));
}

// Random writes and removals over a few small slices, checking after every
// step that the directory describes exactly the items present: one entry per
// occupied slice with the right count, sparse lists within capacity and kmax
// (as long as kmax does not change), dense windows well formed and covering
// every item of their slice.
TEST_F(ArrayTest, DirectoryStaysConsistentUnderRandomWritesAndRemovals) {
  for (uint32_t slice : {16u, 64u}) {
    for (uint32_t kmax : {0u, 4u, 10u}) {
      SCOPED_TRACE("slice " + std::to_string(slice) + " kmax " + std::to_string(kmax));
      // With kmax 0, kmin is still 5, so the run also checks that a nonzero kmin never makes a
      // slice sparse while kmax is 0.
      settings(slice, kmax, kmax ? kmax / 2 : 5);
      // The seed depends only on the two settings, so a failing step comes up again on the next
      // run.
      std::mt19937_64 rng(slice * 31 + kmax);
      ArrayInner a;
      std::map<uint64_t, std::string> model;
      // Six slices keep the positions few enough that replacements, removals of present items and
      // emptied slices come up often.
      const uint64_t span = uint64_t(slice) * 6;
      for (int step = 0; step < 4000; ++step) {
        uint64_t p = rng() % span;
        int op = int(rng() % 10);
        if (op < 5) {
          std::string v = "s" + std::to_string(step);
          bool fresh = !model.contains(p);
          ASSERT_EQ(a.set(p, v), fresh);
          model[p] = v;
        } else if (op < 6) {
          // Up to two slices' worth of positions, which can touch three slices when the run starts
          // mid-slice.
          uint64_t n = 1 + rng() % (slice * 2);
          uint64_t last = std::min(p + n - 1, span - 1);
          a.promote_for_range(p, last);
          // Every prepared position has to be written. Preparation may leave a dense entry with
          // count 0, and the checks below reject an entry for a slice without items.
          for (uint64_t q = p; q <= last; ++q) {
            a.set(q, "r");
            model[q] = "r";
          }
        } else if (op < 9) {
          ASSERT_EQ(remove(a, p), model.erase(p) == 1);
        } else {
          // Remove a whole run, reporting per slice as ARDELRANGE does.
          uint64_t last = std::min(p + rng() % (slice * 2), span - 1);
          // The removals are counted before erase_range, while the items can still be walked;
          // afterwards nothing would tell how many each slice lost.
          std::map<uint64_t, uint32_t> per_slice;
          for (auto it = a.elements.lower_bound(p); it != a.elements.end() && it.position() <= last; ++it) {
            per_slice[a.slice_of(it.position())]++;
            model.erase(it.position());
          }
          a.elements.erase_range(p, last);
          // Each slice is reported once with its total, so shape_removed sees the final count and
          // not each step down to it.
          for (auto [s, n] : per_slice) a.shape_removed(s, n);
        }

        ASSERT_EQ(a.elements.size(), model.size());
        std::map<uint64_t, uint32_t> counts;
        for (const auto& [q, v] : model) {
          ASSERT_EQ(a.elements.find(q), v);
          counts[q / slice]++;
        }
        // Equal sizes, together with the check that each entry's slice is occupied, prove that no
        // occupied slice lacks an entry.
        ASSERT_EQ(a.directory.size(), counts.size()) << "step " << step;
        for (const auto& [s, e] : a.directory) {
          ASSERT_TRUE(counts.contains(s)) << "entry for empty slice " << s;
          ASSERT_EQ(e.count, counts[s]) << "slice " << s;
          if (e.is_dense()) {
            ASSERT_TRUE(e.len == slice || (std::has_single_bit(e.len) && e.len >= 8)) << show(e);
            // The sum is widened to 64 bits so that a bad start or length cannot wrap and pass the
            // check.
            ASSERT_LE(uint64_t(e.start) + e.len, slice) << show(e);
            for (auto it = a.elements.lower_bound(s * slice);
                 it != a.elements.end() && it.position() < (s + 1) * slice; ++it) {
              uint64_t o = it.position() % slice;
              ASSERT_TRUE(o >= e.start && o < e.start + e.len) << show(e) << " offset " << o;
            }
          } else {
            ASSERT_NE(kmax, 0u) << "sparse slice while kmax is 0";
            ASSERT_LE(e.count, e.capacity()) << show(e);
            ASSERT_LE(e.capacity(), kmax) << show(e);
          }
        }
      }
    }
  }
}

TEST_F(ArrayTest, DeepCloneIsIndependent) {
  // Small enough settings to give both shapes: slices 0 to 2 hold more than 4 items and turn
  // dense, while slice 3 holds just 192, 195 and 198 and stays sparse.
  settings(64, 4, 2);
  ArrayInner src;
  for (uint64_t p = 0; p < 200; p += 3) src.set(p, item(p));
  src.next_insert_index = 201;
  src.ring_size = 500;

  ArrayInner copy = src.deep_clone();
  EXPECT_EQ(copy.elements.size(), src.elements.size());
  EXPECT_EQ(copy.directory, src.directory);
  EXPECT_EQ(copy.slice_size, 64u);
  EXPECT_EQ(copy.next_insert_index, 201u);
  EXPECT_EQ(copy.ring_size, 500u);
  EXPECT_EQ(copy.elements.find(30), "v30");
  // Different addresses show that the item bytes were copied, not shared between the two arrays.
  EXPECT_NE(copy.elements.find(30)->data(), src.elements.find(30)->data());

  // Taken before the copy is changed, so that a directory shared by both arrays would show up as a
  // difference below.
  auto src_directory = src.directory;
  // One replacement, one new item and one removal cover the ways a write to the copy could reach
  // the source.
  copy.set(30, "changed");
  copy.set(1, item(1));
  remove(copy, 33);
  copy.next_insert_index = 0;
  copy.ring_size.reset();
  EXPECT_EQ(src.elements.find(30), "v30");
  EXPECT_FALSE(src.elements.contains(1));
  EXPECT_TRUE(src.elements.contains(33));
  EXPECT_EQ(src.directory, src_directory);
  EXPECT_EQ(src.next_insert_index, 201u);
  EXPECT_EQ(src.ring_size, 500u);

  // The opposite direction: emptying the source must leave the copy readable.
  src.elements.clear();
  src.directory.clear();
  EXPECT_EQ(copy.elements.find(3), "v3");
  // The 67 multiples of 3 below 200, plus position 1, less position 33.
  EXPECT_EQ(copy.element_count(), 67u);
}

}  // namespace
}  // namespace velmor::types
