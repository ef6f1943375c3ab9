// commands::vset_filter: the attribute filter language of VSIM's FILTER option.
//
// An expression such as `.year > 1990 and .genre in ['drama', 'crime']` is
// tokenized and compiled once per command into a postfix sequence, then
// evaluated once per vector-set element against that element's JSON
// attribute object (its attribute text parsed anew each time). Evaluation
// never fails: a missing attribute, an element without attributes, text that
// is not a JSON object or an attribute of an unsupported JSON kind makes the
// element not match. There is no boolean kind: operators give numbers, 1 for
// true and 0 for false; "and" and "or" evaluate both sides.
//
// Callers: VSIM (commands/vset). A compiled filter is immutable, so one may be
// read by any number of evaluations; an Evaluator is used by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "commands/vset_filter/decimal.h"
#include "types/json.h"

namespace velmor::commands::vset_filter {

// A run-time value.
struct Value {
  enum class Kind : uint8_t { Number, String, Array, Null };
  Kind kind = Kind::Null;
  double number = 0;
  std::string text;          // String
  std::vector<Value> items;  // Array: numbers and strings only

  static Value num(double v) {
    Value x;
    x.kind = Kind::Number;
    x.number = v;
    return x;
  }
  static Value str(std::string s) {
    Value x;
    x.kind = Kind::String;
    x.text = std::move(s);
    return x;
  }
  static Value arr(std::vector<Value> v) {
    Value x;
    x.kind = Kind::Array;
    x.items = std::move(v);
    return x;
  }
  static Value null() { return Value{}; }
};

enum class Op : uint8_t { Open, Close, Not, Pow, Mul, Div, Mod, Add, Sub, Gt, Ge, Lt, Le, Eq, Ne, In, And, Or };

struct Token {
  enum class Kind : uint8_t { Literal, Attribute, Operator };
  Kind kind = Kind::Literal;
  Value literal;     // Literal: a number, string, array or null
  std::string name;  // Attribute: the member name
  Op op = Op::Open;  // Operator
  uint32_t slot = 0; // Attribute, after compile: index into Filter::names
};

// The tokens of an expression (valid UTF-8), or nothing when it breaks the
// lexical rules.
std::optional<std::vector<Token>> tokenize(std::string_view text);

// A compiled filter: postfix tokens without parentheses that passed the arity
// check, and the distinct attribute names they reference.
struct Filter {
  std::vector<Token> postfix;
  std::vector<std::string> names;
  // Each name's index in `names`, for the attribute reader's lookups.
  absl::flat_hash_map<std::string, uint32_t> slots;
};

// Why a filter text was refused.
enum class Refusal : uint8_t {
  kSyntax,   // it breaks the lexical rules, or the translation or arity check
  kTooDeep,  // it nests more than MAX_NESTING levels
};

// Levels an expression may nest: parentheses, and operators still waiting for
// the operand they apply to (each "not" of "not not not 1", each "**" of a
// right-leaning power chain). Operators between operands of one level, as in
// ".a and .b and .c", do not nest. Bounding this keeps the translation's
// operator stack small; a deeper filter is refused with its own error.
inline constexpr std::size_t MAX_NESTING = 128;

// The precedence translation and arity check; nothing when they fail, with
// the reason in `why` when given.
std::optional<Filter> compile(std::vector<Token> tokens, Refusal* why = nullptr);

// tokenize then compile.
std::optional<Filter> parse(std::string_view text, Refusal* why = nullptr);

// Whether an element with these attribute texts (nothing: no attributes)
// satisfies the filter.
bool matches(const Filter& f, std::optional<std::string_view> attributes);

// The filter value of a JSON value: null, true/false as 1/0, numbers,
// strings, and arrays whose items are all numbers or strings; nothing for
// anything else.
std::optional<Value> from_json(const types::JsonDoc& v);

// Equality of two values: null equals only null; numbers numerically; strings
// by bytes; any other pair by their numeric readings.
bool equal(const Value& a, const Value& b);

// The numeric reading of a value: strings parsed whole as decimal floats
// (0 when they do not parse), arrays and null 0.
double num(const Value& v);
// Truthiness: non-zero numbers (NaN included), non-empty strings, every array.
bool truthy(const Value& v);

// Evaluates one filter over many elements, reusing its scratch space.
// REQUIRES: the filter outlives the evaluator.
class Evaluator {
 public:
  explicit Evaluator(const Filter& f);
  bool matches(std::optional<std::string_view> attributes);

 private:
  const Filter& f_;
  std::vector<std::optional<Value>> values_;  // per name: the converted member
  std::vector<uint8_t> state_;                // per name: 0 absent, 1 value, 2 unsupported
  struct Item {
    const Value* ref;  // a literal or an attribute value, or null for a number
    double number;
  };
  std::vector<Item> stack_;
};

// ---- The decimal readers shared with the VALUES vector reader ---------------

// A whole text in the standard decimal syntax: optional sign, digits with an
// optional fraction ("2." and ".5" included) and exponent, or inf, infinity,
// nan in any letter case; nothing else (no white space). Rounded to nearest.
std::optional<double> parse_f64(std::string_view s);
std::optional<float> parse_f32(std::string_view s);
// The same value as parse_f32 for the plain forms most clients send (optional
// sign, digits, optionally a point and more digits, 19 digits at most), found
// without the general reader, into `out`; false for any other text, valid or
// not, which then needs parse_f32. A text it reads is ASCII.
inline bool parse_plain_f32(std::string_view s, float& out) noexcept { return decimal::parse_plain<float>(s, out); }

}  // namespace velmor::commands::vset_filter
