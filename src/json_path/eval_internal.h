// json_path internals shared by eval.cpp and functions.cpp: the
// evaluated value (`Val`), its views, and the evaluator's state. Not for use
// outside the engine.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_path/json_path.h"

namespace re2 {
class RE2;
}

namespace velmor::json_path::detail {

// The JSON booleans, for a Bool result seen as a value.
extern const JsonDoc TRUE_VALUE;
extern const JsonDoc FALSE_VALUE;

struct Val {
  enum class Kind : uint8_t { Nothing, Bool, One, Many };
  Kind kind = Kind::Nothing;
  bool b = false;
  const JsonDoc* one = nullptr;
  std::vector<const JsonDoc*> many;

  static Val nothing() { return Val{}; }
  static Val boolean(bool v) {
    Val r;
    r.kind = Kind::Bool;
    r.b = v;
    return r;
  }
  static Val of(const JsonDoc* v) {
    Val r;
    r.kind = Kind::One;
    r.one = v;
    return r;
  }
  static Val list(std::vector<const JsonDoc*> vs) {
    Val r;
    r.kind = Kind::Many;
    r.many = std::move(vs);
    return r;
  }

  std::vector<const JsonDoc*> candidates() const;
  const JsonDoc* single() const;
  // The elements view; false when there is none.
  bool elements(std::vector<const JsonDoc*>& out) const;
  bool truthy() const;
};

class Evaluator {
 public:
  explicit Evaluator(const JsonDoc& root);
  ~Evaluator();

  // A location held as its last step and the location before it (null: the
  // node the walk started from), so that selecting a node costs one link
  // whatever its depth; `location_of` spells it out.
  struct Link {
    const Link* parent;
    Step step;
  };
  struct Node {
    const JsonDoc* v;
    const Link* at = nullptr;  // built only when locations are asked for
  };
  // The steps from the start of the walk to `at`; each step counts as work.
  Location location_of(const Link* at);

  void select(const PathExpr& path, const JsonDoc& current, bool want_loc, std::vector<Node>& out);
  Val eval(const Expr& e, const JsonDoc& current);

  // Keeps a computed value alive for the evaluation.
  const JsonDoc* own(JsonDoc v);
  // Whether `pattern` (text) finds a match in `subject`; false for a pattern
  // RE2 refuses or one longer than MAX_PATTERN.
  bool regex_search(const std::string& subject, const std::string& pattern);

  std::vector<std::unique_ptr<JsonDoc>>& arena() { return arena_; }

  // Counts `n` units of work; false once the budget is spent.
  bool spend(std::size_t n = 1) {
    work_ += n;
    if (work_ > limit_ && !widened()) exceeded_ = true;
    return !exceeded_;
  }
  // Counts the nodes of `v` (the cost of copying or writing it out).
  bool spend_weight(const JsonDoc& v);
  // Structural equality (deep_eq), one unit per pair of values looked at and
  // per member of an object indexed by name; false once the budget is spent.
  bool equal(const JsonDoc& a, const JsonDoc& b);
  bool exceeded() const { return exceeded_; }

 private:
  void apply(const Segment& seg, const Node& node, bool want_loc, std::vector<Node>& out);
  void descend(const Segment& seg, const Node& node, bool want_loc, std::vector<Node>& out);
  // `descend` below `at`, whose location grows and shrinks with the walk.
  void walk_down(const Segment& seg, Node& at, bool want_loc, std::vector<Node>& out);
  Val compare(CmpOp op, const Val& l, const Val& r);

  const JsonDoc& root_;
  std::vector<std::unique_ptr<JsonDoc>> arena_;
  // Every link of the locations being built; a deque, so links stay put.
  std::deque<Link> links_;
  // The last pattern compiled (a filter tests one pattern per element).
  std::string last_pattern_;
  std::unique_ptr<re2::RE2> last_re_;
  bool last_ok_ = false;
  // Work left before the limit (0 once it is passed).
  std::size_t left() const { return work_ < limit_ ? limit_ - work_ : 0; }
  // The first time the floor is passed, raises the limit to what the
  // document's size allows; whether the work done is within it.
  bool widened();

  std::size_t nodes_ = 0;
  std::size_t work_ = 0;
  std::size_t limit_ = WORK_FLOOR;
  bool sized_ = false;
  bool exceeded_ = false;
};

// A number as the arithmetic sees it: an integer in the signed 64-bit range,
// or a float (unsigned integers above 2^63 - 1 included).
struct Num {
  bool is_int = true;
  int64_t i = 0;
  double f = 0;
  double as_float() const { return is_int ? static_cast<double>(i) : f; }
};
std::optional<Num> number_of(const JsonDoc* v) noexcept;
// Unicode scalar values of UTF-8 text (stored strings are valid UTF-8).
inline std::size_t char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}
// A computed integer: signed when negative, unsigned otherwise.
JsonDoc int_value(int64_t v);

// The number of values in `v` (itself and everything inside), counted up to
// `cap`: the cost of copying it.
std::size_t weight(const JsonDoc& v, std::size_t cap) noexcept;

// keys_of: the member names of every object among the candidates.
Val keys_of(Evaluator& ev, const Val& v);
// subsetof / anyof / noneof over the elements views.
bool relation(Evaluator& ev, CmpOp op, const Val& l, const Val& r);
// Neg, Pos (one operand) and Arith.
Val sign(Evaluator& ev, bool negate, const Val& v);
Val arith(Evaluator& ev, ArithOp op, const Val& l, const Val& r);
// A function over its evaluated arguments.
Val call(Evaluator& ev, Func f, const std::vector<Val>& args);

}  // namespace velmor::json_path::detail
