#include "types/array.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>

namespace velmor::types {

std::atomic<uint32_t> ARRAY_SLICE_SIZE{ARRAY_SLICE_SIZE_DEFAULT};
std::atomic<uint32_t> ARRAY_SPARSE_KMAX{ARRAY_SPARSE_KMAX_DEFAULT};
std::atomic<uint32_t> ARRAY_SPARSE_KMIN{ARRAY_SPARSE_KMIN_DEFAULT};

namespace {

constexpr uint64_t MAX_POS = std::numeric_limits<uint64_t>::max();

// Smallest power of two >= x, at least 8. x <= 2^32, so the result fits.
uint64_t window_for(uint64_t x) { return std::max<uint64_t>(8, std::bit_ceil(x)); }

// First and last position of slice i, the end clamped where S·(i+1) overflows.
std::pair<uint64_t, uint64_t> slice_bounds(uint64_t i, uint64_t s) {
  uint64_t base = i * s;
  uint64_t last = base > MAX_POS - (s - 1) ? MAX_POS : base + (s - 1);
  return {base, last};
}

// Widens a dense window so that it covers offset o (all values u64 so that
// doubling near a 2^32 slice cannot wrap).
ArraySlice widen(ArraySlice d, uint64_t o, uint64_t s) {
  uint64_t start = d.start, l = d.len, end = start + l;
  if (o >= start && o < end) return d;
  if (o >= end) {
    while (l < s && start + l <= o) l *= 2;
    if (l >= s) return ArraySlice::dense(0, uint32_t(s), d.count);
    return ArraySlice::dense(uint32_t(std::min(start, s - l)), uint32_t(l), d.count);
  }
  // Growing left keeps the window's end, so the items already covered stay so.
  uint64_t nl = window_for(end - o);
  if (nl >= s) return ArraySlice::dense(0, uint32_t(s), d.count);
  uint64_t ns = end >= nl ? end - nl : 0;
  return ArraySlice::dense(uint32_t(ns), uint32_t(nl), d.count);
}

}  // namespace

ArraySlice ArrayInner::promoted(uint64_t i) const {
  uint64_t s = slice_span();
  auto [base, last] = slice_bounds(i, s);
  auto first_it = elements.lower_bound(base);
  if (first_it == elements.end() || first_it.position() > last) {
    return ArraySlice::dense(0, uint32_t(std::min<uint64_t>(s, 8)), 0);
  }
  auto last_it = std::prev(elements.upper_bound(last));
  uint64_t lo = first_it.position() - base, hi = last_it.position() - base;
  uint64_t l = window_for(hi - lo + 1);
  if (l >= s) return ArraySlice::dense(0, uint32_t(s), 0);
  return ArraySlice::dense(uint32_t(std::min(lo, s - l)), uint32_t(l), 0);
}

bool ArrayInner::set(uint64_t p, std::string_view item) {
  // The directory is updated from the items present before this one.
  if (elements.contains(p)) {
    elements.assign(p, item);
    return false;
  }
  uint64_t s = slice_span();
  uint64_t i = p / s, o = p % s;
  uint32_t kmax = ARRAY_SPARSE_KMAX.load(std::memory_order_relaxed);

  ArraySlice e;
  auto dir = directory.find(i);
  if (dir == directory.end()) {
    if (kmax == 0) {
      uint64_t l = std::min<uint64_t>(s, 8);
      e = ArraySlice::dense(uint32_t(std::min(s - l, o)), uint32_t(l), 0);
    } else {
      e = ArraySlice::sparse(std::min<uint32_t>(kmax, 4), 0);
    }
  } else {
    e = dir->second;
    if (!e.is_dense()) {
      if (e.count < kmax) {
        if (e.count >= e.capacity()) {
          e.start = uint32_t(std::min<uint64_t>(kmax, uint64_t(e.capacity()) * 2));
        }
      } else {
        // The shape comes from the items present before this one; the dense
        // rule then widens it to the new offset.
        uint32_t c = e.count;
        e = promoted(i);
        e.count = c;
        e = widen(e, o, s);
      }
    } else {
      e = widen(e, o, s);
    }
  }
  e.count += 1;
  if (dir == directory.end()) {
    directory.emplace(i, e);
  } else {
    dir->second = e;
  }
  elements.assign(p, item);
  return true;
}

void ArrayInner::promote_for_range(uint64_t first, uint64_t last) {
  uint64_t kmax = ARRAY_SPARSE_KMAX.load(std::memory_order_relaxed);
  if (kmax == 0 || first > last) return;
  uint64_t s = slice_span();
  uint64_t i_first = first / s, i_last = last / s;
  for (uint64_t i = i_first;; ++i) {
    uint64_t lo = i == i_first ? first % s : 0;
    uint64_t hi = i == i_last ? last % s : s - 1;
    uint64_t n = hi - lo + 1;
    auto dir = directory.find(i);
    if (dir == directory.end()) {
      if (n > kmax) {
        uint64_t l = std::min<uint64_t>(s, 8);
        directory.emplace(i, ArraySlice::dense(uint32_t(std::min(s - l, lo)), uint32_t(l), 0));
      }
    } else if (!dir->second.is_dense()) {
      uint64_t c = dir->second.count;
      uint64_t base = i * s;
      uint64_t k = 0;
      for (auto it = elements.lower_bound(base + lo); it != elements.end() && it.position() <= base + hi;
           ++it) {
        ++k;
      }
      if (n > kmax || n + c - k > kmax) {
        ArraySlice d = promoted(i);
        d.count = uint32_t(c);
        dir->second = d;
      }
    }
    if (i == i_last) break;
  }
}

void ArrayInner::shape_removed(uint64_t i, uint32_t removed) {
  auto dir = directory.find(i);
  if (dir == directory.end()) return;
  ArraySlice& e = dir->second;
  e.count = e.count > removed ? e.count - removed : 0;
  if (e.count == 0) {
    directory.erase(dir);
    return;
  }
  if (!e.is_dense()) return;
  uint64_t kmin = ARRAY_SPARSE_KMIN.load(std::memory_order_relaxed);
  uint64_t kmax = ARRAY_SPARSE_KMAX.load(std::memory_order_relaxed);
  uint64_t n = e.count, l = e.len;
  if (kmax == 0 || n > kmin || n > kmax) return;
  if (l < 4 * kmin || l == 8) return;
  // Byte costs of the two layouts a slice-based array would pay: 8 bytes per
  // window slot plus a header, against a padded item list plus its index.
  uint64_t pad = (2 * kmin) % 8 != 0 ? 8 - (2 * kmin) % 8 : 0;
  uint64_t b = 10 * kmin + pad;
  uint64_t sparse_cost = (b + 32) / 4 + b + 32;
  uint64_t dense_cost = 8 * l + 32;
  if (dense_cost >= sparse_cost) e = ArraySlice::sparse(uint32_t(kmin), uint32_t(n));
}

}  // namespace velmor::types
