// list: the representation of a list value (kind 1): a double-ended queue of
// shared element strings.
//
// Callers: the list commands, under the value's lock (shared to read, exclusive
// to change); types::deep_clone under the shared lock.
#pragma once

#include <cstddef>
#include <deque>

#include "types/elem_bytes.h"

namespace velmor::types {

struct ListInner {
  std::deque<ElemBytes> items;

  std::size_t size() const noexcept { return items.size(); }
  bool empty() const noexcept { return items.empty(); }
  std::size_t element_count() const noexcept { return items.size(); }
  // A new queue with the same item handles in the same order (one more
  // reference each); the item bytes are shared, never copied.
  ListInner deep_clone() const { return ListInner{items}; }
};

}  // namespace velmor::types
