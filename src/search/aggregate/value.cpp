// Expression values: their number, text and truth forms.
#include "search/aggregate/value.h"

#include <cmath>

#include "numbers/numbers.h"

namespace velmor::search::aggregate {

double Value::as_num() const noexcept {
  switch (kind()) {
    case Kind::Number:
      return number_value();
    case Kind::Text:
      return read_float_text(text_value()).value_or(0.0);
    case Kind::Boolean:
      return boolean_value() ? 1.0 : 0.0;
    case Kind::Null:
      break;
  }
  return 0.0;
}

void Value::append_str(std::string& out) const {
  switch (kind()) {
    case Kind::Number:
      append_number_text(out, number_value());
      return;
    case Kind::Text:
      out += text_value();
      return;
    case Kind::Boolean:
      out.push_back(boolean_value() ? '1' : '0');
      return;
    case Kind::Null:
      return;
  }
}

std::string Value::as_str() const {
  if (kind() == Kind::Text) return text_value();
  std::string out;
  append_str(out);
  return out;
}

bool Value::is_true() const noexcept {
  switch (kind()) {
    case Kind::Number:
      return number_value() != 0.0;  // NaN compares unequal to 0: true
    case Kind::Text:
      return !text_value().empty();
    case Kind::Boolean:
      return boolean_value();
    case Kind::Null:
      break;
  }
  return false;
}

void append_number_text(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  // Whole numbers below 10^15 are exact in a double and print as integers;
  // the comparison also turns negative zero into "0".
  if (std::fabs(x) < 1e15 && x == std::trunc(x)) {
    char buf[20];
    out += numbers::decimal(static_cast<int64_t>(x), buf);
    return;
  }
  // Shortest round-trip digits laid out positionally (1e23 prints as 1 and
  // 23 zeros, not as the double's exact integer value).
  numbers::append_float_text(out, x);
}

std::string number_text(double x) {
  std::string out;
  append_number_text(out, x);
  return out;
}

std::optional<double> read_float_text(std::string_view text) noexcept { return numbers::parse_float_text(text); }

Value field_value(const Row& row, std::string_view name) {
  const auto it = row.find(name);
  if (it == row.end()) return Value::null();
  if (auto x = read_float_text(it->second)) return Value::number(*x);
  return Value::text(it->second);
}

}  // namespace velmor::search::aggregate
