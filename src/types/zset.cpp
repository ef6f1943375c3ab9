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

SortedSetInner::SortedSetInner(SortedSetInner&& o) noexcept
    : index_(std::move(o.index_)), tree_(std::move(o.tree_)) {
  o.index_.clear();
  o.tree_.clear();
}

SortedSetInner& SortedSetInner::operator=(SortedSetInner&& o) noexcept {
  if (this != &o) {
    clear();
    index_ = std::move(o.index_);
    tree_ = std::move(o.tree_);
    o.index_.clear();
    o.tree_.clear();
  }
  return *this;
}

SortedSetInner::~SortedSetInner() { clear(); }

void SortedSetInner::clear() noexcept {
  tree_.clear();
  for (ZEntry* e : index_) delete e;
  index_.clear();
}

void SortedSetInner::insert(ElemBytes member, double score) {
  auto it = index_.find(member.view());
  if (it != index_.end()) {
    ZEntry* e = *it;
    tree_.erase(e);
    e->score = score;
    tree_.insert(e);
    return;
  }
  ZEntry* e = new ZEntry{score, std::move(member)};
  index_.insert(e);
  tree_.insert(e);
}

bool SortedSetInner::rescore(std::string_view member, double score) {
  auto it = index_.find(member);
  if (it == index_.end()) return false;
  ZEntry* e = *it;
  tree_.erase(e);
  e->score = score;
  tree_.insert(e);
  return true;
}

bool SortedSetInner::remove(std::string_view member) {
  auto it = index_.find(member);
  if (it == index_.end()) return false;
  ZEntry* e = *it;
  tree_.erase(e);
  index_.erase(it);
  delete e;
  return true;
}

std::optional<double> SortedSetInner::score_of(std::string_view member) const {
  auto it = index_.find(member);
  if (it == index_.end()) return std::nullopt;
  return (*it)->score;
}

SortedSetInner SortedSetInner::deep_clone() const {
  SortedSetInner out;
  out.index_.reserve(index_.size());
  for (const ZEntry* e : tree_) {
    ZEntry* copy = new ZEntry{e->score, e->member};
    out.index_.insert(copy);
    // Rank order is already known: each copy goes at the end.
    out.tree_.insert(out.tree_.end(), copy);
  }
  return out;
}

}  // namespace velmor::types
