// AROP: folds of the present elements of a position range. Compiled without
// floating-point contraction: a sum's reply is fixed by its order.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "commands/arrays/arrays_internal.h"

namespace velmor::commands::arrays::detail {

namespace {

namespace w = resp::write;

enum class Op : uint8_t { Sum, Min, Max, And, Or, Xor, Match, Used };

std::optional<Op> op_of(std::string_view word) {
  if (is_word(word, "SUM")) return Op::Sum;
  if (is_word(word, "MIN")) return Op::Min;
  if (is_word(word, "MAX")) return Op::Max;
  if (is_word(word, "AND")) return Op::And;
  if (is_word(word, "OR")) return Op::Or;
  if (is_word(word, "XOR")) return Op::Xor;
  if (is_word(word, "MATCH")) return Op::Match;
  if (is_word(word, "USED")) return Op::Used;
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal grammar: optional sign, digits with an optional fraction (at
// least one digit on one side of the point), optional exponent with optional
// sign and at least one digit. Hexadecimal, separators and words fail here.
bool decimal_text(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == t.size();
}

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The decimal text's value; nothing when it is not finite. An underflow reads
// as 0 or a subnormal, an overflow as infinity (so not finite).
std::optional<double> decimal_value(std::string_view t) {
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (*first == '+') ++first;  // from_chars takes "-" only
  double v = 0;
  const std::from_chars_result r = std::from_chars(first, last, v);
  if (r.ec == std::errc() && r.ptr == last) return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: strtod tells overflow from underflow. It wants a terminated
  // text: a stack copy for ordinary lengths.
  char small[128];
  std::string large;
  const char* text;
  if (t.size() < sizeof small) {
    std::memcpy(small, t.data(), t.size());
    small[t.size()] = '\0';
    text = small;
  } else {
    large.assign(t);
    text = large.c_str();
  }
  v = std::strtod(text, nullptr);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// No byte at or above 0x80; eight bytes at a time.
bool all_ascii(std::string_view b) {
  std::size_t i = 0;
  uint64_t high = 0;
  for (; i + 8 <= b.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, b.data() + i, 8);
    high |= word;
  }
  for (; i < b.size(); ++i) high |= static_cast<unsigned char>(b[i]);
  return (high & 0x8080808080808080ull) == 0;
}

// An optionally signed run of at most 19 digits whose value is below 2^53:
// exactly a double, read without the general parser. Nothing otherwise.
std::optional<double> small_integer(std::string_view t) {
  std::size_t i = 0;
  const bool negative = t[0] == '-';
  if (t[0] == '+' || t[0] == '-') i = 1;
  if (i == t.size() || t.size() - i > 19) return std::nullopt;
  uint64_t v = 0;
  for (; i < t.size(); ++i) {
    if (!is_digit(t[i])) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(t[i] - '0');
  }
  if (v > (uint64_t{1} << 53)) return std::nullopt;
  const double d = static_cast<double>(v);
  return negative ? -d : d;
}

// Exact powers of ten: every one up to 1e22 is a double.
constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The common numeric element read in one pass: an optional sign, digits, an
// optional point followed by digits, an optional exponent, nothing else, with
// at most 19 digits whose integer w is at most 2^53 and a decimal exponent e
// within +-22. Then w and 10^|e| are exact doubles and one multiplication or
// division rounds correctly, which is the value the general parser gives.
// False for every other text (spaces, other bytes, forms such as ".5" or
// "5.", long or extreme numbers): the caller then takes the general path.
// (A bool and an out-parameter, not an optional: the optional went through
// memory in the fold's loop and stalled it on store forwarding.)
inline bool plain_decimal(std::string_view t, double& out) {
  const char* p = t.data();
  const char* const end = p + t.size();
  if (p == end) return false;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  uint64_t w = 0;
  const char* const int_start = p;
  while (p < end && is_digit(*p)) w = w * 10 + static_cast<uint64_t>(*p++ - '0');
  const auto int_digits = p - int_start;
  if (int_digits == 0) return false;
  std::ptrdiff_t frac_digits = 0;
  if (p < end && *p == '.') {
    const char* const frac_start = ++p;
    while (p < end && is_digit(*p)) w = w * 10 + static_cast<uint64_t>(*p++ - '0');
    frac_digits = p - frac_start;
    if (frac_digits == 0) return false;
  }
  if (int_digits + frac_digits > 19) return false;  // w may have wrapped
  int64_t e = -frac_digits;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool exp_negative = p < end && *p == '-';
    if (p < end && (*p == '+' || *p == '-')) ++p;
    const char* const exp_start = p;
    int64_t x = 0;
    while (p < end && is_digit(*p) && p - exp_start < 6) x = x * 10 + (*p++ - '0');
    if (p == exp_start) return false;
    e += exp_negative ? -x : x;
  }
  if (p != end || w > (uint64_t{1} << 53) || e < -22 || e > 22) return false;
  double v = static_cast<double>(w);
  if (e < 0) v /= POW10[-e];
  else if (e > 0) v *= POW10[e];
  out = negative ? -v : v;
  return true;
}

// Every other text: kept out of line so that the fold's loop around the one
// pass above stays small.
[[gnu::noinline]] std::optional<double> general_numeric(std::string_view bytes) {
  const bool ascii = all_ascii(bytes);
  std::string_view t;
  if (ascii) {
    std::size_t b = 0, e = bytes.size();
    while (b < e && ascii_space(bytes[b])) ++b;
    while (e > b && ascii_space(bytes[e - 1])) --e;
    t = bytes.substr(b, e - b);
  } else {
    if (!base::is_valid_utf8(bytes)) return std::nullopt;
    t = base::trim_unicode_space(bytes);
  }
  if (t.empty()) return std::nullopt;
  if (auto v = small_integer(t)) return v;
  if (!decimal_text(t)) return std::nullopt;
  return decimal_value(t);
}

// Whether `bytes` is a numeric element, and its value in `out`.
inline bool numeric(std::string_view bytes, double& out) {
  if (plain_decimal(bytes, out)) return true;
  const std::optional<double> v = general_numeric(bytes);
  if (!v) return false;
  out = *v;
  return true;
}

// Truncated toward zero, clamped to the signed 64-bit range.
int64_t integer_of(double v) {
  constexpr double TWO_63 = 9223372036854775808.0;
  if (v >= TWO_63) return std::numeric_limits<int64_t>::max();
  if (v <= -TWO_63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// What a fold has gathered; the reply is built from it after the locks.
struct Folded {
  bool seen = false;  // a numeric element was folded
  double acc = 0;
  int64_t bits = 0;
  uint64_t count = 0;
};

// One pass over the elements of [lo, hi], the operation fixed at compile
// time so that the loop around each element holds nothing else.
template <Op O>
void fold(const types::ArrayElements& e, uint64_t lo, uint64_t hi, std::string_view wanted, Folded& out) {
  Folded f;
  e.for_each_in(lo, hi, [&](uint64_t, std::string_view v) {
    if constexpr (O == Op::Used) {
      ++f.count;
    } else if constexpr (O == Op::Match) {
      f.count += v == wanted ? 1 : 0;
    } else {
      double x;
      if (!numeric(v, x)) return;
      if constexpr (O == Op::Sum) f.acc = f.seen ? f.acc + x : x;
      if constexpr (O == Op::Min) f.acc = f.seen ? std::min(f.acc, x) : x;
      if constexpr (O == Op::Max) f.acc = f.seen ? std::max(f.acc, x) : x;
      if constexpr (O == Op::And) f.bits = f.seen ? f.bits & integer_of(x) : integer_of(x);
      if constexpr (O == Op::Or) f.bits = f.seen ? f.bits | integer_of(x) : integer_of(x);
      if constexpr (O == Op::Xor) f.bits = f.seen ? f.bits ^ integer_of(x) : integer_of(x);
      f.seen = true;
    }
  });
  out = f;
}

}  // namespace

std::optional<double> numeric_element(std::string_view bytes) {
  double v;
  return numeric(bytes, v) ? std::optional<double>(v) : std::nullopt;
}

Reply cmd_arop(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 5) return wrong_args("arop");
  auto start = parse_index_up_to(argv[2], MAX_POS);
  if (!start.ok()) return start.take_error();
  auto end = parse_index_up_to(argv[3], MAX_POS);
  if (!end.ok()) return end.take_error();
  const std::optional<Op> op = op_of(argv[4]);
  std::string_view wanted;
  if (op == Op::Match) {
    if (argv.size() != 6) return wrong_args("arop");
    wanted = argv[5];
  } else if (argv.size() != 5 || !op) {
    return err(SYNTAX);
  }
  const uint64_t lo = std::min(start.value(), end.value());
  const uint64_t hi = std::max(start.value(), end.value());

  Folded f;
  // The fold reads the stored bytes in place.
  const Course c = read_array(ctx, argv[1], [&](const ArrayInner& a) {
    switch (*op) {
      case Op::Sum: return fold<Op::Sum>(a.elements, lo, hi, wanted, f);
      case Op::Min: return fold<Op::Min>(a.elements, lo, hi, wanted, f);
      case Op::Max: return fold<Op::Max>(a.elements, lo, hi, wanted, f);
      case Op::And: return fold<Op::And>(a.elements, lo, hi, wanted, f);
      case Op::Or: return fold<Op::Or>(a.elements, lo, hi, wanted, f);
      case Op::Xor: return fold<Op::Xor>(a.elements, lo, hi, wanted, f);
      case Op::Match: return fold<Op::Match>(a.elements, lo, hi, wanted, f);
      case Op::Used: return fold<Op::Used>(a.elements, lo, hi, wanted, f);
    }
  });
  if (c == Course::WrongType) return err(WRONGTYPE);
  if (c == Course::Missing) return w::resp_null_bulk();
  switch (*op) {
    case Op::Used:
    case Op::Match: return w::resp_integer(static_cast<int64_t>(f.count));
    case Op::Sum:
    case Op::Min:
    case Op::Max: return f.seen ? w::resp_double_bulk(f.acc) : w::resp_null_bulk();
    default: return f.seen ? w::resp_integer(f.bits) : w::resp_null_bulk();
  }
}

}  // namespace velmor::commands::arrays::detail
