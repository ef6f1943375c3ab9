// elem_bytes: the shared byte string that every collection element is made of
// (list items, hash values, set and sorted-set members, stream field names and
// values, array items).
//
// One heap allocation holds an atomic 64-bit reference count followed by the
// bytes; the handle carries the address and the length, so reading the bytes
// never touches the allocation's head. Copying a handle takes one more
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
#include <string_view>
#include <utility>

namespace velmor::types {

class ElemBytes {
 public:
  ElemBytes() noexcept = default;
  // A new string holding a copy of `bytes` (count 1).
  explicit ElemBytes(std::string_view bytes);
  static ElemBytes make(std::string_view bytes) { return ElemBytes(bytes); }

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

  const char* data() const noexcept { return p_ ? reinterpret_cast<const char*>(p_ + 1) : ""; }
  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  std::string_view view() const noexcept { return {data(), len_}; }
  operator std::string_view() const noexcept { return view(); }
  // Whether both handles share one allocation (tests: "shared, not copied").
  bool same_allocation(const ElemBytes& o) const noexcept { return p_ == o.p_; }
  uint64_t ref_count() const noexcept {
    return p_ ? p_->refs.load(std::memory_order_relaxed) : 0;
  }

  friend bool operator==(const ElemBytes& a, const ElemBytes& b) noexcept {
    return a.p_ == b.p_ ? a.len_ == b.len_ : a.view() == b.view();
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
  struct Head {
    std::atomic<uint64_t> refs;
  };
  static void retain(Head* h) noexcept;
  static void release(Head* h) noexcept;

  Head* p_ = nullptr;
  std::size_t len_ = 0;
};

static_assert(sizeof(ElemBytes) == 16);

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
