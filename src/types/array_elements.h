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
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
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
  // Calls f(position, bytes) for every item in [lo, hi] in ascending order,
  // a chunk at a time (the tightest loop over items, for folds).
  template <class F>
  void for_each_in(uint64_t lo, uint64_t hi, F&& f) const;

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

// Block layout: this header, u32 ends[cap], u16 offs[cap], then `room` bytes.
// Item i occupies bytes [ends[i-1], ends[i]) (from 0 for the first item) and
// sits at position base + offs[i]. The ends come first so that they are
// aligned whatever the capacity.
struct ArrayElements::Chunk {
  uint32_t count;  // items
  uint32_t cap;    // item capacity
  uint32_t used;   // bytes in use
  uint32_t room;   // byte capacity

  static std::size_t block_size(uint64_t cap, uint64_t room) { return sizeof(Chunk) + 6 * cap + room; }
  std::size_t block() const { return block_size(cap, room); }

  uint32_t* ends() { return reinterpret_cast<uint32_t*>(this + 1); }
  const uint32_t* ends() const { return reinterpret_cast<const uint32_t*>(this + 1); }
  uint16_t* offs() { return reinterpret_cast<uint16_t*>(ends() + cap); }
  const uint16_t* offs() const { return reinterpret_cast<const uint16_t*>(ends() + cap); }
  char* bytes() { return reinterpret_cast<char*>(offs() + cap); }
  const char* bytes() const { return reinterpret_cast<const char*>(offs() + cap); }

  uint32_t start_of(uint32_t i) const { return i == 0 ? 0 : ends()[i - 1]; }
  std::string_view at(uint32_t i) const {
    const uint32_t s = start_of(i);
    return {bytes() + s, ends()[i] - s};
  }
  uint16_t last_off() const { return offs()[count - 1]; }
  // Index of the first item whose offset is at least d (d may exceed u16).
  uint32_t lower(uint64_t d) const {
    if (d > std::numeric_limits<uint16_t>::max()) return count;
    return static_cast<uint32_t>(std::lower_bound(offs(), offs() + count, static_cast<uint16_t>(d)) - offs());
  }
};

static_assert(sizeof(ArrayElements::Chunk) == 16);

template <class F>
void ArrayElements::for_each_in(uint64_t lo, uint64_t hi, F&& f) const {
  if (lo > hi) return;
  const_iterator first = lower_bound(lo);
  uint32_t i = first.i_;
  for (auto it = first.chunk_; it != chunks_.end() && it->first <= hi; ++it, i = 0) {
    const Chunk* c = it->second;
    const uint64_t base = it->first;
    const uint32_t* ends = c->ends();
    const uint16_t* offs = c->offs();
    const char* bytes = c->bytes();
    // Items of this chunk up to hi: all of them when hi lies past its span.
    const uint32_t stop = hi - base >= MAX_SPAN - 1 ? c->count : c->lower(hi - base + 1);
    uint32_t s = c->start_of(i);
    for (; i < stop; ++i) {
      const uint32_t e = ends[i];
      f(base + offs[i], std::string_view(bytes + s, e - s));
      s = e;
    }
    if (stop < c->count) return;
  }
}

// The iterator's steps are on the hot path of range walks and folds: inline.
inline uint64_t ArrayElements::const_iterator::position() const { return chunk_->first + chunk_->second->offs()[i_]; }

inline std::string_view ArrayElements::const_iterator::value() const { return chunk_->second->at(i_); }

inline ArrayElements::const_iterator& ArrayElements::const_iterator::operator++() {
  if (++i_ == chunk_->second->count) {
    ++chunk_;
    i_ = 0;
  }
  return *this;
}

inline ArrayElements::const_iterator& ArrayElements::const_iterator::operator--() {
  if (i_ == 0) {
    --chunk_;
    i_ = chunk_->second->count - 1;
  } else {
    --i_;
  }
  return *this;
}

}  // namespace velmor::types
