#include "types/elem_bytes.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "absl/hash/hash.h"
#include "mem/huge_pages.h"
#include "mem/movable_pages.h"

namespace velmor::types {

ElemBytes::Head* ElemBytes::allocate(std::size_t len) {
  // Elements are bounded by the request size limits far below this; a length
  // of 2^32 or more means corrupted state.
  if (len >> 32) std::abort();
  void* block = ::operator new(sizeof(Head) + len);
  mem::prefer_huge_pages(block, sizeof(Head) + len);
  Head* h = new (block) Head{};
  h->refs.store(1, std::memory_order_relaxed);
  return h;
}

ElemBytes::ElemBytes(std::string_view bytes) : len_(bytes.size()) {
  if (bytes.empty()) return;
  p_ = allocate(bytes.size());
  std::memcpy(reinterpret_cast<char*>(p_ + 1), bytes.data(), bytes.size());
}

std::optional<ElemBytes> ElemBytes::take_pages(const char* from, std::size_t len) {
  if (len == 0 || (len >> 32)) std::abort();
  // The count and the block's size in front of the bytes, at the block's
  // start: the bytes' offset after the count says where they begin.
  constexpr std::size_t FRONT = sizeof(Head) + sizeof(uint64_t);
  char* bytes = mem::move_out(from, len, FRONT);
  if (bytes == nullptr) return std::nullopt;
  const uintptr_t start = mem::moved_block_start(bytes, FRONT);
  const uint64_t size = mem::moved_block_end(bytes, len) - start;
  Head* h = new (reinterpret_cast<void*>(start)) Head{};
  h->refs.store(1 | TAKEN, std::memory_order_relaxed);
  std::memcpy(reinterpret_cast<char*>(h + 1), &size, sizeof size);
  const auto offset = static_cast<uint32_t>(bytes - reinterpret_cast<char*>(h + 1));
  return ElemBytes(h, offset, static_cast<uint32_t>(len));
}

void ElemBytes::retain(Head* h) noexcept {
  // 2^61 holders cannot happen with real memory; a count that large is corruption.
  if (h->refs.fetch_add(1, std::memory_order_relaxed) & (TAKEN >> 1)) std::abort();
}

void ElemBytes::release(Head* h) noexcept {
  const uint64_t old = h->refs.fetch_sub(1, std::memory_order_acq_rel);
  if ((old & COUNT_MASK) != 1) return;
  if (old & TAKEN) {
    uint64_t size;
    std::memcpy(&size, reinterpret_cast<const char*>(h + 1), sizeof size);
    h->~Head();
    mem::unmap_block(h, size);
    return;
  }
  h->~Head();
  ::operator delete(static_cast<void*>(h));
}

void ElemPacker::take(std::vector<ElemBytes>& out) {
  out.reserve(out.size() + ends_.size());
  const std::size_t n = ends_.size();
  std::size_t next_own = 0;
  auto is_own = [&](std::size_t j) { return next_own < own_.size() && own_[next_own].first == j; };
  auto start = [&](std::size_t j) -> std::size_t { return j == 0 ? 0 : ends_[j - 1]; };
  std::size_t i = 0;
  while (i < n) {
    if (is_own(i)) {
      out.push_back(std::move(own_[next_own++].second));
      ++i;
      continue;
    }
    const std::size_t from = start(i);
    const std::size_t len = ends_[i] - from;
    if (len == 0) {
      out.emplace_back();
      ++i;
      continue;
    }
    // The run of short elements that fits one block; their bytes are
    // consecutive in bytes_, so one copy fills it.
    std::size_t k = i + 1;
    while (k < n && !is_own(k)) {
      const std::size_t l = ends_[k] - ends_[k - 1];
      if (l == 0 || ends_[k] - from > BLOCK_BYTES) break;
      ++k;
    }
    if (k == i + 1) {
      out.emplace_back(std::string_view(bytes_).substr(from, len));
      ++i;
      continue;
    }
    const std::size_t total = ends_[k - 1] - from;
    void* mem = ::operator new(sizeof(ElemBytes::Head) + total);
    auto* h = new (mem) ElemBytes::Head{};
    h->refs.store(k - i, std::memory_order_relaxed);
    std::memcpy(reinterpret_cast<char*>(h + 1), bytes_.data() + from, total);
    for (std::size_t j = i; j < k; ++j)
      out.push_back(ElemBytes(h, static_cast<uint32_t>(start(j) - from), static_cast<uint32_t>(ends_[j] - start(j))));
    i = k;
  }
  bytes_.clear();
  ends_.clear();
  own_.clear();
}

std::size_t ElemHash::operator()(std::string_view s) const noexcept {
  return absl::Hash<std::string_view>{}(s);
}

}  // namespace velmor::types
