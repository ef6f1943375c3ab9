// json_path: the JSONPath engine of the JSON commands and of search
// over JSON documents.
//
// `Query::parse` compiles the text of a path into an immutable expression
// tree. One grammar serves three kinds of text: JSONPath ("$..."), legacy
// dotted paths ("a.b[0]", rewritten into JSONPath before parsing, with the
// `legacy` flag set) and bare expressions ("length($.a)", "-$.a"). Beyond
// member and index steps it has slices, unions, wildcards, recursive descent
// (".."), filters ("[?...]") with comparisons, membership and set operators,
// arithmetic, JSON literals, the member-names suffix "~", 22 functions and the
// method form ".fn(...)" after a path.
//
// Evaluation (`values`, `locations`, `new_member`) reads the document only
// and never fails: what selects nothing yields nothing, an operator or
// function given values it does not accept yields no value or false.
//
// Bounds: a text holds at most 1,024 counted constructs (prefix operators,
// terms, literal values) nested at most 64 deep, so any text is refused or
// compiled in bounded time and stack, and evaluation recursion follows those
// bounds and the document's own nesting. Regular expressions (`=~`, "match",
// "search", patterns possibly taken from the document) run on RE2 with a
// memory budget and a pattern-length cap; a pattern it refuses makes the test
// false.
//
// Concurrency: a compiled Query is never modified after `parse` returns and
// may be shared (e.g. through a shared_ptr) and evaluated by several threads
// at once. Evaluation keeps its state on the caller's stack. The caller keeps
// the document unchanged while it evaluates and while it uses the references
// returned by `values` (the JSON commands hold the document's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/json.h"

namespace velmor::json_path {

using types::JsonDoc;

// The built-in functions, by id.
enum class Func : uint8_t {
  length, count, value, keys, match, search, concat, abs, ceiling, floor, first,
  last, index, min, max, avg, sum, stddev, append, subsetof, anyof, noneof,
};
// The function of that exact (case-sensitive) name.
std::optional<Func> func_named(std::string_view name) noexcept;

enum class ArithOp : uint8_t { add, sub, mul, div, mod };
enum class CmpOp : uint8_t { eq, ne, lt, le, gt, ge, regex, in, nin, subsetof, anyof, noneof, size, empty };

struct Expr;

struct Selector {
  enum class Kind : uint8_t { Name, Index, Slice, Wildcard, Filter };
  Kind kind = Kind::Wildcard;
  std::string name;                               // Name
  int64_t index = 0;                              // Index
  std::optional<int64_t> start, end, step;        // Slice
  std::unique_ptr<Expr> filter;                   // Filter
};

struct Segment {
  std::vector<Selector> selectors;  // never empty
  bool descendant = false;          // written with ".."
};

struct PathExpr {
  std::vector<Segment> segments;
  bool relative = false;  // starts at "@" (the current node), not "$"
};

struct Expr {
  enum class Kind : uint8_t { Literal, Path, Keys, Call, Neg, Pos, Arith, Compare, Not, And, Or };
  Kind kind = Kind::Literal;
  JsonDoc literal;                // Literal
  PathExpr path;                  // Path, Keys
  Func func = Func::length;       // Call
  uint8_t op = 0;                 // Arith: ArithOp; Compare: CmpOp
  std::vector<Expr> args;         // Call arguments; operands of the others
};

// One step of a location: an object member name or an array position.
using Step = std::variant<std::string, std::size_t>;
using Location = std::vector<Step>;

// Values a query yields: references into the document, the query's literals
// or `owned`.
struct Values {
  std::vector<const JsonDoc*> items;
  std::vector<std::unique_ptr<JsonDoc>> owned;
  // The evaluation ran out of its budget (MAX_NODES, the work budget):
  // `items` is not the whole answer.
  bool incomplete = false;
  std::size_t size() const noexcept { return items.size(); }
  bool empty() const noexcept { return items.empty(); }
  const JsonDoc& operator[](std::size_t i) const noexcept { return *items[i]; }
};

// Where a write may add a member: the parent object's location and the name.
struct NewMember {
  Location parent;
  std::string name;
};

class Query {
 public:
  // Compiles `text` (UTF-8). The message on failure is "invalid path: {reason}
  // at position {n}" (n counts characters of the trimmed, possibly rewritten
  // text) or "invalid path: a legacy path cannot contain an expression".
  static std::variant<Query, std::string> parse(std::string_view text);

  bool legacy() const noexcept { return legacy_; }
  // Whether the query selects values (its root is a path) rather than
  // computing one.
  bool is_path() const noexcept { return expr_.kind == Expr::Kind::Path; }
  // "$" (or "." / the empty legacy path): a path from the root with no steps.
  bool is_root() const noexcept { return is_path() && !expr_.path.relative && expr_.path.segments.empty(); }
  const Expr& expr() const noexcept { return expr_; }

  // The values the query yields on `doc`: for a path, the selected values in
  // selection order (duplicates kept); for an expression, its result.
  Values values(const JsonDoc& doc) const;
  // For a path, the selected locations in selection order, each once (first
  // occurrence kept); for an expression, none.
  // `incomplete`, when given, tells whether the evaluation ran out of its
  // budget (the list is then not the whole answer).
  std::vector<Location> locations(const JsonDoc& doc, bool* incomplete = nullptr) const;
  // For a chain of single member names and indexes ending in a name whose
  // parent exists and is an object: that parent and the name.
  std::optional<NewMember> new_member(const JsonDoc& doc) const;

 private:
  Expr expr_;
  bool legacy_ = false;
};

// Structural equality: numbers by value across their forms, arrays in order,
// objects regardless of member order.
bool deep_eq(const JsonDoc& a, const JsonDoc& b) noexcept;

// The value at `loc` from `root`, or null when a step does not resolve.
const JsonDoc* walk(const JsonDoc& root, const Location& loc) noexcept;
JsonDoc* walk(JsonDoc& root, const Location& loc) noexcept;

// The object member `name`, or null (linear in the member count).
const JsonDoc* member(const JsonDoc& obj, std::string_view name) noexcept;
JsonDoc* member(JsonDoc& obj, std::string_view name) noexcept;

// The budget of one evaluation. Unions and nested descendant steps can
// multiply selections far beyond the document's size ($[0,0,0][0,0,0]...,
// $..a..a..a over nested "a" members), and comparisons of two long lists test
// every pair; past these bounds an evaluation stops and reports itself
// incomplete, so no query can exhaust memory or hold a worker for long.
//
// Work counts every node a path visits (descendant steps walk whole
// subtrees), every node it selects (four units, with one more per step of
// its location when locations are built), every pair of values compared (each node of a deep
// comparison) and every node of the values a read hands back (a value selected
// many times is copied and written many times). An evaluation may do
// WORK_FLOOR units on any document, and WORK_PER_NODE units per node of the
// document when that is more: a large document may be walked in full, even by
// paths that visit each of its nodes once per level above it, while a small
// one cannot be made to produce output thousands of times its size.
inline constexpr std::size_t MAX_NODES = std::size_t{1} << 22;     // nodes (and location steps) held
inline constexpr std::size_t WORK_FLOOR = std::size_t{1} << 20;    // work any document allows
inline constexpr std::size_t WORK_PER_NODE = 64;                   // work a document allows per node

// Bounds of the regular-expression tests.
inline constexpr std::size_t MAX_PATTERN = 4096;            // bytes of pattern text
inline constexpr int64_t REGEX_MAX_MEM = 8 * 1024 * 1024;   // RE2 program budget

}  // namespace velmor::json_path
