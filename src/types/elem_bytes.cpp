#include "types/elem_bytes.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "absl/hash/hash.h"

namespace velmor::types {

ElemBytes::ElemBytes(std::string_view bytes) : len_(bytes.size()) {
  if (bytes.empty()) return;
  // Elements are bounded by the request size limits far below this; a length
  // of 2^32 or more means corrupted state.
  if (bytes.size() >> 32) std::abort();
  void* mem = ::operator new(sizeof(Head) + bytes.size());
  p_ = new (mem) Head{};
  p_->refs.store(1, std::memory_order_relaxed);
  std::memcpy(reinterpret_cast<char*>(p_ + 1), bytes.data(), bytes.size());
}

void ElemBytes::retain(Head* h) noexcept {
  // 2^63 holders cannot happen with real memory; a count that large is corruption.
  if (h->refs.fetch_add(1, std::memory_order_relaxed) >> 63) std::abort();
}

void ElemBytes::release(Head* h) noexcept {
  if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    h->~Head();
    ::operator delete(static_cast<void*>(h));
  }
}

std::size_t ElemHash::operator()(std::string_view s) const noexcept {
  return absl::Hash<std::string_view>{}(s);
}

}  // namespace velmor::types
