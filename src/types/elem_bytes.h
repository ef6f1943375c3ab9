// elem_bytes: the shared byte string that every collection element is made of
// (list items, hash values, set and sorted-set members, stream field names and
// values, array items).
//
// One heap allocation holds an atomic 64-bit reference count followed by the
// bytes; the handle carries the address, the length and the bytes' offset in
// the allocation, so reading the bytes never touches the allocation's head.
// Elements made one at a time have an allocation each (offset 0); an
// ElemPacker puts many short elements of a collection being built at once in
// one allocation, whose count is then the number of handles into it. Copying a handle takes one more
// reference; the bytes never change after creation, which is what lets a deep
// copy of a collection share its elements with the source. The empty string has
// no allocation. Handles move freely between threads; the count is atomic.
//
// Distinct from types::shared_bytes::SharedBytes (string values only, 32-bit count,
// slab-allocated): elements are counted by the global allocator.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::types {

class ElemBytes {
 public:
  ElemBytes() noexcept = default;
  // A new string holding a copy of `bytes` (count 1).
  explicit ElemBytes(std::string_view bytes);
  static ElemBytes make(std::string_view bytes) { return ElemBytes(bytes); }
  // A new string of `len` bytes that `fill(char* bytes)` writes before any
  // other handle can see them (nothing is called for the empty string).
  template <class Fill>
  static ElemBytes make_filled(std::size_t len, Fill&& fill) {
    ElemBytes e;
    if (len == 0) return e;
    e.p_ = allocate(len);
    e.len_ = len;
    fill(reinterpret_cast<char*>(e.p_ + 1));
    return e;
  }

  // A new element holding the `len` bytes at `from`, which lie in a block of
  // mem::map_movable that the caller gives those bytes' whole pages of up:
  // they are moved into the element, not copied (see mem::move_out). None
  // when they cannot be (nothing changed then). REQUIRES: 0 < len < 2^32.
  static std::optional<ElemBytes> take_pages(const char* from, std::size_t len);

  ElemBytes(const ElemBytes& o) noexcept : p_(o.p_), len_(o.len_) {
    if (p_) retain(p_);
  }
  ElemBytes(ElemBytes&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), len_(std::exchange(o.len_, 0)) {}
  ElemBytes& operator=(const ElemBytes& o) noexcept {
    if (o.p_) retain(o.p_);
    Head* old = std::exchange(p_, o.p_);
    len_ = o.len_;
    if (old) release(old);
    return *this;
  }
  ElemBytes& operator=(ElemBytes&& o) noexcept {
    if (this != &o) {
      Head* old = std::exchange(p_, std::exchange(o.p_, nullptr));
      len_ = std::exchange(o.len_, 0);
      if (old) release(old);
    }
    return *this;
  }
  ~ElemBytes() {
    if (p_) release(p_);
  }

  const char* data() const noexcept {
    return p_ ? reinterpret_cast<const char*>(p_ + 1) + (len_ >> 32) : "";
  }
  std::size_t size() const noexcept { return len_ & 0xFFFF'FFFFu; }
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }
  // Whether both handles share one copy of the bytes (tests: "shared, not
  // copied").
  bool same_allocation(const ElemBytes& o) const noexcept { return p_ == o.p_ && len_ == o.len_; }
  // The holders of the allocation: for a packed element, of every element in it.
  uint64_t ref_count() const noexcept {
    return p_ ? p_->refs.load(std::memory_order_relaxed) & COUNT_MASK : 0;
  }
  // Where the count lies (tests: it must be naturally aligned).
  const void* count_address() const noexcept { return p_; }

  friend bool operator==(const ElemBytes& a, const ElemBytes& b) noexcept {
    return (a.p_ == b.p_ && a.len_ == b.len_) || a.view() == b.view();
  }
  friend bool operator==(const ElemBytes& a, std::string_view b) noexcept { return a.view() == b; }
  // Unsigned byte order; a prefix sorts first.
  friend auto operator<=>(const ElemBytes& a, const ElemBytes& b) noexcept {
    return a.view() <=> b.view();
  }
  template <typename H>
  friend H AbslHashValue(H h, const ElemBytes& e) {
    return H::combine(std::move(h), e.view());
  }

 private:
  // The count, with bit 62 set for an element that took a block's pages
  // (take_pages): the block is its own mapping, its size in the word after
  // the count.
  struct Head {
    std::atomic<uint64_t> refs;
  };
  static constexpr uint64_t TAKEN = uint64_t{1} << 62;
  static constexpr uint64_t COUNT_MASK = TAKEN - 1;
  friend class ElemPacker;
  // A handle to `len` bytes at `offset` in `h`, taking over one of its counts.
  ElemBytes(Head* h, uint32_t offset, uint32_t len) noexcept
      : p_(h), len_(uint64_t{offset} << 32 | len) {}
  // An allocation for `len` bytes with a count of 1. REQUIRES: 0 < len < 2^32.
  static Head* allocate(std::size_t len);
  static void retain(Head* h) noexcept;
  static void release(Head* h) noexcept;

  Head* p_ = nullptr;
  uint64_t len_ = 0;  // bits 0..31: the length; bits 32..63: the offset after the head
};

static_assert(sizeof(ElemBytes) == 16);

// Makes the elements of a collection being built in one go (a file being
// loaded): runs of consecutive short elements share one allocation and one
// count, saving an allocation and the count's eight bytes per element. A
// shared allocation lives until its last element goes, so it is kept small
// (BLOCK_BYTES): one element kept alive holds on to at most that much.
// Longer elements get an allocation of their own at once (one copy, as made
// one at a time), the empty one none.
//
// Not thread-safe; the handles it makes are ordinary handles.
class ElemPacker {
 public:
  static constexpr std::size_t BLOCK_BYTES = 4096;
  static constexpr std::size_t SHORT_MAX = 256;

  // Adds a copy of `bytes` as the next element.
  void add(std::string_view bytes) {
    if (bytes.size() > SHORT_MAX) {
      own_.emplace_back(ends_.size(), ElemBytes(bytes));
      ends_.push_back(static_cast<uint32_t>(bytes_.size()));
      return;
    }
    // Bounded by full(): 4 GiB held at once means corrupted state.
    if ((bytes_.size() + bytes.size()) >> 32) std::abort();
    bytes_.append(bytes);
    ends_.push_back(static_cast<uint32_t>(bytes_.size()));
  }
  // Adds an element made elsewhere (a long one read straight into its own
  // allocation is taken as it is).
  void add(ElemBytes&& e) {
    if (e.size() <= SHORT_MAX) {
      add(e.view());
      return;
    }
    own_.emplace_back(ends_.size(), std::move(e));
    ends_.push_back(static_cast<uint32_t>(bytes_.size()));
  }
  std::size_t size() const noexcept { return ends_.size(); }
  // Whether the caller should take what was added before adding more (bounds
  // the packer's own buffers).
  bool full() const noexcept { return bytes_.size() >= (1u << 20) || ends_.size() >= 4096; }
  // Appends the handles of every element added, in order, and empties the
  // packer (its buffers are kept for the next use).
  void take(std::vector<ElemBytes>& out);
  // Forgets what was added (a build that failed half-way); a buffer grown by
  // one very long element is given back.
  void clear() noexcept {
    if (bytes_.capacity() > (2u << 20)) std::string().swap(bytes_);
    bytes_.clear();
    ends_.clear();
    own_.clear();
  }

 private:
  std::string bytes_;  // the short elements' bytes, one after another
  std::vector<uint32_t> ends_;  // per element: its end in bytes_ (a long one adds none)
  std::vector<std::pair<std::size_t, ElemBytes>> own_;  // the long elements and their places
};

// Transparent hash and equality: maps keyed by ElemBytes are looked up with a
// plain string_view, without making an element first.
struct ElemHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept;
  std::size_t operator()(const ElemBytes& e) const noexcept { return (*this)(e.view()); }
};
struct ElemEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

}  // namespace velmor::types
