#include "types/zset.h"

#include <cmath>

namespace velmor::types {

std::weak_ordering score_order(double a, double b) noexcept {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) {
    if (na && nb) return std::weak_ordering::equivalent;
    return na ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  if (a < b) return std::weak_ordering::less;
  if (b < a) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;  // includes -0.0 vs +0.0
}

void SortedSetInner::insert(ElemBytes member, double score) {
  auto it = scores_.find(member.view());
  if (it != scores_.end()) {
    order_.erase(ZKey{it->second, it->first.view()});
    it->second = score;
    order_.insert(ZEntry{score, it->first});
    return;
  }
  order_.insert(ZEntry{score, member});
  scores_.emplace(std::move(member), score);
}

bool SortedSetInner::rescore(std::string_view member, double score) {
  auto it = scores_.find(member);
  if (it == scores_.end()) return false;
  order_.erase(ZKey{it->second, it->first.view()});
  it->second = score;
  order_.insert(ZEntry{score, it->first});
  return true;
}

bool SortedSetInner::remove(std::string_view member) {
  auto it = scores_.find(member);
  if (it == scores_.end()) return false;
  order_.erase(ZKey{it->second, it->first.view()});
  scores_.erase(it);
  return true;
}

std::optional<double> SortedSetInner::score_of(std::string_view member) const {
  auto it = scores_.find(member);
  if (it == scores_.end()) return std::nullopt;
  return it->second;
}

SortedSetInner SortedSetInner::deep_clone() const {
  SortedSetInner out;
  out.scores_ = scores_;
  out.order_ = order_;
  return out;
}

}  // namespace velmor::types
