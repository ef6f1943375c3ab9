// Sorted-set argument parsers: scores (decimal and hexadecimal forms), score
// and lexicographic bounds, LIMIT integers and the ZRANGE option words. They
// keep no state and touch no key, so a refused argument changes nothing.
#include <cmath>
#include <cstring>
#include <limits>

#include "base/utf8.h"
#include "commands/zset/zset.h"
#include "numbers/numbers.h"
#include "resp/errors.h"
#include "resp/write.h"

namespace velmor::commands::zset {

namespace {

using helpers::Or;
using resp::write::resp_error;

constexpr char NOT_FLOAT_BOUND[] = "ERR min or max is not a float";
constexpr char NOT_LEX_BOUND[] = "ERR min or max not valid string range item";

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ieq(std::string_view a, std::string_view lower) noexcept {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != lower[i]) return false;
  return true;
}

// The hexadecimal form, else the decimal form, over the whole text.
std::optional<double> either_form(std::string_view t) noexcept {
  if (auto h = numbers::parse_hex_float(t)) return h;
  return numbers::parse_float_text(t);
}

}  // namespace

std::optional<double> numbers::parse_hex_float(std::string_view t) noexcept {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.size() < 2 || t[0] != '0' || (t[1] != 'x' && t[1] != 'X')) return std::nullopt;
  t.remove_prefix(2);
  std::string_view mantissa = t;
  std::optional<int64_t> exponent;
  if (const std::size_t p = t.find_first_of("pP"); p != std::string_view::npos) {
    mantissa = t.substr(0, p);
    std::string_view e = t.substr(p + 1);
    bool eneg = false;
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
      eneg = e[0] == '-';
      e.remove_prefix(1);
    }
    if (e.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : e) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
      if (v > static_cast<int64_t>(INT32_MAX) + 1) return std::nullopt;
    }
    if (eneg) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
    exponent = v;
  }
  std::string_view int_part = mantissa, frac_part;
  if (const std::size_t dot = mantissa.find('.'); dot != std::string_view::npos) {
    int_part = mantissa.substr(0, dot);
    frac_part = mantissa.substr(dot + 1);
  }
  if (int_part.empty() && frac_part.empty()) return std::nullopt;
  double value = 0;
  for (char c : int_part) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + d;
  }
  double w = 0.0625;
  for (char c : frac_part) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    value = value + d * w;
    w = w * 0.0625;
  }
  double factor = 1;
  if (exponent) {
    uint64_t e = static_cast<uint64_t>(*exponent < 0 ? -*exponent : *exponent);
    double base = 2, power = 1;
    while (e != 0) {
      if (e & 1) power = power * base;
      base = base * base;
      e >>= 1;
    }
    factor = *exponent < 0 ? 1 / power : power;
  }
  const double out = value * factor;
  return negative ? -out : out;
}

std::optional<double> numbers::parse_score(std::string_view bytes) noexcept {
  if (bytes.empty() || !base::utf8::valid(bytes)) return std::nullopt;
  // White space anywhere fails both forms below; a leading non-ASCII space
  // fails them as well, so no separate test is needed.
  const std::optional<double> v = either_form(bytes);
  if (!v || std::isnan(*v)) return std::nullopt;
  if (std::isinf(*v)) {
    std::string_view word = bytes;
    if (word[0] == '+' || word[0] == '-') word.remove_prefix(1);
    // Only the spelt-out infinities: an overflow is no score.
    if (!ieq(word, "inf") && !ieq(word, "infinity")) return std::nullopt;
  }
  return v;
}

Or<ScoreBound> parse_score_bound(std::string_view bytes) {
  ScoreBound b;
  if (!bytes.empty() && bytes[0] == '(') {
    b.exclusive = true;
    bytes.remove_prefix(1);
  }
  if (const std::size_t z = bytes.find('\0'); z != std::string_view::npos) bytes = bytes.substr(0, z);
  if (bytes.empty()) return b;
  if (!base::utf8::valid(bytes)) return Or<ScoreBound>::error(resp_error(NOT_FLOAT_BOUND));
  while (!bytes.empty() && (bytes[0] == ' ' || (bytes[0] >= '\t' && bytes[0] <= '\r'))) bytes.remove_prefix(1);
  const std::optional<double> v = either_form(bytes);
  if (!v || std::isnan(*v)) return Or<ScoreBound>::error(resp_error(NOT_FLOAT_BOUND));
  b.value = *v;
  return b;
}

Or<LexBound> parse_lex_bound(std::string_view bytes) {
  LexBound b;
  if (bytes == "-") return b;
  if (bytes == "+") {
    b.kind = LexBound::Kind::Max;
    return b;
  }
  if (!bytes.empty() && (bytes[0] == '(' || bytes[0] == '[')) {
    b.kind = bytes[0] == '(' ? LexBound::Kind::Exclusive : LexBound::Kind::Inclusive;
    b.member.assign(bytes.substr(1));
    return b;
  }
  return Or<LexBound>::error(resp_error(NOT_LEX_BOUND));
}

bool lex_in_range(std::string_view member, const LexBound& lower, const LexBound& upper) noexcept {
  using K = LexBound::Kind;
  bool low_ok = false;
  switch (lower.kind) {
    case K::Min: low_ok = true; break;
    case K::Max: low_ok = false; break;
    case K::Inclusive: low_ok = member >= std::string_view(lower.member); break;
    case K::Exclusive: low_ok = member > std::string_view(lower.member); break;
  }
  if (!low_ok) return false;
  switch (upper.kind) {
    case K::Max: return true;
    case K::Min: return false;
    case K::Inclusive: return member <= std::string_view(upper.member);
    case K::Exclusive: return member < std::string_view(upper.member);
  }
  return false;
}

Or<int64_t> parse_limit(std::string_view bytes) {
  if (auto v = helpers::parse_i64(bytes)) return *v;
  return Or<int64_t>::error(resp_error(resp::errors::NOT_INTEGER));
}

std::optional<ScoreSpan> score_span(ScoreBound lower, ScoreBound upper) noexcept {
  constexpr double INF = std::numeric_limits<double>::infinity();
  ScoreSpan s{};
  s.lo = lower.value;
  if (lower.exclusive) {
    if (lower.value == INF) return std::nullopt;
    s.lo = std::nextafter(lower.value, INF);
  }
  s.open_bottom = s.lo == -INF;
  s.hi = upper.value;
  s.open_top = false;
  if (!upper.exclusive) {
    if (upper.value == INF) s.open_top = true;
    else s.hi = std::nextafter(upper.value, INF);
  }
  if (!s.open_top && s.lo > s.hi) return std::nullopt;
  // An upper bound of -inf inclusive becomes the most negative finite double,
  // which the comparison above lets through: nothing lies below it but -inf
  // itself, which is in.
  return s;
}

Or<ZRangeOptions> range_options(Argv argv, std::size_t first, bool refuse_withscores) {
  using R = Or<ZRangeOptions>;
  ZRangeOptions o;
  for (std::size_t i = first; i < argv.size(); ++i) {
    const std::string_view w = argv[i];
    if (is_word(w, "REV")) {
      o.rev = true;
    } else if (is_word(w, "BYLEX")) {
      o.by_lex = true;
    } else if (is_word(w, "BYSCORE")) {
      o.by_score = true;
    } else if (is_word(w, "WITHSCORES")) {
      if (refuse_withscores) return R::error(resp_error(resp::errors::SYNTAX));
      o.withscores = true;
    } else if (is_word(w, "LIMIT")) {
      if (i + 2 >= argv.size()) return R::error(resp_error(resp::errors::SYNTAX));
      auto off = parse_limit(argv[i + 1]);
      if (!off.ok()) return R::error(off.take_error());
      auto cnt = parse_limit(argv[i + 2]);
      if (!cnt.ok()) return R::error(cnt.take_error());
      o.offset = off.value() < 0 ? NO_LIMIT : static_cast<uint64_t>(off.value());
      o.count = cnt.value() < 0 ? NO_LIMIT : static_cast<uint64_t>(cnt.value());
      o.limit = true;
      i += 2;
    } else {
      return R::error(resp_error(resp::errors::SYNTAX));
    }
  }
  if (o.by_score && o.by_lex) return R::error(resp_error(resp::errors::SYNTAX));
  if (o.limit && !o.by_score && !o.by_lex)
    return R::error(resp_error(resp::errors::syntax_because(", LIMIT is only supported in combination with either BYSCORE or BYLEX")));
  if (o.withscores && o.by_lex)
    return R::error(resp_error(resp::errors::syntax_because(", WITHSCORES not supported in combination with BYLEX")));
  return o;
}

std::optional<Reply> range_error(const ZRangeQuery& q) {
  if (q.by_score) {
    for (std::string_view a : {q.first, q.second}) {
      auto b = parse_score_bound(a);
      if (!b.ok()) return b.take_error();
    }
  } else if (q.by_lex) {
    for (std::string_view a : {q.first, q.second}) {
      auto b = parse_lex_bound(a);
      if (!b.ok()) return b.take_error();
    }
  } else {
    for (std::string_view a : {q.first, q.second}) {
      auto b = parse_limit(a);
      if (!b.ok()) return b.take_error();
    }
  }
  return std::nullopt;
}

}  // namespace velmor::commands::zset
