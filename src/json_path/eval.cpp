// JSONPath evaluation: walking paths (selectors, slices, descendants,
// filters), the views of an evaluated value, comparisons, structural equality,
// locations and new members.
#include <re2/re2.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "base/utf8.h"
#include "json_path/eval_internal.h"

namespace velmor::json_path {

namespace detail {

// Booleans computed by an expression are viewed through these two objects, so a view can hand out
// a pointer without allocating.
const JsonDoc TRUE_VALUE(true);
const JsonDoc FALSE_VALUE(false);

namespace {

// Work units a selected node costs (a visited one costs one).
constexpr std::size_t HELD_NODE_WORK = 4;

using Array = JsonDoc::array_t;
using Object = JsonDoc::object_t;

const Array* as_array(const JsonDoc& v) noexcept { return v.get_ptr<const Array*>(); }
const Object* as_object(const JsonDoc& v) noexcept { return v.get_ptr<const Object*>(); }
const std::string* as_string(const JsonDoc& v) noexcept { return v.get_ptr<const std::string*>(); }

// True when the path can select at most one node: each step is a single name or index and none
// descends. A path without steps qualifies. Evaluation relies on this to choose between a single
// value and a list, and new_member to read selectors[0].
bool singular(const PathExpr& p) noexcept {
  for (const Segment& s : p.segments) {
    if (s.descendant || s.selectors.size() != 1) return false;
    const Selector::Kind k = s.selectors[0].kind;
    if (k != Selector::Kind::Name && k != Selector::Kind::Index) return false;
  }
  return true;
}

// The size used by "size", "empty" and "length": members, elements or
// characters; nothing for other values.
std::optional<std::size_t> size_of(const JsonDoc& v) noexcept {
  if (const Object* o = as_object(v)) return o->size();
  if (const Array* a = as_array(v)) return a->size();
  if (const std::string* s = as_string(v)) return char_count(*s);
  return std::nullopt;
}

}  // namespace

// Brings the three stored number types to one form, either an exact signed integer or a double;
// anything else, null pointers included, gives nothing.
std::optional<Num> number_of(const JsonDoc* v) noexcept {
  if (v == nullptr) return std::nullopt;
  switch (v->type()) {
    case JsonDoc::value_t::number_integer: return Num{true, *v->get_ptr<const int64_t*>(), 0};
    case JsonDoc::value_t::number_unsigned: {
      const uint64_t u = *v->get_ptr<const uint64_t*>();
      // Unsigned values up to 9223372036854775807 stay exact integers; larger ones do not fit
      // int64_t and are carried as doubles.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Num{true, static_cast<int64_t>(u), 0};
      return Num{false, 0, static_cast<double>(u)};
    }
    case JsonDoc::value_t::number_float: return Num{false, 0, *v->get_ptr<const double*>()};
    default: return std::nullopt;
  }
}

// Zero and positive results are stored as unsigned and negative ones as signed, so a given integer
// has one stored form.
JsonDoc int_value(int64_t v) { return v < 0 ? JsonDoc(v) : JsonDoc(static_cast<uint64_t>(v)); }

// --- Views --------------------------------------------------------------------

std::vector<const JsonDoc*> Val::candidates() const {
  // The values a comparison tries one by one. The pointers are borrowed from the document, the
  // expression, the arena or the two boolean constants.
  switch (kind) {
    case Kind::Nothing: return {};
    case Kind::Bool: return {b ? &TRUE_VALUE : &FALSE_VALUE};
    case Kind::One: return {one};
    case Kind::Many: return many;
  }
  return {};
}

const JsonDoc* Val::single() const {
  switch (kind) {
    case Kind::One: return one;
    // A list stands for a single value only when it holds exactly one node; otherwise the caller
    // gets null.
    case Kind::Many: return many.size() == 1 ? many[0] : nullptr;
    case Kind::Bool: return b ? &TRUE_VALUE : &FALSE_VALUE;
    case Kind::Nothing: return nullptr;
  }
  return nullptr;
}

// Reads a value as a list. A single value must be an array and gives its elements, while a list of
// nodes gives the nodes themselves, not what is inside them. Booleans and nothing are not lists
// and return false.
bool Val::elements(std::vector<const JsonDoc*>& out) const {
  out.clear();
  if (kind == Kind::One) {
    const Array* a = as_array(*one);
    if (!a) return false;
    out.reserve(a->size());
    for (const JsonDoc& e : *a) out.push_back(&e);
    return true;
  }
  if (kind == Kind::Many) {
    out = many;
    return true;
  }
  return false;
}

bool Val::truthy() const {
  switch (kind) {
    case Kind::Nothing: return false;
    case Kind::Bool: return b;
    // A selected value counts by being there, so a member holding false, null or 0 still passes a
    // filter that only names it.
    case Kind::One: return true;
    case Kind::Many: return !many.empty();
  }
  return false;
}

// Structural equality (deep_eq), calling `spend(n)` for the work it does: one
// unit per pair of values it looks at, and one per member of an object it
// indexes; it gives up (false) when `spend` does. Objects whose names come in
// the same order, as objects built alike hold them, are compared pair by pair;
// others through an index of one side's names, so that no comparison costs
// more than linear time in the values' size.
template <class Spend>
bool structurally_equal(const JsonDoc& a, const JsonDoc& b, Spend&& spend) {
  if (!spend(1)) return false;
  // Comes before the type check because the stored types may differ for equal numbers: integer 1
  // equals 1.0.
  if (a.is_number() && b.is_number()) {
    const std::optional<Num> x = number_of(&a);
    const std::optional<Num> y = number_of(&b);
    // Two integers are compared exactly; once either is a double, both are compared as doubles.
    if (x->is_int && y->is_int) return x->i == y->i;
    return x->as_float() == y->as_float();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case JsonDoc::value_t::null: return true;
    case JsonDoc::value_t::boolean: return *a.get_ptr<const bool*>() == *b.get_ptr<const bool*>();
    case JsonDoc::value_t::string: return *a.get_ptr<const std::string*>() == *b.get_ptr<const std::string*>();
    case JsonDoc::value_t::array: {
      const Array& x = *as_array(a);
      const Array& y = *as_array(b);
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!structurally_equal(x[i], y[i], spend)) return false;
      return true;
    }
    case JsonDoc::value_t::object: {
      const Object& x = *as_object(a);
      const Object& y = *as_object(b);
      if (x.size() != y.size()) return false;
      // The size check above is what lets std::equal walk y without an end iterator.
      if (std::equal(x.begin(), x.end(), y.begin(), [](const auto& l, const auto& r) { return l.first == r.first; })) {
        for (auto l = x.begin(), r = y.begin(); l != x.end(); ++l, ++r)
          if (!structurally_equal(l->second, r->second, spend)) return false;
        return true;
      }
      // Charged before the index is built, so an exhausted budget prevents the allocation.
      if (!spend(y.size())) return false;
      absl::flat_hash_map<std::string_view, const JsonDoc*> names;
      names.reserve(y.size());
      // The keys are views into y's names, which outlive this local map.
      for (const auto& [k, v] : y) names.emplace(k, &v);
      // As the sizes are equal and names within an object are unique, finding each name of x in y
      // is enough; y need not be searched for extras.
      for (const auto& [k, v] : x) {
        const auto it = names.find(std::string_view(k));
        if (it == names.end() || !structurally_equal(v, *it->second, spend)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// --- Evaluator ---------------------------------------------------------------

Evaluator::Evaluator(const JsonDoc& root) : root_(root) {}
Evaluator::~Evaluator() = default;

bool Evaluator::widened() {
  if (!sized_) {
    // Set before counting, so the document is measured at most once per evaluator.
    sized_ = true;
    // Counting the document's nodes costs at most what the limit it gives
    // allows, and only evaluations that already did WORK_FLOOR units pay it.
    const std::size_t most = std::numeric_limits<std::size_t>::max() / WORK_PER_NODE;
    // The cap passed to weight keeps this product from overflowing, and the floor keeps small
    // documents from getting a smaller limit.
    limit_ = std::max(WORK_FLOOR, WORK_PER_NODE * weight(root_, most));
  }
  return work_ <= limit_;
}

bool Evaluator::spend_weight(const JsonDoc& v) {
  if (exceeded_) return false;
  // One above what is left is enough to show that the value does not fit, so a huge value is not
  // counted to its end: with 10 units left, counting stops at 11.
  std::size_t w = weight(v, left() + 1);
  // Past the floor the limit may grow with the document's size: count again
  // against the limit that then holds.
  if (w > left() && !sized_ && widened()) w = weight(v, left() + 1);
  return spend(w);
}

// Also false when the work budget runs out, so a caller that negates the answer must look at
// exceeded_ first, as compare does for ne.
bool Evaluator::equal(const JsonDoc& a, const JsonDoc& b) {
  return structurally_equal(a, b, [this](std::size_t n) { return spend(n); });
}

// Each value has its own allocation, so the returned pointer survives growth of the arena. It dies
// when a filter test cuts the arena back past it, or with the evaluator.
const JsonDoc* Evaluator::own(JsonDoc v) {
  arena_.push_back(std::make_unique<JsonDoc>(std::move(v)));
  return arena_.back().get();
}

bool Evaluator::regex_search(const std::string& subject, const std::string& pattern) {
  // An overlong pattern is never compiled and simply matches nothing.
  if (pattern.size() > MAX_PATTERN) return false;
  // One compiled pattern is remembered, as a filter usually applies the same one to many children.
  // A pattern that fails to compile is remembered too, through last_ok_, and is not tried again
  // for each child.
  if (!last_re_ || pattern != last_pattern_) {
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_max_mem(REGEX_MAX_MEM);
    last_pattern_ = pattern;
    last_re_ = std::make_unique<RE2>(pattern, opts);
    last_ok_ = last_re_->ok();
  }
  if (!last_ok_) return false;
  // The pattern may match anywhere in the subject; it is not anchored to the ends.
  return RE2::PartialMatch(subject, *last_re_);
}

// Appends what one segment selects from one node. Selectors run in their written order and
// duplicates are kept, so [0,0] yields the first element twice.
void Evaluator::apply(const Segment& seg, const Node& node, bool want_loc, std::vector<Node>& out) {
  const JsonDoc& v = *node.v;
  // `key` is the member name (a string_view) or the element position (a
  // size_t) of `child`, made the last step of its location when one is built.
  auto push = [&](const JsonDoc* child, auto key) {
    if (exceeded_) return;
    // A node held costs more than a node visited: it is moved again as the
    // lists grow; its location's link costs one unit more.
    nodes_ += want_loc ? 2 : 1;
    // Two separate bounds: nodes_ limits what is held at one time and filters can give it back,
    // while spent work is never returned.
    if (nodes_ > MAX_NODES || !spend(HELD_NODE_WORK + (want_loc ? 1 : 0))) {
      exceeded_ = true;
      return;
    }
    Node n{child, nullptr};
    if (want_loc) {
      if constexpr (std::is_same_v<decltype(key), std::size_t>) {
        links_.push_back(Link{node.at, Step(key)});
      } else {
        links_.push_back(Link{node.at, Step(std::string(key))});
      }
      // Nodes and child links point into links_, so its elements must not move when it grows.
      n.at = &links_.back();
    }
    out.push_back(n);
  };
  for (const Selector& s : seg.selectors) {
    if (exceeded_) return;
    switch (s.kind) {
      case Selector::Kind::Name: {
        if (const JsonDoc* m = member(v, s.name)) push(m, std::string_view(s.name));
        break;
      }
      case Selector::Kind::Index: {
        const Array* a = as_array(v);
        if (!a) break;
        const int64_t n = static_cast<int64_t>(a->size());
        // A negative index counts from the end: with 3 elements, -1 becomes 2, while -4 becomes -1
        // and is rejected by the range check below.
        const int64_t j = s.index < 0 ? s.index + n : s.index;
        if (j >= 0 && j < n) push(&(*a)[static_cast<std::size_t>(j)], static_cast<std::size_t>(j));
        break;
      }
      case Selector::Kind::Slice: {
        const Array* a = as_array(v);
        if (!a) break;
        // 128-bit arithmetic, because adding the size or the step to a bound near the int64_t
        // limits would overflow 64 bits.
        const __int128 n = static_cast<__int128>(a->size());
        const __int128 step = s.step.value_or(1);
        // A zero step would never advance the loops below; it selects nothing.
        if (step == 0) break;
        // Turns a written or default bound into a position: negatives count from the end, then the
        // result is clamped so that the loops stay within the array.
        auto bound = [&](std::optional<int64_t> b, __int128 dflt, __int128 lo, __int128 hi) {
          __int128 x = b ? static_cast<__int128>(*b) : dflt;
          if (x < 0) x += n;
          return std::clamp(x, lo, hi);
        };
        if (step > 0) {
          // For 5 elements, [-2:] gives start 3 and end 5, so it selects 3 and 4.
          const __int128 start = bound(s.start, 0, 0, n);
          const __int128 end = bound(s.end, n, 0, n);
          for (__int128 i = start; i < end; i += step)
            push(&(*a)[static_cast<std::size_t>(i)], static_cast<std::size_t>(i));
        } else {
          const __int128 start = bound(s.start, n - 1, -1, n - 1);
          // The end is exclusive, so reaching element 0 needs an end of -1. The default -n - 1
          // becomes -1 after bound adds n; a written -1 becomes n - 1 instead. Three elements with
          // step -1 run from 2 down to 0.
          const __int128 end = bound(s.end, -n - 1, -1, n - 1);
          for (__int128 i = start; i > end; i += step)
            push(&(*a)[static_cast<std::size_t>(i)], static_cast<std::size_t>(i));
        }
        break;
      }
      case Selector::Kind::Wildcard: {
        if (const Array* a = as_array(v)) {
          // The position must be passed as std::size_t, since push picks the kind of step by that
          // type.
          for (std::size_t i = 0; i < a->size(); ++i) push(&(*a)[i], i);
        } else if (const Object* o = as_object(v)) {
          for (const auto& [name, m] : *o) push(&m, std::string_view(name));
        }
        break;
      }
      case Selector::Kind::Filter: {
        auto test = [&](const JsonDoc& child) {
          if (!spend()) return false;
          // Filters can nest, so each test remembers where the arena stood and frees only what it
          // added. The verdict is a plain bool, taken before the values behind it go away.
          const std::size_t mark = arena_.size();
          const std::size_t held = nodes_;
          const bool keep = eval(*s.filter, child).truthy();
          // What the test selected and computed is no longer held.
          arena_.resize(mark);
          nodes_ = held;
          return keep;
        };
        if (const Array* a = as_array(v)) {
          for (std::size_t i = 0; i < a->size(); ++i)
            if (test((*a)[i])) push(&(*a)[i], i);
        } else if (const Object* o = as_object(v)) {
          for (const auto& [name, m] : *o)
            if (test(m)) push(&m, std::string_view(name));
        }
        break;
      }
    }
  }
}

void Evaluator::descend(const Segment& seg, const Node& node, bool want_loc, std::vector<Node>& out) {
  // Works on a copy, as walk_down moves the node it is given through the tree.
  Node at = node;
  walk_down(seg, at, want_loc, out);
}

// Applies the segment to the node itself, then to its children depth first, so matches nearer the
// root come before those below them. It recurses once per nesting level of the document.
void Evaluator::walk_down(const Segment& seg, Node& at, bool want_loc, std::vector<Node>& out) {
  apply(seg, at, want_loc, out);
  // A visited node gets a link of its own only while the walk is below it:
  // it is taken back on the way up unless something selected there hangs
  // from it, so visits cost no memory that lasts.
  const Node here = at;
  auto visit = [&](const JsonDoc* child, auto&& step) {
    if (!spend()) return false;
    at.v = child;
    std::size_t mark = 0;
    if (want_loc) {
      mark = links_.size();
      links_.push_back(Link{here.at, step()});
      at.at = &links_.back();
    }
    walk_down(seg, at, want_loc, out);
    // The size equals mark + 1 only when nothing below added a link that stayed, so no selected
    // node can refer to this one.
    if (want_loc && links_.size() == mark + 1) links_.pop_back();
    // Puts the shared node back before the next sibling is visited.
    at = here;
    return !exceeded_;
  };
  if (const Array* a = as_array(*here.v)) {
    // The step is passed as a function so that names are copied only when locations are wanted.
    for (std::size_t i = 0; i < a->size(); ++i)
      if (!visit(&(*a)[i], [i] { return Step(i); })) return;
  } else if (const Object* o = as_object(*here.v)) {
    for (const auto& [name, m] : *o)
      if (!visit(&m, [&name = name] { return Step(name); })) return;
  }
}

// Follows the parent links up to the start node and reverses the steps. The start node itself has
// an empty location, and so does a call that runs out of work, so callers must check exceeded().
Location Evaluator::location_of(const Link* at) {
  Location loc;
  for (const Link* l = at; l != nullptr; l = l->parent) {
    if (!spend()) return {};
    loc.push_back(l->step);
  }
  std::reverse(loc.begin(), loc.end());
  return loc;
}

void Evaluator::select(const PathExpr& path, const JsonDoc& current, bool want_loc, std::vector<Node>& out) {
  std::vector<Node> work;
  // A relative path starts at the value under test, others at the root. With no segments, this
  // start node is the result.
  work.push_back(Node{path.relative ? &current : &root_, nullptr});
  for (const Segment& seg : path.segments) {
    std::vector<Node> next;
    for (const Node& n : work) {
      // Leaves a partial list behind when the work runs out; whoever uses it must check
      // exceeded().
      if (exceeded_) break;
      if (seg.descendant) {
        descend(seg, n, want_loc, next);
      } else {
        apply(seg, n, want_loc, next);
      }
    }
    work = std::move(next);
    if (work.empty()) break;
  }
  out = std::move(work);
}

Val Evaluator::eval(const Expr& e, const JsonDoc& current) {
  switch (e.kind) {
    // Borrows from the expression, which must outlive the value.
    case Expr::Kind::Literal: return Val::of(&e.literal);
    case Expr::Kind::Path: {
      std::vector<Node> nodes;
      select(e.path, current, false, nodes);
      // A singular path gives its one value or nothing, never a list. This matters to elements: a
      // selected array is then read as its elements, not as a list holding one array.
      if (singular(e.path)) return nodes.empty() ? Val::nothing() : Val::of(nodes[0].v);
      std::vector<const JsonDoc*> vs;
      vs.reserve(nodes.size());
      for (const Node& n : nodes) vs.push_back(n.v);
      return Val::list(std::move(vs));
    }
    case Expr::Kind::Keys: {
      std::vector<Node> nodes;
      select(e.path, current, false, nodes);
      Val v;
      if (singular(e.path)) {
        v = nodes.empty() ? Val::nothing() : Val::of(nodes[0].v);
      } else {
        std::vector<const JsonDoc*> vs;
        for (const Node& n : nodes) vs.push_back(n.v);
        v = Val::list(std::move(vs));
      }
      return keys_of(*this, v);
    }
    case Expr::Kind::Call: {
      std::vector<Val> args;
      args.reserve(e.args.size());
      // All arguments are evaluated in order before the call, whatever the function.
      for (const Expr& a : e.args) args.push_back(eval(a, current));
      return call(*this, e.func, args);
    }
    case Expr::Kind::Neg:
    case Expr::Kind::Pos: return sign(*this, e.kind == Expr::Kind::Neg, eval(e.args[0], current));
    case Expr::Kind::Arith: {
      Val l = eval(e.args[0], current);
      Val r = eval(e.args[1], current);
      return arith(*this, static_cast<ArithOp>(e.op), l, r);
    }
    case Expr::Kind::Compare: {
      Val l = eval(e.args[0], current);
      Val r = eval(e.args[1], current);
      return compare(static_cast<CmpOp>(e.op), l, r);
    }
    case Expr::Kind::Not: return Val::boolean(!eval(e.args[0], current).truthy());
    case Expr::Kind::And:
      // The right side is evaluated only when it can change the answer, so a skipped one costs no
      // work.
      if (!eval(e.args[0], current).truthy()) return Val::boolean(false);
      return Val::boolean(eval(e.args[1], current).truthy());
    case Expr::Kind::Or:
      if (eval(e.args[0], current).truthy()) return Val::boolean(true);
      return Val::boolean(eval(e.args[1], current).truthy());
  }
  return Val::nothing();
}

// Most operators hold when any pair of left and right values passes: the nodes 1 and 5 are > 4
// because 5 is. For the same reason they are != 1. A side with nothing gives no pairs, so even ne
// is then false.
Val Evaluator::compare(CmpOp op, const Val& l, const Val& r) {
  switch (op) {
    case CmpOp::eq:
    case CmpOp::ne:
    case CmpOp::lt:
    case CmpOp::le:
    case CmpOp::gt:
    case CmpOp::ge:
    case CmpOp::regex: {
      const std::vector<const JsonDoc*> ls = l.candidates();
      const std::vector<const JsonDoc*> rs = r.candidates();
      for (const JsonDoc* a : ls)
        for (const JsonDoc* b : rs) {
          if (!spend()) return Val::boolean(false);
          bool pass = false;
          if (op == CmpOp::eq) {
            pass = equal(*a, *b);
          } else if (op == CmpOp::ne) {
            pass = !equal(*a, *b);
            // Without this check an exhausted budget would make equal false and turn it into a
            // match.
            if (exceeded_) return Val::boolean(false);
          } else if (op == CmpOp::regex) {
            const std::string* s = as_string(*a);
            const std::string* p = as_string(*b);
            pass = s && p && regex_search(*s, *p);
          } else {
            // Stays 2 for values of different types, for types without an order and for NaN, so
            // none of the four ordering operators passes, not even le or ge.
            int c = 2;  // not comparable
            if (a->is_number() && b->is_number()) {
              const double x = number_of(a)->as_float();
              const double y = number_of(b)->as_float();
              c = x < y ? -1 : x > y ? 1 : x == y ? 0 : 2;
            } else if (const std::string* sa = as_string(*a)) {
              if (const std::string* sb = as_string(*b)) {
                // Compares the strings byte by byte, without regard to locale or letter case.
                const int k = sa->compare(*sb);
                c = k < 0 ? -1 : k > 0 ? 1 : 0;
              }
            }
            if (c != 2) {
              pass = (op == CmpOp::lt && c < 0) || (op == CmpOp::le && c <= 0) || (op == CmpOp::gt && c > 0) ||
                     (op == CmpOp::ge && c >= 0);
            }
          }
          if (pass) return Val::boolean(true);
        }
      return Val::boolean(false);
    }
    case CmpOp::in:
    case CmpOp::nin: {
      std::vector<const JsonDoc*> elems;
      bool found = false;
      // When the right side is not a list, found stays false: in answers false and nin answers
      // true.
      if (r.elements(elems)) {
        for (const JsonDoc* a : l.candidates()) {
          if (!spend()) return Val::boolean(false);
          for (const JsonDoc* b : elems)
            if (equal(*a, *b)) {
              found = true;
              break;
            }
          // Leaves the outer loop on the first hit, or when equal gave up for lack of work.
          if (found || exceeded_) break;
        }
      }
      return Val::boolean(op == CmpOp::in ? found : !found);
    }
    case CmpOp::subsetof:
    case CmpOp::anyof:
    case CmpOp::noneof: return Val::boolean(relation(*this, op, l, r));
    case CmpOp::size: {
      const std::optional<Num> n = number_of(r.single());
      if (!n) return Val::boolean(false);
      // A fractional size is cut toward zero, so 2.7 matches a value of size 2.
      const double want = n->is_int ? static_cast<double>(n->i) : std::trunc(n->f);
      for (const JsonDoc* a : l.candidates())
        if (const std::optional<std::size_t> sz = size_of(*a); sz && static_cast<double>(*sz) == want)
          return Val::boolean(true);
      return Val::boolean(false);
    }
    case CmpOp::empty: {
      const JsonDoc* b = r.single();
      const bool* flag = b ? b->get_ptr<const bool*>() : nullptr;
      // The operand must be a boolean. True asks for empty values and false for non-empty ones; a
      // value without a size, such as a number, matches neither.
      if (!flag) return Val::boolean(false);
      for (const JsonDoc* a : l.candidates())
        if (const std::optional<std::size_t> sz = size_of(*a); sz && ((*sz == 0) == *flag)) return Val::boolean(true);
      return Val::boolean(false);
    }
  }
  return Val::boolean(false);
}

// Counts the value and all values nested in it, but stops at cap, so the cost is bounded by cap
// and not by the document. With cap 3, an array of ten numbers returns 3. The result is at least
// 1.
std::size_t weight(const JsonDoc& v, std::size_t cap) noexcept {
  std::size_t n = 1;
  if (const Array* a = as_array(v)) {
    for (const JsonDoc& e : *a) {
      if (n >= cap) break;
      n += weight(e, cap - n);
    }
  } else if (const Object* o = as_object(v)) {
    for (const auto& m : *o) {
      if (n >= cap) break;
      n += weight(m.second, cap - n);
    }
  }
  return n;
}

Val keys_of(Evaluator& ev, const Val& v) {
  // Names are not values of the document, so each becomes a new string owned by the evaluator.
  // Values that are not objects add nothing.
  std::vector<const JsonDoc*> out;
  for (const JsonDoc* c : v.candidates())
    if (const Object* o = as_object(*c); o && ev.spend(o->size()))
      for (const auto& [name, m] : *o) out.push_back(ev.own(JsonDoc(name)));
  return Val::list(std::move(out));
}

bool relation(Evaluator& ev, CmpOp op, const Val& l, const Val& r) {
  std::vector<const JsonDoc*> ls, rs;
  // A side that is not a list makes all three relations false, noneof included.
  if (!l.elements(ls) || !r.elements(rs)) return false;
  // Pays for the walk over the left side, which equal would not charge when the right side is
  // empty.
  if (!ev.spend(ls.size())) return false;
  auto in_right = [&](const JsonDoc* a) {
    for (const JsonDoc* b : rs)
      if (ev.equal(*a, *b)) return true;
    return false;
  };
  switch (op) {
    // An empty left side is a subset of anything and has no element in common with it, so subsetof
    // and noneof hold and anyof does not.
    case CmpOp::subsetof: return std::all_of(ls.begin(), ls.end(), in_right);
    case CmpOp::anyof: return std::any_of(ls.begin(), ls.end(), in_right);
    default: return std::none_of(ls.begin(), ls.end(), in_right);
  }
}

}  // namespace detail

using detail::Evaluator;

// --- Public -----------------------------------------------------------------

const JsonDoc* member(const JsonDoc& obj, std::string_view name) noexcept {
  const JsonDoc::object_t* o = obj.get_ptr<const JsonDoc::object_t*>();
  if (!o) return nullptr;
  // A linear scan in stored order, so the cost grows with the number of members.
  for (const auto& [k, v] : *o)
    if (k == name) return &v;
  return nullptr;
}

JsonDoc* member(JsonDoc& obj, std::string_view name) noexcept {
  // Casting const away is legitimate here, as the caller passed a mutable object.
  return const_cast<JsonDoc*>(member(static_cast<const JsonDoc&>(obj), name));
}

// Follows a location step by step; an empty one gives the root. Null when a name is absent, an
// index is past the end, or a value on the way has the wrong type for its step.
const JsonDoc* walk(const JsonDoc& root, const Location& loc) noexcept {
  const JsonDoc* cur = &root;
  for (const Step& s : loc) {
    if (const std::string* name = std::get_if<std::string>(&s)) {
      cur = member(*cur, *name);
      if (!cur) return nullptr;
    } else {
      const JsonDoc::array_t* a = cur->get_ptr<const JsonDoc::array_t*>();
      const std::size_t i = std::get<std::size_t>(s);
      if (!a || i >= a->size()) return nullptr;
      cur = &(*a)[i];
    }
  }
  return cur;
}

JsonDoc* walk(JsonDoc& root, const Location& loc) noexcept {
  return const_cast<JsonDoc*>(walk(static_cast<const JsonDoc&>(root), loc));
}

bool deep_eq(const JsonDoc& a, const JsonDoc& b) noexcept {
  // Uses a budget that never runs out, so false here really means different.
  return detail::structurally_equal(a, b, [](std::size_t) { return true; });
}

// A path returns pointers into doc, which must outlive the result; any other expression returns
// copies held in owned.
Values Query::values(const JsonDoc& doc) const {
  Values out;
  Evaluator ev(doc);
  if (is_path()) {
    std::vector<Evaluator::Node> nodes;
    ev.select(expr_.path, doc, false, nodes);
    // Readers copy and write out what they are handed: a value selected many
    // times costs its size each time. One value is never more than the
    // document itself.
    if (nodes.size() > 1)
      for (const Evaluator::Node& n : nodes)
        if (!ev.spend_weight(*n.v)) break;
    if (ev.exceeded()) {
      // A path that ran out of work returns no items at all, not the part found so far.
      out.incomplete = true;
      return out;
    }
    out.items.reserve(nodes.size());
    for (const Evaluator::Node& n : nodes) out.items.push_back(n.v);
    return out;
  }
  const detail::Val v = ev.eval(expr_, doc);
  // Computed results are handed over as owned values; copying them is
  // work too.
  for (const JsonDoc* c : v.candidates()) {
    if (!ev.spend_weight(*c)) break;
    // The evaluator and its arena end with this function, so computed values must be copied out.
    out.owned.push_back(std::make_unique<JsonDoc>(*c));
    out.items.push_back(out.owned.back().get());
  }
  // Unlike the path case, copies made before the work ran out stay in items; the flag tells the
  // caller that the list may be short.
  out.incomplete = ev.exceeded();
  return out;
}

std::vector<Location> Query::locations(const JsonDoc& doc, bool* incomplete) const {
  std::vector<Location> out;
  if (incomplete) *incomplete = false;
  // An expression that is not a path has no locations; this is not reported as incomplete.
  if (!is_path()) return out;
  Evaluator ev(doc);
  std::vector<Evaluator::Node> nodes;
  ev.select(expr_.path, doc, true, nodes);
  if (ev.exceeded()) {
    if (incomplete) *incomplete = true;
    return out;
  }
  // A node of the document has one location: the nodes tell the duplicates.
  absl::flat_hash_set<const JsonDoc*> seen;
  out.reserve(nodes.size());
  for (const Evaluator::Node& n : nodes) {
    // The first occurrence wins, which keeps the order of selection. A single node needs no
    // lookup.
    if (nodes.size() > 1 && !seen.insert(n.v).second) continue;
    out.push_back(ev.location_of(n.at));
    if (ev.exceeded()) {
      if (incomplete) *incomplete = true;
      // Drops the locations built so far, so the caller never acts on part of them.
      return {};
    }
  }
  return out;
}

// Finds the object to which a path's last name could be added: for $.a.b and {"a":{}} it gives the
// location of a and the name b. It does not check whether the member is already there.
std::optional<NewMember> Query::new_member(const JsonDoc& doc) const {
  // The empty check must come first, as back() below needs a segment.
  if (!is_path() || expr_.path.segments.empty()) return std::nullopt;
  if (!detail::singular(expr_.path)) return std::nullopt;
  const Selector& last = expr_.path.segments.back().selectors[0];
  if (last.kind != Selector::Kind::Name) return std::nullopt;
  PathExpr parent;
  parent.relative = expr_.path.relative;
  // A copy of the steps but the last (all Name or Index selectors).
  for (std::size_t i = 0; i + 1 < expr_.path.segments.size(); ++i) {
    const Selector& s = expr_.path.segments[i].selectors[0];
    Selector c;
    c.kind = s.kind;
    c.name = s.name;
    c.index = s.index;
    Segment seg;
    seg.selectors.push_back(std::move(c));
    parent.segments.push_back(std::move(seg));
  }
  Evaluator ev(doc);
  std::vector<Evaluator::Node> nodes;
  ev.select(parent, doc, true, nodes);
  for (const Evaluator::Node& n : nodes) {
    // Only an object can take a named member; a parent that is missing or of another type ends in
    // nullopt.
    if (!n.v->is_object()) continue;
    Location at = ev.location_of(n.at);
    if (ev.exceeded()) break;
    return NewMember{std::move(at), last.name};
  }
  return std::nullopt;
}

}  // namespace velmor::json_path
