// The number texts: integer and float arguments and their canonical forms.
#include "numbers/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace velmor::numbers {

namespace {

// Powers of ten a double holds exactly.
constexpr double POW10_EXACT[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

}  // namespace

std::optional<int64_t> parse_integer_text(std::string_view t) noexcept {
  if (t.empty()) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return std::nullopt;
  uint64_t mag = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (mag > (UINT64_MAX - d) / 10) return std::nullopt;
    mag = mag * 10 + d;
    if (mag > (uint64_t{1} << 63)) return std::nullopt;
  }
  if (neg) return mag == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(mag);
  if (mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(mag);
}

std::optional<double> parse_float_text(std::string_view t) noexcept {
  if (t.empty()) return std::nullopt;
  std::size_t i = 0;
  if (t[0] == '+' || t[0] == '-') i = 1;
  std::string_view body = t.substr(i);
  // The words start with a letter, a decimal with a digit or a point.
  const bool word = !body.empty() && body[0] != '.' && (body[0] < '0' || body[0] > '9');
  if (word && !(base::ascii_iequal(body, "inf") || base::ascii_iequal(body, "infinity") || base::ascii_iequal(body, "nan")))
    return std::nullopt;
  if (!word) {
    // The digits are gathered while the grammar is checked: up to 15 of them
    // hold exactly in a double, and so does 10^k for k up to 22, so one
    // division is the correctly rounded value of a plain decimal.
    std::size_t k = 0, digits = 0, fraction = 0;
    uint64_t mantissa = 0;
    const auto digit_run = [&](std::size_t& count) {
      // Past 19 digits the sum wraps; it is then not used.
      for (; k < body.size() && body[k] >= '0' && body[k] <= '9'; ++k, ++count)
        mantissa = mantissa * 10 + static_cast<uint64_t>(body[k] - '0');
    };
    digit_run(digits);
    if (k < body.size() && body[k] == '.') {
      ++k;
      digit_run(fraction);
      digits += fraction;
    }
    if (digits == 0) return std::nullopt;
    bool exponent = false;
    if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
      exponent = true;
      ++k;
      if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
      std::size_t exp_digits = 0;
      while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++exp_digits;
      if (exp_digits == 0) return std::nullopt;
    }
    if (k != body.size()) return std::nullopt;
    if (!exponent && digits <= 15) {
      const double whole = static_cast<double>(mantissa);
      const double v = fraction == 0 ? whole : whole / POW10_EXACT[fraction];
      return t[0] == '-' ? -v : v;
    }
  }
  // The grammar is checked. from_chars reads the text after a "+" (correctly
  // rounded, no copy, no locale: several times faster than strtod); a value
  // that overflows or underflows it reports instead of reading, and strtod
  // (C locale, correctly rounded) reads those.
  const char* end = t.data() + t.size();
  double v;
  const auto r = std::from_chars(t.data() + (t[0] == '+' ? 1 : 0), end, v, std::chars_format::general);
  if (r.ec == std::errc() && r.ptr == end) return v;
  char small[64];
  std::string big;
  const char* z;
  if (t.size() < sizeof small) {
    std::memcpy(small, t.data(), t.size());
    small[t.size()] = '\0';
    z = small;
  } else {
    big.assign(t);
    z = big.c_str();
  }
  return std::strtod(z, nullptr);
}

std::string_view decimal(int64_t v, char (&buf)[20]) noexcept {
  char* end = buf + sizeof buf;
  char* p = end;
  uint64_t mag = v < 0 ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  do {
    *--p = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag);
  if (v < 0) *--p = '-';
  return {p, static_cast<std::size_t>(end - p)};
}

namespace {

// The shortest text of `v` when it has at most 15 significant digits and a
// magnitude below 10^15, which covers the values people write (prices,
// ratios, a few decimals); false for the others. Up to 15 digits name at most
// one double, so the first scale 10^k at which an integer m gives v back as
// m / 10^k (both exact, the division correctly rounded: the reading of the
// decimal) yields the shortest digits.
bool append_short_decimal(std::string& out, double v) {
  const double a = std::fabs(v);
  if (!(a < 1e15)) return false;
  int k = 0;
  double m = a;
  if (a != std::trunc(a)) {
    for (k = 1;; ++k) {
      if (k == 16) return false;
      const double scaled = a * POW10_EXACT[k];
      if (scaled >= 1e15) return false;
      m = static_cast<double>(static_cast<int64_t>(scaled + 0.5));  // exact below 2^52
      // A cheap filter first: only a near-integer can be the one.
      if (std::fabs(scaled - m) <= scaled * 1e-9 && m / POW10_EXACT[k] == a) break;
    }
  }
  if (std::signbit(v)) out.push_back('-');
  char buf[20];
  std::string_view digits = decimal(static_cast<int64_t>(m), buf);
  if (k == 0) {
    out += digits;
    return true;
  }
  const std::size_t frac = static_cast<std::size_t>(k);
  if (digits.size() <= frac) {
    out += "0.";
    out.append(frac - digits.size(), '0');
    out += digits;
  } else {
    out += digits.substr(0, digits.size() - frac);
    out.push_back('.');
    out += digits.substr(digits.size() - frac);
  }
  return true;
}

}  // namespace

void append_float_text(std::string& out, double v) {
  if (append_short_decimal(out, v)) return;
  // Shortest round-trip digits ("d.ddde±xx"), then laid out positionally.
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];  // at most 17 significant digits
  std::size_t n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;
  const bool exp_negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int exp = 0;
  for (; p < r.ptr; ++p) exp = exp * 10 + (*p - '0');
  if (exp_negative) exp = -exp;
  while (n > 1 && digits[n - 1] == '0') --n;
  if (n == 1 && digits[0] == '0') {
    out.push_back('0');
    return;
  }
  // Value = 0.d1d2d3... × 10^(exp+1).
  const int point = exp + 1;  // digits before the point
  const std::string_view ds(digits, n);
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += ds;
  } else if (static_cast<std::size_t>(point) >= n) {
    out += ds;
    out.append(static_cast<std::size_t>(point) - n, '0');
  } else {
    out += ds.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += ds.substr(static_cast<std::size_t>(point));
  }
}

std::string format_float_text(double v) {
  std::string out;
  append_float_text(out, v);
  return out;
}

}  // namespace velmor::numbers
