// Hash field maps (removal order rule) and field deadlines (the cached bound).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "types/hash.h"

using namespace velmor;

namespace velmor::types {
namespace {

constexpr uint64_t TOP = uint64_t{1} << 63;  // 2^63

FieldMap map_of(int n) {
  FieldMap m;
  for (int i = 0; i < n; ++i) m.insert("f" + std::to_string(i), ElemBytes("v" + std::to_string(i)));
  return m;
}

std::vector<std::string> names(const FieldMap& m) {
  std::vector<std::string> out;
  for (const auto& f : m) out.emplace_back(f.name.view());
  return out;
}

TEST(HashRemove, ThreeFieldsKeepOrder) {
  FieldMap m = map_of(3);
  auto v = hash_remove(m, "f1");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->view(), "v1");
  EXPECT_EQ(names(m), (std::vector<std::string>{"f0", "f2"}));
  EXPECT_EQ(m.find("f2")->view(), "v2");
}

TEST(HashRemove, OrderKeptUpTo512FieldsAndLastMovesInFrom513) {
  struct Case {
    int n;
    bool keeps_order;
  };
  for (Case c : {Case{512, true}, Case{513, false}, Case{600, false}}) {
    SCOPED_TRACE(c.n);
    FieldMap m = map_of(c.n);
    ASSERT_TRUE(hash_remove(m, "f10"));
    ASSERT_EQ(m.size(), static_cast<std::size_t>(c.n - 1));
    const std::string last = "f" + std::to_string(c.n - 1);
    if (c.keeps_order) {
      EXPECT_EQ(m.at(10).name.view(), "f11");
      EXPECT_EQ(m.at(m.size() - 1).name.view(), last);
    } else {
      EXPECT_EQ(m.at(10).name.view(), last);  // the former last field took the place
      EXPECT_EQ(m.at(11).name.view(), "f11");
      EXPECT_EQ(m.at(m.size() - 1).name.view(), "f" + std::to_string(c.n - 2));
    }
    // Every remaining field is still found at its (possibly new) position.
    for (int i = 0; i < c.n; ++i) {
      const std::string f = "f" + std::to_string(i);
      if (i == 10) {
        EXPECT_FALSE(m.contains(f));
        continue;
      }
      auto pos = m.index_of(f);
      ASSERT_TRUE(pos) << f;
      EXPECT_EQ(m.at(*pos).name.view(), f);
      EXPECT_EQ(m.find(f)->view(), "v" + std::to_string(i));
    }
  }
}

TEST(HashRemove, AbsentFieldAndSingleFieldMap) {
  FieldMap m = map_of(2);
  EXPECT_FALSE(hash_remove(m, "nope"));
  EXPECT_EQ(m.size(), 2u);
  FieldMap one = map_of(1);
  EXPECT_FALSE(hash_remove(one, "nope"));
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(hash_remove(one, "f0")->view(), "v0");
  EXPECT_TRUE(one.empty());
  one.insert("again", ElemBytes("x"));  // the emptied map is fully usable
  EXPECT_EQ(one.index_of("again"), 0u);
}

// Removing several fields at once leaves exactly what removing them one by one
// leaves: the same fields in the same order (also across the 512-field switch
// to moving the last field in), each found at its position with its value.
TEST(HashRemove, RemovingSeveralEqualsRemovingOneByOne) {
  struct Case {
    const char* what;
    int n;
    std::vector<std::string> gone;
  } cases[] = {
      {"one in the middle", 11, {"f4"}},
      {"first, last and middle, unsorted", 11, {"f10", "f0", "f5"}},
      {"neighbours", 11, {"f3", "f4", "f5"}},
      {"every field", 4, {"f2", "f0", "f3", "f1"}},
      {"single-field map", 1, {"f0"}},
      {"absent and repeated names", 6, {"nope", "f2", "f2", "f5"}},
      {"nothing", 5, {}},
      {"at the switch: 513 shrinks to 512 on the first", 513, {"f10", "f20", "f511"}},
      {"well past the switch", 520, {"f1", "f2", "f3", "f519", "f100", "f7", "f8", "f9", "f10", "f300"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FieldMap one_by_one = map_of(c.n);
    for (const std::string& g : c.gone) hash_remove(one_by_one, g);
    FieldMap at_once = map_of(c.n);
    hash_remove_all(at_once, c.gone);
    ASSERT_EQ(names(at_once), names(one_by_one));
    for (std::size_t i = 0; i < at_once.size(); ++i) {
      const std::string name(at_once.at(i).name.view());
      EXPECT_EQ(at_once.index_of(name), i) << name;
      EXPECT_EQ(at_once.find(name)->view(), "v" + name.substr(1));
    }
    for (const std::string& g : c.gone) EXPECT_FALSE(at_once.contains(g)) << g;
  }
  FieldMap emptied = map_of(3);
  hash_remove_all(emptied, std::vector<std::string>{"f0", "f1", "f2"});
  emptied.insert("again", ElemBytes("x"));  // the emptied map is fully usable
  EXPECT_EQ(emptied.index_of("again"), 0u);
}

TEST(FieldMap, InsertReplacesInPlaceAndNewFieldsGoLast) {
  FieldMap m = map_of(3);
  EXPECT_FALSE(m.insert("f0", ElemBytes("new")));
  EXPECT_TRUE(m.insert("", ElemBytes("empty name")));
  EXPECT_EQ(names(m), (std::vector<std::string>{"f0", "f1", "f2", ""}));
  EXPECT_EQ(m.find("f0")->view(), "new");
  EXPECT_EQ(m.find("")->view(), "empty name");
}

// --- Expiries ---------------------------------------------------------------

// Maps that grow past and shrink back below the size where lookups switch
// between walking the fields and the index, against a plain list of pairs:
// every lookup, the order and the values must agree after every step.
TEST(FieldMap, LookupsAndOrderHoldAcrossTheIndexedSize) {
  std::mt19937_64 rng(11);
  FieldMap m;
  std::vector<std::pair<std::string, std::string>> model;
  auto model_at = [&](const std::string& name) {
    return std::find_if(model.begin(), model.end(), [&](const auto& f) { return f.first == name; });
  };
  for (int step = 0; step < 6000; ++step) {
    // A size that wanders around the switch point.
    const bool grow = model.size() < 4 || (model.size() < 40 && rng() % 2 == 0);
    const std::string name = "f" + std::to_string(rng() % 48);
    const std::string value = "v" + std::to_string(step);
    if (grow) {
      m.insert(name, ElemBytes(value));
      if (auto it = model_at(name); it != model.end()) it->second = value;
      else model.emplace_back(name, value);
    } else if (rng() % 3 == 0) {
      const std::vector<std::string> gone{name, "f" + std::to_string(rng() % 48), name};
      hash_remove_all(m, gone);
      for (const std::string& g : gone)
        if (auto it = model_at(g); it != model.end()) model.erase(it);
    } else {
      const bool shift = rng() % 2 == 0;
      const std::optional<ElemBytes> got = shift ? m.shift_remove(name) : m.swap_remove(name);
      auto it = model_at(name);
      ASSERT_EQ(got.has_value(), it != model.end());
      if (got) {
        EXPECT_EQ(got->view(), it->second);
        if (shift || it + 1 == model.end()) {
          model.erase(it);
        } else {
          *it = model.back();
          model.pop_back();
        }
      }
    }
    ASSERT_EQ(m.size(), model.size()) << "step " << step;
    for (std::size_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ(m.at(i).name.view(), model[i].first) << "step " << step;
      ASSERT_EQ(m.index_of(model[i].first), i) << "step " << step;
      ASSERT_EQ(m.find(model[i].first)->view(), model[i].second);
    }
    ASSERT_FALSE(m.contains("absent"));
    const FieldMap copy = m.deep_clone();
    ASSERT_EQ(names(copy), names(m));
    if (!model.empty()) { ASSERT_EQ(copy.find(model.back().first)->view(), model.back().second); }
  }
}

TEST(Expiries, NewTableProvesNothingDueWithoutScan) {
  Expiries e;
  EXPECT_EQ(e.earliest(), ~uint64_t{1});
  EXPECT_FALSE(e.any_due(UINT64_MAX));
  EXPECT_FALSE(e.look_for_due(UINT64_MAX));
  EXPECT_EQ(e.earliest(), ~uint64_t{1});  // an empty table is left as is
}

TEST(Expiries, RemovingTheEarliestMakesBoundInexactThenScanRepairsIt) {
  Expiries e;
  e.insert("a", 100);
  EXPECT_EQ(e.earliest(), 201u);
  e.insert("b", 200);
  EXPECT_EQ(e.earliest(), 201u);
  EXPECT_TRUE(e.remove("a"));
  EXPECT_FALSE(e.remove("a"));
  EXPECT_EQ(e.earliest(), 200u);  // B stays 100, not exact
  EXPECT_FALSE(e.any_due(150));   // inexact bound below now: scans
  EXPECT_EQ(e.earliest(), 401u);  // exact at 200
  EXPECT_FALSE(e.any_due(200));   // equal to now is live
  EXPECT_TRUE(e.any_due(201));
}

TEST(Expiries, RemoveDueTakesFieldsBelowNowAndLeavesAnExactBound) {
  Expiries e;
  for (auto [name, d] : {std::pair{"a", 100}, {"b", 200}, {"c", 300}, {"d", 150}}) e.insert(name, d);
  std::vector<std::string> table_order;
  for (const auto& [name, d] : e.deadlines())
    if (d < 200) table_order.push_back(name);

  std::vector<std::string> gone{"earlier"};  // appended to, not replaced
  EXPECT_EQ(e.remove_due(200, gone), 200u);  // a deadline equal to now stays
  table_order.insert(table_order.begin(), "earlier");
  EXPECT_EQ(gone, table_order);
  EXPECT_EQ(e.size(), 2u);
  EXPECT_EQ(e.earliest(), 401u);  // exact at 200
  EXPECT_FALSE(e.any_due(200));
  EXPECT_TRUE(e.any_due(201));

  gone.clear();
  EXPECT_EQ(e.remove_due(200, gone), 200u);  // nothing due: nothing changes
  EXPECT_TRUE(gone.empty());
  EXPECT_EQ(e.remove_due(UINT64_MAX, gone), std::nullopt);
  EXPECT_EQ(gone.size(), 2u);
  EXPECT_TRUE(e.empty());
  EXPECT_EQ(e.earliest(), ~uint64_t{1});  // as a new table
  e.insert("z", 7);
  EXPECT_TRUE(e.any_due(8));
}

TEST(Expiries, RemovingDueFieldsInSlicesTakesEachOnceAndEndsExact) {
  Expiries e;
  for (int i = 0; i < 10; ++i) e.insert("due" + std::to_string(i), 100 + i);
  e.insert("later", 500);
  e.insert("latest", 900);
  std::vector<std::string> gone;
  int slices = 0;
  for (Expiries::DueSlice s{true, std::nullopt}; s.more; ++slices) {
    const std::size_t before = gone.size();
    s = e.remove_due_up_to(200, 4, gone);
    EXPECT_LE(gone.size() - before, 4u);
    // Cut short, the bound still says something may be due, and is not taken
    // for the exact earliest deadline.
    if (s.more) { EXPECT_TRUE(e.any_due(200)); }
    if (!s.more) { EXPECT_EQ(s.next, 500u); }
  }
  EXPECT_EQ(slices, 3);
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(std::unique(gone.begin(), gone.end()), gone.end());
  EXPECT_EQ(gone.size(), 10u);
  EXPECT_EQ(e.size(), 2u);
  EXPECT_EQ(e.earliest(), 1001u);  // exact at 500
  EXPECT_FALSE(e.any_due(500));
  // A slice of nothing due ends at once; a limit of 0 only says whether any is.
  EXPECT_FALSE(e.remove_due_up_to(200, 4, gone).more);
  EXPECT_TRUE(e.remove_due_up_to(600, 0, gone).more);
  EXPECT_EQ(gone.size(), 10u);
}

TEST(Expiries, ReplacingADeadline) {
  struct Case {
    const char* what;
    uint64_t first, other, replacement;
    uint64_t word;
  };
  const Case cases[] = {
      // a=100 earliest, b=300; a moves later: exact bit cleared, B stays
      {"earliest moved later", 100, 300, 500, 200},
      // a=100, b=300; a moves earlier: exact at the new deadline
      {"earliest moved earlier", 100, 300, 50, 101},
      // b (not the earliest) moves later: bound untouched
      {"other field moved", 300, 100, 400, 201},
  };
  for (const Case& c : cases) {
    Expiries e;
    e.insert("a", c.first);
    e.insert("b", c.other);
    e.insert("a", c.replacement);
    EXPECT_EQ(e.earliest(), c.word) << c.what;
    EXPECT_EQ(e.size(), 2u) << c.what;
    EXPECT_EQ(*e.deadline_of("a"), c.replacement) << c.what;
  }
}

TEST(Expiries, FarDeadlinesNeverSetTheExactBit) {
  for (uint64_t d : {TOP - 1, TOP, UINT64_MAX}) {
    Expiries e;
    e.insert("f", d);
    EXPECT_EQ(e.earliest(), 2 * (TOP - 2)) << d;
    EXPECT_FALSE(e.look_for_due(d)) << d;  // equal to now: not due
    EXPECT_EQ(e.earliest() & 1, 0u) << d;
  }
  Expiries e;
  e.insert("f", TOP - 2);  // the largest deadline that can be exact
  EXPECT_EQ(e.earliest(), 2 * (TOP - 2) + 1);
}

TEST(Expiries, LowerDeadlineUnderInexactBoundBecomesExact) {
  Expiries e;
  e.insert("a", 100);
  e.insert("b", 300);
  e.remove("a");                // inexact at 100
  e.insert("c", 80);            // below the bound: the new smallest
  EXPECT_EQ(e.earliest(), 161u);
  EXPECT_TRUE(e.any_due(81));   // exact bound below now: due without a scan
}

// The latest bound against a brute-force answer, over random inserts,
// replacements, removals and removals of due deadlines (whole and in
// slices), near and far deadlines: all_due never says "all due" while a
// deadline is live, nor the other way round, and a table with a live latest
// deadline answers without a walk once its bound is exact.
TEST(Expiries, AllDueAgreesWithEveryDeadlineWhateverChangedIt) {
  std::mt19937_64 rng(20261219);
  for (int round = 0; round < 300; ++round) {
    Expiries e;
    std::vector<std::string> names;
    for (int step = 0; step < 60; ++step) {
      const std::string name = "f" + std::to_string(rng() % 12);
      const uint64_t roll = rng() % 10;
      const uint64_t deadline = roll == 0 ? UINT64_MAX - rng() % 3 : 50 + rng() % 100;
      switch (rng() % 5) {
        case 0:
        case 1: e.insert(name, deadline); break;
        case 2: e.remove(name); break;
        case 3: names.clear(); e.remove_due(50 + rng() % 100, names); break;
        default: names.clear(); e.remove_due_up_to(50 + rng() % 100, 1 + rng() % 3, names); break;
      }
      for (uint64_t now : {uint64_t{0}, uint64_t{75}, uint64_t{100}, uint64_t{149}, uint64_t{150}}) {
        bool expected = !e.empty();
        for (const auto& [n, d] : e.deadlines()) expected = expected && d < now;
        ASSERT_EQ(e.all_due(now), expected) << "round " << round << " step " << step << " now " << now;
      }
    }
  }
  Expiries e;
  for (int i = 0; i < 1000; ++i) e.insert("due" + std::to_string(i), 10);
  e.insert("live", 500);
  EXPECT_EQ(e.latest(), 2 * 500 + 1) << "exact, so all_due(100) reads one word";
  EXPECT_FALSE(e.all_due(100));
  EXPECT_TRUE(e.remove("live"));
  EXPECT_TRUE(e.all_due(100)) << "the bound, now inexact, is repaired by a scan";
  EXPECT_EQ(e.latest(), 2 * 10 + 1);
}

TEST(HashInner, LiveFieldsLeaveOutOnlyFieldsBelowNow) {
  HashInner h;
  for (auto f : {"a", "b", "c", "d"}) h.fields.insert(f, ElemBytes(std::string(f) + "v"));
  h.expiries.insert("a", 99);
  h.expiries.insert("b", 100);  // equal to now: live
  h.expiries.insert("d", 101);
  FieldMap live = h.live_fields(100);
  EXPECT_EQ(names(live), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_TRUE(live.find("b")->same_allocation(*h.fields.find("b")));
  EXPECT_EQ(h.fields.size(), 4u);  // source unchanged
  EXPECT_FALSE(h.expiries.look_for_due(99));
  EXPECT_TRUE(h.expiries.look_for_due(100));
}

TEST(HashInner, AllDueOnlyWhenEveryFieldHasADeadlineBelowNow) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, uint64_t>> deadlines;  // fields a and b
    bool all_due;
  };
  const std::vector<Case> cases = {
      {"both below now", {{"a", 99}, {"b", 50}}, true},
      {"one equal to now is live", {{"a", 99}, {"b", 100}}, false},
      {"one without a deadline", {{"a", 99}}, false},
      {"a deadline of a field not held stands for no field", {{"a", 99}, {"x", 10}}, false},
      {"none due", {{"a", 200}, {"b", 300}}, false},
  };
  for (const Case& c : cases) {
    HashInner h;
    h.fields.insert("a", ElemBytes("1"));
    h.fields.insert("b", ElemBytes("2"));
    for (const auto& [name, d] : c.deadlines) h.expiries.insert(name, d);
    EXPECT_EQ(h.all_due(100), c.all_due) << c.what;
  }
  EXPECT_FALSE(HashInner{}.all_due(100)) << "no fields";
}

TEST(HashInner, EvictFieldDropsValueAndDeadline) {
  HashInner h;
  h.fields.insert("a", ElemBytes("1"));
  h.fields.insert("b", ElemBytes("2"));
  h.expiries.insert("a", 10);
  EXPECT_EQ(h.evict_field("a")->view(), "1");
  EXPECT_FALSE(h.expiries.deadline_of("a"));
  EXPECT_TRUE(h.expiries.empty());
  EXPECT_FALSE(h.evict_field("a"));
  EXPECT_EQ(h.fields.size(), 1u);
}

}  // namespace
}  // namespace velmor::types
