// list: the representation of a list value (kind 1): a double-ended sequence
// of shared element strings (types::ElemDeque).
//
// Callers: the list commands, under the value's lock (shared to read, exclusive
// to change); types::deep_clone under the shared lock.
#pragma once

#include <cstddef>
#include <vector>

#include "types/elem_bytes.h"
#include "types/elem_deque.h"

namespace velmor::types {

struct ListInner {
  ElemDeque items;

  std::size_t size() const noexcept { return items.size(); }
  bool empty() const noexcept { return items.empty(); }
  std::size_t element_count() const noexcept { return items.size(); }
  // Appends the packer's elements in order (a list being loaded).
  void append(ElemPacker& p) {
    thread_local std::vector<ElemBytes> handles;
    handles.clear();
    p.take(handles);
    // A list loaded in one piece gets a buffer of its exact size; later
    // pieces grow it as pushes do.
    if (items.empty()) items.reserve(handles.size());
    for (ElemBytes& e : handles) items.push_back(std::move(e));
    handles.clear();
  }
  // A new queue with the same item handles in the same order (one more
  // reference each); the item bytes are shared, never copied.
  ListInner deep_clone() const { return ListInner{items}; }
};

}  // namespace velmor::types
