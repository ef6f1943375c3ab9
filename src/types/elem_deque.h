// elem_deque: the double-ended sequence of element handles a list value keeps.
//
// One contiguous buffer holds the handles with free slots at both ends, so a
// list of a few elements costs one small allocation (a node-based deque costs
// a 512-byte node and its map even for one element), and iterators are plain
// pointers. Pushing at either end is amortised constant time: an end that is
// full re-centres the handles in a buffer of the same size while they fill at
// most half of it, and doubles the buffer otherwise. A middle insert or erase
// moves the shorter side. A buffer left less than one eighth full (above 64
// slots) is cut down, and an empty one given back, so memory follows the size.
//
// Handles are moved between places by copying their bytes: a handle is an
// address and a length with no pointer into itself, so its bytes are the
// handle wherever they sit.
//
// Any change of the size may move every handle: iterators and references are
// valid only until the next change. Not thread-safe (the list's value lock
// guards it).
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <utility>

#include "types/elem_bytes.h"

namespace velmor::types {

class ElemDeque {
 public:
  using value_type = ElemBytes;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = ElemBytes&;
  using const_reference = const ElemBytes&;
  using pointer = ElemBytes*;
  using const_pointer = const ElemBytes*;
  using iterator = ElemBytes*;
  using const_iterator = const ElemBytes*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  ElemDeque() noexcept = default;
  ElemDeque(std::initializer_list<ElemBytes> items) { insert(end(), items.begin(), items.end()); }
  // Another handle to each element (the bytes are shared), in a buffer of
  // exactly the size.
  ElemDeque(const ElemDeque& o);
  ElemDeque(ElemDeque&& o) noexcept
      : buf_(std::exchange(o.buf_, nullptr)), b_(std::exchange(o.b_, nullptr)),
        e_(std::exchange(o.e_, nullptr)), cap_(std::exchange(o.cap_, nullptr)) {}
  ElemDeque& operator=(ElemDeque o) noexcept {
    swap(o);
    return *this;
  }
  ~ElemDeque() { clear(); }

  size_type size() const noexcept { return static_cast<size_type>(e_ - b_); }
  bool empty() const noexcept { return b_ == e_; }
  // Handles the buffer holds without growing.
  size_type capacity() const noexcept { return static_cast<size_type>(cap_ - buf_); }

  iterator begin() noexcept { return b_; }
  iterator end() noexcept { return e_; }
  const_iterator begin() const noexcept { return b_; }
  const_iterator end() const noexcept { return e_; }
  const_iterator cbegin() const noexcept { return b_; }
  const_iterator cend() const noexcept { return e_; }
  reverse_iterator rbegin() noexcept { return reverse_iterator(e_); }
  reverse_iterator rend() noexcept { return reverse_iterator(b_); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(e_); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(b_); }

  // REQUIRES (all four): the index is below size(), or the sequence is not empty.
  ElemBytes& operator[](size_type i) noexcept { return b_[i]; }
  const ElemBytes& operator[](size_type i) const noexcept { return b_[i]; }
  ElemBytes& front() noexcept { return *b_; }
  const ElemBytes& front() const noexcept { return *b_; }
  ElemBytes& back() noexcept { return e_[-1]; }
  const ElemBytes& back() const noexcept { return e_[-1]; }

  template <typename... Args>
  ElemBytes& emplace_back(Args&&... args) {
    ElemBytes made(std::forward<Args>(args)...);
    if (e_ == cap_) open(size(), 1);
    else ++e_;
    return *new (e_ - 1) ElemBytes(std::move(made));
  }
  template <typename... Args>
  ElemBytes& emplace_front(Args&&... args) {
    ElemBytes made(std::forward<Args>(args)...);
    if (b_ == buf_) open(0, 1);
    else --b_;
    return *new (b_) ElemBytes(std::move(made));
  }
  void push_back(const ElemBytes& x) { emplace_back(x); }
  void push_back(ElemBytes&& x) { emplace_back(std::move(x)); }
  void push_front(const ElemBytes& x) { emplace_front(x); }
  void push_front(ElemBytes&& x) { emplace_front(std::move(x)); }
  // REQUIRES (both): not empty.
  void pop_front() noexcept {
    (b_++)->~ElemBytes();
    shrink_if_sparse();
  }
  void pop_back() noexcept {
    (--e_)->~ElemBytes();
    shrink_if_sparse();
  }

  // Inserts the element before `pos`; the position of the new element.
  template <typename... Args>
  iterator emplace(const_iterator pos, Args&&... args) {
    ElemBytes made(std::forward<Args>(args)...);
    const size_type at = static_cast<size_type>(pos - b_);
    open(at, 1);
    new (b_ + at) ElemBytes(std::move(made));
    return b_ + at;
  }
  iterator insert(const_iterator pos, const ElemBytes& x) { return emplace(pos, x); }
  iterator insert(const_iterator pos, ElemBytes&& x) { return emplace(pos, std::move(x)); }
  // Inserts copies of [first, last) before `pos`, in order (a forward range
  // that is not part of this sequence). The position of the first inserted.
  template <typename It>
  iterator insert(const_iterator pos, It first, It last) {
    const size_type at = static_cast<size_type>(pos - b_);
    const auto n = static_cast<size_type>(std::distance(first, last));
    if (n == 0) return b_ + at;
    open(at, n);
    ElemBytes* p = b_ + at;
    for (; first != last; ++first) new (p++) ElemBytes(*first);
    return b_ + at;
  }

  // Removes [first, last); the position of the element after them.
  iterator erase(const_iterator first, const_iterator last) noexcept;
  iterator erase(const_iterator pos) noexcept { return erase(pos, pos + 1); }
  // Removes every element and gives the buffer back.
  void clear() noexcept;
  // Room for `n` handles in all, the free slots after the elements.
  void reserve(size_type n);
  void swap(ElemDeque& o) noexcept {
    std::swap(buf_, o.buf_);
    std::swap(b_, o.b_);
    std::swap(e_, o.e_);
    std::swap(cap_, o.cap_);
  }
  friend void swap(ElemDeque& a, ElemDeque& b) noexcept { a.swap(b); }

 private:
  // Makes `n` unconstructed slots at index `at` (0..size()), moving the
  // shorter side when that end has room; the sequence then counts them.
  void open(size_type at, size_type n);
  // Moves the handles to a new buffer of `cap` slots, `front` of them free
  // before the elements and `n` free slots at index `at`.
  void relocate(size_type cap, size_type front, size_type at, size_type n);
  void shrink_if_sparse() noexcept;

  ElemBytes* buf_ = nullptr;  // the buffer
  ElemBytes* b_ = nullptr;    // the first element
  ElemBytes* e_ = nullptr;    // past the last element
  ElemBytes* cap_ = nullptr;  // past the buffer
};

}  // namespace velmor::types
