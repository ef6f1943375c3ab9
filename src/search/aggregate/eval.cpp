// Evaluation of expression trees against one row.
#include <cmath>

#include "search/aggregate/expr.h"

namespace velmor::search::aggregate {

namespace {

// A value that a sum reads as text: a text that is no float text.
bool is_word(const Value& v) noexcept {
  return v.kind() == Value::Kind::Text && !read_float_text(v.text_value()).has_value();
}

// Equality compares text forms. Two numbers print alike exactly when they are
// equal or both NaN (the text form is the shortest round-trip text, and -0
// prints as 0), which spares the printing on the common path.
bool same_text(const Value& a, const Value& b) {
  using K = Value::Kind;
  if (a.kind() == K::Number && b.kind() == K::Number) {
    const double x = a.number_value(), y = b.number_value();
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  if (a.kind() == K::Text && b.kind() == K::Text) return a.text_value() == b.text_value();
  return a.as_str() == b.as_str();
}

double eval_number(const Expr& e, const Row& row);

// Divide and modulo read the divisor first: a zero divisor gives null
// without evaluating the dividend.
template <class F>
Value divide(const Expr& e, const Row& row, F f) {
  const double y = eval_number(*e.right, row);
  if (y == 0) return Value::null();
  const double x = eval_number(*e.left, row);
  return Value::number(f(x, y));
}

// `eval(e, row).as_num()` without building the values of numeric subtrees:
// the operands of arithmetic and comparisons take this path, and a field
// read as a number is never copied.
double eval_number(const Expr& e, const Row& row) {
  switch (e.op) {
    case Op::Literal:
      return e.literal.as_num();
    case Op::Field: {
      const auto it = row.find(e.name);
      return it == row.end() ? 0.0 : read_float_text(it->second).value_or(0.0);
    }
    case Op::Negate:
      return -eval_number(*e.left, row);
    case Op::Subtract: {
      const double x = eval_number(*e.left, row);
      return x - eval_number(*e.right, row);
    }
    case Op::Multiply: {
      const double x = eval_number(*e.left, row);
      return x * eval_number(*e.right, row);
    }
    default:
      // Sums may concatenate, calls may give texts: their full value decides.
      return eval(e, row).as_num();
  }
}

}  // namespace

Value eval(const Expr& e, const Row& row) {
  switch (e.op) {
    case Op::Literal:
      return e.literal;
    case Op::Field:
      return field_value(row, e.name);
    case Op::Negate:
      return Value::number(-eval_number(*e.left, row));
    case Op::Not:
      return Value::boolean(!eval(*e.left, row).is_true());
    case Op::Add: {
      Value l = eval(*e.left, row);
      Value r = eval(*e.right, row);
      if (is_word(l) || is_word(r)) {
        std::string s = l.as_str();
        r.append_str(s);
        return Value::text(std::move(s));
      }
      return Value::number(l.as_num() + r.as_num());
    }
    case Op::Subtract:
    case Op::Multiply:
      return Value::number(eval_number(e, row));
    case Op::Divide:
      return divide(e, row, [](double x, double y) { return x / y; });
    case Op::Modulo:
      return divide(e, row, [](double x, double y) { return std::fmod(x, y); });
    case Op::Equal:
    case Op::NotEqual: {
      const Value l = eval(*e.left, row);
      const Value r = eval(*e.right, row);
      return Value::boolean(same_text(l, r) == (e.op == Op::Equal));
    }
    case Op::Less:
    case Op::LessEqual:
    case Op::Greater:
    case Op::GreaterEqual: {
      // IEEE comparisons: anything against NaN is false.
      const double x = eval_number(*e.left, row);
      const double y = eval_number(*e.right, row);
      switch (e.op) {
        case Op::Less:
          return Value::boolean(x < y);
        case Op::LessEqual:
          return Value::boolean(x <= y);
        case Op::Greater:
          return Value::boolean(x > y);
        default:
          return Value::boolean(x >= y);
      }
    }
    case Op::And:
      if (!eval(*e.left, row).is_true()) return Value::boolean(false);
      return Value::boolean(eval(*e.right, row).is_true());
    case Op::Or:
      if (eval(*e.left, row).is_true()) return Value::boolean(true);
      return Value::boolean(eval(*e.right, row).is_true());
    case Op::Call:
      return eval_fn(e.fn, e.args, row);
  }
  return Value::null();
}

}  // namespace velmor::search::aggregate
