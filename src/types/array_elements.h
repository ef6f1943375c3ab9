// types/array_elements: the item store of an array value (`ArrayInner::elements`):
// an ordered map from 64-bit position to bytes, laid out for dense runs.
//
// Items live in chunks. A chunk is one heap block: a small header, the items'
// position offsets (u16, ascending, relative to the chunk's base position),
// their end offsets in the byte area (u32), and the item bytes back to back in
// position order. An item therefore costs its bytes plus 6 bytes, instead of
// an allocation of its own plus an ordered-map node. The chunks sit in an
// ordered map keyed by their base position.
//
// Invariants between calls:
//  1. Every chunk holds at least one item; its base is at most its first
//     item's position and its items lie in [base, base + 65535].
//  2. All items of a chunk lie below the base of the next chunk.
//  3. A chunk of two or more items occupies at most MAX_BLOCK bytes; a single
//     item larger than that gets a chunk of its own. So an insertion or a
//     change of length moves at most MAX_BLOCK bytes.
//  4. size() is the number of items.
// Chunks that grow past MAX_BLOCK split in two by bytes; an item appended past
// a full chunk starts a new one, so ascending fills leave full chunks behind.
// Chunks left small by removals merge with a neighbour and give back room.
//
// Views handed out (`find`, iterators) point into a chunk: they stay valid
// until the next change of the store. Callers hold the array's lock
// (types/array.h) across the use of a view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "absl/container/btree_map.h"

namespace velmor::types {

class ArrayElements {
 public:
  struct Chunk;
  using Chunks = absl::btree_map<uint64_t, Chunk*>;

  // Largest block of a chunk holding two or more items (a jemalloc size class).
  static constexpr std::size_t MAX_BLOCK = 16384;
  // Widest position span of one chunk (u16 offsets).
  static constexpr uint64_t MAX_SPAN = 65536;

  ArrayElements() = default;
  ArrayElements(const ArrayElements& o);
  ArrayElements& operator=(const ArrayElements& o);
  ArrayElements(ArrayElements&& o) noexcept;
  ArrayElements& operator=(ArrayElements&& o) noexcept;
  ~ArrayElements();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The bytes at `p`, or nothing.
  std::optional<std::string_view> find(uint64_t p) const;
  bool contains(uint64_t p) const { return find(p).has_value(); }

  // Stores a copy of `bytes` at `p`. True when p held nothing before.
  bool assign(uint64_t p, std::string_view bytes);
  // Removes the item at `p`; true when there was one.
  bool erase(uint64_t p);
  // Removes every item in [lo, hi] (lo <= hi); the number removed.
  uint64_t erase_range(uint64_t lo, uint64_t hi);
  void clear();

  // REQUIRES: !empty()
  uint64_t first_position() const;
  uint64_t last_position() const;

  // Bidirectional iteration in position order; *it is (position, bytes).
  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = std::pair<uint64_t, std::string_view>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    const_iterator() = default;
    uint64_t position() const;
    std::string_view value() const;
    value_type operator*() const { return {position(), value()}; }
    const_iterator& operator++();
    const_iterator& operator--();
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++*this;
      return t;
    }
    const_iterator operator--(int) {
      const_iterator t = *this;
      --*this;
      return t;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.chunk_ == b.chunk_ && a.i_ == b.i_;
    }

   private:
    friend class ArrayElements;
    const_iterator(Chunks::const_iterator c, uint32_t i) : chunk_(c), i_(i) {}
    Chunks::const_iterator chunk_{};
    uint32_t i_ = 0;
  };

  const_iterator begin() const { return {chunks_.begin(), 0}; }
  const_iterator end() const { return {chunks_.end(), 0}; }
  // The first item at or after `p` / after `p`.
  const_iterator lower_bound(uint64_t p) const;
  const_iterator upper_bound(uint64_t p) const;

  // Number of chunks and bytes of their blocks (tests, diagnostics).
  std::size_t chunk_count() const { return chunks_.size(); }
  std::size_t block_bytes() const;
  // Checks the invariants above; false with nothing else done when one fails
  // (tests).
  bool invariants_hold() const;

 private:
  using It = Chunks::iterator;
  // Inserts a new item at `p` (known absent).
  void insert_new(uint64_t p, std::string_view bytes);
  // Splits the chunk at `it` (two or more items) in two by bytes; the
  // iterator of the left part.
  It split(It it);
  // Splits the chunk at `it` until its parts obey invariant 3.
  void settle(It it);
  // After removals from the chunk at `it`: frees it when empty, else merges
  // it with a neighbour or shrinks its block when it has become small.
  void tidy(It it);
  // Moves the chunk at `it` to base `base` (its first position or lower).
  It rebase(It it, uint64_t base);

  Chunks chunks_;
  std::size_t size_ = 0;
};

}  // namespace velmor::types
