#include "types/member_set.h"

#include <cstdlib>
#include <utility>

namespace velmor::types::member_set {

namespace {

// Indexes of at most this many slots never shrink: small sets would rebuild
// back and forth for a few bytes.
constexpr std::size_t SMALL_INDEX = 64;

}  // namespace

Rng& thread_rng() {
  thread_local Rng gen{std::random_device{}()};
  return gen;
}

std::size_t uniform_below(Rng& rng, std::size_t n) {
  // The standard distribution rejects draws from the short tail, so every
  // value is equally likely.
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

MemberSet::Index MemberSet::empty_index(const Members* m, std::size_t capacity) {
  return Index(capacity, Hash{m}, Eq{m});
}

MemberSet::MemberSet(std::unique_ptr<Members> members)
    : members_(std::move(members)), index_(empty_index(members_.get(), 0)) {}

MemberSet::MemberSet() : MemberSet(std::make_unique<Members>()) {}

MemberSet MemberSet::with_capacity(std::size_t n) {
  MemberSet out;
  out.reserve(n);
  return out;
}

const types::ElemBytes* MemberSet::get(std::string_view m) const {
  auto it = index_.find(m);
  return it == index_.end() ? nullptr : &(*members_)[*it];
}

void MemberSet::append(types::ElemBytes m) {
  // 2^32 members would overflow the positions; a broken invariant, not a
  // request error (requests are far too small to get there).
  if (members_->size() >= UINT32_MAX) std::abort();
  members_->push_back(std::move(m));
  index_.insert(static_cast<uint32_t>(members_->size() - 1));
}

bool MemberSet::insert(types::ElemBytes m) {
  if (contains(m.view())) return false;
  append(std::move(m));
  return true;
}

bool MemberSet::insert_bytes(std::string_view m) {
  if (contains(m)) return false;
  append(types::ElemBytes(m));
  return true;
}

types::ElemBytes MemberSet::remove_at(std::size_t i) {
  Members& v = *members_;
  const std::size_t last = v.size() - 1;
  // Each erase hashes the member it names, so it runs while that member is
  // still in its place.
  index_.erase(static_cast<uint32_t>(i));
  types::ElemBytes out = std::move(v[i]);
  if (i != last) {
    index_.erase(static_cast<uint32_t>(last));
    v[i] = std::move(v[last]);
    v.pop_back();
    index_.insert(static_cast<uint32_t>(i));
  } else {
    v.pop_back();
  }
  return out;
}

std::optional<types::ElemBytes> MemberSet::remove(std::string_view m) {
  auto it = index_.find(m);
  if (it == index_.end()) return std::nullopt;
  types::ElemBytes out = remove_at(*it);
  shrink_if_sparse();
  return out;
}

void MemberSet::shrink_if_sparse() {
  const std::size_t cap = index_.capacity();
  if (cap <= SMALL_INDEX) return;
  const std::size_t n = size();
  if (n * 8 >= cap) return;
  if (n == 0) {
    clear();
    return;
  }
  // Room for twice the members, so that the next insertions do not grow it
  // again at once.
  Index fresh = empty_index(members_.get(), 0);
  fresh.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) fresh.insert(static_cast<uint32_t>(i));
  index_ = std::move(fresh);
  Members trimmed;
  trimmed.reserve(n * 2);
  for (auto& m : *members_) trimmed.push_back(std::move(m));
  // The index reads through the vector object, which stays where it is.
  members_->swap(trimmed);
}

void MemberSet::reserve(std::size_t n) {
  members_->reserve(n);
  index_.reserve(n);
}

void MemberSet::clear() noexcept {
  index_ = empty_index(members_.get(), 0);
  Members().swap(*members_);
}

MemberSet::Members MemberSet::take_members() && {
  Members out;
  out.swap(*members_);
  index_ = empty_index(members_.get(), 0);
  return out;
}

const types::ElemBytes* MemberSet::random(Rng& rng) const {
  if (empty()) return nullptr;
  return &(*members_)[random_index(rng)];
}

MemberSet::Members MemberSet::random_distinct(uint64_t count, Rng& rng) const {
  const Members& v = *members_;
  const std::size_t n = v.size();
  if (count >= n) return v;
  Members out;
  out.reserve(count);
  if (count * 3 <= n) {
    // Few of many: draw positions, redrawing repeats.
    absl::flat_hash_set<std::size_t> chosen;
    chosen.reserve(count);
    while (out.size() < count) {
      const std::size_t p = uniform_below(rng, n);
      if (chosen.insert(p).second) out.push_back(v[p]);
    }
    return out;
  }
  // Most of them: one pass of reservoir sampling bounds the work however
  // close count is to n.
  for (std::size_t i = 0; i < n; ++i) {
    if (i < count) {
      out.push_back(v[i]);
      continue;
    }
    const std::size_t k = uniform_below(rng, i + 1);
    if (k < count) out[k] = v[i];
  }
  return out;
}

std::optional<types::ElemBytes> MemberSet::pop_random(Rng& rng) {
  if (empty()) return std::nullopt;
  types::ElemBytes out = remove_at(random_index(rng));
  shrink_if_sparse();
  return out;
}

MemberSet MemberSet::deep_clone() const {
  MemberSet out(std::make_unique<Members>(*members_));  // one more reference per member, same order
  out.index_.reserve(size());
  for (std::size_t i = 0; i < out.size(); ++i) out.index_.insert(static_cast<uint32_t>(i));
  return out;
}

std::size_t MemberSet::table_bytes() const noexcept {
  // absl's slot array plus one control byte per slot and a group of padding.
  const std::size_t cap = index_.capacity();
  const std::size_t index_bytes = cap == 0 ? 0 : cap * (sizeof(uint32_t) + 1) + 16;
  return sizeof(Members) + members_->capacity() * sizeof(types::ElemBytes) + index_bytes;
}

}  // namespace velmor::types::member_set
