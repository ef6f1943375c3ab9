// Counters: the number rules (integer text, float text and their canonical
// forms), INCR, DECR, INCRBY, DECRBY and INCRBYFLOAT.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "commands/strings/strings.h"
#include "numbers/numbers.h"
#include "resp/errors.h"
#include "commands/strings/strings_internal.h"

namespace velmor::commands::strings {

std::optional<int64_t> numbers::parse_integer_text(std::string_view t) noexcept {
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

std::optional<double> numbers::parse_float_text(std::string_view t) noexcept {
  if (t.empty()) return std::nullopt;
  std::size_t i = 0;
  if (t[0] == '+' || t[0] == '-') i = 1;
  std::string_view body = t.substr(i);
  auto ieq = [](std::string_view a, std::string_view lit) {
    if (a.size() != lit.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
      if ((a[k] | 0x20) != lit[k]) return false;
    return true;
  };
  if (!(ieq(body, "inf") || ieq(body, "infinity") || ieq(body, "nan"))) {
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

std::string_view numbers::decimal(int64_t v, char (&buf)[20]) noexcept {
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

std::string numbers::format_float_text(double v) {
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

std::string format_increx_float(double v) {
  std::string s = numbers::format_float_text(v);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

namespace detail {

Reply cmd_incr(CommandContext& ctx, std::string_view name, int64_t sign, bool by) {
  const std::size_t want = by ? 3 : 2;
  if (ctx.argv.size() != want) {
    return err(resp::errors::wrong_arity(name));
  }
  const std::string_view key = ctx.argv[1];
  int64_t amount = 1;
  if (by) {
    std::optional<int64_t> a = numbers::parse_integer_text(ctx.argv[2]);
    if (!a) return err(NOT_INTEGER);
    amount = *a;
  }
  int64_t result;
  {
    store::ShardWrite w = shard(ctx, key).write();
    int64_t current = 0;
    if (auto v = w.map().get(key)) {
      if (!v->is_string()) return err(WRONGTYPE);
      std::optional<int64_t> c = numbers::parse_integer_text(v->as_str().view());
      if (!c) return err(NOT_INTEGER);
      current = *c;
    }
    const bool overflow = sign > 0 ? __builtin_add_overflow(current, amount, &result)
                                   : __builtin_sub_overflow(current, amount, &result);
    if (overflow) return err("ERR increment or decrement would overflow");
    char buf[20];
    store::shard_map::Written out = w.map().set_str(key, numbers::decimal(result, buf));
    (void)out;
    w.release();
  }
  notify(ctx, CLASS_STRING, "incrby", key);
  return resp::write::resp_integer(result);
}

Reply cmd_incrbyfloat(CommandContext& ctx) {
  if (ctx.argv.size() != 3) return err(resp::errors::wrong_arity("incrbyfloat"));
  const std::string_view key = ctx.argv[1];
  std::optional<double> amount;
  if (valid_utf8(ctx.argv[2])) amount = numbers::parse_float_text(ctx.argv[2]);
  if (!amount) return err(resp::errors::NOT_FLOAT);
  std::string text;
  {
    store::ShardWrite w = shard(ctx, key).write();
    double current = 0.0;
    if (auto v = w.map().get(key)) {
      if (!v->is_string()) return err(WRONGTYPE);
      std::optional<double> c = numbers::parse_float_text(v->as_str().view());
      if (!c) return err(resp::errors::NOT_FLOAT);
      current = *c;
    }
    const double next = *amount + current;
    if (std::isnan(next) || std::isinf(next)) return err("ERR increment would produce NaN or Infinity");
    text = numbers::format_float_text(next);
    store::shard_map::Written out = w.map().set_str(key, text);
    (void)out;
    w.release();
  }
  notify(ctx, CLASS_STRING, "incrbyfloat", key);
  return resp::write::resp_bulk(text);
}

}  // namespace detail
}  // namespace velmor::commands::strings
