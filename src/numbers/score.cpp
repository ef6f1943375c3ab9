// Sorted-set scores: the decimal and hexadecimal float forms.
#include <cmath>
#include <cstdint>

#include "base/text.h"
#include "base/utf8.h"
#include "numbers/numbers.h"

namespace velmor::numbers {

namespace {

// Gives -1 for any other character, '.' included, so a second point such as "0x1.2.3" fails in the
// fraction loop.
int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The order is free of ambiguity: a text without the 0x prefix leaves the hexadecimal parser at
// once and goes on to the decimal grammar.
std::optional<double> parse_hex_or_float_text(std::string_view t) noexcept {
  if (auto h = parse_hex_float(t)) return h;
  return parse_float_text(t);
}

std::optional<double> parse_hex_float(std::string_view t) noexcept {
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
      // Checked after every digit, so v is at most 2^31 before the next multiplication and cannot
      // overflow. The extra 1 admits the magnitude of INT32_MIN; once the sign is applied,
      // "p-2147483648" passes and "p2147483648" does not.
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
  // One side of the point may be empty: "0x.8" and "0x8." pass, "0x." and "0xp1" do not.
  if (int_part.empty() && frac_part.empty()) return std::nullopt;
  double value = 0;
  for (char c : int_part) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + d;
  }
  // Weight of the first fraction digit, 1/16: "0x.8" gives 8 * 0.0625 = 0.5.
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
    // Squares base once per exponent bit, so at most 32 rounds. For p5 (binary 101) power becomes
    // 2, then 2 * 16 = 32; p-5 takes 1/32. Huge exponents drive power to infinity, making the
    // factor infinity or 0.
    while (e != 0) {
      if (e & 1) power = power * base;
      base = base * base;
      e >>= 1;
    }
    factor = *exponent < 0 ? 1 / power : power;
  }
  const double out = value * factor;
  // Negating last keeps the sign of zero: "-0x0" gives -0.0.
  return negative ? -out : out;
}

std::optional<double> parse_score(std::string_view bytes) noexcept {
  if (bytes.empty() || !base::utf8::valid(bytes)) return std::nullopt;
  // White space anywhere fails both forms below; a leading non-ASCII space
  // fails them as well, so no separate test is needed.
  const std::optional<double> v = parse_hex_or_float_text(bytes);
  // NaN can come from digits too: "0x0p1024" multiplies 0 by infinity.
  if (!v || std::isnan(*v)) return std::nullopt;
  if (std::isinf(*v)) {
    std::string_view word = bytes;
    // Reading word[0] relies on the empty check at the top.
    if (word[0] == '+' || word[0] == '-') word.remove_prefix(1);
    // Only the spelt-out infinities: an overflow is no score.
    if (!base::ascii_iequal(word, "inf") && !base::ascii_iequal(word, "infinity")) return std::nullopt;
  }
  return v;
}

}  // namespace velmor::numbers
