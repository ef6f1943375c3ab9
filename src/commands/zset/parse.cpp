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

}  // namespace

// A leading '(' makes the bound exclusive, so "(5" is 5 with the end left out. Unreadable text and
// NaN are refused, as NaN can't be ordered against any score.
Or<ScoreBound> parse_score_bound(std::string_view bytes) {
  ScoreBound b;
  if (!bytes.empty() && bytes[0] == '(') {
    b.exclusive = true;
    bytes.remove_prefix(1);
  }
  // Text ends at the first NUL byte, as a C string would. If nothing is left, the bound keeps its
  // default value and the exclusive flag found above.
  if (const std::size_t z = bytes.find('\0'); z != std::string_view::npos) bytes = bytes.substr(0, z);
  if (bytes.empty()) return b;
  if (!base::utf8::valid(bytes)) return Or<ScoreBound>::error(resp_error(NOT_FLOAT_BOUND));
  while (!bytes.empty() && (bytes[0] == ' ' || (bytes[0] >= '\t' && bytes[0] <= '\r'))) bytes.remove_prefix(1);
  const std::optional<double> v = numbers::parse_hex_or_float_text(bytes);
  if (!v || std::isnan(*v)) return Or<ScoreBound>::error(resp_error(NOT_FLOAT_BOUND));
  b.value = *v;
  return b;
}

// "-" and "+" stand for the two ends of the byte order and other bounds must start with '(' or
// '['. Only that first byte is removed, so "[" alone is an inclusive bound on the empty member,
// and "[-" names the member "-".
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

// Compares raw bytes, without regard to locale or score. A Max lower bound or a Min upper bound
// admits no member, so a reversed pair such as "+" to "-" matches nothing.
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

// Turns two score bounds into one half-open span, lo included and hi left out, so that each end
// can be found by a single lower-bound seek. An empty result means that no score can match.
std::optional<ScoreSpan> score_span(ScoreBound lower, ScoreBound upper) noexcept {
  constexpr double INF = std::numeric_limits<double>::infinity();
  ScoreSpan s{};
  s.lo = lower.value;
  if (lower.exclusive) {
    if (lower.value == INF) return std::nullopt;
    // The next double up excludes the bound itself without losing any score above it. Nothing lies
    // above +inf, hence the early return.
    s.lo = std::nextafter(lower.value, INF);
  }
  s.open_bottom = s.lo == -INF;
  s.hi = upper.value;
  s.open_top = false;
  if (!upper.exclusive) {
    // No double lies beyond +inf, so an inclusive +inf is marked by open_top instead of being
    // stepped up; hi is then not used as a limit.
    if (upper.value == INF) s.open_top = true;
    else s.hi = std::nextafter(upper.value, INF);
  }
  // Equal ends are let through and give an empty run of ranks later. From "(5" to "5" both ends
  // are the double after 5; from "(5" to "(5" lo is above hi and the span is refused here.
  if (!s.open_top && s.lo > s.hi) return std::nullopt;
  // An upper bound of -inf inclusive becomes the most negative finite double,
  // which the comparison above lets through: nothing lies below it but -inf
  // itself, which is in.
  return s;
}

// Options may come in any order, so conflicts between them are checked only after the whole list
// is read. A repeated LIMIT replaces the earlier one.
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
      // NO_LIMIT as an offset skips every match, so a negative offset gives an empty range, while
      // a negative count means all matches from the offset on.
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

// Checks both bounds in the form the query selects, without touching the set. Callers run it
// before the key is read, so a bad bound is an error even when the key is absent.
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
