/*
 * Joins filters and searches their trees; both searches loop down the right or only child and
 * recurse just into left ones, so a right-leaning chain needs no stack depth.
 */
#include "search/query/tree.h"

namespace velmor::search::query {

Filter Filter::and_(Filter a, Filter b) {
  if (a.is<All>()) return b;
  if (b.is<All>()) return a;
  return Filter{And{box(std::move(a)), box(std::move(b))}};
}

bool Filter::has_text() const noexcept {
  const Filter* f = this;
  for (;;) {
    if (const auto* a = f->as<And>()) {
      if (a->left->has_text()) return true;
      f = a->right.get();
    } else if (const auto* o = f->as<Or>()) {
      if (o->left->has_text()) return true;
      f = o->right.get();
    } else if (const auto* n = f->as<Not>()) {
      // Text under a negation still counts as text.
      f = n->child.get();
    } else if (const auto* op = f->as<Optional>()) {
      f = op->child.get();
    } else {
      return f->is<Text>() || f->is<Phrase>();
    }
  }
}

const VectorRange* Filter::vector_range() const noexcept {
  const Filter* f = this;
  while (const auto* a = f->as<And>()) {
    if (const VectorRange* hit = a->left->vector_range()) return hit;
    f = a->right.get();
  }
  // An Or, Not or Optional ends the descent, so a range beneath one is not found.
  return f->as<VectorRange>();
}

}  // namespace velmor::search::query
