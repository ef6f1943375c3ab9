/*
 * Keeps each entry in a hash index, for lookup by member, and in a tree, for rank order, and
 * changes the two together. A score change finds the entry through the index, takes it out of the
 * tree, writes the score and puts it back; the index hashes only the member, so it stays as it is.
 * Entries are freed by walking the index, since clearing the tree releases its nodes alone.
 */
#include "types/zset.h"

namespace velmor::types {

SortedSetInner::SortedSetInner(SortedSetInner&& o) noexcept
    : index_(std::move(o.index_)), tree_(std::move(o.tree_)) {
  // Empties whatever the move left in the source, so its destructor finds no entry that now
  // belongs to this set.
  o.index_.clear();
  o.tree_.clear();
}

SortedSetInner& SortedSetInner::operator=(SortedSetInner&& o) noexcept {
  if (this != &o) {
    // Frees this set's own entries first; moving over the index would drop their addresses
    // undeleted.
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
    // The tree finds an entry by its score, so this must run while the old score is in place.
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

const ZEntry* SortedSetInner::find(std::string_view member) const {
  auto it = index_.find(member);
  return it == index_.end() ? nullptr : *it;
}

void SortedSetInner::rescore(const ZEntry* e, double score) {
  // The set owns its entries; only the view handed out is const.
  ZEntry* own = const_cast<ZEntry*>(e);
  tree_.erase(own);
  own->score = score;
  tree_.insert(own);
}

void SortedSetInner::insert_new(ElemBytes member, double score) {
  ZEntry* e = new ZEntry{score, std::move(member)};
  index_.insert(e);
  tree_.insert(e);
}

bool SortedSetInner::remove(std::string_view member) {
  auto it = index_.find(member);
  if (it == index_.end()) return false;
  ZEntry* e = *it;
  // The tree reads the entry's score and member to find it, so the delete comes last.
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

std::optional<std::pair<std::size_t, double>> SortedSetInner::rank_of(std::string_view member) const {
  auto it = index_.find(member);
  if (it == index_.end()) return std::nullopt;
  return std::pair{tree_.rank_of(*it), (*it)->score};
}

SortedSetInner SortedSetInner::deep_clone() const {
  SortedSetInner out;
  out.index_.reserve(index_.size());
  for (const ZEntry& e : tree_) {
    ZEntry* copy = new ZEntry{e.score, e.member};
    out.index_.insert(copy);
    // In rank order: each copy goes at the end, which fills leaves whole.
    out.tree_.insert(copy);
  }
  return out;
}

}  // namespace velmor::types
