// The number texts: integer and float arguments and their canonical forms.
#include "numbers/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace velmor::numbers {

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
  if (!(base::ascii_iequal(body, "inf") || base::ascii_iequal(body, "infinity") || base::ascii_iequal(body, "nan"))) {
    std::size_t k = 0, digits = 0;
    while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++digits;
    if (k < body.size() && body[k] == '.') {
      ++k;
      while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
      ++k;
      if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
      std::size_t exp_digits = 0;
      while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++exp_digits;
      if (exp_digits == 0) return std::nullopt;
    }
    if (k != body.size()) return std::nullopt;
  }
  // The grammar is checked; strtod (C locale, correctly rounded) reads the value.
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

std::string format_float_text(double v) {
  // Shortest round-trip digits, then laid out positionally.
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
  std::string out;
  if (s[0] == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") {
    out.push_back('0');
    return out;
  }
  // Value = 0.d1d2d3... × 10^(exp+1).
  const int point = exp + 1;  // digits before the point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace velmor::numbers
