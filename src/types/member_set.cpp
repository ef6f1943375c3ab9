#include "types/member_set.h"

#include <cassert>
#include <cstdlib>
#include <utility>

namespace velmor::types::member_set {

bool MemberSet::insert(types::ElemBytes m) {
  // 2^32 members would overflow the index; a broken invariant, not a request error.
  if (members_.size() >= UINT32_MAX) std::abort();
  auto [it, added] = index_.try_emplace(m.view(), static_cast<uint32_t>(members_.size()));
  if (!added) return false;
  members_.push_back(std::move(m));
  return true;
}

std::optional<types::ElemBytes> MemberSet::remove(std::string_view m) {
  auto it = index_.find(m);
  if (it == index_.end()) return std::nullopt;
  uint32_t pos = it->second;
  index_.erase(it);
  types::ElemBytes out = std::move(members_[pos]);
  uint32_t last = static_cast<uint32_t>(members_.size() - 1);
  if (pos != last) {
    members_[pos] = std::move(members_[last]);
    index_[members_[pos].view()] = pos;
  }
  members_.pop_back();
  return out;
}

void MemberSet::reserve(std::size_t n) {
  members_.reserve(n);
  index_.reserve(n);
}

void MemberSet::clear() noexcept {
  index_.clear();
  members_.clear();
}

MemberSet MemberSet::deep_clone() const {
  MemberSet out;
  out.members_ = members_;  // one more reference per member, same order
  // The copies share the member allocations, so the views stay valid for them.
  out.index_ = index_;
  return out;
}

}  // namespace velmor::types::member_set
