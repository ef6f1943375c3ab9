#include "search/aggregate/sort.h"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <utility>

#include "base/names.h"
#include "numbers/total_order.h"

namespace velmor::search::aggregate {

namespace {

// One row's reading of one key: its text and, when the whole text is a
// number, the number as an integer that orders like the IEEE total order.
struct Reading {
  std::string_view text;
  int64_t order = 0;
  bool numeric = false;
};

Reading read_key(const Row& row, const std::string& field) {
  Reading r;
  if (const auto it = row.find(field); it != row.end()) r.text = it->second;
  if (const std::optional<double> x = read_float_text(r.text)) {
    r.order = numbers::total_order(*x);
    r.numeric = true;
  }
  return r;
}

int compare_readings(const Reading& a, const Reading& b) noexcept {
  if (a.numeric && b.numeric) return a.order < b.order ? -1 : (a.order > b.order ? 1 : 0);
  const int c = a.text.compare(b.text);  // char_traits<char>::compare is unsigned bytewise
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The readings of `count` rows under every key, row-major.
class Readings {
 public:
  Readings(const SortKeys& keys, std::size_t count) : keys_(keys) { readings_.reserve(count * keys.size()); }
  void add(const Row& row) {
    for (const SortKey& k : keys_) readings_.push_back(read_key(row, k.field));
  }
  // Orders the rows read at positions a and b; equal readings order by
  // position, which makes every sort over this comparison stable.
  bool less(std::size_t a, std::size_t b) const noexcept {
    const std::size_t n = keys_.size();
    for (std::size_t k = 0; k < n; ++k) {
      const int c = compare_readings(readings_[a * n + k], readings_[b * n + k]);
      if (c != 0) return keys_[k].ascending ? c < 0 : c > 0;
    }
    return a < b;
  }

 private:
  const SortKeys& keys_;
  std::vector<Reading> readings_;
};

// The positions of the first `keep` rows in key order, ascending.
template <class RowAt>
std::vector<std::size_t> best_positions(std::size_t count, const SortKeys& keys, std::size_t keep, RowAt row_at) {
  Readings readings(keys, count);
  for (std::size_t i = 0; i < count; ++i) readings.add(row_at(i));
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto less = [&](std::size_t a, std::size_t b) { return readings.less(a, b); };
  if (keep < count) {
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), less);
    order.resize(keep);
  } else {
    std::sort(order.begin(), order.end(), less);
  }
  return order;
}

// The first `keep` rows in key order, read in one pass that holds only the
// `keep` best readings so far (a max-heap whose top is the worst kept row).
// For keep much smaller than the row count.
std::vector<std::size_t> best_few(const std::vector<Row>& rows, const SortKeys& keys, std::size_t keep) {
  const std::size_t n = keys.size();
  struct Kept {
    std::size_t position;
    std::size_t slot;  // its readings: slots[slot * n ...]
  };
  std::vector<Reading> slots((keep + 1) * n);
  std::vector<Kept> heap;
  heap.reserve(keep + 1);
  const auto less = [&](const Kept& a, const Kept& b) {
    for (std::size_t k = 0; k < n; ++k) {
      const int c = compare_readings(slots[a.slot * n + k], slots[b.slot * n + k]);
      if (c != 0) return keys[k].ascending ? c < 0 : c > 0;
    }
    return a.position < b.position;
  };
  std::size_t spare = 0;  // the slot the next candidate is read into
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t k = 0; k < n; ++k) slots[spare * n + k] = read_key(rows[i], keys[k].field);
    const Kept candidate{i, spare};
    if (heap.size() < keep) {
      heap.push_back(candidate);
      std::push_heap(heap.begin(), heap.end(), less);
      spare = heap.size();  // slots 0 .. keep-1 fill first; slot `keep` is the spare after
      continue;
    }
    // A later row equal to the worst kept one loses: earlier rows win ties.
    if (!less(candidate, heap.front())) continue;
    std::pop_heap(heap.begin(), heap.end(), less);
    spare = heap.back().slot;
    heap.back() = candidate;
    std::push_heap(heap.begin(), heap.end(), less);
  }
  std::sort_heap(heap.begin(), heap.end(), less);
  std::vector<std::size_t> out;
  out.reserve(heap.size());
  for (const Kept& k : heap) out.push_back(k.position);
  return out;
}

}  // namespace

std::weak_ordering compare_rows(const Row& a, const Row& b, const SortKeys& keys) {
  for (const SortKey& k : keys) {
    int c = compare_readings(read_key(a, k.field), read_key(b, k.field));
    if (!k.ascending) c = -c;
    if (c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  return std::weak_ordering::equivalent;
}

SortKeys parse_sort_keys(std::span<const std::string_view> words) {
  SortKeys keys;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view field = words[i];
    while (!field.empty() && field.front() == '@') field.remove_prefix(1);
    SortKey key{std::string(field), true};
    if (i + 1 < words.size()) {
      if (base::is_word(words[i + 1], "ASC")) {
        ++i;
      } else if (base::is_word(words[i + 1], "DESC")) {
        key.ascending = false;
        ++i;
      }
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

void sort_rows(std::vector<const Row*>& rows, const SortKeys& keys) {
  if (keys.empty() || rows.size() < 2) return;
  const std::vector<std::size_t> order =
      best_positions(rows.size(), keys, rows.size(), [&](std::size_t i) -> const Row& { return *rows[i]; });
  std::vector<const Row*> sorted;
  sorted.reserve(rows.size());
  for (std::size_t i : order) sorted.push_back(rows[i]);
  rows = std::move(sorted);
}

void sort_and_cut(std::vector<Row>& rows, const SortKeys& keys, std::optional<uint64_t> max, bool sort) {
  const std::size_t keep = max && *max < rows.size() ? static_cast<std::size_t>(*max) : rows.size();
  if (!sort || keys.empty() || rows.size() < 2 || keep == 0) {
    rows.resize(keep);
    return;
  }
  // A small limit keeps a heap of the best rows; otherwise all rows are
  // read once and their positions ordered.
  const std::vector<std::size_t> order =
      keep <= rows.size() / 8 ? best_few(rows, keys, keep)
                              : best_positions(rows.size(), keys, keep,
                                               [&](std::size_t i) -> const Row& { return rows[i]; });
  std::vector<Row> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.push_back(std::move(rows[i]));
  rows = std::move(out);
}

}  // namespace velmor::search::aggregate
