// zset: the representation of a sorted set (kind 6): member -> score, and every
// (score, member) pair in rank order.
//
// Rank order: by score as a total order (every NaN equals every other NaN and
// ranks above every number; -0.0 equals +0.0), then by member bytes (unsigned,
// a prefix first).
//
// Callers: the sorted-set and geo commands, the snapshot and RDB readers, under
// the value's lock (exclusive for `insert` and `remove`). Invariant between
// calls: `scores` and `order` hold the same members, each pair in `order` with
// the member's score in `scores`.
#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "absl/container/btree_set.h"
#include "absl/container/flat_hash_map.h"
#include "types/elem_bytes.h"

namespace velmor::types {

// The total order of scores used by rank order.
std::weak_ordering score_order(double a, double b) noexcept;

// A (score, member) pair of rank order.
struct ZEntry {
  double score;
  ElemBytes member;
};
// A pair to look up in rank order without making an element.
struct ZKey {
  double score;
  std::string_view member;
};

struct RankLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    auto c = score_order(a.score, b.score);
    if (c != 0) return c < 0;
    return std::string_view(a.member) < std::string_view(b.member);
  }
};

class SortedSetInner {
 public:
  using Scores = absl::flat_hash_map<ElemBytes, double, ElemHash, ElemEq>;
  using Order = absl::btree_set<ZEntry, RankLess>;

  SortedSetInner() = default;
  SortedSetInner(SortedSetInner&&) noexcept = default;
  SortedSetInner& operator=(SortedSetInner&&) noexcept = default;
  SortedSetInner(const SortedSetInner&) = delete;
  SortedSetInner& operator=(const SortedSetInner&) = delete;

  // Adds the member or changes its score; an existing member is taken out of
  // rank order and put back even when the score is unchanged.
  void insert(ElemBytes member, double score);
  // Moves an existing member to `score` (no allocation); false when the member
  // is not in the set.
  bool rescore(std::string_view member, double score);
  // Removes the member; whether it was there.
  bool remove(std::string_view member);
  std::optional<double> score_of(std::string_view member) const;

  std::size_t size() const noexcept { return scores_.size(); }
  bool empty() const noexcept { return scores_.empty(); }
  std::size_t element_count() const noexcept { return scores_.size(); }
  const Scores& scores() const noexcept { return scores_; }
  const Order& order() const noexcept { return order_; }

  // `scores` and `order` copied; member handles shared (one more reference).
  SortedSetInner deep_clone() const;

 private:
  Scores scores_;
  Order order_;
};

}  // namespace velmor::types
