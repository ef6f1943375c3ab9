/*
 * Implements the bitmap's bulk operations and a set of ids that is either a sorted vector or a
 * bitmap with a member count. Each `IdSet` method asks the variant which form it holds and works
 * on that form directly. The vector must stay sorted and free of repeats, because lookups are
 * binary searches and its last element is taken as the largest id.
 */
#include "search/postings/bits.h"

#include <algorithm>
#include <bit>

namespace velmor::search::postings {

void Bits::or_with(std::span<const uint64_t> words) {
  // Growing first keeps the loop in bounds; words of this bitmap beyond the given ones stay as
  // they are.
  grow_to(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) words_[i] |= words[i];
}

uint64_t Bits::count() const noexcept {
  uint64_t n = 0;
  for (uint64_t w : words_) n += static_cast<uint64_t>(std::popcount(w));
  return n;
}

bool Bits::none() const noexcept {
  return std::all_of(words_.begin(), words_.end(), [](uint64_t w) { return w == 0; });
}

std::vector<uint32_t> Bits::ids() const {
  std::vector<uint32_t> out;
  for (uint32_t id : iter()) out.push_back(id);
  return out;
}

uint64_t IdSet::size() const noexcept {
  if (const auto* d = std::get_if<Dense>(&rep_)) return d->count;
  return std::get<std::vector<uint32_t>>(rep_).size();
}

bool IdSet::contains(uint32_t id) const noexcept {
  if (const auto* d = std::get_if<Dense>(&rep_)) return d->bits.test(id);
  const auto& s = std::get<std::vector<uint32_t>>(rep_);
  return std::binary_search(s.begin(), s.end(), id);
}

bool IdSet::insert(uint32_t id) {
  if (auto* d = std::get_if<Dense>(&rep_)) {
    // The test keeps `count` exact: `size` returns it without scanning, so setting a bit twice
    // must not count twice.
    if (d->bits.test(id)) return false;
    d->bits.set(id);
    ++d->count;
    return true;
  }
  auto& s = std::get<std::vector<uint32_t>>(rep_);
  // The insertion point keeps the vector sorted; ids after it shift up, while an id larger than
  // the rest is simply appended.
  auto it = std::lower_bound(s.begin(), s.end(), id);
  if (it != s.end() && *it == id) return false;
  s.insert(it, id);
  return true;
}

bool IdSet::remove(uint32_t id) {
  if (auto* d = std::get_if<Dense>(&rep_)) {
    if (!d->bits.test(id)) return false;
    d->bits.clear(id);
    --d->count;
    return true;
  }
  auto& s = std::get<std::vector<uint32_t>>(rep_);
  auto it = std::lower_bound(s.begin(), s.end(), id);
  if (it == s.end() || *it != id) return false;
  s.erase(it);
  return true;
}

void IdSet::make_dense() {
  auto* s = std::get_if<std::vector<uint32_t>>(&rep_);
  if (!s) return;
  Dense d;
  // The last id is the largest, so the bitmap is sized once: a last id of 130 needs 130 / 64 + 1 =
  // 3 words.
  if (!s->empty()) d.bits.grow_to(s->back() / 64 + 1);
  for (uint32_t id : *s) d.bits.set(id);
  d.count = s->size();
  // `s` points into `rep_` and dangles after this assignment, so the count is taken before it.
  rep_ = std::move(d);
}

void IdSet::make_sparse() {
  auto* d = std::get_if<Dense>(&rep_);
  if (!d) return;
  std::vector<uint32_t> s;
  s.reserve(d->count);
  // The bitmap yields ids in ascending order, which gives the sorted vector without a sort.
  for (uint32_t id : d->bits.iter()) s.push_back(id);
  rep_ = std::move(s);
}

void IdSet::or_into(Bits& target) const {
  if (const auto* d = std::get_if<Dense>(&rep_)) {
    target.or_with(d->bits.words());
    return;
  }
  const auto& s = std::get<std::vector<uint32_t>>(rep_);
  if (!s.empty()) target.grow_to(s.back() / 64 + 1);
  for (uint32_t id : s) target.set(id);
}

std::vector<uint32_t> IdSet::ids() const {
  if (const auto* d = std::get_if<Dense>(&rep_)) return d->bits.ids();
  return std::get<std::vector<uint32_t>>(rep_);
}

std::size_t IdSet::heap_bytes() const noexcept {
  if (const auto* d = std::get_if<Dense>(&rep_)) return d->bits.heap_bytes();
  return std::get<std::vector<uint32_t>>(rep_).capacity() * sizeof(uint32_t);
}

}  // namespace velmor::search::postings
