#include "types/elem_deque.h"

#include <algorithm>

namespace velmor::types {

namespace {

constexpr std::size_t DEQUE_MIN_SLOTS = 4;
constexpr std::size_t DEQUE_SHRINK_ABOVE = 64;

// Moves `n` handles by their bytes (see the header): the source slots are
// then unconstructed.
void move_handles(ElemBytes* to, const ElemBytes* from, std::size_t n) noexcept {
  if (n != 0) std::memmove(static_cast<void*>(to), static_cast<const void*>(from), n * sizeof(ElemBytes));
}

ElemBytes* allocate_slots(std::size_t slots) {
  return static_cast<ElemBytes*>(::operator new(slots * sizeof(ElemBytes)));
}

}  // namespace

ElemDeque::ElemDeque(const ElemDeque& o) {
  const std::size_t n = o.size();
  if (n == 0) return;
  buf_ = b_ = e_ = allocate_slots(n);
  cap_ = buf_ + n;
  for (const ElemBytes& x : o) new (e_++) ElemBytes(x);
}

void ElemDeque::clear() noexcept {
  for (ElemBytes* p = b_; p != e_; ++p) p->~ElemBytes();
  ::operator delete(static_cast<void*>(buf_));
  buf_ = b_ = e_ = cap_ = nullptr;
}

void ElemDeque::reserve(std::size_t n) {
  if (n > capacity()) relocate(n, 0, size(), 0);
}

void ElemDeque::relocate(std::size_t cap, std::size_t front, std::size_t at, std::size_t n) {
  const std::size_t size = this->size();
  ElemBytes* nb = allocate_slots(cap);
  move_handles(nb + front, b_, at);
  move_handles(nb + front + at + n, b_ + at, size - at);
  ::operator delete(static_cast<void*>(buf_));
  buf_ = nb;
  b_ = nb + front;
  e_ = b_ + size + n;
  cap_ = nb + cap;
}

void ElemDeque::open(std::size_t at, std::size_t n) {
  const std::size_t size = this->size();
  const auto front_room = static_cast<std::size_t>(b_ - buf_);
  const auto back_room = static_cast<std::size_t>(cap_ - e_);
  const bool front_side = at <= size - at;  // the front part is the shorter
  auto shift_front = [&] {
    move_handles(b_ - n, b_, at);
    b_ -= n;
  };
  auto shift_back = [&] {
    move_handles(b_ + at + n, b_ + at, size - at);
    e_ += n;
  };
  if (front_side ? front_room >= n : back_room >= n) return front_side ? shift_front() : shift_back();
  // A middle insert costs a walk of the list anyway, so the longer side may
  // move; a push at an end must not move the whole list each time.
  if (at != 0 && at != size && (front_side ? back_room >= n : front_room >= n))
    return front_side ? shift_back() : shift_front();
  const std::size_t cap = capacity();
  if (size + n <= cap / 2) {
    // Half empty: the handles go to the middle of a buffer of the same size,
    // which leaves at least a quarter of it free at each end.
    relocate(cap, (cap - size - n) / 2, at, n);
    return;
  }
  const std::size_t grown = std::max({DEQUE_MIN_SLOTS, 2 * cap, size + n});
  const std::size_t slack = grown - size - n;
  // A list grown at one end keeps growing there: the new room goes to that
  // end, the other end keeps what it had.
  std::size_t front;
  if (at == 0 && size != 0) front = std::max(slack, back_room) - back_room;
  else if (at == size) front = std::min(front_room, slack);
  else front = slack / 2;
  relocate(grown, front, at, n);
}

ElemDeque::iterator ElemDeque::erase(const_iterator first, const_iterator last) noexcept {
  const auto at = static_cast<std::size_t>(first - b_);
  const auto n = static_cast<std::size_t>(last - first);
  if (n == 0) return b_ + at;
  for (ElemBytes* p = b_ + at; p != b_ + at + n; ++p) p->~ElemBytes();
  const std::size_t after = size() - at - n;
  if (at < after) {
    move_handles(b_ + n, b_, at);
    b_ += n;
  } else {
    move_handles(b_ + at, b_ + at + n, after);
    e_ -= n;
  }
  shrink_if_sparse();
  return b_ + at;
}

void ElemDeque::shrink_if_sparse() noexcept {
  const std::size_t cap = capacity();
  const std::size_t size = this->size();
  if (size == 0 && cap != 0) {
    clear();
    return;
  }
  if (cap <= DEQUE_SHRINK_ABOVE || size >= cap / 8) return;
  const std::size_t smaller = std::max(DEQUE_MIN_SLOTS, 2 * size);
  relocate(smaller, (smaller - size) / 2, size, 0);
}

}  // namespace velmor::types
