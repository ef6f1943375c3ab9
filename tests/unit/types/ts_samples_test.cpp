/*
 * Runs TsSamples and a std::map through the same changes and requires that the two cannot be told
 * apart afterwards. Each random step picks an operation by weight, applies it to both containers
 * and then compares them through expect_same, which reads the samples in both directions and
 * probes the bounds. Operations that need an existing sample must be skipped or redirected while
 * the model is empty. A separate test fixes the bounds at the top of the uint64_t range, far
 * beyond what the random timestamps reach.
 */
#include "types/ts_samples.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace velmor::types {
namespace {

using Model = std::map<uint64_t, double>;
using Pairs = std::vector<std::pair<uint64_t, double>>;

std::vector<std::pair<uint64_t, double>> forward(const TsSamples& s) {
  std::vector<std::pair<uint64_t, double>> out;
  for (const auto& [t, v] : s) out.emplace_back(t, v);
  return out;
}

std::vector<std::pair<uint64_t, double>> backward(const TsSamples& s) {
  std::vector<std::pair<uint64_t, double>> out;
  for (auto it = s.rbegin(); it != s.rend(); ++it) out.emplace_back(it->first, it->second);
  return out;
}

// Everything a reader can see of the container matches the model: contents
// both ways, size, the ends, and the bounds around a few probe timestamps.
void expect_same(const TsSamples& s, const Model& m, std::mt19937_64& rng, const char* step) {
  SCOPED_TRACE(step);
  const std::vector<std::pair<uint64_t, double>> want(m.begin(), m.end());
  ASSERT_EQ(forward(s), want);
  ASSERT_EQ(backward(s), Pairs(want.rbegin(), want.rend()));
  ASSERT_EQ(s.size(), m.size());
  ASSERT_EQ(s.empty(), m.empty());
  // Return here: the checks below read the first and last map entries, which an empty map does not
  // have.
  if (m.empty()) {
    ASSERT_TRUE(s.begin() == s.end());
    return;
  }
  ASSERT_EQ(s.oldest(), m.begin()->first);
  ASSERT_EQ(s.newest(), m.rbegin()->first);
  const uint64_t lo = m.begin()->first, hi = m.rbegin()->first;
  for (int k = 0; k < 8; ++k) {
    // Probes run from two below the oldest sample to just past the newest, so they can hit
    // samples, gaps and both outsides. With lo = 1000 and hi = 1010 the range is 998 to 1012; with
    // lo at 2 or less it starts at 0, as lo - 2 could wrap.
    const uint64_t q = lo == 0 && k == 0 ? 0 : (lo > 2 ? lo - 2 : 0) + rng() % (hi - lo + 5);
    auto ml = m.lower_bound(q), mu = m.upper_bound(q);
    auto sl = s.lower_bound(q), su = s.upper_bound(q);
    ASSERT_EQ(sl == s.end(), ml == m.end()) << "lower_bound " << q;
    if (ml != m.end()) {
      ASSERT_EQ(sl->first, ml->first) << "lower_bound " << q;
    }
    ASSERT_EQ(su == s.end(), mu == m.end()) << "upper_bound " << q;
    if (mu != m.end()) {
      ASSERT_EQ(su->first, mu->first) << "upper_bound " << q;
    }
    ASSERT_EQ(s.contains(q), m.count(q) == 1) << q;
    // Stepping back from a bound lands on the sample before it.
    if (ml != m.begin()) {
      ASSERT_EQ(std::prev(sl)->first, std::prev(ml)->first) << q;
    }
  }
}

// A seeded mix of every change a series sees (appends, late samples,
// overwrites, retention cuts from the front, deletions in the middle and at
// the end, single erases, copies and moves), checked against std::map after
// each step. The series grows to many chunks so that chunk splits, emptied
// chunks and a replaced tail all happen, and most changes meet newest samples
// still waiting in the container's stage.
TEST(TsSamples, MatchesAnOrderedMapThroughARandomMixOfChanges) {
  enum Op { APPEND, APPEND_GAP, LATE, OVERWRITE, CUT_FRONT, ERASE_MIDDLE, ERASE_BACK, ERASE_ONE, COPY, MOVE, CLEAR };
  struct Mix {
    const char* name;
    std::vector<std::pair<Op, int>> weights;
    int steps;
  };
  const std::vector<Mix> mixes = {
      {"mostly appends",
       {{APPEND, 60}, {APPEND_GAP, 5}, {LATE, 15}, {OVERWRITE, 8}, {CUT_FRONT, 3}, {ERASE_MIDDLE, 2}, {ERASE_BACK, 1},
        {ERASE_ONE, 4}, {COPY, 1}, {MOVE, 1}},
       6000},
      {"many late samples",
       {{APPEND, 30}, {LATE, 55}, {OVERWRITE, 5}, {CUT_FRONT, 2}, {ERASE_MIDDLE, 3}, {ERASE_ONE, 5}},
       5000},
      {"heavy erasing",
       {{APPEND, 40}, {APPEND_GAP, 5}, {LATE, 10}, {CUT_FRONT, 15}, {ERASE_MIDDLE, 10}, {ERASE_BACK, 8},
        {ERASE_ONE, 10}, {COPY, 1}, {CLEAR, 1}},
       5000},
  };
  for (const Mix& mix : mixes) {
    SCOPED_TRACE(mix.name);
    std::mt19937_64 rng(42);
    std::vector<int> w;
    for (auto [op, weight] : mix.weights) w.push_back(weight);
    std::discrete_distribution<int> pick(w.begin(), w.end());
    TsSamples s;
    Model m;
    // Draws from three below the oldest sample to three above the newest, so the key may exist,
    // fall in a gap or extend either end. An empty model gives 0 to 6.
    auto some_key = [&] {
      const uint64_t lo = m.empty() ? 0 : m.begin()->first, hi = m.empty() ? 0 : m.rbegin()->first;
      return (lo > 3 ? lo - 3 : 0) + rng() % (hi - lo + 7);
    };
    // Needs a sample to choose from: on an empty model rng() % 0 is undefined, so callers test
    // m.empty() first.
    auto existing = [&] {
      auto it = m.begin();
      std::advance(it, static_cast<long>(rng() % m.size()));
      return it->first;
    };
    for (int step = 0; step < mix.steps; ++step) {
      const Op op = mix.weights[static_cast<std::size_t>(pick(rng))].first;
      // Multiples of 0.25 are exact in a double, so values can be compared with ==.
      const double v = static_cast<double>(rng() % 1000) / 4;
      switch (op) {
        case APPEND:
        case APPEND_GAP: {
          // Past the newest sample by 1 to 3, or by 1 to 5000 for a gap, so append gets strictly
          // rising timestamps.
          const uint64_t t = m.empty() ? 1000 : m.rbegin()->first + 1 + rng() % (op == APPEND ? 3 : 5000);
          s.append(t, v);
          m[t] = v;
          break;
        }
        case LATE:
        case OVERWRITE: {
          const uint64_t t = op == OVERWRITE && !m.empty() ? existing() : some_key();
          auto [it, inserted] = s.try_emplace(t, v);
          const bool fresh = m.try_emplace(t, v).second;
          ASSERT_EQ(inserted, fresh) << t;
          ASSERT_EQ(it->first, t);
          ASSERT_EQ(it->second, m[t]);
          if (op == OVERWRITE) {
            s.insert_or_assign(t, v + 1);
            m[t] = v + 1;
          }
          break;
        }
        case CUT_FRONT: {
          if (m.empty()) break;
          const uint64_t cut = m.begin()->first + rng() % 300;
          s.erase(s.begin(), s.upper_bound(cut));
          m.erase(m.begin(), m.upper_bound(cut));
          break;
        }
        case ERASE_MIDDLE: {
          const uint64_t a = some_key(), b = a + rng() % 600;
          s.erase(s.lower_bound(a), s.upper_bound(b));
          m.erase(m.lower_bound(a), m.upper_bound(b));
          break;
        }
        case ERASE_BACK: {
          // The step back is capped at the newest timestamp itself: with newest 100 and a draw of
          // 250, a becomes 0 instead of wrapping.
          const uint64_t a = m.empty() ? 0 : m.rbegin()->first - std::min<uint64_t>(m.rbegin()->first, rng() % 400);
          s.erase(s.lower_bound(a), s.end());
          m.erase(m.lower_bound(a), m.end());
          break;
        }
        case ERASE_ONE: {
          if (m.empty()) break;
          const uint64_t t = existing();
          s.erase(s.find(t));
          m.erase(t);
          break;
        }
        case COPY: {
          TsSamples c(s);
          ASSERT_TRUE(c == s);
          // Changing the copy leaves the original alone.
          c[m.empty() ? 1 : m.rbegin()->first + 1] = 1;
          ASSERT_FALSE(c == s);
          expect_same(s, m, rng, "original after the copy changed");
          TsSamples d;
          d = s;
          // The run goes on with a container that was copy-assigned and then moved, so later steps
          // test that state too.
          s = std::move(d);
          break;
        }
        case MOVE: {
          TsSamples moved(std::move(s));
          // Stricter than the usual promise for moved-from objects: the source must be empty, and
          // it must accept an assignment on the next line.
          ASSERT_TRUE(s.empty());
          s = std::move(moved);
          break;
        }
        case CLEAR:
          s.clear();
          m.clear();
          break;
      }
      expect_same(s, m, rng, "after a step");
      // A failed ASSERT inside expect_same returns from that helper alone, so the loop has to look
      // for it and stop.
      if (testing::Test::HasFatalFailure()) {
        ADD_FAILURE() << "step " << step << " op " << op;
        return;
      }
    }
  }
}

// Keys at both ends of the range: the bounds must not wrap.
TEST(TsSamples, BoundsAtTheEndsOfTheTimestampRange) {
  constexpr uint64_t MAX = UINT64_MAX;
  TsSamples s;
  for (uint64_t t : {uint64_t{0}, uint64_t{1}, MAX - 1, MAX}) s.append(t, 1);
  struct Case {
    uint64_t q;
    bool lower_end, upper_end;
    uint64_t lower, upper;
  };
  // With samples 0, 1, MAX - 1 and MAX, a query of 2 lands in the gap and both bounds give MAX -
  // 1. Nothing lies above MAX, so upper_bound(MAX) must be end(); looking for MAX + 1 would wrap
  // to 0 and find the first sample. The final 0 in that row is not compared.
  for (const Case& c : std::vector<Case>{
           {0, false, false, 0, 1}, {2, false, false, MAX - 1, MAX - 1}, {MAX - 1, false, false, MAX - 1, MAX},
           {MAX, false, true, MAX, 0}}) {
    SCOPED_TRACE(c.q);
    auto l = s.lower_bound(c.q), u = s.upper_bound(c.q);
    ASSERT_EQ(l == s.end(), c.lower_end);
    ASSERT_EQ(u == s.end(), c.upper_end);
    if (!c.lower_end) {
      EXPECT_EQ(l->first, c.lower);
    }
    if (!c.upper_end) {
      EXPECT_EQ(u->first, c.upper);
    }
  }
  s.erase(s.upper_bound(1), s.end());
  EXPECT_EQ(s.newest(), 1u);
  auto [it, inserted] = s.try_emplace(MAX, 2);
  EXPECT_TRUE(inserted);
  EXPECT_EQ(s.newest(), MAX);
}

}  // namespace
}  // namespace velmor::types
