// types/array: the representation of an array value (`ArrayInner`, value kind
// 10): a sparse array of byte strings indexed by 64-bit positions.
//
// The items live in one ordered store (`ArrayElements`, types/array_elements.h:
// item bytes packed per chunk of neighbouring positions). Beside it the array
// keeps a directory
// with one `ArraySlice` per slice of positions that holds items, recording the
// shape a slice-based array would give that slice: a small sparse list while
// it holds few items, a dense power-of-two window once it holds more. The
// shapes never change which items are stored or what a read returns; ARINFO
// reports them, so their rules are exact and must not be "improved".
//
// Callers: the array commands and the snapshot/RDB readers build arrays
// (default construction is the empty array), store items with `set`, prepare
// runs of writes with `promote_for_range`, and after removing items from
// `elements` themselves report the removals per slice with `shape_removed`.
// Reads walk `elements` directly; the views they get stay valid while the
// array's lock is held and the array unchanged. The value model copies with
// `deep_clone`.
//
// Concurrency: an `ArrayInner` sits in a shared object behind that object's
// reader/writer lock; `set`, `promote_for_range` and `shape_removed` run under
// its write lock, `promoted`, `deep_clone` and reads under at least its read
// lock. The three settings are relaxed atomics read once per operation: a
// CONFIG SET takes effect at the next operation, even between two items of
// one command.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <string_view>

#include "absl/container/btree_map.h"
#include "types/array_elements.h"

namespace velmor::types {

// Positions per slice given to new arrays (array-slice-size; a power of two).
// An existing array keeps the `slice_size` it was made with.
extern std::atomic<uint32_t> ARRAY_SLICE_SIZE;
inline constexpr uint32_t ARRAY_SLICE_SIZE_DEFAULT = 4096;
// Most items a sparse slice holds (array-sparse-kmax); 0 makes every slice
// dense from its first item.
extern std::atomic<uint32_t> ARRAY_SPARSE_KMAX;
inline constexpr uint32_t ARRAY_SPARSE_KMAX_DEFAULT = 10;
// Item count at or below which a dense slice may turn sparse again
// (array-sparse-kmin). Configuration keeps it below a non-zero kmax.
extern std::atomic<uint32_t> ARRAY_SPARSE_KMIN;
inline constexpr uint32_t ARRAY_SPARSE_KMIN_DEFAULT = 5;

// The recorded shape of one slice. Four u32 in this order; `start` doubles as
// a sparse slice's capacity, as ARINFO reads it.
struct ArraySlice {
  static constexpr uint32_t SPARSE = 0;
  static constexpr uint32_t DENSE = 1;

  uint32_t kind = SPARSE;
  uint32_t start = 0;  // dense: first offset of the window; sparse: capacity
  uint32_t len = 0;    // dense: window length; sparse: 0
  uint32_t count = 0;  // items of the slice (0 only ahead of a range write)

  static constexpr ArraySlice sparse(uint32_t capacity, uint32_t count) {
    return ArraySlice{SPARSE, capacity, 0, count};
  }
  static constexpr ArraySlice dense(uint32_t start, uint32_t len, uint32_t count) {
    return ArraySlice{DENSE, start, len, count};
  }
  bool is_dense() const { return kind == DENSE; }
  // REQUIRES: !is_dense()
  uint32_t capacity() const {
    assert(!is_dense());
    return start;
  }

  friend bool operator==(const ArraySlice&, const ArraySlice&) = default;
};
static_assert(sizeof(ArraySlice) == 16);

class ArrayInner {
 public:
  using Elements = ArrayElements;
  using Directory = absl::btree_map<uint64_t, ArraySlice>;

  // The empty array, with the slice size now in force.
  ArrayInner() = default;
  ArrayInner(ArrayInner&&) noexcept = default;
  ArrayInner& operator=(ArrayInner&&) noexcept = default;
  ~ArrayInner() = default;

  // An independent copy: the items' chunks, the directory and every scalar.
  ArrayInner deep_clone() const { return ArrayInner(*this); }

  // Stores a copy of `item` at `p`. True when p was empty (the slice's shape
  // is updated and its count raised); false when an item was replaced
  // (directory as is).
  bool set(uint64_t p, std::string_view item);

  // The dense shape for slice `i` from the first and last items present in it;
  // `count` is left 0 for the caller to fill.
  ArraySlice promoted(uint64_t i) const;

  // Turns the sparse slices of [first, last] dense ahead of a run of `set`s
  // that fills the range, and makes dense (count 0) the empty slices the run
  // will fill past kmax. Nothing when kmax is 0 or first > last.
  // The range must be one the caller is about to write: every empty slice in
  // it may get a directory entry.
  void promote_for_range(uint64_t first, uint64_t last);

  // Records that `removed` items of slice `i` have left `elements`: lowers the
  // count (not below 0), drops the entry at 0, and turns a dense slice back
  // sparse when it holds few items and the dense window costs more.
  void shape_removed(uint64_t i, uint32_t removed);

  // Positions per slice as used in divisions (a stored 0 counts as 1).
  uint64_t slice_span() const { return slice_size == 0 ? 1 : slice_size; }
  uint64_t slice_of(uint64_t p) const { return p / slice_span(); }

  // Items held (diagnostics, MEMORY USAGE, lazy-free sizing).
  std::size_t element_count() const { return elements.size(); }

  Elements elements;
  Directory directory;  // one entry per slice holding an item
  uint32_t slice_size = ARRAY_SLICE_SIZE.load(std::memory_order_relaxed);
  uint64_t next_insert_index = 0;  // insertion cursor of the array commands
  std::optional<uint64_t> ring_size;  // state of the array commands; never 0

 private:
  // Copies go through deep_clone so that a whole-array copy is never implicit.
  ArrayInner(const ArrayInner&) = default;
  ArrayInner& operator=(const ArrayInner&) = default;
};

}  // namespace velmor::types
