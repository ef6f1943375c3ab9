// The JSONPath compiler (Query::parse): classification and legacy rewriting,
// then a recursive-descent parser over the text decoded into code points, so
// positions in messages are character indexes. Every rule reads forward with
// at most a few characters of look-ahead; the construct counter bounds both
// the tree and the recursion.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "json_path/json_path.h"
#include "types/json_text.h"

namespace velmor::json_path {

namespace {

// The total is kept in count_, which only grows, so exactly 1,024 constructs pass and the next one
// is refused. A scalar literal standing as a term costs two, one in unary() and one in literal().
// "[1,2]" costs four: the term, the array and its two elements.
constexpr std::size_t MAX_CONSTRUCTS = 1024;
// Path strings take a backslash before any character as that character, and
// no surrogate escape at all (a pair is not combined).
constexpr types::json_text::EscapeRules PATH_ESCAPES{.any_character = true, .surrogate_pairs = false};
// Levels open at the same moment. A pair of parentheses costs one level, because the text inside
// it goes through unary() again. "$" may therefore stand inside 63 pairs, while "1" may stand
// inside only 62, since its literal opens a level of its own.
constexpr uint32_t MAX_OPEN = 64;

// The order must match the enumerators of Func: func_named() casts the index of the matching name
// straight to the enum. A name added or moved here without the same change there would silently
// select another function.
constexpr std::string_view FUNC_NAMES[] = {
    "length", "count", "value", "keys", "match", "search", "concat", "abs", "ceiling", "floor", "first",
    "last", "index", "min", "max", "avg", "sum", "stddev", "append", "subsetof", "anyof", "noneof",
};

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_word_char(char32_t c) { return is_ascii_letter(c) || is_digit(c) || c == '_'; }
bool is_space(char32_t c) { return base::is_unicode_space(c); }

// The characters '-', '+', '/', '%', '$', '@' and ':' are not excluded, so they belong to a name
// written with a dot. "$.a-1" selects the member "a-1", while "$.a -1" subtracts, because white
// space ends the name. '*' is excluded, so "$.a*2" multiplies.
bool is_name_char(char32_t c) {
  if (is_space(c)) return false;
  switch (c) {
    case '"': case '\'': case '!': case '&': case '(': case ')': case '*': case ',': case '.': case '<':
    case '=': case '>': case '?': case '[': case ']': case '{': case '|': case '}': case '~':
      return false;
    default:
      return true;
  }
}


// Encodes the half-open range [from, to). There is no bounds check, so callers must keep `to`
// within the string.
std::string to_utf8(const std::u32string& s, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) base::utf8::append_code_point(out, s[i]);
  return out;
}

// A parse failure: the reason and the position it is reported at.
struct Failure {
  std::string reason;
  std::size_t pos;
};

// Each rule reads from pos_ onward, fills `out` and returns true, or returns false after a call to
// fail(). Nothing backtracks after a failure: the callers unwind at once and `out` may be left
// half built. Query::parse relies on false implying a recorded failure, so a new rule must not
// return false without one.
class Parser {
 public:
  explicit Parser(std::u32string chars) : c_(std::move(chars)) {}

  std::size_t pos() const { return pos_; }
  std::size_t size() const { return c_.size(); }
  const std::optional<Failure>& failure() const { return fail_; }

  // One expression and nothing but white space after it.
  bool whole(Expr& out) {
    if (!expression(out)) return false;
    skip_ws();
    // "$.a b" ends here: the path stops at the space, "b" is no operator, and the message gives
    // position 4.
    if (pos_ < c_.size()) return fail("unexpected trailing characters", pos_);
    return true;
  }

 private:
  // --- Reading ---------------------------------------------------------------
  char32_t at(std::size_t i) const { return i < c_.size() ? c_[i] : 0; }
  // peek() gives 0 past the end, but the text may itself contain U+0000. Only this test tells the
  // two apart, which matters wherever a zero would be accepted as an ordinary character.
  bool end() const { return pos_ >= c_.size(); }
  char32_t peek() const { return at(pos_); }
  void skip_ws() {
    while (pos_ < c_.size() && is_space(c_[pos_])) ++pos_;
  }
  // substr() shortens the view near the end, so a partial word compares unequal. It throws if pos_
  // is greater than the size, so no rule may advance past the end; standing exactly at the end is
  // fine.
  bool looking_at(std::u32string_view w) const { return std::u32string_view(c_).substr(pos_, w.size()) == w; }
  // The word `w` at the current position, not followed by a word character.
  bool keyword_at(std::u32string_view w) const { return looking_at(w) && !is_word_char(at(pos_ + w.size())); }

  bool fail(std::string reason, std::size_t at) {
    // The first failure is kept, so an outer rule cannot replace the more precise reason found
    // deeper down. Returning false lets a rule report and leave in one statement.
    if (!fail_) fail_ = Failure{std::move(reason), at};
    return false;
  }
  static std::string quoted(std::string_view what, std::string_view shown) {
    return std::string(what).append(" '").append(shown).append("'");
  }

  // --- Limits ----------------------------------------------------------------
  // A counted construct: one more in total and one more open level.
  bool enter() {
    ++count_;
    // A refused construct does not raise depth_, so callers return without leave() when this
    // fails. After a success they call leave() exactly once, before they look at the result of the
    // nested rule.
    if (depth_ >= MAX_OPEN || count_ > MAX_CONSTRUCTS) return fail("an expression too long or nested too deep", pos_);
    ++depth_;
    return true;
  }
  void leave() { --depth_; }

  // --- Expression rules, loosest first ----------------------------------------
  bool expression(Expr& out) {
    if (!conjunction(out)) return false;
    for (;;) {
      skip_ws();
      if (!looking_at(U"||")) return true;
      pos_ += 2;
      Expr right;
      if (!conjunction(right)) return false;
      // Chains group to the left: "a || b || c" becomes Or(Or(a, b), c). The loop uses no extra
      // parser stack, but the tree deepens by one level per operator. MAX_OPEN does not limit that
      // depth; MAX_CONSTRUCTS does, as each operand costs at least one construct. binary() takes
      // its operands by value, so `out` is moved from before it is assigned.
      out = binary(Expr::Kind::Or, std::move(out), std::move(right));
    }
  }

  bool conjunction(Expr& out) {
    if (!negation(out)) return false;
    for (;;) {
      skip_ws();
      if (!looking_at(U"&&")) return true;
      pos_ += 2;
      Expr right;
      if (!negation(right)) return false;
      out = binary(Expr::Kind::And, std::move(out), std::move(right));
    }
  }

  bool negation(Expr& out) {
    skip_ws();
    // The operand of '!' is another negation, which includes a comparison, so "!$.a == 1" means
    // Not($.a == 1). A '!' is not accepted to the right of a comparison operator, because that
    // side is read by sum().
    if (peek() == '!' && at(pos_ + 1) != '=') {
      ++pos_;
      if (!enter()) return false;
      Expr inner;
      const bool ok = negation(inner);
      leave();
      if (!ok) return false;
      out = unary_node(Expr::Kind::Not, std::move(inner));
      return true;
    }
    if (!sum(out)) return false;
    skip_ws();
    // At most one comparison is read, so comparisons do not chain. In "1<2<3" the second '<' is
    // left over and reported as trailing text at position 3; parentheses are needed to compare a
    // result again.
    std::optional<CmpOp> op = comparison();
    if (!op) return true;
    Expr right;
    if (!sum(right)) return false;
    out = binary(Expr::Kind::Compare, std::move(out), std::move(right));
    out.op = static_cast<uint8_t>(*op);
    return true;
  }

  // A comparison operator at the current position, consumed.
  std::optional<CmpOp> comparison() {
    struct Sym {
      std::u32string_view text;
      CmpOp op;
    };
    // The first match wins, so "<=" must come before "<" and ">=" before ">". Otherwise "<=" would
    // be read as "<", leaving a stray "=" for the right operand.
    static constexpr Sym SYMBOLS[] = {
        {U"==", CmpOp::eq}, {U"!=", CmpOp::ne}, {U"<=", CmpOp::le}, {U"<", CmpOp::lt},
        {U">=", CmpOp::ge}, {U">", CmpOp::gt},  {U"=~", CmpOp::regex},
    };
    for (const Sym& s : SYMBOLS)
      if (looking_at(s.text)) {
        pos_ += s.text.size();
        return s.op;
      }
    // Order does not matter here, because keyword_at() demands a word boundary: "size" does not
    // match the start of "sizeof". Some of these words are also function names. Position decides,
    // since operators are looked for only after a complete left operand.
    static constexpr Sym WORDS[] = {
        {U"subsetof", CmpOp::subsetof}, {U"anyof", CmpOp::anyof}, {U"noneof", CmpOp::noneof},
        {U"sizeof", CmpOp::size},       {U"size", CmpOp::size},   {U"empty", CmpOp::empty},
        {U"nin", CmpOp::nin},           {U"in", CmpOp::in},
    };
    for (const Sym& s : WORDS)
      if (keyword_at(s.text)) {
        pos_ += s.text.size();
        return s.op;
      }
    return std::nullopt;
  }

  bool sum(Expr& out) {
    if (!product(out)) return false;
    for (;;) {
      skip_ws();
      const char32_t c = peek();
      // A sign after an operand is binary, with or without spaces around it: "1 -2" is a
      // subtraction. In "1--2" the first '-' is taken here and the second by unary(), giving
      // Sub(1, Neg(2)).
      if (c != '+' && c != '-') return true;
      ++pos_;
      Expr right;
      if (!product(right)) return false;
      out = binary(Expr::Kind::Arith, std::move(out), std::move(right));
      out.op = static_cast<uint8_t>(c == '+' ? ArithOp::add : ArithOp::sub);
    }
  }

  bool product(Expr& out) {
    if (!unary(out)) return false;
    for (;;) {
      skip_ws();
      const char32_t c = peek();
      if (c != '*' && c != '/' && c != '%') return true;
      ++pos_;
      Expr right;
      if (!unary(right)) return false;
      out = binary(Expr::Kind::Arith, std::move(out), std::move(right));
      out.op = static_cast<uint8_t>(c == '*' ? ArithOp::mul : c == '/' ? ArithOp::div : ArithOp::mod);
    }
  }

  bool unary(Expr& out) {
    skip_ws();
    const char32_t c = peek();
    if (c == '+' || c == '-') {
      ++pos_;
      // A signed number at this level is an operator node, not a negative literal: "-5" becomes
      // Neg(5). It costs three constructs: the sign, the term and the literal.
      if (!enter()) return false;
      Expr inner;
      const bool ok = unary(inner);
      leave();
      if (!ok) return false;
      out = unary_node(c == '+' ? Expr::Kind::Pos : Expr::Kind::Neg, std::move(inner));
      return true;
    }
    // Parentheses, call arguments and filters all come back through this point, so this one
    // enter() is what bounds their recursion.
    if (!enter()) return false;
    const bool ok = primary(out);
    leave();
    return ok;
  }

  bool primary(Expr& out) {
    skip_ws();
    if (end()) return fail("unexpected end of path", c_.size());
    const char32_t c = peek();
    if (c == '"' || c == '\'' || c == '[' || c == '{' || is_digit(c)) {
      out.kind = Expr::Kind::Literal;
      return literal(out.literal);
    }
    if (c == '$' || c == '@') {
      ++pos_;
      return path_steps(out, c == '@');
    }
    if (c == '(') {
      ++pos_;
      // Parentheses leave no node of their own; the inner expression is written straight into
      // `out`. "($.a)" therefore still has a path as its root and is_path() holds for it.
      if (!expression(out)) return false;
      skip_ws();
      if (peek() != ')') return fail(quoted("expected", ")"), pos_);
      ++pos_;
      return true;
    }
    if (is_ascii_letter(c)) {
      // The constants are tried before function names. The word boundary keeps a longer word such
      // as "nullable" out of this branch. In the pairs 1 is true, 0 is false and 2 is null.
      for (auto [w, v] : {std::pair<std::u32string_view, int>{U"true", 1}, {U"false", 0}, {U"null", 2}}) {
        if (keyword_at(w)) {
          pos_ += w.size();
          out.kind = Expr::Kind::Literal;
          out.literal = v == 2 ? JsonDoc(nullptr) : JsonDoc(v == 1);
          return true;
        }
      }
      const std::size_t start = pos_;
      while (is_word_char(peek())) ++pos_;
      const std::string run = to_utf8(c_, start, pos_);
      if (peek() == '(') {
        const std::optional<Func> f = func_named(run);
        if (!f) return fail(quoted("unknown function", run), pos_);
        out.kind = Expr::Kind::Call;
        out.func = *f;
        if (!arguments(out.args)) return false;
        return methods(out);
      }
      return fail(quoted("unexpected", run), pos_);
    }
    return fail(quoted("unexpected", to_utf8(c_, pos_, pos_ + 1)), pos_);
  }

  // --- Paths -------------------------------------------------------------------
  // A member name at the current position (possibly empty).
  std::string name_run() {
    // The loop must test end() itself: past the end peek() gives 0, which counts as a name
    // character, so the position would otherwise run on beyond the text.
    const std::size_t start = pos_;
    while (!end() && is_name_char(peek())) ++pos_;
    return to_utf8(c_, start, pos_);
  }

  static Segment single(Selector s, bool descendant) {
    Segment seg;
    seg.selectors.push_back(std::move(s));
    seg.descendant = descendant;
    return seg;
  }
  static Selector name_selector(std::string name) {
    Selector s;
    s.kind = Selector::Kind::Name;
    s.name = std::move(name);
    return s;
  }

  bool path_steps(Expr& out, bool relative) {
    PathExpr path;
    path.relative = relative;
    for (;;) {
      // ".." has to be tested before the single-dot forms, or its first dot would be taken as the
      // start of a plain member step with an empty name.
      if (looking_at(U"..")) {
        pos_ += 2;
        if (peek() == '*') {
          ++pos_;
          path.segments.push_back(single(Selector{}, true));
        } else if (peek() == '[') {
          Segment seg;
          seg.descendant = true;
          if (!bracket(seg.selectors)) return false;
          path.segments.push_back(std::move(seg));
        } else {
          // A name after ".." is a member name even when '(' follows; the method form is
          // recognised only after a single dot.
          std::string name = name_run();
          if (name.empty()) return fail("expected a name after '..'", pos_);
          path.segments.push_back(single(name_selector(std::move(name)), true));
        }
        continue;
      }
      if (peek() == '.' && at(pos_ + 1) == '[') {
        ++pos_;
        continue;  // read as "[" next round
      }
      if (peek() == '.' && at(pos_ + 1) == '*') {
        pos_ += 2;
        path.segments.push_back(single(Selector{}, false));
        continue;
      }
      if (peek() == '[') {
        Segment seg;
        if (!bracket(seg.selectors)) return false;
        path.segments.push_back(std::move(seg));
        continue;
      }
      if (peek() == '.') {
        ++pos_;
        std::string name = name_run();
        if (name.empty()) return fail("expected a name after '.'", pos_);
        // A name directly followed by '(' is a method, and the path read so far becomes its first
        // argument: "$.a.append(1)" is Call(append, [$.a, 1]). `path` is moved from here, so each
        // way out of this branch must return rather than continue the loop.
        if (peek() == '(') {
          const std::optional<Func> f = func_named(name);
          if (!f) return fail(quoted("unknown function", name), pos_);
          Expr target;
          target.kind = Expr::Kind::Path;
          target.path = std::move(path);
          out.kind = Expr::Kind::Call;
          out.func = *f;
          out.args.push_back(std::move(target));
          if (!arguments(out.args)) return false;
          return methods(out);
        }
        path.segments.push_back(single(name_selector(std::move(name)), false));
        continue;
      }
      if (peek() == '~') {
        ++pos_;
        // The suffix turns the whole path into a Keys node, so is_path() is false for it. The
        // legacy text "a~" is therefore refused by the check at the end of Query::parse.
        const char32_t n = peek();
        if (n == '.' || n == '[' || n == '~') return fail("'~' must be the last thing in a path", pos_);
        out.kind = Expr::Kind::Keys;
        out.path = std::move(path);
        return true;
      }
      // Any other character ends the path, white space included, and is left to the caller. "$.a
      // [0]" is thus the path "$.a" followed by trailing text.
      out.kind = Expr::Kind::Path;
      out.path = std::move(path);
      return true;
    }
  }

  // "[" selector ("," selector)* "]". REQUIRES: peek() == '['.
  bool bracket(std::vector<Selector>& out) {
    ++pos_;
    for (;;) {
      skip_ws();
      const char32_t c = peek();
      Selector s;
      if (!end() && (c == '"' || c == '\'')) {
        s.kind = Selector::Kind::Name;
        if (!string(s.name)) return false;
      } else if (!end() && c == '*') {
        ++pos_;
        s.kind = Selector::Kind::Wildcard;
      } else if (!end() && (c == '-' || is_digit(c) || c == ':')) {
        // The number is read before it is known whether it is an index or a slice start. "[1:5:2]"
        // gives start 1, end 5, step 2. "[::2]" leaves start and end unset, because integer()
        // accepts an absent number; the defaults are left to evaluation.
        std::optional<int64_t> start;
        if (!integer(start)) return false;
        skip_ws();
        if (peek() == ':') {
          ++pos_;
          s.kind = Selector::Kind::Slice;
          s.start = start;
          if (!integer(s.end)) return false;
          skip_ws();
          if (peek() == ':') {
            ++pos_;
            if (!integer(s.step)) return false;
          }
        } else {
          s.kind = Selector::Kind::Index;
          // `start` is set at this point: integer() leaves it unset only when the character was
          // ':', and that took the slice branch.
          s.index = start.value_or(0);
        }
      } else if (!end() && c == '?') {
        ++pos_;
        s.kind = Selector::Kind::Filter;
        s.filter = std::make_unique<Expr>();
        // The filter expression stops at the first character it cannot use, so the ',' or ']'
        // after it is left for the union: "[?@.a,0]" is a filter and an index.
        if (!expression(*s.filter)) return false;
      } else {
        // Also reached for "[]" and after a trailing comma as in "[1,]", which is what keeps a
        // segment's selector list from being empty.
        return fail("expected a selector", pos_);
      }
      out.push_back(std::move(s));
      skip_ws();
      if (peek() == ']' && !end()) {
        ++pos_;
        return true;
      }
      if (end() || peek() != ',') return fail(quoted("expected", ","), pos_);
      ++pos_;
    }
  }

  // An optional bracket integer: white space, an optional "-", digits.
  bool integer(std::optional<int64_t>& out) {
    skip_ws();
    const std::size_t start = pos_;
    if (peek() == '-' && !end()) ++pos_;
    while (!end() && is_digit(peek())) ++pos_;
    // Nothing was read, which is a valid absent number and not an error. A lone "-" has moved the
    // position, so it goes on to from_chars and fails there, as does a value beyond 64 signed
    // bits.
    if (pos_ == start) {
      out.reset();
      return true;
    }
    const std::string text = to_utf8(c_, start, pos_);
    int64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return fail("index out of range", pos_);
    out = v;
    return true;
  }

  // --- Calls -------------------------------------------------------------------
  // "(" [expression ("," expression)*] ")". REQUIRES: peek() == '('.
  bool arguments(std::vector<Expr>& args) {
    // Arguments are appended, since a method call has already put its target first. Their number
    // is not checked against the function here.
    ++pos_;
    skip_ws();
    if (peek() == ')' && !end()) {
      ++pos_;
      return true;
    }
    for (;;) {
      Expr a;
      if (!expression(a)) return false;
      args.push_back(std::move(a));
      skip_ws();
      if (!end() && peek() == ',') {
        ++pos_;
        continue;
      }
      if (!end() && peek() == ')') {
        ++pos_;
        return true;
      }
      return fail(quoted("expected", ","), pos_);
    }
  }

  // Method calls chained directly after a call.
  bool methods(Expr& out) {
    for (;;) {
      if (end()) return true;
      const char32_t c = peek();
      if (c == '[' || c == '~') return fail("a function call cannot be followed by a selector", pos_);
      if (c != '.') return true;
      ++pos_;
      const std::string name = name_run();
      const std::optional<Func> f = func_named(name);
      if (!f || peek() != '(' || end()) return fail("only a function call can follow a function call", pos_);
      Expr call;
      call.kind = Expr::Kind::Call;
      call.func = *f;
      // The call built so far becomes the first argument of the next one: "length($.a).abs()" is
      // Call(abs, [Call(length, [$.a])]). White space after ')' ends the chain, as only a '.'
      // directly at the position continues it.
      call.args.push_back(std::move(out));
      if (!arguments(call.args)) return false;
      out = std::move(call);
    }
  }

  // --- Strings and literals ------------------------------------------------------
  // A quoted string. REQUIRES: peek() is a quote.
  bool string(std::string& out) {
    const char32_t quote = peek();
    ++pos_;
    for (;;) {
      if (end()) return fail("unterminated string", c_.size());
      const char32_t c = c_[pos_++];
      // Only the quote that opened the string closes it; the other kind is an ordinary character.
      if (c == quote) return true;
      if (c != '\\') {
        base::utf8::append_code_point(out, c);
        continue;
      }
      // A backslash at the very end is refused here, so the decoder has at least one character to
      // read.
      if (end()) return fail("unterminated string", c_.size());
      if (types::json_text::decode_escape(c_, pos_, PATH_ESCAPES, out) != types::json_text::Escape::ok)
        return fail("invalid \\u escape", pos_);
    }
  }

  // A JSON literal (one counted construct, and one per element or member).
  bool literal(JsonDoc& out) {
    if (!enter()) return false;
    const bool ok = literal_inner(out);
    leave();
    return ok;
  }

  bool literal_inner(JsonDoc& out) {
    skip_ws();
    const char32_t c = peek();
    if (!end() && (c == '"' || c == '\'')) {
      std::string s;
      if (!string(s)) return false;
      out = JsonDoc(std::move(s));
      return true;
    }
    if (!end() && (c == '-' || is_digit(c))) return number(out);
    if (!end() && c == '[') {
      ++pos_;
      out = JsonDoc(JsonDoc::value_t::array);
      // The reference stays valid during the loop because elements are parsed into a separate
      // value and `out` itself is not reassigned.
      auto& arr = *out.get_ptr<JsonDoc::array_t*>();
      skip_ws();
      if (peek() == ']' && !end()) {
        ++pos_;
        return true;
      }
      for (;;) {
        JsonDoc e;
        if (!literal(e)) return false;
        arr.push_back(std::move(e));
        skip_ws();
        if (!end() && peek() == ',') {
          ++pos_;
          continue;
        }
        if (!end() && peek() == ']') {
          ++pos_;
          return true;
        }
        return fail(quoted("expected", ","), pos_);
      }
    }
    if (!end() && c == '{') {
      ++pos_;
      out = JsonDoc(JsonDoc::value_t::object);
      std::vector<std::pair<const std::string, JsonDoc>>& members = *out.get_ptr<JsonDoc::object_t*>();
      skip_ws();
      if (peek() == '}' && !end()) {
        ++pos_;
        return true;
      }
      for (;;) {
        skip_ws();
        if (end() || (peek() != '"' && peek() != '\'')) return fail("expected a string", pos_);
        std::string key;
        if (!string(key)) return false;
        skip_ws();
        if (end() || peek() != ':') return fail("expected ':'", pos_);
        ++pos_;
        JsonDoc v;
        if (!literal(v)) return false;
        bool replaced = false;
        // A repeated key keeps its first place and takes the last value: {"a":1,"b":2,"a":3}
        // yields a = 3, then b = 2. The scan is linear, but the construct limit keeps the member
        // count small.
        for (auto& m : members)
          if (m.first == key) {
            m.second = std::move(v);
            replaced = true;
            break;
          }
        if (!replaced) members.emplace_back(std::move(key), std::move(v));
        skip_ws();
        if (!end() && peek() == ',') {
          ++pos_;
          continue;
        }
        if (!end() && peek() == '}') {
          ++pos_;
          return true;
        }
        return fail(quoted("expected", ","), pos_);
      }
    }
    for (auto [w, v] : {std::pair<std::u32string_view, int>{U"true", 1}, {U"false", 0}, {U"null", 2}}) {
      if (keyword_at(w)) {
        pos_ += w.size();
        out = v == 2 ? JsonDoc(nullptr) : JsonDoc(v == 1);
        return true;
      }
    }
    return fail("expected a value", pos_);
  }

  bool number(JsonDoc& out) {
    const std::size_t start = pos_;
    ++pos_;  // '-' or a digit
    bool fractional = false;
    while (!end()) {
      const char32_t c = peek();
      // Reading the previous character is valid because the first one was consumed above. It
      // admits a sign only right after an exponent letter, so "1e+5" is one number while "1+5"
      // stops at the '+'.
      const char32_t prev = c_[pos_ - 1];
      const char32_t next = at(pos_ + 1);
      if (is_digit(c)) {
        ++pos_;
      } else if ((c == '+' || c == '-') && (prev == 'e' || prev == 'E')) {
        ++pos_;
      } else if (c == '.' && pos_ + 1 < c_.size() && is_digit(next)) {
        fractional = true;
        ++pos_;
      } else if ((c == 'e' || c == 'E') && pos_ + 1 < c_.size() && (next == '+' || next == '-' || is_digit(next))) {
        fractional = true;
        ++pos_;
      } else {
        break;
      }
    }
    const std::string text = to_utf8(c_, start, pos_);
    const char* b = text.data();
    const char* e = b + text.size();
    if (!fractional) {
      int64_t v = 0;
      auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) {
        // Non-negative integers are stored unsigned and negative ones signed. An integer beyond
        // the int64_t range, such as 9223372036854775808, falls through and becomes a double.
        out = v < 0 ? JsonDoc(v) : JsonDoc(static_cast<uint64_t>(v));
        return true;
      }
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range && r.ptr == e) {
      // from_chars leaves `d` untouched when out of range and does not say in which direction.
      // strtod separates the cases: "1e400" becomes infinite and is refused below, while "1e-400"
      // comes out as zero or close to it and is accepted.
      d = std::strtod(text.c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != e) {
      return fail("invalid number", pos_);
    }
    if (!std::isfinite(d)) return fail("invalid number", pos_);
    out = JsonDoc(d);
    return true;
  }

  // --- Nodes -------------------------------------------------------------------
  static Expr binary(Expr::Kind k, Expr left, Expr right) {
    Expr e;
    e.kind = k;
    e.args.reserve(2);
    e.args.push_back(std::move(left));
    e.args.push_back(std::move(right));
    return e;
  }
  static Expr unary_node(Expr::Kind k, Expr inner) {
    Expr e;
    e.kind = k;
    e.args.push_back(std::move(inner));
    return e;
  }

  std::u32string c_;
  std::size_t pos_ = 0;
  std::size_t count_ = 0;
  uint32_t depth_ = 0;
  std::optional<Failure> fail_;
};

}  // namespace

std::optional<Func> func_named(std::string_view name) noexcept {
  for (std::size_t i = 0; i < std::size(FUNC_NAMES); ++i)
    if (FUNC_NAMES[i] == name) return static_cast<Func>(i);
  return std::nullopt;
}

std::variant<Query, std::string> Query::parse(std::string_view text) {
  // Decoded once; an invalid byte sequence reads as U+FFFD.
  std::u32string chars;
  chars.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) chars.push_back(base::next_code_point(text, i));
  // Trimming comes before classification, so the first character decides the kind of text and
  // reported positions do not count leading white space.
  std::size_t b = 0, e = chars.size();
  while (b < e && is_space(chars[b])) ++b;
  while (e > b && is_space(chars[e - 1])) --e;
  chars = chars.substr(b, e - b);

  bool legacy = false;
  // A leading '$', '!', '+' or '-' or a '(' anywhere, even inside a quoted name, marks the text as
  // not legacy. The rest is rewritten: "a.b[0]" becomes "$.a.b[0]", "[0]" becomes "$[0]" and ".a"
  // becomes "$.a". Positions count the inserted characters, so "a." fails at position 4 of "$.a.".
  if (chars.empty()) {
    chars = U"$";
    legacy = true;
  } else if (chars[0] == '$' || chars.find(U'(') != std::u32string::npos || chars[0] == '!' || chars[0] == '+' ||
             chars[0] == '-') {
    legacy = false;
  } else {
    legacy = true;
    if (chars == U".") {
      chars = U"$";
    } else if (chars[0] == '.' || chars[0] == '[') {
      chars.insert(chars.begin(), U'$');
    } else {
      chars.insert(0, U"$.");
    }
  }

  Parser p(std::move(chars));
  Query q;
  q.legacy_ = legacy;
  if (!p.whole(q.expr_)) {
    const Failure& f = *p.failure();
    return std::string("invalid path: ").append(f.reason).append(" at position ").append(std::to_string(f.pos));
  }
  // A rewritten text can still parse as an expression: "1 + 2" becomes "$.1 + 2", a sum, and is
  // refused here. "1+2" becomes "$.1+2", which is a path to the member "1+2" and passes.
  if (legacy && !q.is_path()) return std::string("invalid path: a legacy path cannot contain an expression");
  return q;
}

}  // namespace velmor::json_path
