// zset: the representation of a sorted set (kind 6): member -> score, and every
// (score, member) pair in rank order.
//
// Rank order: by score as a total order (every NaN equals every other NaN and
// ranks above every number; -0.0 equals +0.0), then by member bytes (unsigned,
// a prefix first).
//
// Representation: one heap entry per member (its score and its shared bytes),
// reached through a hash index by member bytes and an ordered tree in rank
// order; both hold only the entry's address, which keeps a member at about a
// third of the memory of a pair copied into each index.
//
// Callers: the sorted-set and geo commands, the snapshot and RDB readers, under
// the value's lock (exclusive for `insert`, `rescore` and `remove`). Invariant
// between calls: the index and the tree hold the same entries, which the set
// owns; an entry's score changes only while it is out of the tree.
#pragma once

#include <compare>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "absl/container/btree_set.h"
#include "absl/container/flat_hash_set.h"
#include "types/elem_bytes.h"

namespace velmor::types {

// The total order of scores used by rank order.
std::weak_ordering score_order(double a, double b) noexcept;

// A member and its score: one allocation per member, owned by its set, so
// that both indexes below hold a pointer (8 bytes) instead of a copy of the
// pair. Its address never changes while the member is in the set.
struct ZEntry {
  double score;
  ElemBytes member;
};
// A pair to look up in rank order without making an element.
struct ZKey {
  double score;
  std::string_view member;
};

namespace zset_detail {
inline const ZEntry& pair_of(const ZEntry* e) noexcept { return *e; }
inline const ZEntry& pair_of(const ZEntry& e) noexcept { return e; }
inline const ZKey& pair_of(const ZKey& k) noexcept { return k; }
}  // namespace zset_detail

struct RankLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    const auto& x = zset_detail::pair_of(a);
    const auto& y = zset_detail::pair_of(b);
    auto c = score_order(x.score, y.score);
    if (c != 0) return c < 0;
    return std::string_view(x.member) < std::string_view(y.member);
  }
};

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
  using Tree = absl::btree_set<ZEntry*, RankLess>;

  // Rank order, read-only: iterates `const ZEntry&` lowest first.
  class Order {
   public:
    class iterator {
     public:
      using iterator_category = std::bidirectional_iterator_tag;
      using value_type = ZEntry;
      using difference_type = std::ptrdiff_t;
      using pointer = const ZEntry*;
      using reference = const ZEntry&;
      iterator() = default;
      explicit iterator(Tree::const_iterator it) : it_(it) {}
      reference operator*() const noexcept { return **it_; }
      pointer operator->() const noexcept { return *it_; }
      iterator& operator++() {
        ++it_;
        return *this;
      }
      iterator operator++(int) {
        iterator t = *this;
        ++it_;
        return t;
      }
      iterator& operator--() {
        --it_;
        return *this;
      }
      iterator operator--(int) {
        iterator t = *this;
        --it_;
        return t;
      }
      friend bool operator==(const iterator& a, const iterator& b) { return a.it_ == b.it_; }

     private:
      Tree::const_iterator it_;
    };
    using const_iterator = iterator;
    using reverse_iterator = std::reverse_iterator<iterator>;

    explicit Order(const Tree& t) noexcept : t_(&t) {}
    iterator begin() const { return iterator(t_->begin()); }
    iterator end() const { return iterator(t_->end()); }
    reverse_iterator rbegin() const { return reverse_iterator(end()); }
    reverse_iterator rend() const { return reverse_iterator(begin()); }
    // The first entry not below `k`.
    iterator lower_bound(const ZKey& k) const { return iterator(t_->lower_bound(k)); }
    iterator find(const ZKey& k) const { return iterator(t_->find(k)); }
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
  // Removes the member; whether it was there.
  bool remove(std::string_view member);
  std::optional<double> score_of(std::string_view member) const;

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
