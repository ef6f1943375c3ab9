// zset_tree: the rank order of a sorted set, as an order-statistic B+tree of
// entry pointers.
//
// Rank order: by score as a total order (every NaN equals every other NaN and
// ranks above every number; -0.0 equals +0.0), then by member bytes (unsigned,
// a prefix first).
//
// Why a tree of our own: a sorted set must answer "how many entries lie before
// this one" and "which entry has rank r" (ZRANK, ZRANGE by index, LIMIT
// offsets, ZCOUNT) without walking from one end. Every inner node keeps the
// entry count of each child's subtree, so rank and select cost one descent.
// Each slot holds the entry's score as an order-preserving integer beside the
// entry's address: comparisons read member bytes only between equal scores,
// which keeps inserts and seeks from chasing a pointer at every step.
//
// Layout: entries live in leaves only; leaves are linked both ways, so an
// iterator is a (leaf, index) pair and steps in O(1) either way. A leaf keeps
// its score keys side by side (its search reads them alone) and each entry's
// address in 6 bytes; an inner node holds, for each child, its subtree count
// and, after the first, a separator that is exactly the child's first slot
// (kept exact on every change: a separator never names an entry that has left
// the tree).
//
// Memory: members cost what the leaves cost, so leaves are kept full. A full
// leaf first spills into a sibling with room; with a full sibling the two
// become three leaves two thirds full; a leaf filled at either end of the
// whole order splits off just the new slot, so ordered loads leave full
// leaves. A lone root leaf grows by steps, so a small set costs a small block.
//
// Ownership and concurrency: the tree owns its nodes, never the entries; the
// owner (SortedSetInner) guards it with the value's lock. Iterators and ranks
// are valid until the next insert or erase.
//
// Invariants between calls: leaves other than the root hold at least one slot
// and have full room; inner nodes other than the root have at least
// INNER_MAX / 4 children, and the root, if inner, at least two; every count
// equals the number of slots below; all leaves are at one depth; slots are in
// strictly increasing rank order; the root leaf, when empty, is freed.
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

#include "types/elem_bytes.h"

namespace velmor::types {

// The total order of scores used by rank order.
std::weak_ordering score_order(double a, double b) noexcept;

// A member and its score: one allocation per member, owned by its set, so
// that the member index and the tree hold a pointer instead of a copy of the
// pair. Its address never changes while the member is in the set.
struct alignas(16) ZEntry {
  double score;
  ElemBytes member;
};
// A pair to look up in rank order without making an element.
struct ZKey {
  double score;
  std::string_view member;
};

// The score as an unsigned integer of the same order: -0.0 maps as +0.0,
// every NaN to the top value, above +inf.
inline uint64_t score_key(double s) noexcept {
  if (s != s) return UINT64_MAX;
  if (s == 0) return uint64_t{1} << 63;
  const uint64_t b = std::bit_cast<uint64_t>(s);
  return (b >> 63) != 0 ? ~b : b | (uint64_t{1} << 63);
}

class ZTree {
 public:
  // A slot: an entry and its score key, as placed when the entry went in.
  struct Slot {
    uint64_t key;
    const ZEntry* entry;
  };
  // Leaf slots are stored apart: the keys side by side (a leaf's search reads
  // them alone), and each entry address in 6 bytes (see Leaf::entry).
  static constexpr uint32_t REF_BYTES = 6;
  static constexpr uint32_t LEAF_MAX = 71;   // 24 + 71 * 14 bytes: a 1 KiB block
  static constexpr uint32_t INNER_MAX = 31;  // 8 + 31 * 32 bytes: a 1 KiB block

  struct Node {
    uint32_t n;    // slots (leaf) or children (inner)
    uint16_t cap;  // slots room (leaf); INNER_MAX (inner)
    bool leaf;
  };
  struct Leaf : Node {
    Leaf* prev;
    Leaf* next;

    uint64_t* keys() noexcept { return reinterpret_cast<uint64_t*>(this + 1); }
    const uint64_t* keys() const noexcept { return reinterpret_cast<const uint64_t*>(this + 1); }
    unsigned char* refs() noexcept { return reinterpret_cast<unsigned char*>(keys() + cap); }
    const unsigned char* refs() const noexcept { return reinterpret_cast<const unsigned char*>(keys() + cap); }
    // Entries are 16-byte aligned (alignas below) and user-space addresses
    // stay under 2^52 on the platforms we run on (checked on insert), so an
    // address shifted right by 4 fits 48 bits. The 8-byte read may pass the
    // last ref by 2 bytes: every leaf block has that room.
    const ZEntry* entry(uint32_t i) const noexcept {
      uint64_t v;
      std::memcpy(&v, refs() + i * REF_BYTES, sizeof v);
      return reinterpret_cast<const ZEntry*>((v & ((uint64_t{1} << 48) - 1)) << 4);
    }
    Slot slot(uint32_t i) const noexcept { return {keys()[i], entry(i)}; }
    void put(uint32_t i, const Slot& s) noexcept {
      keys()[i] = s.key;
      const uint64_t v = reinterpret_cast<uintptr_t>(s.entry) >> 4;
      std::memcpy(refs() + i * REF_BYTES, &v, REF_BYTES);
    }
  };
  struct Inner : Node {
    uint64_t count[INNER_MAX];
    Node* child[INNER_MAX];
    Slot sep[INNER_MAX];  // sep[i] is child i's first slot, for i >= 1
  };

  // Read-only, bidirectional: iterates `const ZEntry&`.
  class iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = ZEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = const ZEntry*;
    using reference = const ZEntry&;
    iterator() = default;
    reference operator*() const noexcept { return *leaf_->entry(i_); }
    pointer operator->() const noexcept { return leaf_->entry(i_); }
    iterator& operator++() noexcept {
      if (++i_ == leaf_->n) {
        leaf_ = leaf_->next;
        i_ = 0;
      }
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator t = *this;
      ++*this;
      return t;
    }
    // REQUIRES: not the first position.
    iterator& operator--() noexcept {
      if (leaf_ == nullptr) {
        leaf_ = tree_->tail_;
        i_ = leaf_->n - 1;
      } else if (i_ == 0) {
        leaf_ = leaf_->prev;
        i_ = leaf_->n - 1;
      } else {
        --i_;
      }
      return *this;
    }
    iterator operator--(int) noexcept {
      iterator t = *this;
      --*this;
      return t;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.leaf_ == b.leaf_ && a.i_ == b.i_;
    }

   private:
    friend class ZTree;
    iterator(const ZTree* t, const Leaf* leaf, uint32_t i) noexcept : tree_(t), leaf_(leaf), i_(i) {}
    const ZTree* tree_ = nullptr;
    const Leaf* leaf_ = nullptr;  // nullptr: the end
    uint32_t i_ = 0;
  };
  using const_iterator = iterator;
  using reverse_iterator = std::reverse_iterator<iterator>;

  ZTree() = default;
  ZTree(ZTree&& o) noexcept;
  ZTree& operator=(ZTree&& o) noexcept;
  ZTree(const ZTree&) = delete;
  ZTree& operator=(const ZTree&) = delete;
  ~ZTree() { clear(); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Frees every node (not the entries).
  void clear() noexcept;

  // REQUIRES: no entry of the same member bytes is in the tree; e->score does
  // not change while e is in the tree.
  void insert(const ZEntry* e);
  // Takes e out; false when it is not in the tree (under its present score).
  bool erase(const ZEntry* e);

  iterator begin() const noexcept { return iterator(this, head_, 0); }
  iterator end() const noexcept { return iterator(this, nullptr, 0); }
  // The entry equal to `k`, or end().
  iterator find(const ZKey& k) const;
  // The first entry not below `k`, and the first entry above it.
  iterator lower_bound(const ZKey& k) const { return seek(k, false).it; }
  iterator upper_bound(const ZKey& k) const { return seek(k, true).it; }
  // The first entry not below `k` with its rank (the number of entries below
  // `k`): one descent for both.
  struct Ranked {
    iterator it;
    std::size_t rank;
  };
  Ranked lower_bound_ranked(const ZKey& k) const {
    const Found f = seek(k, false);
    return {f.it, f.rank};
  }
  // How many entries lie below `k`, and how many not above it.
  std::size_t rank_below(const ZKey& k) const { return seek(k, false).rank; }
  std::size_t rank_not_above(const ZKey& k) const { return seek(k, true).rank; }
  // The entry of rank r (0 is the lowest), or end() when r >= size().
  iterator at(std::size_t r) const;
  // The rank of an entry that is in the tree.
  // REQUIRES: e is in the tree.
  std::size_t rank_of(const ZEntry* e) const;

  // Whether every invariant above holds (tests); also checks that the counts
  // add up to size().
  bool check() const;
  // Bytes of all nodes (tests and benchmarks).
  std::size_t node_bytes() const;

 private:
  struct Probe {
    uint64_t key;
    std::string_view member;
    const ZEntry* self;  // compares equal to itself without reading bytes
  };
  struct Step {
    Inner* node;
    uint32_t i;
  };
  static constexpr int MAX_DEPTH = 40;
  struct Found {
    iterator it;
    std::size_t rank;
  };

  static int compare(const Probe& p, const Slot& s) noexcept {
    if (p.key != s.key) return p.key < s.key ? -1 : 1;
    if (p.self == s.entry) return 0;
    const int c = p.member.compare(s.entry->member.view());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  static Probe probe_of(const ZEntry* e) noexcept { return {score_key(e->score), e->member.view(), e}; }
  static Probe probe_of(const ZKey& k) noexcept { return {score_key(k.score), k.member, nullptr}; }
  // The child to descend into: the last whose separator is not above p.
  static uint32_t child_for(const Inner* in, const Probe& p) noexcept;
  // The first slot of a leaf not below p (above p with `after`).
  static uint32_t leaf_bound(const Leaf* lf, const Probe& p, bool after) noexcept;

  Found seek(const ZKey& k, bool after) const;
  static Leaf* new_leaf(uint32_t cap);
  static Inner* new_inner();
  static void free_node(Node* n) noexcept;
  static uint64_t total(const Node* n) noexcept;
  void unlink(Leaf* lf) noexcept;
  void link_after(Leaf* at, Leaf* lf) noexcept;
  // Lays out the slots of leaves ls[0..k) in order, with `extra` put at
  // combined index `at` when given, so that ls[j] holds sizes[j] of them.
  static void spread(Leaf* const* ls, uint32_t k, const Slot* extra, uint32_t at, const uint32_t* sizes) noexcept;
  // The same for two leaves, a holding `left`.
  static void spread(Leaf* a, Leaf* b, const Slot* extra, uint32_t at, uint32_t left) noexcept {
    Leaf* const ls[2] = {a, b};
    const uint32_t sizes[2] = {left, a->n + b->n + (extra != nullptr ? 1 : 0) - left};
    spread(ls, 2, extra, at, sizes);
  }
  static constexpr std::size_t leaf_bytes(uint32_t cap) noexcept { return sizeof(Leaf) + cap * (8 + REF_BYTES) + 2; }
  // The same for two inner siblings under p (b is p's child bi): children,
  // counts and separators move through p's separator of b.
  static void spread_inner(Inner* p, uint32_t bi, Inner* a, Inner* b, uint32_t left) noexcept;
  // Puts child c (subtree count `cnt`, first slot `first`) at index `at` of
  // path[level].node, splitting upward as needed.
  void add_child(Step* path, int level, uint32_t at, Node* c, uint64_t cnt, const Slot& first);
  // Takes child `at` out of path[level].node and mends underfull nodes upward.
  void drop_child(Step* path, int level, uint32_t at) noexcept;
  // Mends a leaf that fell below its minimum (path ends at its parent).
  void mend_leaf(Step* path, int depth, Leaf* lf) noexcept;
  void mend_inner(Step* path, int level) noexcept;
  bool check_node(const Node* n, int depth, int leaf_depth, const Slot* lo, const Slot* hi, uint64_t* out) const;

  Node* root_ = nullptr;
  Leaf* head_ = nullptr;
  Leaf* tail_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace velmor::types
