// search::aggregate (sort): the order of aggregation rows by a list of sort
// keys, shared by SORTBY, FIRST_VALUE ... BY and COLLECT ... SORTBY.
//
// Per key, the two rows' values of the key field are compared (a missing
// field is the empty text): as numbers by the IEEE 754 total order when both
// texts are whole numbers in the expression number syntax (so -0 < 0 and NaN
// after inf), else bytewise with the shorter prefix first. A descending key
// reverses its result; the first key that differs decides. Sorts are stable.
//
// Concurrency: pure functions on the caller's rows.
//
// Hot path: SORTBY of every aggregation. The sorts read each row's key
// values once (one lookup and one number parse per row and key) and then
// compare the readings; with a row limit they keep only the best rows in a
// bounded heap instead of sorting all of them.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "search/aggregate/value.h"

namespace velmor::search::aggregate {

struct SortKey {
  std::string field;  // without leading "@"
  bool ascending = true;
  friend bool operator==(const SortKey&, const SortKey&) = default;
};
using SortKeys = std::vector<SortKey>;

std::weak_ordering compare_rows(const Row& a, const Row& b, const SortKeys& keys);

// Sort keys from words: each word is a field (leading "@" removed); a
// following ASC or DESC (any case) sets its direction and is consumed.
SortKeys parse_sort_keys(std::span<const std::string_view> words);

// Sorts the references stably by compare_rows.
void sort_rows(std::vector<const Row*>& rows, const SortKeys& keys);

// SORTBY's work: a stable sort of the rows (skipped when `sort` is false or
// there are no keys), then the first `max` kept when given. With a `max`
// below the row count only the rows kept are ordered.
void sort_and_cut(std::vector<Row>& rows, const SortKeys& keys, std::optional<uint64_t> max, bool sort);

}  // namespace velmor::search::aggregate
