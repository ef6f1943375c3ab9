// The filter language: lexer, precedence translation, the attribute-object
// reader and the evaluator.
#include "commands/vset_filter/filter.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/text.h"
#include "base/utf8.h"
#include "types/json_text.h"

namespace velmor::commands::vset_filter {

// ---- Decimal readers -------------------------------------------------------

namespace {

using decimal::is_digit;
using decimal::parse_plain;
bool is_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

template <class F>
std::optional<F> parse_decimal(std::string_view s) {
  if (F plain; parse_plain<F>(s, plain)) return plain;
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // Apart from the words, a number starts with a digit or a point; from_chars
  // then checks the rest of the syntax (digits, one point, an exponent with
  // digits), and the whole text must be taken.
  const bool numeric_start = !body.empty() && (is_digit(body[0]) || body[0] == '.');
  if (!numeric_start && (base::ascii_iequal(body, "inf") || base::ascii_iequal(body, "infinity"))) {
    const F inf = std::numeric_limits<F>::infinity();
    return negative ? -inf : inf;
  }
  if (!numeric_start && base::ascii_iequal(body, "nan")) {
    const F nan = std::numeric_limits<F>::quiet_NaN();
    return negative ? -nan : nan;
  }
  if (!numeric_start) return std::nullopt;
  // from_chars takes a leading "-" but not "+"; hand it the sign it knows.
  const char* first = negative ? body.data() - 1 : body.data();
  const char* last = body.data() + body.size();
  F v = 0;
  const auto r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ec == std::errc() && r.ptr == last) return v;
  if (r.ec == std::errc::result_out_of_range && r.ptr == last) {
    // Too large or too small for the type: the C library rounds to an
    // infinity or to zero / the nearest subnormal.
    const std::string copy(first, last);
    if constexpr (std::is_same_v<F, float>) return std::strtof(copy.c_str(), nullptr);
    else return std::strtod(copy.c_str(), nullptr);
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> parse_f64(std::string_view s) { return parse_decimal<double>(s); }
std::optional<float> parse_f32(std::string_view s) { return parse_decimal<float>(s); }

// ---- Tokens ------------------------------------------------------------------

namespace {

struct OpText {
  std::string_view text;
  Op op;
};
// In table order; the lexer takes the longest text that prefixes the run.
constexpr OpText OPS[] = {
    {"(", Op::Open}, {")", Op::Close}, {"!", Op::Not},   {"not", Op::Not}, {"**", Op::Pow}, {"*", Op::Mul},
    {"/", Op::Div},  {"%", Op::Mod},   {"+", Op::Add},   {"-", Op::Sub},   {">", Op::Gt},   {">=", Op::Ge},
    {"<", Op::Lt},   {"<=", Op::Le},   {"==", Op::Eq},   {"!=", Op::Ne},   {"in", Op::In},  {"and", Op::And},
    {"&&", Op::And}, {"or", Op::Or},   {"||", Op::Or},
};

bool is_op_char(char c) noexcept { return std::string_view("+-*%/!()<>=|&").find(c) != std::string_view::npos; }
bool is_name_char(char c) noexcept { return is_letter(c) || is_digit(c) || c == '_' || c == '-'; }

int precedence(Op op) noexcept {
  switch (op) {
    case Op::Not: return 6;
    case Op::Pow: return 5;
    case Op::Mul: case Op::Div: case Op::Mod: return 4;
    case Op::Add: case Op::Sub: return 3;
    case Op::Gt: case Op::Ge: case Op::Lt: case Op::Le: case Op::Eq: case Op::Ne: case Op::In: return 2;
    case Op::And: return 1;
    case Op::Or: return 0;
    case Op::Open: case Op::Close: break;
  }
  return -1;
}
bool right_associative(Op op) noexcept { return op == Op::Not || op == Op::Pow; }
int operands(Op op) noexcept { return op == Op::Not ? 1 : 2; }

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  enum class Next : uint8_t { kToken, kEnd, kError };

  // Reads the next token into `t` (a default token on entry).
  Next next(Token& t) {
    skip_space();
    if (i_ == s_.size()) return Next::kEnd;
    const char ch = s_[i_];
    if (is_digit(ch) || (ch == '-' && operand_position_ && i_ + 1 < s_.size() && is_digit(s_[i_ + 1]))) {
      std::optional<double> v = number();
      if (!v) return Next::kError;
      t.literal = Value::num(*v);
    } else if (ch == '"' || ch == '\'') {
      std::optional<std::string> text = string();
      if (!text) return Next::kError;
      t.literal = Value::str(std::move(*text));
    } else if (ch == '.') {
      std::size_t j = i_ + 1;
      while (j < s_.size() && is_name_char(s_[j])) ++j;
      if (j == i_ + 1) return Next::kError;
      t.kind = Token::Kind::Attribute;
      t.name.assign(s_.substr(i_ + 1, j - i_ - 1));
      i_ = j;
    } else if (ch == '[') {
      std::optional<std::vector<Value>> items = array();
      if (!items) return Next::kError;
      t.literal = Value::arr(std::move(*items));
    } else if (is_letter(ch) || is_op_char(ch)) {
      // A run of letters and operator characters is either exactly "null"
      // or starts with an operator of at most three characters, so only its
      // first five characters are looked at: a long run costs no more per
      // token than a short one.
      std::size_t j = i_;
      while (j < s_.size() && j - i_ < 5 && (is_letter(s_[j]) || is_op_char(s_[j]))) ++j;
      const std::string_view head = s_.substr(i_, j - i_);
      if (head == "null") {
        i_ = j;  // a null literal
      } else {
        const OpText* best = nullptr;
        for (const OpText& o : OPS)
          if (head.starts_with(o.text) && (best == nullptr || o.text.size() > best->text.size())) best = &o;
        if (best == nullptr) return Next::kError;
        t.kind = Token::Kind::Operator;
        t.op = best->op;
        i_ += best->text.size();
      }
    } else {
      return Next::kError;
    }
    // An operand may follow an operator other than ")", and start the text.
    operand_position_ = t.kind == Token::Kind::Operator && t.op != Op::Close;
    return Next::kToken;
  }

  std::optional<std::vector<Token>> run() {
    std::vector<Token> out;
    for (;;) {
      Token t;
      switch (next(t)) {
        case Next::kToken: out.push_back(std::move(t)); break;
        case Next::kEnd: return out;
        case Next::kError: return std::nullopt;
      }
    }
  }

 private:
  void skip_space() {
    while (i_ < s_.size()) {
      std::size_t j = i_;
      if (!base::is_unicode_space(base::next_code_point(s_, j))) return;
      i_ = j;
    }
  }

  // Rule N: the first character (a digit or "-"), then digits, ".", "e", "E".
  std::optional<double> number() {
    const std::size_t start = i_++;
    while (i_ < s_.size() && (is_digit(s_[i_]) || s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) ++i_;
    return parse_f64(s_.substr(start, i_ - start));
  }

  // Rule S: the text between the quotes as written (no unescaping); a
  // backslash steps over the character after it.
  std::optional<std::string> string() {
    const char q = s_[i_];
    std::size_t j = i_ + 1;
    while (j < s_.size()) {
      if (s_[j] == '\\' && j + 1 < s_.size()) {
        j += 2;
      } else if (s_[j] == q) {
        std::string text(s_.substr(i_ + 1, j - i_ - 1));
        i_ = j + 1;
        return text;
      } else {
        ++j;
      }
    }
    return std::nullopt;
  }

  // Rule R: numbers and strings between brackets, commas between them, one
  // trailing comma allowed.
  std::optional<std::vector<Value>> array() {
    ++i_;
    std::vector<Value> items;
    skip_space();
    if (i_ == s_.size()) return std::nullopt;
    if (s_[i_] == ']') {
      ++i_;
      return items;
    }
    for (;;) {
      const char ch = s_[i_];
      if (is_digit(ch) || ch == '-') {
        std::optional<double> v = number();
        if (!v) return std::nullopt;
        items.push_back(Value::num(*v));
      } else if (ch == '"' || ch == '\'') {
        std::optional<std::string> text = string();
        if (!text) return std::nullopt;
        items.push_back(Value::str(std::move(*text)));
      } else {
        return std::nullopt;
      }
      skip_space();
      if (i_ == s_.size()) return std::nullopt;
      if (s_[i_] == ']') {
        ++i_;
        return items;
      }
      if (s_[i_] != ',') return std::nullopt;
      ++i_;
      skip_space();
      if (i_ == s_.size()) return std::nullopt;
      if (s_[i_] == ']') {
        ++i_;
        return items;
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool operand_position_ = true;
};

// The precedence translation, one token at a time, with the arity check as
// the postfix sequence grows: a filter that nests too deeply or has too few
// operands is refused as soon as that shows, without reading the rest.
class Compiler {
 public:
  // Takes the next token; false when the filter cannot compile.
  bool add(Token t) {
    // Every open parenthesis and every operator still waiting for an operand
    // is on the stack: its size is the nesting at this point.
    if (stack_.size() > MAX_NESTING) return too_deep();
    if (t.kind != Token::Kind::Operator) return emit(std::move(t));
    if (t.op == Op::Open) {
      stack_.push_back(std::move(t));
      return true;
    }
    if (t.op == Op::Close) {
      for (;;) {
        if (stack_.empty()) return false;
        Token top = std::move(stack_.back());
        stack_.pop_back();
        if (top.op == Op::Open) return true;
        if (!emit(std::move(top))) return false;
      }
    }
    const int p = precedence(t.op);
    while (!stack_.empty() && stack_.back().op != Op::Open) {
      const int q = precedence(stack_.back().op);
      if (!(q > p || (q == p && !right_associative(t.op)))) break;
      Token top = std::move(stack_.back());
      stack_.pop_back();
      if (!emit(std::move(top))) return false;
    }
    stack_.push_back(std::move(t));
    return true;
  }

  // After the last token: the compiled filter, or nothing.
  std::optional<Filter> finish() {
    if (stack_.size() > MAX_NESTING) {
      too_deep();
      return std::nullopt;
    }
    while (!stack_.empty()) {
      if (stack_.back().op == Op::Open) return std::nullopt;
      Token top = std::move(stack_.back());
      stack_.pop_back();
      if (!emit(std::move(top))) return std::nullopt;
    }
    // One value remains.
    if (values_ != 1) return std::nullopt;
    return std::move(f_);
  }

  Refusal why = Refusal::kSyntax;

 private:
  bool too_deep() {
    why = Refusal::kTooDeep;
    return false;
  }

  // Appends to the postfix sequence: an operator finds its operands among
  // the values before it; an attribute gets the slot of its name.
  bool emit(Token t) {
    if (t.kind == Token::Kind::Operator) {
      const std::size_t need = static_cast<std::size_t>(operands(t.op));
      if (values_ < need) return false;
      values_ = values_ - need + 1;
    } else {
      ++values_;
    }
    if (t.kind == Token::Kind::Attribute) {
      const auto [it, added] = f_.slots.try_emplace(t.name, static_cast<uint32_t>(f_.names.size()));
      if (added) f_.names.push_back(t.name);
      t.slot = it->second;
    }
    f_.postfix.push_back(std::move(t));
    return true;
  }

  Filter f_;
  std::vector<Token> stack_;
  std::size_t values_ = 0;  // values the postfix sequence leaves so far
};

}  // namespace

std::optional<std::vector<Token>> tokenize(std::string_view text) { return Lexer(text).run(); }

std::optional<Filter> compile(std::vector<Token> tokens, Refusal* why) {
  Compiler c;
  bool ok = true;
  for (Token& t : tokens)
    if (!(ok = c.add(std::move(t)))) break;
  std::optional<Filter> f = ok ? c.finish() : std::nullopt;
  if (why != nullptr) *why = c.why;
  return f;
}

std::optional<Filter> parse(std::string_view text, Refusal* why) {
  Lexer lexer(text);
  Compiler c;
  std::optional<Filter> f;
  for (;;) {
    Token t;
    const Lexer::Next n = lexer.next(t);
    if (n == Lexer::Next::kError) break;
    if (n == Lexer::Next::kEnd) {
      f = c.finish();
      break;
    }
    if (!c.add(std::move(t))) break;
  }
  if (why != nullptr) *why = c.why;
  return f;
}

// ---- Values ------------------------------------------------------------------

double num(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Number: return v.number;
    case Value::Kind::String: return parse_f64(v.text).value_or(0.0);
    case Value::Kind::Array:
    case Value::Kind::Null: break;
  }
  return 0.0;
}

bool truthy(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Number: return v.number != 0.0;
    case Value::Kind::String: return !v.text.empty();
    case Value::Kind::Array: return true;
    case Value::Kind::Null: break;
  }
  return false;
}

bool equal(const Value& a, const Value& b) {
  if (a.kind == Value::Kind::Null || b.kind == Value::Kind::Null)
    return a.kind == Value::Kind::Null && b.kind == Value::Kind::Null;
  if (a.kind == Value::Kind::Number && b.kind == Value::Kind::Number) return a.number == b.number;
  if (a.kind == Value::Kind::String && b.kind == Value::Kind::String) return a.text == b.text;
  return num(a) == num(b);
}

std::optional<Value> from_json(const types::JsonDoc& v) {
  if (v.is_null()) return Value::null();
  if (v.is_boolean()) return Value::num(v.get<bool>() ? 1.0 : 0.0);
  if (v.is_number()) return Value::num(v.get<double>());
  if (v.is_string()) return Value::str(v.get<std::string>());
  if (v.is_array()) {
    std::vector<Value> items;
    items.reserve(v.size());
    for (const auto& e : v) {
      if (e.is_number()) items.push_back(Value::num(e.get<double>()));
      else if (e.is_string()) items.push_back(Value::str(e.get<std::string>()));
      else return std::nullopt;
    }
    return Value::arr(std::move(items));
  }
  return std::nullopt;
}

// ---- The attribute object ------------------------------------------------------

namespace {

enum : uint8_t { ABSENT = 0, PRESENT = 1, UNSUPPORTED = 2 };

// Containers an attribute text may nest, the top-level object included: the
// JSON commands' reader refuses deeper texts, so they hold no attributes.
constexpr std::size_t MAX_DEPTH = types::json_text::MAX_NESTING - 1;

// Reads one JSON text as the JSON commands' reader does (types/json_text.h:
// RFC 8259 with white space around, no comments, strings of valid UTF-8, "-0"
// as the double -0.0, numbers beyond the double range refused, containers
// nested at most 127 deep) and, when it is an object, converts the top-level
// members the filter names. A member named twice counts with its last value.
// Nesting is walked with an explicit stack, so depth costs memory, not the
// thread's stack.
class AttrReader {
 public:
  AttrReader(std::string_view text, const Filter& f, std::vector<std::optional<Value>>& values,
             std::vector<uint8_t>& state)
      : p_(text.data()), end_(text.data() + text.size()), names_(f.names), slots_(f.slots), values_(values),
        state_(state) {}

  // True when the whole text is one JSON object.
  bool run() {
    ws();
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        std::string_view raw;
        bool escaped = false;
        if (!string_raw(raw, escaped)) return false;
        ws();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        ws();
        const std::size_t slot = slot_of(raw, escaped);
        if (slot < names_.size()) {
          if (!convert(slot)) return false;
        } else if (!skip_value(1)) {
          return false;
        }
        ws();
        if (p_ == end_) return false;
        if (*p_ == '}') {
          ++p_;
          break;
        }
        if (*p_ != ',') return false;
        ++p_;
        ws();
      }
    }
    ws();
    return p_ == end_;
  }

 private:
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool u16_at(const char* q, uint32_t& out) const {
    if (end_ - q < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex(q[k]);
      if (h < 0) return false;
      out = out * 16 + static_cast<uint32_t>(h);
    }
    return true;
  }

  // A string at p_: its raw contents between the quotes, checked (control
  // characters, escapes, surrogate pairs, UTF-8).
  bool string_raw(std::string_view& raw, bool& escaped) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    bool high = false;
    escaped = false;
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return !high || base::utf8::valid(raw);
      }
      if (c < 0x20) return false;
      if (c >= 0x80) high = true;
      if (c != '\\') {
        ++p_;
        continue;
      }
      escaped = true;
      if (end_ - p_ < 2) return false;
      const char e = p_[1];
      if (e == 'u') {
        uint32_t u = 0;
        if (!u16_at(p_ + 2, u)) return false;
        p_ += 6;
        if (u >= 0xDC00 && u <= 0xDFFF) return false;
        if (u >= 0xD800 && u <= 0xDBFF) {
          uint32_t lo = 0;
          if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u' || !u16_at(p_ + 2, lo) || lo < 0xDC00 || lo > 0xDFFF)
            return false;
          p_ += 6;
        }
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
      p_ += 2;
    }
    return false;
  }

  // The text of a checked raw string.
  static std::string unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\') {
        out += raw[i];
        continue;
      }
      const char e = raw[++i];
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t u = 0;
          for (int k = 1; k <= 4; ++k) u = u * 16 + static_cast<uint32_t>(hex(raw[i + k]));
          i += 4;
          if (u >= 0xD800 && u <= 0xDBFF) {
            uint32_t lo = 0;
            for (int k = 3; k <= 6; ++k) lo = lo * 16 + static_cast<uint32_t>(hex(raw[i + k]));
            i += 6;
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          }
          base::utf8::append_code_point(out, u);
          break;
        }
        default: out += e; break;  // " \ /
      }
    }
    return out;
  }

  std::size_t slot_of(std::string_view raw, bool escaped) const {
    std::string unescaped;
    if (escaped) {
      unescaped = unescape(raw);
      raw = unescaped;
    }
    // A few names are compared in turn; many are looked up, so that a long
    // filter does not cost each member of each element a pass over them.
    if (names_.size() <= 8) {
      for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i].size() == raw.size() && std::memcmp(names_[i].data(), raw.data(), raw.size()) == 0) return i;
      return names_.size();
    }
    const auto it = slots_.find(absl::string_view(raw.data(), raw.size()));
    return it == slots_.end() ? names_.size() : it->second;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A number at p_, as a double; false when malformed or not finite.
  bool number(double& out) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    const std::string_view text(start, static_cast<std::size_t>(p_ - start));
    // An integer of up to 15 digits is exact as a double, with no decimal
    // conversion needed; "-0" keeps its sign, as the JSON reader keeps it.
    const bool negative = text[0] == '-';
    if (integral && text.size() - (negative ? 1 : 0) <= 15) {
      int64_t n = 0;
      for (std::size_t i = negative ? 1 : 0; i < text.size(); ++i) n = n * 10 + (text[i] - '0');
      out = negative ? -static_cast<double>(n) : static_cast<double>(n);
      return true;
    }
    std::optional<double> v = parse_f64(text);
    if (!v || !std::isfinite(*v)) return false;
    out = *v;
    return true;
  }

  bool skip_scalar() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string_view raw;
        bool escaped = false;
        return string_raw(raw, escaped);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: {
        double d = 0;
        return number(d);
      }
    }
  }

  // Any value at p_, checked and stepped over; `depth` containers enclose it.
  bool skip_value(std::size_t depth) {
    stack_.clear();
    for (;;) {
      ws();
      if (p_ == end_) return false;
      bool value_done = false;
      if (*p_ == '{' || *p_ == '[') {
        if (depth + stack_.size() >= MAX_DEPTH) return false;
        const char open = *p_++;
        ws();
        if (p_ < end_ && *p_ == (open == '{' ? '}' : ']')) {
          ++p_;
          value_done = true;
        } else {
          stack_.push_back(open);
          if (open == '{' && !member_key()) return false;
          continue;
        }
      } else if (!skip_scalar()) {
        return false;
      }
      (void)value_done;
      // After a value: close what ends here, or go on after a comma.
      for (;;) {
        if (stack_.empty()) return true;
        ws();
        if (p_ == end_) return false;
        const char top = stack_.back();
        if (*p_ == ',') {
          ++p_;
          if (top == '{' && !member_key()) return false;
          break;
        }
        if (*p_ != (top == '{' ? '}' : ']')) return false;
        ++p_;
        stack_.pop_back();
      }
    }
  }

  // Inside an object: a key and its colon.
  bool member_key() {
    ws();
    std::string_view raw;
    bool escaped = false;
    if (!string_raw(raw, escaped)) return false;
    ws();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  // A member value wanted by the filter at p_, converted into its slot.
  bool convert(std::size_t slot) {
    if (p_ == end_) return false;
    const char c = *p_;
    std::optional<Value>& out = values_[slot];
    if (c == '{') {
      state_[slot] = UNSUPPORTED;
      return skip_value(1);
    }
    if (c != '[') {
      if (c == 'n') {
        if (!literal("null")) return false;
        out = Value::null();
      } else if (c == 't' || c == 'f') {
        if (!literal(c == 't' ? "true" : "false")) return false;
        out = Value::num(c == 't' ? 1.0 : 0.0);
      } else if (c == '"') {
        std::string_view raw;
        bool escaped = false;
        if (!string_raw(raw, escaped)) return false;
        out = Value::str(escaped ? unescape(raw) : std::string(raw));
      } else {
        double d = 0;
        if (!number(d)) return false;
        out = Value::num(d);
      }
      state_[slot] = PRESENT;
      return true;
    }
    ++p_;
    std::vector<Value> items;
    bool supported = true;
    ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        ws();
        if (p_ == end_) return false;
        if (*p_ == '"') {
          std::string_view raw;
          bool escaped = false;
          if (!string_raw(raw, escaped)) return false;
          items.push_back(Value::str(escaped ? unescape(raw) : std::string(raw)));
        } else if (*p_ == '-' || is_digit(*p_)) {
          double d = 0;
          if (!number(d)) return false;
          items.push_back(Value::num(d));
        } else {
          supported = false;
          if (!skip_value(2)) return false;
        }
        ws();
        if (p_ == end_) return false;
        if (*p_ == ']') {
          ++p_;
          break;
        }
        if (*p_ != ',') return false;
        ++p_;
      }
    }
    if (supported) {
      out = Value::arr(std::move(items));
      state_[slot] = PRESENT;
    } else {
      state_[slot] = UNSUPPORTED;
    }
    return true;
  }

  const char* p_;
  const char* end_;
  const std::vector<std::string>& names_;
  const absl::flat_hash_map<std::string, uint32_t>& slots_;
  std::vector<std::optional<Value>>& values_;
  std::vector<uint8_t>& state_;
  std::vector<char> stack_;
};

// A value on the evaluation stack: a literal or attribute by reference, or a
// computed number.
struct View {
  const Value* ref;
  double number;

  Value::Kind kind() const { return ref ? ref->kind : Value::Kind::Number; }
  double num() const { return ref ? vset_filter::num(*ref) : number; }
  bool truthy() const { return ref ? vset_filter::truthy(*ref) : number != 0.0; }
};

bool equal_views(const View& a, const View& b) {
  if (a.ref && b.ref) return equal(*a.ref, *b.ref);
  const View& other = a.ref ? a : b;  // at most one is a reference
  if (!other.ref) return a.number == b.number;
  const double n = a.ref ? b.number : a.number;
  switch (other.ref->kind) {
    case Value::Kind::Null: return false;
    case Value::Kind::Number: return other.ref->number == n;
    default: return vset_filter::num(*other.ref) == n;
  }
}

double apply(Op op, const View& l, const View& r) {
  switch (op) {
    case Op::Pow: return std::pow(l.num(), r.num());
    case Op::Mul: return l.num() * r.num();
    case Op::Div: return l.num() / r.num();
    case Op::Mod: return std::fmod(l.num(), r.num());
    case Op::Add: return l.num() + r.num();
    case Op::Sub: return l.num() - r.num();
    case Op::Gt: return l.num() > r.num() ? 1 : 0;
    case Op::Ge: return l.num() >= r.num() ? 1 : 0;
    case Op::Lt: return l.num() < r.num() ? 1 : 0;
    case Op::Le: return l.num() <= r.num() ? 1 : 0;
    case Op::Eq: return equal_views(l, r) ? 1 : 0;
    case Op::Ne: return equal_views(l, r) ? 0 : 1;
    case Op::In: {
      const Value::Kind rk = r.kind();
      if (rk == Value::Kind::Array) {
        for (const Value& e : r.ref->items)
          if (equal_views(l, View{&e, 0})) return 1;
        return 0;
      }
      if (rk == Value::Kind::String && l.kind() == Value::Kind::String)
        return r.ref->text.find(l.ref->text) != std::string::npos ? 1 : 0;
      return 0;
    }
    case Op::And: return l.truthy() && r.truthy() ? 1 : 0;
    case Op::Or: return l.truthy() || r.truthy() ? 1 : 0;
    case Op::Not: case Op::Open: case Op::Close: break;
  }
  return 0;
}

}  // namespace

Evaluator::Evaluator(const Filter& f) : f_(f), values_(f.names.size()), state_(f.names.size()) {
  stack_.reserve(f.postfix.size());
}

bool Evaluator::matches(std::optional<std::string_view> attributes) {
  // Every reference is evaluated (no short-circuit), so one that fails
  // excludes the element whatever the rest says.
  if (!f_.names.empty()) {
    if (!attributes) return false;
    std::fill(state_.begin(), state_.end(), ABSENT);
    if (!AttrReader(*attributes, f_, values_, state_).run()) return false;
    for (uint8_t s : state_)
      if (s != PRESENT) return false;
  }
  stack_.clear();
  for (const Token& t : f_.postfix) {
    switch (t.kind) {
      case Token::Kind::Literal: stack_.push_back(Item{&t.literal, 0}); break;
      case Token::Kind::Attribute: stack_.push_back(Item{&*values_[t.slot], 0}); break;
      case Token::Kind::Operator: {
        const View r{stack_.back().ref, stack_.back().number};
        stack_.pop_back();
        if (t.op == Op::Not) {
          stack_.push_back(Item{nullptr, r.truthy() ? 0.0 : 1.0});
          break;
        }
        const View l{stack_.back().ref, stack_.back().number};
        stack_.pop_back();
        stack_.push_back(Item{nullptr, apply(t.op, l, r)});
        break;
      }
    }
  }
  if (stack_.empty()) return false;
  return View{stack_.back().ref, stack_.back().number}.truthy();
}

bool matches(const Filter& f, std::optional<std::string_view> attributes) {
  Evaluator e(f);
  return e.matches(attributes);
}

}  // namespace velmor::commands::vset_filter
