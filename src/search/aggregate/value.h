// search::aggregate (value): what an aggregation expression computes, and the
// row it reads.
//
// A `Value` is one of four kinds: null (no value: a missing field, a division
// by zero, an unknown function), a 64-bit float, an owned UTF-8 text, or a
// boolean (the result of a comparison or a logical operator). Every value has
// a number form, a text form and a truth, and conversions never fail: APPLY
// stores the text form into the row, FILTER keeps the rows whose value is
// true, and the operators and functions read whichever form they need.
//
// Callers: the expression evaluator (expr.h) and the aggregation pipeline,
// which builds `Row`s and turns results into row fields.
//
// Hot path: every APPLY and FILTER converts one value per row; the number text
// and the field reader allocate nothing beyond the text they return.
//
// Concurrency: plain values; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"

namespace velmor::search::aggregate {

// Field-name hashing of rows: transparent, so lookups take a string_view, and
// Abseil's per-process salted hash, so names a client picks cannot be aimed
// at one bucket.
struct RowNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return absl::Hash<absl::string_view>{}(absl::string_view(s.data(), s.size()));
  }
};
struct RowNameEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// An aggregation row: field name to field text.
using Row = absl::flat_hash_map<std::string, std::string, RowNameHash, RowNameEq>;

class Value {
 public:
  enum class Kind : uint8_t { Null, Number, Text, Boolean };

  Value() noexcept = default;  // null
  static Value null() noexcept { return Value(); }
  static Value number(double x) noexcept { return Value(Payload(std::in_place_index<1>, x)); }
  static Value text(std::string s) noexcept { return Value(Payload(std::in_place_index<2>, std::move(s))); }
  static Value boolean(bool b) noexcept { return Value(Payload(std::in_place_index<3>, b)); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return v_.index() == 0; }
  // REQUIRES: the value is of that kind.
  double number_value() const noexcept { return *std::get_if<1>(&v_); }
  const std::string& text_value() const noexcept { return *std::get_if<2>(&v_); }
  bool boolean_value() const noexcept { return *std::get_if<3>(&v_); }

  // Number form: a number is itself; a text is its float-text value, else 0;
  // true is 1, false 0; null is 0.
  double as_num() const noexcept;
  // Text form: a text is itself; a number is `number_text`; true "1", false
  // "0"; null the empty text.
  std::string as_str() const;
  void append_str(std::string& out) const;
  // Truth: a number other than 0 (NaN is true), a non-empty text, true.
  bool is_true() const noexcept;

  // Same kind and same payload (NaN differs from itself); for tests.
  friend bool operator==(const Value&, const Value&) = default;

 private:
  using Payload = std::variant<std::monostate, double, std::string, bool>;
  explicit Value(Payload p) noexcept : v_(std::move(p)) {}
  Payload v_;
};

// The text form of a number: below 10^15 in magnitude with no fraction, the
// decimal integer (negative zero gives "0"); otherwise the shortest digits
// that read back to the same double, written positionally, never with an
// exponent (1e-7 gives 0.0000001). "NaN", "inf" and "-inf" for the others.
std::string number_text(double x);
void append_number_text(std::string& out, double x);

// A text's value as an expression reads it: the float text grammar (optional
// sign; inf, infinity or nan in any case, or decimal digits with at most one
// point and an optional exponent), over the whole text; nothing otherwise.
std::optional<double> read_float_text(std::string_view text) noexcept;

// A field of the row as an expression reads it: null when missing, a number
// when its text is a float text, else the text itself (the empty text too).
Value field_value(const Row& row, std::string_view name);

}  // namespace velmor::search::aggregate
