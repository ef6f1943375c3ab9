// JSONPath signs, arithmetic and the 22 functions. Integer arithmetic stays
// in signed 64 bits and falls back to floating point only on overflow, a
// float operand or division; no operation ever produces a non-finite number
// (it gives no value instead).
#include <cmath>
#include <limits>

#include "json_path/eval_internal.h"

namespace velmor::json_path::detail {

namespace {

// Evaluates signs, arithmetic and function calls over values that are already computed, reporting
// a bad operand or a wrong argument count as no value or false, not as an error. Operands are read
// through the single or elements view and turned into `Num`. Computed numbers leave through
// `number_val`, the one place that drops infinities and NaN. New results are handed to the
// evaluator's arena because a `Val` holds bare pointers, while selecting functions such as first,
// index or min return the existing node.
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();

Val number_val(Evaluator& ev, const Num& n) {
  if (n.is_int) return Val::of(ev.own(int_value(n.i)));
  if (!std::isfinite(n.f)) return Val::nothing();
  return Val::of(ev.own(JsonDoc(n.f)));
}
Val float_val(Evaluator& ev, double f) { return number_val(ev, Num{false, 0, f}); }

// The numbers of an elements view; false when there is none or one element
// is not a number.
bool numbers_of(const Val& v, std::vector<const JsonDoc*>& elems, std::vector<Num>& out) {
  // Refusing an empty list here lets min and max read `nums[0]` and avg and stddev divide by the
  // size without checks of their own.
  if (!v.elements(elems) || elems.empty()) return false;
  out.clear();
  out.reserve(elems.size());
  for (const JsonDoc* e : elems) {
    const std::optional<Num> n = number_of(e);
    if (!n) return false;
    out.push_back(*n);
  }
  return true;
}

bool arity_ok(Func f, std::size_t n) {
  switch (f) {
    case Func::match:
    case Func::search:
    case Func::index:
    case Func::subsetof:
    case Func::anyof:
    case Func::noneof: return n == 2;
    case Func::concat: return n >= 1;
    case Func::append: return n >= 2;
    default: return n == 1;
  }
}

}  // namespace

Val sign(Evaluator& ev, bool negate, const Val& v) {
  const std::optional<Num> n = number_of(v.single());
  if (!n) return Val::nothing();
  if (!negate) return number_val(ev, *n);
  if (n->is_int) {
    // Negating the minimum overflows int64, so the result is 2^63 as a double, which represents it
    // exactly.
    if (n->i == I64_MIN) return float_val(ev, 9223372036854775808.0);
    return number_val(ev, Num{true, -n->i, 0});
  }
  return float_val(ev, -n->f);
}

Val arith(Evaluator& ev, ArithOp op, const Val& lv, const Val& rv) {
  const std::optional<Num> l = number_of(lv.single());
  const std::optional<Num> r = number_of(rv.single());
  if (!l || !r) return Val::nothing();
  if (l->is_int && r->is_int) {
    int64_t out = 0;
    switch (op) {
      case ArithOp::add:
        if (!__builtin_add_overflow(l->i, r->i, &out)) return number_val(ev, Num{true, out, 0});
        break;
      case ArithOp::sub:
        if (!__builtin_sub_overflow(l->i, r->i, &out)) return number_val(ev, Num{true, out, 0});
        break;
      case ArithOp::mul:
        if (!__builtin_mul_overflow(l->i, r->i, &out)) return number_val(ev, Num{true, out, 0});
        break;
      // Integer division always goes through doubles: 7 / 2 gives 3.5 and 6 / 2 gives the float
      // 3.0. A zero divisor is caught below.
      case ArithOp::div: break;
      case ArithOp::mod:
        if (r->i == 0) return Val::nothing();
        // The minimum % -1 overflows in C++, so that pair falls through to `fmod`. Otherwise the
        // sign follows the dividend, as `fmod` does too: -7 % 3 is -1.
        if (!(l->i == I64_MIN && r->i == -1)) return number_val(ev, Num{true, l->i % r->i, 0});
        break;
    }
  }
  const double x = l->as_float();
  const double y = r->as_float();
  switch (op) {
    case ArithOp::add: return float_val(ev, x + y);
    case ArithOp::sub: return float_val(ev, x - y);
    case ArithOp::mul: return float_val(ev, x * y);
    case ArithOp::div:
      if (y == 0) return Val::nothing();
      return float_val(ev, x / y);
    case ArithOp::mod:
      if (y == 0) return Val::nothing();
      return float_val(ev, std::fmod(x, y));
  }
  return Val::nothing();
}

Val call(Evaluator& ev, Func f, const std::vector<Val>& args) {
  if (!arity_ok(f, args.size())) return Val::nothing();
  std::vector<const JsonDoc*> elems;
  std::vector<Num> nums;
  switch (f) {
    case Func::length: {
      const JsonDoc* v = args[0].single();
      if (!v) return Val::nothing();
      if (const auto* o = v->get_ptr<const JsonDoc::object_t*>()) return Val::of(ev.own(JsonDoc(uint64_t{o->size()})));
      if (const auto* a = v->get_ptr<const JsonDoc::array_t*>()) return Val::of(ev.own(JsonDoc(uint64_t{a->size()})));
      // Strings are measured in code points, not bytes: "é" stored as two bytes has length 1.
      if (const auto* s = v->get_ptr<const std::string*>()) return Val::of(ev.own(JsonDoc(uint64_t{char_count(*s)})));
      return Val::nothing();
    }
    // Counts results, not contents: a One holding a three-element array counts 1, where length
    // gives 3.
    case Func::count: {
      uint64_t n = 0;
      switch (args[0].kind) {
        case Val::Kind::Nothing: n = 0; break;
        case Val::Kind::Bool:
        case Val::Kind::One: n = 1; break;
        case Val::Kind::Many: n = args[0].many.size(); break;
      }
      return Val::of(ev.own(JsonDoc(n)));
    }
    case Func::value: {
      const JsonDoc* v = args[0].single();
      return v ? Val::of(v) : Val::nothing();
    }
    case Func::keys: return keys_of(ev, args[0]);
    case Func::match:
    case Func::search: {
      const JsonDoc* s = args[0].single();
      const JsonDoc* p = args[1].single();
      const std::string* st = s ? s->get_ptr<const std::string*>() : nullptr;
      const std::string* pt = p ? p->get_ptr<const std::string*>() : nullptr;
      if (!st || !pt) return Val::boolean(false);
      if (f == Func::search) return Val::boolean(ev.regex_search(*st, *pt));
      // The group makes both anchors cover every alternative: without it, "a|b" would become
      // "^a|b$" and match "ax". The six added characters count towards the MAX_PATTERN limit.
      return Val::boolean(ev.regex_search(*st, "^(?:" + *pt + ")$"));
    }
    case Func::concat: {
      std::string out;
      for (const Val& a : args) {
        const JsonDoc* v = a.single();
        const std::string* s = v ? v->get_ptr<const std::string*>() : nullptr;
        // One argument that is not a string voids the whole result; nothing is converted or
        // skipped.
        if (!s) return Val::nothing();
        out += *s;
      }
      return Val::of(ev.own(JsonDoc(std::move(out))));
    }
    case Func::abs: {
      const std::optional<Num> n = number_of(args[0].single());
      if (!n) return Val::nothing();
      if (n->is_int) {
        if (n->i == I64_MIN) return Val::nothing();
        return number_val(ev, Num{true, n->i < 0 ? -n->i : n->i, 0});
      }
      return float_val(ev, std::fabs(n->f));
    }
    case Func::ceiling:
    case Func::floor: {
      const JsonDoc* v = args[0].single();
      const std::optional<Num> n = number_of(v);
      if (!n) return Val::nothing();
      // Returning the node also keeps unsigned integers above 2^63 - 1 exact, since `Num` holds
      // those as rounded doubles.
      if (v->is_number_integer()) return Val::of(v);  // an integer stays as it is
      return float_val(ev, f == Func::ceiling ? std::ceil(n->f) : std::floor(n->f));
    }
    case Func::first:
    case Func::last:
      if (!args[0].elements(elems) || elems.empty()) return Val::nothing();
      return Val::of(f == Func::first ? elems.front() : elems.back());
    case Func::index: {
      if (!args[0].elements(elems)) return Val::nothing();
      const std::optional<Num> n = number_of(args[1].single());
      if (!n) return Val::nothing();
      int64_t i = 0;
      if (n->is_int) {
        i = n->i;
      } else {
        // Fractions are cut towards zero, so 1.9 selects element 1 and -1.5 selects the last one.
        const double t = std::trunc(n->f);
        if (std::isnan(t)) {
          i = 0;
        } else if (t >= 9223372036854775807.0) {
          i = std::numeric_limits<int64_t>::max();
        } else if (t <= -9223372036854775808.0) {
          i = I64_MIN;
        } else {
          i = static_cast<int64_t>(t);
        }
      }
      const int64_t count = static_cast<int64_t>(elems.size());
      // Negative positions count from the end: with 4 elements, -1 becomes 3, while -5 becomes -1
      // and gives no value. The addition cannot overflow, as the operands have opposite signs.
      if (i < 0) i += count;
      if (i < 0 || i >= count) return Val::nothing();
      return Val::of(elems[static_cast<std::size_t>(i)]);
    }
    case Func::min:
    case Func::max: {
      if (!numbers_of(args[0], elems, nums)) return Val::nothing();
      std::size_t best = 0;
      for (std::size_t i = 1; i < nums.size(); ++i) {
        const double x = nums[i].as_float(), b = nums[best].as_float();
        // The strict comparison keeps the earliest of equal elements. Integers are compared as
        // doubles, so 9007199254740992 and 9007199254740993 tie.
        if (f == Func::min ? x < b : x > b) best = i;
      }
      if (!std::isfinite(nums[best].as_float())) return Val::nothing();
      return Val::of(elems[best]);
    }
    case Func::sum:
    case Func::avg:
    case Func::stddev: {
      if (!numbers_of(args[0], elems, nums)) return Val::nothing();
      double fsum = 0;
      for (const Num& n : nums) fsum += n.as_float();
      if (f == Func::sum) {
        bool exact = true;
        int64_t isum = 0;
        for (const Num& n : nums)
          if (!n.is_int || __builtin_add_overflow(isum, n.i, &isum)) {
            exact = false;
            break;
          }
        if (exact) return number_val(ev, Num{true, isum, 0});
        return float_val(ev, fsum);
      }
      const double mean = fsum / static_cast<double>(nums.size());
      if (f == Func::avg) return float_val(ev, mean);
      double sq = 0;
      for (const Num& n : nums) {
        const double d = n.as_float() - mean;
        sq += d * d;
      }
      // Divides by n, not n - 1: for 2 and 4 the mean is 3, the squares add up to 2, and the
      // result is 1.0.
      return float_val(ev, std::sqrt(sq / static_cast<double>(nums.size())));
    }
    case Func::append: {
      if (!args[0].elements(elems)) return Val::nothing();
      std::vector<const JsonDoc*> out = elems;
      for (std::size_t k = 1; k < args.size(); ++k) {
        const Val& a = args[k];
        if (a.kind == Val::Kind::Nothing) return Val::nothing();
        // A list of any size but one is added as a single nested array: appending the results 3
        // and 4 to [1, 2] gives 1, 2, [3, 4], and an empty list adds []. A list of exactly one
        // adds that element unwrapped.
        if (a.kind == Val::Kind::Many && a.many.size() != 1) {
          JsonDoc arr(JsonDoc::value_t::array);
          auto& items = *arr.get_ptr<JsonDoc::array_t*>();
          for (const JsonDoc* v : a.many) {
            // The cost is charged before the deep copy, so a spent budget stops the copying
            // instead of being noticed afterwards.
            if (!ev.spend_weight(*v)) return Val::nothing();
            items.push_back(*v);
          }
          out.push_back(ev.own(std::move(arr)));
        } else {
          out.push_back(a.single());
        }
      }
      return Val::list(std::move(out));
    }
    case Func::subsetof: return Val::boolean(relation(ev, CmpOp::subsetof, args[0], args[1]));
    case Func::anyof: return Val::boolean(relation(ev, CmpOp::anyof, args[0], args[1]));
    case Func::noneof: return Val::boolean(relation(ev, CmpOp::noneof, args[0], args[1]));
  }
  return Val::nothing();
}

}  // namespace velmor::json_path::detail
