// Row order: numbers against numbers by the total order, everything else
// bytewise; key words with their directions; stable sorts and the row limit
// that keeps only the best rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <optional>
#include <string>
#include <vector>

#include "rows_fixture.h"
#include "search/aggregate/sort.h"

namespace aggregate_sort_test {
namespace {

namespace a = velmor::search::aggregate;
using aggregate_fixture::column;
using aggregate_fixture::rows_of;

// No value leaves the field out of the row, which keeps a missing field distinct from an empty one
// in the cases below.
a::Row row_with(std::optional<std::string> v) {
  a::Row r;
  if (v) r.emplace("x", *v);
  return r;
}

// Two numbers compare by value, so 9 comes before 10 and 1.50 ties with 1.5. In "10" against "9a"
// one side is no number, so both compare as text and '1' sorts before '9'. The total order also
// places the values that plain < cannot: -nan, -inf, then -0 before 0, then inf, nan.
TEST(AggregateSort, CompareRowsByOneAscendingKey) {
  struct Case {
    std::optional<std::string> a, b;
    std::weak_ordering want;
  } cases[] = {
      {"9", "10", std::weak_ordering::less},      // numbers as numbers
      {"10", "9a", std::weak_ordering::less},     // a non-number makes both text
      {std::nullopt, "a", std::weak_ordering::less},
      {std::nullopt, "", std::weak_ordering::equivalent},  // missing reads as empty
      {"-0", "0", std::weak_ordering::less},
      {"inf", "nan", std::weak_ordering::less},
      {"-nan", "-inf", std::weak_ordering::less},
      {"1e3", "999", std::weak_ordering::greater},
      {"1.50", "1.5", std::weak_ordering::equivalent},
      {"\xc3\xa9", "z", std::weak_ordering::greater},  // bytes compare unsigned
      {"ab", "abc", std::weak_ordering::less},
  };
  const a::SortKeys asc{{"x", true}};
  const a::SortKeys desc{{"x", false}};
  for (const Case& c : cases) {
    const a::Row ra = row_with(c.a), rb = row_with(c.b);
    EXPECT_EQ(a::compare_rows(ra, rb, asc), c.want) << c.a.value_or("<none>") << " vs " << c.b.value_or("<none>");
    // 0 <=> want turns less into greater and back and leaves equivalent alone, so ties must stay
    // ties when the rows or the direction are swapped.
    EXPECT_EQ(a::compare_rows(rb, ra, asc), 0 <=> c.want);
    EXPECT_EQ(a::compare_rows(ra, rb, desc), 0 <=> c.want) << "descending reverses";
  }
}

// Both rows tie on a, so b decides, and its direction flag flips the result by itself. With a as
// the only key the rows are equivalent, and a sort has to keep their incoming order.
TEST(AggregateSort, FirstDifferingKeyDecides) {
  const a::Row r1{{"a", "1"}, {"b", "z"}};
  const a::Row r2{{"a", "1"}, {"b", "y"}};
  EXPECT_EQ(a::compare_rows(r1, r2, {{"a", true}, {"b", true}}), std::weak_ordering::greater);
  EXPECT_EQ(a::compare_rows(r1, r2, {{"a", true}, {"b", false}}), std::weak_ordering::less);
  EXPECT_EQ(a::compare_rows(r1, r2, {{"a", true}}), std::weak_ordering::equivalent);
}

// A direction word, in either letter case, applies to the key just before it. After "a DESC" a
// second DESC has no key left to modify, so it is read as a key named DESC, ascending by default.
TEST(AggregateSort, ParseSortKeys) {
  struct Case {
    std::vector<std::string_view> words;
    a::SortKeys want;
  } cases[] = {
      {{"@a", "desc", "b", "ASC"}, {{"a", false}, {"b", true}}},
      {{"a", "b"}, {{"a", true}, {"b", true}}},
      {{"@@x"}, {{"x", true}}},
      {{"a", "DESC", "DESC"}, {{"a", false}, {"DESC", true}}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(a::parse_sort_keys(c.words), c.want);
}

// Every cut of every direction gives what a stable sort of all rows and a
// truncation give; the heap path (a small limit) included.
TEST(AggregateSort, SortAndCutMatchesStableSortThenTruncate) {
  // Only seven distinct values plus missing ones over 200 rows, so nearly every cut falls inside a
  // run of equal keys, where an unstable choice of rows would show.
  std::vector<std::optional<std::string>> values;
  for (int i = 0; i < 200; ++i) values.push_back(i % 11 == 0 ? std::nullopt : std::optional(std::to_string(i % 7)));
  for (bool ascending : {true, false}) {
    for (std::optional<uint64_t> max : {std::optional<uint64_t>(), std::optional<uint64_t>(0),
                                        std::optional<uint64_t>(1), std::optional<uint64_t>(5),
                                        std::optional<uint64_t>(24), std::optional<uint64_t>(100),
                                        std::optional<uint64_t>(500)}) {
      a::Rows rows = rows_of("x", values);
      // pos records the incoming place of each row. Comparing x alone could not tell two tied rows
      // apart.
      for (std::size_t i = 0; i < rows.size(); ++i) rows[i].emplace("pos", std::to_string(i));
      const a::SortKeys keys{{"x", ascending}};
      a::Rows want = rows;
      std::stable_sort(want.begin(), want.end(),
                       [&](const a::Row& l, const a::Row& r) { return a::compare_rows(l, r, keys) < 0; });
      if (max && *max < want.size()) want.resize(*max);
      a::sort_and_cut(rows, keys, max, true);
      // With no limit, value_or(-1) prints as the largest uint64_t, 18446744073709551615.
      EXPECT_EQ(column(rows, "pos"), column(want, "pos")) << "ascending " << ascending << " max " << max.value_or(-1);
    }
  }
}

// With the last argument false the keys are ignored but the cut is still made: the first two
// incoming rows stay. With it true and no keys, the order does not change either.
TEST(AggregateSort, UnsortedCutKeepsIncomingOrder) {
  a::Rows rows = rows_of("x", {"3", "1", "2"});
  a::sort_and_cut(rows, {{"x", true}}, 2, false);
  EXPECT_EQ(column(rows, "x"), (std::vector<std::string>{"3", "1"}));
  rows = rows_of("x", {"3", "1", "2"});
  a::sort_and_cut(rows, {}, std::nullopt, true);
  EXPECT_EQ(column(rows, "x"), (std::vector<std::string>{"3", "1", "2"}));
}

// sort_rows reorders the pointers and leaves the rows in place, so the addresses show which of two
// equal rows came first: rows 1 and 3 hold "a", rows 0 and 2 hold "b".
TEST(AggregateSort, SortRowsIsStable) {
  const a::Rows rows = rows_of("x", {"b", "a", "b", "a"});
  std::vector<const a::Row*> refs;
  for (const a::Row& r : rows) refs.push_back(&r);
  a::sort_rows(refs, {{"x", true}});
  EXPECT_EQ(refs, (std::vector<const a::Row*>{&rows[1], &rows[3], &rows[0], &rows[2]}));
}

}  // namespace
}  // namespace aggregate_sort_test
