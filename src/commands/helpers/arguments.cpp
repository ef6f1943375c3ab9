/*
 * Turns raw command words into numbers, checked UTF-8 views and multi-pop options, and turns
 * doubles into reply text. The integer parsers report failure as an empty optional and leave the
 * wording of the error to their caller, whereas parse_mpop returns finished error replies. Nothing
 * here keeps state between calls.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "commands/helpers/helpers.h"
#include "resp/errors.h"
#include "base/text.h"
#include "resp/write.h"
#include "base/utf8.h"

namespace velmor::commands::helpers {

bool eq_nocase(std::string_view a, std::string_view b) noexcept { return base::ascii_iequal(a, b); }

std::optional<int64_t> parse_i64(std::string_view s) noexcept { return base::read_signed(s); }

std::optional<uint64_t> parse_u64(std::string_view s) noexcept { return base::read_unsigned(s, UINT64_MAX); }

std::optional<std::string_view> parse_utf8(std::string_view s) noexcept {
  if (!base::utf8::valid(s)) return std::nullopt;
  return s;
}

Or<MpopArgs> parse_mpop(std::span<const std::string_view> argv, std::size_t numkeys_index,
                        std::pair<std::string_view, std::string_view> sides) {
  using R = Or<MpopArgs>;
  MpopArgs out;
  std::optional<int64_t> nk;
  if (numkeys_index < argv.size() && parse_utf8(argv[numkeys_index])) nk = parse_i64(argv[numkeys_index]);
  if (!nk || *nk <= 0) return R::error(resp::write::resp_error("ERR numkeys should be greater than 0"));
  out.numkeys = *nk;
  // Added in 128 bits because numkeys may be as large as INT64_MAX and the sum must not wrap
  // before it is compared with argv.size(). With numkeys_index 1 and numkeys 2 the keys sit at 2
  // and 3 and the side word at 4.
  const unsigned __int128 side_index = static_cast<unsigned __int128>(numkeys_index) + *nk + 1;
  if (side_index >= argv.size()) return R::error(resp::write::resp_error(resp::errors::SYNTAX));
  const std::size_t si = static_cast<std::size_t>(side_index);
  if (eq_nocase(argv[si], sides.first)) {
    out.side = false;
  } else if (eq_nocase(argv[si], sides.second)) {
    out.side = true;
  } else {
    return R::error(resp::write::resp_error(resp::errors::SYNTAX));
  }
  // Either nothing or exactly COUNT and its number may follow the side word, so a second COUNT is
  // a syntax error.
  const std::size_t after = argv.size() - si - 1;
  if (after == 0) return out;
  if (after != 2 || !eq_nocase(argv[si + 1], "COUNT")) return R::error(resp::write::resp_error(resp::errors::SYNTAX));
  std::optional<int64_t> c;
  if (parse_utf8(argv[si + 2])) c = parse_i64(argv[si + 2]);
  if (!c || *c <= 0) return R::error(resp::write::resp_error("ERR count should be greater than 0"));
  out.count = *c;
  return out;
}

std::string format_score(double x) {
  if (std::isnan(x)) return "nan";
  // Zero is kept out of this branch because the integer cast would lose the sign of -0.
  if (x != 0 && std::isfinite(x) && std::fabs(x) < 100000000.0 && x == std::trunc(x)) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(x));
    return std::string(buf, r.ptr);
  }
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int t = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int o = static_cast<int>(digits.size());
  // t is the decimal exponent of the first digit, o the digit count and u the zeros needed to make
  // the digits a whole number; a negative u means some digits are a fraction. 1.5 gives digits 15,
  // t 0, o 2, u -1.
  const int u = t - o + 1;
  std::string out = std::signbit(x) ? "-" : "";
  auto exponent_form = [&] {
    out += digits[0];
    if (o > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += t < 0 ? '-' : '+';
    out += std::to_string(t < 0 ? -t : t);
  };
  if (u < 0) {
    // 0.00012 (u -5) stays plain; 0.00001234 (t -5, u -8) becomes 1.234e-5.
    if (u >= -6 || std::abs(t) <= 3) {
      if (t >= 0) {
        out.append(digits, 0, static_cast<std::size_t>(t + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(t + 1));
      } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-t - 1), '0');
        out += digits;
      }
    } else {
      exponent_form();
    }
  } else if (std::abs(t) < o + 7) {
    // 120000000 has t 8 and o 2, so it gets u = 7 zeros; 100000000 has o 1, and 8 < 8 fails,
    // giving 1e+8.
    out += digits;
    out.append(static_cast<std::size_t>(u), '0');
  } else {
    exponent_form();
  }
  return out;
}

}  // namespace velmor::commands::helpers
