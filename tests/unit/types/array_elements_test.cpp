// The array item store: chunk splits and merges, overwrites that change an
// item's length, holes, ring-like rewrites, very long items and the ends of
// the position range, each checked against an ordered map of the same items.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "types/array_elements.h"

namespace velmor::types {
namespace {

// Applies every change both to the array item store and to an ordered map, then compares what the
// store answers with the map. Pair's methods return whether the two sides agreed on the result, so
// a run stops at its first disagreement, and expect_same afterwards reads the items in both
// directions, walks ranges and seeks around each item. One test runs scripted cases aimed at
// particular chunk layouts, some with limits on chunks and bytes; the other makes random changes
// from fixed seeds.
constexpr uint64_t TOP = std::numeric_limits<uint64_t>::max();
using Model = std::map<uint64_t, std::string>;

// The store and the model it must equal.
struct Pair {
  ArrayElements e;
  Model m;

  bool set(uint64_t p, const std::string& v) {
    // Looked up before the write, because m[p] creates the entry. assign must return true for a
    // new position and false for an overwrite.
    const bool fresh = !m.contains(p);
    m[p] = v;
    return e.assign(p, v) == fresh;
  }
  bool del(uint64_t p) { return e.erase(p) == (m.erase(p) == 1); }
  bool del_range(uint64_t lo, uint64_t hi) {
    uint64_t n = 0;
    // Both ends are inclusive, which lets a range reach TOP. The map's erase returns the next
    // item, so the iterator stays valid while n counts the removals the store must report.
    for (auto it = m.lower_bound(lo); it != m.end() && it->first <= hi;) it = m.erase(it), ++n;
    return e.erase_range(lo, hi) == n;
  }
};

std::string value(uint64_t p, std::size_t len) {
  std::string v(len, 'a' + char(p % 26));
  // The letter repeats every 26 positions, so digits of the position take the place of the first
  // eight bytes: 0 and 26 share the letter a but begin differently.
  if (len >= 8) v.replace(0, 8, std::to_string(p % 100000000));
  return v;
}

// The items of [lo, hi] by the chunk-wise walk, and by the model.
void expect_same_range(const Pair& s, uint64_t lo, uint64_t hi) {
  std::vector<std::pair<uint64_t, std::string>> got, want;
  s.e.for_each_in(lo, hi, [&](uint64_t p, std::string_view v) { got.emplace_back(p, std::string(v)); });
  // A range with lo above hi holds nothing, so the walk must make no call; expect_same asks for
  // 5..4 to check this.
  if (lo <= hi) {
    for (auto it = s.m.lower_bound(lo); it != s.m.end() && it->first <= hi; ++it) want.emplace_back(*it);
  }
  // A failed ASSERT leaves only this function, so expect_same goes on with its remaining checks.
  ASSERT_EQ(got, want) << "for_each_in " << lo << ".." << hi;
}

// Everything the store answers agrees with the model.
void expect_same(const Pair& s) {
  ASSERT_TRUE(s.e.invariants_hold());
  ASSERT_EQ(s.e.size(), s.m.size());
  ASSERT_EQ(s.e.empty(), s.m.empty());
  auto it = s.e.begin();
  for (const auto& [p, v] : s.m) {
    ASSERT_NE(it, s.e.end());
    ASSERT_EQ(it.position(), p);
    ASSERT_EQ(it.value(), v) << "at " << p;
    ASSERT_EQ(s.e.find(p), v);
    ++it;
  }
  // The walk must end together with the map, or the store holds items the map lacks.
  ASSERT_EQ(it, s.e.end());
  // Backwards, as the descending range walk goes.
  for (auto r = s.m.rbegin(); r != s.m.rend(); ++r) {
    // Starts from the end and steps back before each read, so the last step lands on the first
    // item and never goes before it.
    --it;
    ASSERT_EQ(it.position(), r->first);
  }
  expect_same_range(s, 0, TOP);
  expect_same_range(s, 5, 4);
  if (!s.m.empty()) {
    const uint64_t first = s.m.begin()->first, last = s.m.rbegin()->first;
    // Unsigned arithmetic keeps this defined for a single item too: with one at 0, last - 1 wraps
    // to TOP and the range 1..TOP is empty of items.
    expect_same_range(s, first + 1, last - 1);
    // Cuts a third off each side, so both ends tend to fall inside chunks: items 0 to 2999 give
    // 999..2000.
    expect_same_range(s, first + (last - first) / 3, last - (last - first) / 3);
    expect_same_range(s, last, TOP);
    expect_same_range(s, 0, first);
    ASSERT_EQ(s.e.first_position(), s.m.begin()->first);
    ASSERT_EQ(s.e.last_position(), s.m.rbegin()->first);
    // Seeks from just below, at and just above every item.
    for (const auto& [p, v] : s.m) {
      // At the ends of the range these wrap, so an item at 0 also seeks TOP and one at TOP also
      // seeks 0.
      for (uint64_t q : {p - 1, p, p + 1}) {
        auto want = s.m.lower_bound(q);
        auto got = s.e.lower_bound(q);
        if (want == s.m.end()) {
          // The end has no position to read, so the iterators themselves are compared.
          ASSERT_EQ(got, s.e.end()) << "lower_bound " << q;
        } else {
          ASSERT_EQ(got.position(), want->first) << "lower_bound " << q;
        }
        ASSERT_EQ(s.e.find(q).has_value(), s.m.contains(q));
      }
    }
  }
}

struct Case {
  const char* name;
  std::function<bool(Pair&)> run;  // false when a step disagreed with the model
  // Checks of the layout, which the map cannot express; null when a case has none.
  std::function<void(const ArrayElements&)> extra = nullptr;
};

TEST(ArrayElements, AgreesWithAnOrderedMap) {
  const std::size_t MAX = ArrayElements::MAX_BLOCK;
  const std::vector<Case> cases = {
      {"ascending run fills whole chunks and leaves no room behind",
       [](Pair& s) {
         for (uint64_t p = 0; p < 5000; ++p)
           if (!s.set(p, value(p, 16))) return false;
         return true;
       },
       [&](const ArrayElements& e) {
         EXPECT_LE(e.block_bytes(), 5000 * 23u);
         EXPECT_GE(e.chunk_count(), 5000 * 22 / MAX);
       }},
      {"descending run",
       [](Pair& s) {
         // Tests p before lowering it, so the body sees 2999 down to 0 and the unsigned counter
         // ends the loop without another pass.
         for (uint64_t p = 3000; p-- > 0;)
           if (!s.set(p, value(p, 16))) return false;
         return true;
       }},
      {"inserts into the middle of full chunks split them",
       [](Pair& s) {
         for (uint64_t p = 0; p < 4000; p += 2)
           if (!s.set(p, value(p, 16))) return false;
         // Every odd position falls between two even ones already stored, so the inserts go into
         // the middle and not at the end.
         for (uint64_t p = 1; p < 4000; p += 2)
           if (!s.set(p, value(p, 16))) return false;
         return true;
       }},
      {"overwrites with longer and shorter values move the bytes after them",
       [](Pair& s) {
         for (uint64_t p = 0; p < 2000; ++p)
           if (!s.set(p, value(p, 16))) return false;
         for (uint64_t p = 0; p < 2000; p += 3)
           if (!s.set(p, value(p, 40))) return false;
         // Shrinks the items next to those just lengthened, to 2 bytes or, for multiples of 7, to
         // nothing: 1 gets 2 bytes, 7 becomes empty.
         for (uint64_t p = 1; p < 2000; p += 3)
           if (!s.set(p, value(p, p % 7 == 0 ? 0 : 2))) return false;
         return true;
       }},
      {"an overwrite too long for its chunk moves the item to a chunk of its own",
       [](Pair& s) {
         for (uint64_t p = 0; p < 600; ++p)
           if (!s.set(p, value(p, 16))) return false;
         // Position 300 has neighbours on both sides, and writing 301 afterwards checks that the
         // items behind the moved one are still found.
         return s.set(300, std::string(3 * ArrayElements::MAX_BLOCK, 'x')) && s.set(301, value(301, 20));
       }},
      {"items longer than a chunk between small ones, inserted on both sides",
       [](Pair& s) {
         const std::string big(ArrayElements::MAX_BLOCK + 100, 'b');
         return s.set(100, big) && s.set(101, "r") && s.set(99, "l") && s.set(100, "small again") &&
                s.set(50, big) && s.set(60, "m") && s.set(55, big) && s.del(50) && s.set(50, "x");
       }},
      {"holes wider than a chunk's span start new chunks",
       [](Pair& s) {
         for (uint64_t p = 0; p < 200; ++p)
           if (!s.set(p * 70000, value(p, 16))) return false;
         // Puts an item 65535 after each of the first ones and 4465 before the next, so it lies
         // far from one neighbour and near the other.
         for (uint64_t p = 0; p < 200; ++p)
           if (!s.set(p * 70000 + 65535, value(p, 5))) return false;
         return true;
       },
       [](const ArrayElements& e) { EXPECT_GE(e.chunk_count(), 200u); }},
      {"sparse stride 1000 shares chunks",
       [](Pair& s) {
         for (uint64_t p = 0; p < 3000; ++p)
           if (!s.set(p * 1000, value(p, 16))) return false;
         return true;
       },
       [](const ArrayElements& e) {
         // At most 50 chunks, so on average at least 60 items must share one.
         EXPECT_LE(e.chunk_count(), 3000u / 60);
         EXPECT_LE(e.block_bytes(), 3000u * 28);
       }},
      {"a filling item between two chunks joins one of them",
       [](Pair& s) {
         // 0 and 70000 are stored first; 65535 then lies between them, 65535 from the one and 4465
         // from the other.
         return s.set(0, "a") && s.set(70000, "c") && s.set(65535, "b") && s.set(70001, "d") &&
                s.set(4500, "e");
       }},
      {"removals merge small neighbours and give back room",
       [](Pair& s) {
         for (uint64_t p = 0; p < 6000; ++p)
           if (!s.set(p, value(p, 16))) return false;
         // Leaves one item in 50, 120 of 6000, so nearly empty chunks must have been merged to
         // meet the limits below.
         for (uint64_t p = 0; p < 6000; ++p)
           if (p % 50 != 0 && !s.del(p)) return false;
         return true;
       },
       [](const ArrayElements& e) {
         EXPECT_LE(e.chunk_count(), 3u);
         EXPECT_LE(e.block_bytes(), 8192u);
       }},
      {"range removals inside, across and around chunks",
       [](Pair& s) {
         for (uint64_t p = 0; p < 8000; ++p)
           if (!s.set(p, value(p, 16))) return false;
         // In turn: a few items, a wide stretch, a tail running far past the last item at 7999, a
         // range with no items that must report 0, and the front.
         return s.del_range(10, 20) && s.del_range(700, 2500) && s.del_range(7990, TOP - 1) &&
                s.del_range(30000, 40000) && s.del_range(0, 5);
       }},
      {"removing everything frees every chunk",
       [](Pair& s) {
         for (uint64_t p = 0; p < 3000; ++p)
           if (!s.set(p * 7, value(p, 16))) return false;
         // The store is used once more after being emptied, so the zero chunks and bytes below
         // also hold after a last single removal.
         return s.del_range(0, TOP) && s.set(5, "again") && s.del(5);
       },
       [](const ArrayElements& e) {
         EXPECT_EQ(e.chunk_count(), 0u);
         EXPECT_EQ(e.block_bytes(), 0u);
       }},
      {"ring rewrites: positions written again and again in a small window",
       [](Pair& s) {
         // 20000 writes over 257 positions, about 78 each. The lengths cycle by 31, so a position
         // meets different ones: the first two writes to 0 ask for 1 and 10 bytes.
         for (uint64_t i = 0; i < 20000; ++i)
           if (!s.set(i % 257, value(i, 1 + i % 31))) return false;
         return true;
       }},
      {"the ends of the position range",
       [](Pair& s) {
         // The last range ends at TOP, where hi + 1 would wrap to 0, so the store cannot rely on a
         // position after the end.
         return s.set(TOP, "top") && s.set(TOP - 1, "below") && s.set(0, "zero") && s.set(TOP - 70000, "mid") &&
                s.del(TOP) && s.set(TOP, "top again") && s.del_range(TOP - 1, TOP);
       }},
      {"empty values",
       [](Pair& s) {
         for (uint64_t p = 0; p < 3000; ++p)
           if (!s.set(p * 3, "")) return false;
         // An empty value is still an item: position 3 goes from empty to filled and back as
         // overwrites, and removing 6 must report that something was there.
         return s.set(3, "not empty") && s.set(3, "") && s.del(6);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair s;
    ASSERT_TRUE(c.run(s));
    expect_same(s);
    if (c.extra) c.extra(s.e);
    // A copy is equal and independent.
    Pair copy{s.e, s.m};
    expect_same(copy);
    // Changes only the copy. If the two shared chunks, the check of s below would find the change
    // there.
    copy.set(1, "changed");
    copy.del_range(100, 200);
    expect_same(s);
    expect_same(copy);
  }
}

// Random writes, overwrites and removals over a window a few chunks wide,
// with values of mixed lengths, checked after every step.
TEST(ArrayElements, RandomChangesKeepTheInvariants) {
  for (uint64_t span : {300u, 5000u, 200000u}) {
    SCOPED_TRACE("span " + std::to_string(span));
    // Seeded by the span, so a failure at a given step comes back on the next run.
    std::mt19937_64 rng(span);
    Pair s;
    for (int step = 0; step < 6000; ++step) {
      const uint64_t p = rng() % span;
      // Six in ten steps write, three remove one position and one removes a range.
      const int op = int(rng() % 10);
      bool ok;
      if (op < 6) {
        // About one write in 50 asks for 5000 to 24999 bytes, the rest for 0 to 39, so very long
        // items turn up among small ones.
        const std::size_t len = rng() % 50 == 0 ? 5000 + rng() % 20000 : rng() % 40;
        ok = s.set(p, value(p, len));
      } else if (op < 9) {
        ok = s.del(p);
      } else {
        ok = s.del_range(p, p + rng() % (span / 10));
      }
      ASSERT_TRUE(ok) << "step " << step;
      // The full comparison reads every item several times, so it runs at every 97th step, while
      // the invariants are checked at each one.
      if (step % 97 == 0) expect_same(s);
      ASSERT_TRUE(s.e.invariants_hold()) << "step " << step;
    }
    expect_same(s);
  }
}

}  // namespace
}  // namespace velmor::types
