// First pages straight from the postings: key order over every shape of the
// key order (unplaced, runs, the base run), the budget's fallback, numeric
// order with ties, signed zeros, NaN and missing values, and the deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "base/clock.h"
#include "search/postings/postings.h"
#include "search/query/first_pages.h"

namespace first_pages_test {
namespace {

namespace p = velmor::search::postings;
namespace q = velmor::search::query;
namespace s = velmor::search;
using Ids = std::vector<uint32_t>;

std::string key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k:%06d", i);
  return buf;
}

bool step(p::Postings& ps) {
  std::optional<std::vector<int32_t>> scratch;
  if (ps.full_merge_next()) scratch.emplace(ps.id_count(), p::NOT_PLACED);
  p::TidyGarbage garbage;
  return ps.tidy_step_with(scratch, garbage);
}
void tidy_all(p::Postings& ps) {
  ps.mark_quiet();
  for (int guard = 0; guard < 1000000 && step(ps); ++guard) {
  }
}

struct Index {
  p::Postings ps;
  Index() {
    s::SchemaField n;
    n.identifier = "n";
    n.type = s::FieldType::Numeric;
    ps.add_fields({n});
  }
  // Writes key(i) (ids are given in write order) with a value, or none.
  uint32_t put(int i, std::optional<std::string> value) {
    std::vector<p::FieldValue> v;
    if (value) v.push_back({"n", *value});
    return ps.write(key(i), v, true);
  }
  // The candidates sorted by key, cut to `want`: what any strategy must give.
  Ids naive(const p::Bits& cand, uint64_t want) const {
    Ids ids;
    for (uint32_t id : cand.ids())
      if (id < ps.keys().size() && ps.keys()[id]) ids.push_back(id);  // an id of no document is no candidate
    std::sort(ids.begin(), ids.end(),
              [&](uint32_t a, uint32_t b) { return p::key_of(ps.keys(), a) < p::key_of(ps.keys(), b); });
    if (ids.size() > want) ids.resize(want);
    return ids;
  }
  Ids by_key(const p::Bits& cand, uint64_t want) const {
    p::Deadline d;
    return q::first_by_key(ps, cand, want, cand.count(), d);
  }
};

p::Bits bits(const Ids& ids) {
  p::Bits b;
  for (uint32_t id : ids) b.set(id);
  return b;
}
p::Bits every(uint32_t from, uint32_t to, uint32_t stride = 1) {
  p::Bits b;
  for (uint32_t id = from; id < to; id += stride) b.set(id);
  return b;
}

TEST(FirstByKey, KeyOrderInEveryShapeOfTheOrder) {
  // Written in reverse key order so that id order is never key order.
  Index fresh;
  for (int i = 2999; i >= 0; --i) fresh.put(i, std::nullopt);  // all unplaced
  Index settled;
  for (int i = 2999; i >= 0; --i) settled.put(i, std::nullopt);
  tidy_all(settled.ps);  // all in the base run
  ASSERT_EQ(settled.ps.key_order().main.size(), 3000u);
  Index mixed;
  for (int i = 2999; i >= 1000; --i) mixed.put(i, std::nullopt);
  tidy_all(mixed.ps);
  for (int i = 999; i >= 0; --i) mixed.put(i, std::nullopt);  // 1000 new ids after the base run
  step(mixed.ps);  // some of them in a run, the rest waiting

  const struct {
    const char* name;
    p::Bits cand;
    uint64_t want;
  } cases[] = {
      {"want nothing", every(0, 3000), 0},
      {"many candidates: walk", every(0, 3000), 10},
      {"few candidates: select", bits({5, 2500, 17, 1999}), 3},
      {"more wanted than there are", bits({7, 8, 9}), 10},
      {"a quarter", every(0, 3000, 4), 50},
      {"only the newest documents", every(2000, 3000), 20},
      {"ids past the table", bits({1, 5000}), 5},
  };
  for (const auto& c : cases) {
    for (const Index* ix : {&fresh, &settled, &mixed}) {
      EXPECT_EQ(ix->by_key(c.cand, c.want), ix->naive(c.cand, c.want)) << c.name;
    }
  }
}

TEST(FirstByKey, AnExhaustedWalkFallsBackToSelection) {
  Index ix;
  for (int i = 0; i < 20000; ++i) ix.put(i, std::nullopt);
  tidy_all(ix.ps);
  // The candidates are the last keys: the walk is chosen (N·w < t²) but would
  // pass 19,000 other entries first; its budget of 4096 runs out.
  const p::Bits last = every(19000, 20000);
  EXPECT_EQ(ix.by_key(last, 10), ix.naive(last, 10));
}

TEST(FirstByNumber, ValueOrderTiesByKeyThenMissingValuesByKey) {
  Index ix;
  const struct {
    int key;
    std::optional<std::string> value;
  } docs[] = {{5, "2"}, {3, "1"}, {4, "2"}, {1, "-0"}, {2, "0"}, {9, std::nullopt}, {8, std::nullopt}, {6, "inf"}};
  for (const auto& d : docs) ix.put(d.key, d.value);  // ids 0..7 in this order
  const p::Bits all = every(0, 8);
  auto keys_of = [&](const std::vector<q::NumberedId>& page) {
    std::vector<std::string> out;
    for (const auto& [id, v] : page) out.emplace_back(p::key_of(ix.ps.keys(), id));
    return out;
  };
  using Keys = std::vector<std::string>;
  const struct {
    const char* name;
    bool ascending;
    uint64_t want;
    Keys keys;
  } cases[] = {
      {"ascending, -0 before +0, ties by key", true, 8,
       {key(1), key(2), key(3), key(4), key(5), key(6), key(8), key(9)}},
      {"descending, ties still by ascending key", false, 8,
       {key(6), key(4), key(5), key(3), key(2), key(1), key(8), key(9)}},
      {"a page ending inside a tie", true, 4, {key(1), key(2), key(3), key(4)}},
      {"want nothing", true, 0, {}},
  };
  for (const auto& c : cases) {
    p::Deadline d;
    const std::optional<std::vector<q::NumberedId>> page = q::first_by_number(ix.ps, "n", all, c.want, c.ascending, d);
    ASSERT_TRUE(page) << c.name;
    EXPECT_EQ(keys_of(*page), c.keys) << c.name;
  }
  p::Deadline d;
  const auto page = q::first_by_number(ix.ps, "n", all, 8, true, d);
  EXPECT_EQ((*page)[0].second, -0.0);
  EXPECT_TRUE(std::signbit(*(*page)[0].second));
  EXPECT_EQ((*page)[7].second, std::nullopt);
  EXPECT_FALSE(q::first_by_number(ix.ps, "missing", all, 8, true, d));
}

TEST(FirstByNumber, WalkAndSelectionAgree) {
  Index ix;
  for (int i = 0; i < 6000; ++i) ix.put(i, std::to_string((i * 7919) % 100));  // many ties
  tidy_all(ix.ps);
  const struct {
    const char* name;
    p::Bits cand;
    uint64_t want;
  } cases[] = {
      {"every document: walk", every(0, 6000), 25},
      {"a sparse few: select", bits({1, 77, 3000, 5999, 4242}), 3},
      {"every third", every(0, 6000, 3), 100},
  };
  for (const auto& c : cases) {
    for (const bool ascending : {true, false}) {
      p::Deadline d;
      const auto page = q::first_by_number(ix.ps, "n", c.cand, c.want, ascending, d);
      ASSERT_TRUE(page);
      // The same page by brute force: every candidate sorted by the comparator.
      std::vector<std::pair<double, uint32_t>> pairs;
      for (uint32_t id : c.cand.ids()) pairs.emplace_back(std::stod(std::to_string((id * 7919) % 100)), id);
      std::sort(pairs.begin(), pairs.end(), [&](auto a, auto b) { return q::value_pair_before(ix.ps.keys(), ascending, a, b); });
      pairs.resize(std::min<std::size_t>(pairs.size(), c.want));
      Ids expect, got;
      for (const auto& [v, id] : pairs) expect.push_back(id);
      for (const auto& [id, v] : *page) got.push_back(id);
      EXPECT_EQ(got, expect) << c.name << (ascending ? " asc" : " desc");
    }
  }
}

TEST(FirstByNumber, NanValueLeavesThePostingsRoad) {
  Index ix;
  ix.put(1, "1");
  ix.put(2, "nan");
  p::Deadline d;
  EXPECT_FALSE(q::first_by_number(ix.ps, "n", every(0, 2), 2, true, d));
}

TEST(FirstByNumber, ADeadlineInTheNumericPartDropsTheTail) {
  Index ix;
  for (int i = 0; i < 2000; ++i) ix.put(i, std::to_string(i));
  for (int i = 2000; i < 2100; ++i) ix.put(i, std::nullopt);
  p::Deadline d;
  d.at_us = velmor::base::clock::mono_us() - 1;
  const auto page = q::first_by_number(ix.ps, "n", every(0, 2100), 3000, true, d);
  ASSERT_TRUE(page);
  EXPECT_TRUE(d.timed_out);
  EXPECT_EQ(page->size(), 1023u);  // the clock is read on the 1024th step
  for (const auto& [id, v] : *page) EXPECT_TRUE(v.has_value());
  for (std::size_t i = 1; i < page->size(); ++i) EXPECT_LT(*(*page)[i - 1].second, *(*page)[i].second);
  // A timed-out state starts no further walk.
  EXPECT_TRUE(ix.by_key(every(0, 2100), 5).size() == 5);
  EXPECT_TRUE(q::first_by_key(ix.ps, every(0, 2100), 5, 2100, d).empty());
}

}  // namespace
}  // namespace first_pages_test
