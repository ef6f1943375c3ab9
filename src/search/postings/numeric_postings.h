// search::postings (numeric_postings): the postings of one NUMERIC field:
// every document's value, and (value, document) entries in value order for
// range queries and sorting.
//
// Values are ordered by an order-preserving 64-bit code (negative infinity
// lowest, positive infinity highest, -0 = +0); entries by (code, id). They
// live in three layers, newest last:
//   sorted  a large sorted array; `sorted_live` marks the entries still
//           current;
//   frozen  values taken out of `recent` when the running merge started, to
//           be merged into `sorted` by the tidier; `frozen_dead` marks
//           entries no longer current;
//   recent  an ordered set of values written since the last merge began.
// A write touches only `recent` (a tree insertion) and at most one bit of an
// older layer, never shifting the array. A document with a non-NaN value has
// exactly one current entry; NaN is kept as the document's value but is in
// no layer, so no range or walk reaches it.
//
// Concurrency: changed under the postings write lock; `range`, `walk` and the
// accessors run under the read lock. A merge in progress changes nothing
// readers use (its output is private until it ends).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "absl/container/btree_set.h"
#include "absl/types/compare.h"
#include "search/postings/bits.h"

namespace velmor::search::postings {

struct Entry {
  uint64_t code = 0;
  uint32_t id = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
  friend auto operator<=>(const Entry& a, const Entry& b) {
    if (a.code != b.code) return a.code <=> b.code;
    return a.id <=> b.id;
  }
};

// The order-preserving code of a non-NaN value.
uint64_t value_code(double v) noexcept;
double value_of_code(uint64_t code) noexcept;

// A document's field text as a number: UTF-8, trimmed of Unicode white space,
// decimal with optional sign, fraction and exponent, or inf/infinity/nan.
std::optional<double> parse_number(std::string_view bytes);

// One three-way comparison per step of a tree search (and no branch on the
// code before the id): the tree's node searches are most of a write's cost
// once the caches are warm.
struct EntryOrder {
  absl::weak_ordering operator()(const Entry& a, const Entry& b) const noexcept {
    const unsigned __int128 x = static_cast<unsigned __int128>(a.code) << 32 | a.id;
    const unsigned __int128 y = static_cast<unsigned __int128>(b.code) << 32 | b.id;
    return x < y ? absl::weak_ordering::less : x == y ? absl::weak_ordering::equivalent : absl::weak_ordering::greater;
  }
};
using EntrySet = absl::btree_set<Entry, EntryOrder>;

struct NumericMerge {
  std::optional<Entry> resumed_after;  // last entry taken from `frozen`; none: fresh
  std::vector<Entry> out;
  Bits out_live;
  uint64_t base_position = 0;  // next index of `sorted` to take
};

// What a numeric tidy step hands over for freeing outside the lock.
struct NumericGarbage {
  std::vector<Entry> sorted;
  EntrySet frozen;
  Bits live;
  Bits dead;
};

class NumericPostings {
 public:
  void set(uint32_t id, std::optional<std::string_view> value);
  void clear(uint32_t id);
  // Starts loading what `set` and `clear` of the id read first, so that
  // several fields' cache misses overlap instead of following each other.
  void prefetch(uint32_t id) const noexcept {
    present_.prefetch(id);
    sorted_live_.prefetch(id);
    if (id < values_.size()) __builtin_prefetch(&values_[id]);
  }
  // Sets in `target` every document whose value lies in the range (the
  // target is not cleared first).
  void range(bool lower_exclusive, bool upper_exclusive, Bits& target, double lower, double upper) const;

  class Walk;
  // The current entries in value order (ascending: by code, then id;
  // descending: both descending).
  Walk walk(bool descending) const;

  // The tidier's merge limit: recent entries beyond it start a merge.
  uint64_t merge_limit() const noexcept;
  // Whether upkeep is due (a merge runs, recent past the limit, or settle).
  bool wants_upkeep() const noexcept;
  // One step of upkeep (at most 2048 entries consumed); true when it did
  // work. Replaced structures are moved into `garbage` for the caller to
  // free after the lock.
  bool tidy_step(std::vector<NumericGarbage>& garbage);

  bool present(uint32_t id) const noexcept { return present_.test(id); }
  // The document's value; meaningful only where `present`.
  double value(uint32_t id) const noexcept { return id < values_.size() ? values_[id] : 0.0; }
  uint64_t value_count() const noexcept { return value_count_; }
  const std::vector<Entry>& sorted() const noexcept { return sorted_; }
  const Bits& sorted_live() const noexcept { return sorted_live_; }
  const Bits& frozen_dead() const noexcept { return frozen_dead_; }
  const Bits& present_bits() const noexcept { return present_; }
  const EntrySet& frozen() const noexcept { return frozen_; }
  const EntrySet& recent() const noexcept { return recent_; }
  const std::optional<NumericMerge>& merge() const noexcept { return merge_; }
  bool settle() const noexcept { return settle_; }
  void set_settle() noexcept { settle_ = true; }

 private:
  std::optional<NumericMerge> merge_;
  std::vector<Entry> sorted_;
  Bits sorted_live_;
  Bits frozen_dead_;
  std::vector<double> values_;
  Bits present_;
  EntrySet frozen_;
  EntrySet recent_;
  uint64_t value_count_ = 0;
  bool settle_ = false;
};

// Two ordered streams as one: yields the head of `a` when before(a, b) and
// otherwise the head of `b` (so on equal heads, b's first). A stream has
// `std::optional<Entry> peek() const` and `void pop()`.
template <class A, class B, class Before>
class Merged {
 public:
  Merged(A a, B b, Before before) : a_(std::move(a)), b_(std::move(b)), before_(before) {}
  std::optional<Entry> peek() const {
    const std::optional<Entry> x = a_.peek(), y = b_.peek();
    if (!x) return y;
    if (!y) return x;
    return before_(*x, *y) ? x : y;
  }
  void pop() {
    const std::optional<Entry> x = a_.peek(), y = b_.peek();
    if (!x && !y) return;
    if (x && (!y || before_(*x, *y))) {
      a_.pop();
    } else {
      b_.pop();
    }
  }
  std::optional<Entry> next() {
    std::optional<Entry> e = peek();
    pop();
    return e;
  }
  // Skips n items; false when the streams ran out first.
  bool skip(uint64_t n) {
    for (; n > 0; --n) {
      if (!next()) return false;
    }
    return true;
  }
  // The n-th item from here (0: the next one), consuming those before it.
  std::optional<Entry> nth(uint64_t n) { return skip(n) ? next() : std::nullopt; }

 private:
  A a_;
  B b_;
  Before before_;
};

// A walk's streams: one layer read in one direction, stale entries skipped.
class LayerCursor {
 public:
  enum class Kind : uint8_t { Sorted, Frozen, Recent };
  LayerCursor(const NumericPostings& p, Kind kind, bool descending);
  std::optional<Entry> peek() const { return head_; }
  void pop();

 private:
  void settle();
  const NumericPostings* p_;
  Kind kind_;
  bool descending_;
  uint64_t index_ = 0;  // Sorted: entries consumed
  EntrySet::const_iterator fwd_;
  EntrySet::const_reverse_iterator back_;
  std::optional<Entry> head_;
};

struct EntryBefore {
  bool descending;
  bool operator()(const Entry& x, const Entry& y) const noexcept { return descending ? y < x : x < y; }
};

class NumericPostings::Walk
    : public Merged<Merged<LayerCursor, LayerCursor, EntryBefore>, LayerCursor, EntryBefore> {
 public:
  Walk(const NumericPostings& p, bool descending);
};

}  // namespace velmor::search::postings
