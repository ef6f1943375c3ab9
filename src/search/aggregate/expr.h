// search::aggregate (expr): the expression language of APPLY and FILTER —
// field references ("@name"), numbers, quoted texts, arithmetic, comparisons,
// logical operators and calls of built-in functions — parsed into a tree and
// evaluated against one aggregation row.
//
// The parser is lenient by design: it fails only on an empty input, more than
// MAX_TOKENS tokens or nesting of MAX_DEPTH levels; otherwise stray characters
// are skipped, a missing ")" is tolerated, a missing operand reads as 0 and
// whatever follows the first complete expression is ignored. A caller skips
// the step whose expression does not parse. Evaluation never fails either:
// every input gives a value, null standing for "no value".
//
// Precedence, lowest first, each level left-associative: || (or |); && (or
// &); == !=; < <= > >=; + -; * / %; prefix - and !.
//
// Callers: the aggregation pipeline's APPLY and FILTER steps (parse once per
// step, evaluate once per row).
//
// Hot path: `eval` runs per row; it reads the row in place and allocates only
// for text results.
//
// Concurrency: a tree is immutable once parsed; any number of threads may
// evaluate one tree at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "search/aggregate/value.h"

namespace velmor::search::aggregate {

// More tokens than this and the text is not an expression.
inline constexpr std::size_t MAX_TOKENS = 1024;
// Open levels (the whole input, each parenthesis, each function argument and
// each prefix operator count one) at which parsing gives up.
inline constexpr uint32_t MAX_DEPTH = 64;

enum class Op : uint8_t {
  Literal,
  Field,
  Negate,
  Not,
  Add,
  Subtract,
  Multiply,
  Divide,
  Modulo,
  Equal,
  NotEqual,
  Less,
  LessEqual,
  Greater,
  GreaterEqual,
  And,
  Or,
  Call,
};

// The built-in functions, resolved from the call's name when it is parsed.
enum class Function : uint8_t {
  Unknown,  // a name not in the table: the call evaluates its arguments, then gives null
  If,
  Abs,
  Ceil,
  Floor,
  Round,
  Sqrt,
  Log,
  Log2,
  Pow,
  ToNumber,
  ToInteger,
  ToString,
  IsNum,  // isnum and isnumeric
  StrLen,  // strlen and length
  Upper,
  Lower,
  Trim,
  LTrim,
  RTrim,
  Substr,
  Contains,
  StartsWith,
  SplitPart,
  Exists,
  Format,
  TimeFmt,
  GeoDistance,
};

// The function of a lower-case name (byte for byte), Unknown when none.
Function function_named(std::string_view name) noexcept;

// One node of an expression tree; each node owns its children.
struct Expr {
  Op op = Op::Literal;
  Function fn = Function::Unknown;    // Call
  Value literal;                      // Literal
  std::string name;                   // Field: the field name; Call: the name, lower-cased
  std::unique_ptr<Expr> left, right;  // Negate and Not use `left` only
  std::vector<Expr> args;             // Call: the arguments in written order
};

// The tree of a UTF-8 expression text, or nothing when it is empty (or white
// space only, or has no token left once stray characters are skipped), has
// more than MAX_TOKENS tokens, or nests MAX_DEPTH levels deep.
std::optional<Expr> parse(std::string_view text);

// The value of the tree on one row.
Value eval(const Expr& expr, const Row& row);

// A built-in function applied to its argument trees: every argument is
// evaluated first, left to right, whatever the function (both branches of
// `if` too); missing arguments take the function's defaults, extra ones are
// ignored, and Unknown gives null.
Value eval_fn(Function fn, std::span<const Expr> args, const Row& row);

// A compact, unambiguous rendering of a tree for tests and fuzzing:
// `(+ @a 1)`, `(neg 2)`, `(! x)`, `upper(@name, "x")`, `null`.
std::string describe(const Expr& expr);

}  // namespace velmor::search::aggregate
