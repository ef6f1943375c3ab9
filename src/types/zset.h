// zset: the representation of a sorted set (kind 6): member -> score, and every
// (score, member) pair in rank order (see types/zset_tree.h for the order).
//
// Representation: one heap entry per member (its score and its shared bytes),
// reached through a hash index by member bytes and an order-statistic tree in
// rank order; both hold the entry's address (the tree beside the score's sort
// key), which keeps a member well below the memory of a pair copied into each
// index, while ranks and by-index access cost one tree descent.
//
// Callers: the sorted-set and geo commands, the snapshot and RDB readers, under
// the value's lock (exclusive for `insert`, `insert_new`, `rescore` and
// `remove`). Invariant between calls: the index and the tree hold the same
// entries, which the set owns; an entry's score changes only while it is out
// of the tree.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "types/elem_bytes.h"
#include "types/zset_tree.h"

namespace velmor::types {

// Member-bytes hash and equality over entries, looked up by plain bytes.
struct EntryHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return ElemHash{}(s); }
  std::size_t operator()(const ZEntry* e) const noexcept { return ElemHash{}(e->member.view()); }
};
struct EntryEq {
  using is_transparent = void;
  static std::string_view bytes(std::string_view s) noexcept { return s; }
  static std::string_view bytes(const ZEntry* e) noexcept { return e->member.view(); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return bytes(a) == bytes(b);
  }
};

class SortedSetInner {
 public:
  using Index = absl::flat_hash_set<ZEntry*, EntryHash, EntryEq>;
  using Tree = ZTree;

  // Rank order, read-only: iterates `const ZEntry&` lowest first; ranks count
  // from 0 at the lowest entry.
  class Order {
   public:
    using iterator = ZTree::iterator;
    using const_iterator = iterator;
    using reverse_iterator = std::reverse_iterator<iterator>;

    explicit Order(const Tree& t) noexcept : t_(&t) {}
    iterator begin() const { return t_->begin(); }
    iterator end() const { return t_->end(); }
    reverse_iterator rbegin() const { return reverse_iterator(end()); }
    reverse_iterator rend() const { return reverse_iterator(begin()); }
    // The first entry not below `k`, and the first entry above it.
    iterator lower_bound(const ZKey& k) const { return t_->lower_bound(k); }
    iterator upper_bound(const ZKey& k) const { return t_->upper_bound(k); }
    iterator find(const ZKey& k) const { return t_->find(k); }
    // The first entry not below `k`, with the number of entries below `k`.
    ZTree::Ranked lower_bound_ranked(const ZKey& k) const { return t_->lower_bound_ranked(k); }
    // The number of entries below `k`, and not above it.
    std::size_t rank_below(const ZKey& k) const { return t_->rank_below(k); }
    std::size_t rank_not_above(const ZKey& k) const { return t_->rank_not_above(k); }
    // The entry of rank r, or end() when r >= size().
    iterator at(std::size_t r) const { return t_->at(r); }
    std::size_t size() const noexcept { return t_->size(); }
    bool empty() const noexcept { return t_->empty(); }

   private:
    const Tree* t_;
  };

  SortedSetInner() = default;
  // A moved-from set is empty (it owned its entries).
  SortedSetInner(SortedSetInner&& o) noexcept;
  SortedSetInner& operator=(SortedSetInner&& o) noexcept;
  SortedSetInner(const SortedSetInner&) = delete;
  SortedSetInner& operator=(const SortedSetInner&) = delete;
  ~SortedSetInner();

  // Adds the member or changes its score; an existing member is taken out of
  // rank order and put back even when the score is unchanged.
  void insert(ElemBytes member, double score);
  // Moves an existing member to `score` (no allocation); false when the member
  // is not in the set.
  bool rescore(std::string_view member, double score);
  // The write path's pair of one lookup and one change: `find` the member's
  // entry (nullptr when absent), then `rescore` it or `insert_new` the member.
  const ZEntry* find(std::string_view member) const;
  // REQUIRES: e is an entry of this set.
  void rescore(const ZEntry* e, double score);
  // REQUIRES: the member is not in the set.
  void insert_new(ElemBytes member, double score);
  // Removes the member; whether it was there.
  bool remove(std::string_view member);
  std::optional<double> score_of(std::string_view member) const;
  // The member's rank (entries below it) and score; nothing when absent.
  std::optional<std::pair<std::size_t, double>> rank_of(std::string_view member) const;

  std::size_t size() const noexcept { return index_.size(); }
  bool empty() const noexcept { return index_.empty(); }
  std::size_t element_count() const noexcept { return index_.size(); }
  // Every entry, in no particular order.
  const Index& entries() const noexcept { return index_; }
  Order order() const noexcept { return Order(tree_); }

  // Entries copied; member handles shared (one more reference).
  SortedSetInner deep_clone() const;

 private:
  void clear() noexcept;

  Index index_;
  Tree tree_;
};

}  // namespace velmor::types
