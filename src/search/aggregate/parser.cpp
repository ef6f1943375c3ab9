// The expression language's tokenizer and recursive-descent parser.
#include <array>
#include <utility>

#include "base/text.h"
#include "search/aggregate/expr.h"

namespace velmor::search::aggregate {

namespace {

enum class Tok : uint8_t {
  Field,   // text: the name after "@", possibly empty
  Number,  // number
  Quoted,  // text: the content between the quotes
  Word,    // text: the identifier
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  Equal,
  NotEqual,
  Less,
  LessEqual,
  Greater,
  GreaterEqual,
  And,
  Or,
  Not,
  Open,
  Close,
  Comma,
};

struct Token {
  Tok kind;
  double number = 0;
  std::string_view text;  // borrows the input
};

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_byte(char c) noexcept { return is_letter(c) || is_digit(c) || c == '_'; }
bool is_name_byte(char c) noexcept { return is_word_byte(c) || c == '-'; }

// The tokens of `s` into `out`; false when there are more than MAX_TOKENS
// (the scan stops at the first token too many).
bool tokenize(std::string_view s, std::vector<Token>& out) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto push = [&](Token t) {
    out.push_back(t);
    return out.size() <= MAX_TOKENS;
  };
  auto next_is = [&](char c) { return i + 1 < n && s[i + 1] == c; };
  while (i < n) {
    const char c = s[i];
    Token t{Tok::Plus, 0, {}};
    std::size_t len = 1;
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++i;
        continue;
      case '"': {
        // No escapes: the content runs to the next quote or the end.
        const std::size_t close = s.find('"', i + 1);
        const std::size_t end = close == std::string_view::npos ? n : close;
        t = {Tok::Quoted, 0, s.substr(i + 1, end - i - 1)};
        len = (close == std::string_view::npos ? n : close + 1) - i;
        break;
      }
      case '@': {
        std::size_t j = i + 1;
        while (j < n && is_name_byte(s[j])) ++j;
        t = {Tok::Field, 0, s.substr(i + 1, j - i - 1)};
        len = j - i;
        break;
      }
      case '=':
        if (!next_is('=')) {
          ++i;  // a single "=" is no operator
          continue;
        }
        t.kind = Tok::Equal;
        len = 2;
        break;
      case '!':
        t.kind = next_is('=') ? Tok::NotEqual : Tok::Not;
        len = next_is('=') ? 2 : 1;
        break;
      case '<':
        t.kind = next_is('=') ? Tok::LessEqual : Tok::Less;
        len = next_is('=') ? 2 : 1;
        break;
      case '>':
        t.kind = next_is('=') ? Tok::GreaterEqual : Tok::Greater;
        len = next_is('=') ? 2 : 1;
        break;
      case '&':
        t.kind = Tok::And;
        len = next_is('&') ? 2 : 1;
        break;
      case '|':
        t.kind = Tok::Or;
        len = next_is('|') ? 2 : 1;
        break;
      case '+':
        t.kind = Tok::Plus;
        break;
      case '-':
        t.kind = Tok::Minus;
        break;
      case '*':
        t.kind = Tok::Star;
        break;
      case '/':
        t.kind = Tok::Slash;
        break;
      case '%':
        t.kind = Tok::Percent;
        break;
      case '(':
        t.kind = Tok::Open;
        break;
      case ')':
        t.kind = Tok::Close;
        break;
      case ',':
        t.kind = Tok::Comma;
        break;
      default:
        if (is_letter(c) || c == '_') {
          std::size_t j = i + 1;
          while (j < n && is_word_byte(s[j])) ++j;
          t = {Tok::Word, 0, s.substr(i, j - i)};
          len = j - i;
        } else if (is_digit(c) || c == '.') {
          // Digits, points and exponent letters, with a sign only right after
          // an exponent letter; a run that is no float text is the number 0.
          std::size_t j = i + 1;
          while (j < n) {
            const char d = s[j];
            const bool sign = (d == '+' || d == '-') && (s[j - 1] == 'e' || s[j - 1] == 'E');
            if (!(is_digit(d) || d == '.' || d == 'e' || d == 'E' || sign)) break;
            ++j;
          }
          t = {Tok::Number, read_float_text(s.substr(i, j - i)).value_or(0.0), {}};
          len = j - i;
        } else {
          ++i;  // any other byte, non-ASCII ones included, is skipped
          continue;
        }
    }
    if (!push(t)) return false;
    i += len;
  }
  return true;
}

Expr leaf(Value v) {
  Expr e;
  e.literal = std::move(v);
  return e;
}

Expr node(Op op, Expr left) {
  Expr e;
  e.op = op;
  e.left = std::make_unique<Expr>(std::move(left));
  return e;
}

Expr node(Op op, Expr left, Expr right) {
  Expr e = node(op, std::move(left));
  e.right = std::make_unique<Expr>(std::move(right));
  return e;
}

// One method per precedence level; each reads from `pos_` on and leaves
// `pos_` after what it used. Nesting is counted in `depth_`: past MAX_DEPTH
// the parse fails, which also bounds the recursion.
class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  std::optional<Expr> run() {
    Expr e = parse_expr();
    if (failed_) return std::nullopt;
    return e;
  }

 private:
  const Token* peek() const noexcept { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  bool eat(Tok kind) noexcept {
    if (pos_ < tokens_.size() && tokens_[pos_].kind == kind) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Opens one nesting level; false (and the parse failed, the rest of the
  // input given up) when MAX_DEPTH levels are already open.
  bool enter() noexcept {
    if (depth_ >= MAX_DEPTH) {
      failed_ = true;
      pos_ = tokens_.size();
      return false;
    }
    ++depth_;
    return true;
  }

  Expr parse_expr() {
    if (!enter()) return leaf(Value::null());
    Expr e = parse_and();
    while (eat(Tok::Or)) e = node(Op::Or, std::move(e), parse_and());
    --depth_;
    return e;
  }

  Expr parse_and() {
    Expr e = parse_eq();
    while (eat(Tok::And)) e = node(Op::And, std::move(e), parse_eq());
    return e;
  }

  // Folds `next()` into `e` for as long as the current token is one of the
  // level's operators.
  template <std::size_t N, class Next>
  Expr fold(const std::array<std::pair<Tok, Op>, N>& ops, Next next) {
    Expr e = next();
    for (;;) {
      const Token* t = peek();
      if (!t) return e;
      const auto* hit = ops.end();
      for (auto it = ops.begin(); it != ops.end(); ++it) {
        if (it->first == t->kind) hit = it;
      }
      if (hit == ops.end()) return e;
      ++pos_;
      e = node(hit->second, std::move(e), next());
    }
  }

  Expr parse_eq() {
    static constexpr std::array<std::pair<Tok, Op>, 2> OPS{{{Tok::Equal, Op::Equal}, {Tok::NotEqual, Op::NotEqual}}};
    return fold(OPS, [this] { return parse_cmp(); });
  }

  Expr parse_cmp() {
    static constexpr std::array<std::pair<Tok, Op>, 4> OPS{{{Tok::Less, Op::Less},
                                                            {Tok::LessEqual, Op::LessEqual},
                                                            {Tok::Greater, Op::Greater},
                                                            {Tok::GreaterEqual, Op::GreaterEqual}}};
    return fold(OPS, [this] { return parse_add(); });
  }

  Expr parse_add() {
    static constexpr std::array<std::pair<Tok, Op>, 2> OPS{{{Tok::Plus, Op::Add}, {Tok::Minus, Op::Subtract}}};
    return fold(OPS, [this] { return parse_mul(); });
  }

  Expr parse_mul() {
    static constexpr std::array<std::pair<Tok, Op>, 3> OPS{
        {{Tok::Star, Op::Multiply}, {Tok::Slash, Op::Divide}, {Tok::Percent, Op::Modulo}}};
    return fold(OPS, [this] { return parse_unary(); });
  }

  Expr parse_unary() {
    const Token* t = peek();
    if (!t) return leaf(Value::number(0));  // a missing operand reads as 0
    switch (t->kind) {
      case Tok::Minus:
      case Tok::Not: {
        const Op op = t->kind == Tok::Minus ? Op::Negate : Op::Not;
        ++pos_;
        if (!enter()) return leaf(Value::null());
        Expr operand = parse_unary();
        --depth_;
        return node(op, std::move(operand));
      }
      case Tok::Number:
        ++pos_;
        return leaf(Value::number(t->number));
      case Tok::Quoted:
        ++pos_;
        return leaf(Value::text(std::string(t->text)));
      case Tok::Field: {
        ++pos_;
        Expr e;
        e.op = Op::Field;
        e.name = t->text;
        return e;
      }
      case Tok::Word: {
        ++pos_;
        if (!eat(Tok::Open)) return leaf(Value::text(std::string(t->text)));  // a bare word is its own text
        Expr call;
        call.op = Op::Call;
        call.name = base::ascii_lower(t->text);
        call.fn = function_named(call.name);
        while (peek() && peek()->kind != Tok::Close) {
          call.args.push_back(parse_expr());
          if (!eat(Tok::Comma)) break;
        }
        eat(Tok::Close);  // a missing ")" is tolerated
        return call;
      }
      case Tok::Open: {
        ++pos_;
        Expr e = parse_expr();
        eat(Tok::Close);
        return e;
      }
      default:
        // An operator, ")" or ",": the operand is 0 and the token is left to
        // the level above.
        return leaf(Value::number(0));
    }
  }

  const std::vector<Token>& tokens_;
  std::size_t pos_ = 0;
  uint32_t depth_ = 0;
  bool failed_ = false;
};

void describe_into(std::string& out, const Expr& e) {
  static constexpr std::array<const char*, 18> SYMBOL{"",  "",   "neg", "!",  "+", "-", "*", "/",  "%",
                                                      "==", "!=", "<",   "<=", ">", ">=", "&&", "||", ""};
  switch (e.op) {
    case Op::Literal:
      if (e.literal.kind() == Value::Kind::Text) {
        out += '"';
        out += e.literal.text_value();
        out += '"';
      } else if (e.literal.is_null()) {
        out += "null";
      } else {
        e.literal.append_str(out);
      }
      return;
    case Op::Field:
      out += '@';
      out += e.name;
      return;
    case Op::Call:
      out += e.name;
      out += '(';
      for (std::size_t i = 0; i < e.args.size(); ++i) {
        if (i) out += ", ";
        describe_into(out, e.args[i]);
      }
      out += ')';
      return;
    default:
      out += '(';
      out += SYMBOL[static_cast<std::size_t>(e.op)];
      out += ' ';
      describe_into(out, *e.left);
      if (e.right) {
        out += ' ';
        describe_into(out, *e.right);
      }
      out += ')';
      return;
  }
}

}  // namespace

std::optional<Expr> parse(std::string_view text) {
  const std::string_view s = base::trim_unicode_space(text);
  if (s.empty()) return std::nullopt;
  std::vector<Token> tokens;
  if (!tokenize(s, tokens) || tokens.empty()) return std::nullopt;
  return Parser(tokens).run();
}

std::string describe(const Expr& expr) {
  std::string out;
  describe_into(out, expr);
  return out;
}

}  // namespace velmor::search::aggregate
