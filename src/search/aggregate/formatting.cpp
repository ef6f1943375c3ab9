// The format and timefmt built-ins.
#include "search/aggregate/formatting.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "numbers/numbers.h"

namespace velmor::search::aggregate {

namespace {

// Truncated toward zero into the signed 64-bit range; NaN gives 0 and values
// beyond the range the nearest limit.
int64_t saturating_int(double x) noexcept {
  // NaN must be caught first: it fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(x)) return 0;
  // The bound is 2^63, which a double holds exactly while INT64_MAX it does not. 2^63 itself is
  // already too large, hence >=; -2^63 still fits, hence the strict < below.
  if (x >= 9223372036854775808.0) return INT64_MAX;
  if (x < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(x);
}

// Returns false with out untouched when x is finite, which tells the caller to print the digits
// itself.
bool append_non_finite(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
  } else if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
  } else {
    return false;
  }
  return true;
}

void append_int(std::string& out, int64_t v) {
  // Twenty characters hold the longest case, -9223372036854775808: a sign and 19 digits.
  char buf[20];
  out += numbers::decimal(v, buf);
}

// Zero-padded to at least `width` digits. REQUIRES: v >= 0.
void append_padded(std::string& out, int64_t v, std::size_t width) {
  // Width is a minimum: 7 at width 2 gives "07", while longer numbers are never cut.
  char buf[20];
  const std::string_view digits = numbers::decimal(v, buf);
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out += digits;
}

// A date and time of day in the proleptic Gregorian calendar.
struct Civil {
  int64_t year;
  int month;    // 1-12
  int day;      // 1-31
  int hour, minute, second;
  int yday;     // 1-366
  int weekday;  // 0 is Sunday
};

bool is_leap(int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// REQUIRES: secs within years 1 to 9999 (no overflow below).
Civil civil_of(int64_t secs) noexcept {
  // Plain division would round toward zero and put times before 1970 on the wrong day. For secs =
  // -1 this gives days = -1 and tod = 86399, that is 23:59:59 on 1969-12-31.
  const int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);  // floor
  const int64_t tod = secs - days * 86400;
  // Days since 1970-01-01 to a date: eras of 400 years counted from March,
  // so that the leap day ends each year.
  const int64_t z = days + 719468;
  // An era has 146097 days. Subtracting 146096 first makes the division round down for negative z
  // as well.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                   // 0 .. 146096
  // Takes out the leap days so that each year counts 365. The last term keeps the era's final day
  // in its year: doe = 146096 gives (146096 - 100 + 4 - 1) / 365 = 399, not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0 .. 399
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // 0 .. 365, from March
  // Five months from March on span 153 days (31, 30, 31, 30, 31). For doy = 31, mp is 157 / 153 =
  // 1 and the day is 31 - 31 + 1 = 1, so 1 April.
  const int64_t mp = (5 * doy + 2) / 153;                                 // 0 .. 11, from March
  Civil c{};
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began the March before, so they belong to the next
  // calendar year.
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  static constexpr std::array<int, 12> MONTH_START{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  // The table is for common years; a leap day counts only after February, so 2024-03-01 is 59 + 1
  // + 1 = 61.
  c.yday = MONTH_START[static_cast<std::size_t>(c.month - 1)] + c.day + (c.month > 2 && is_leap(c.year) ? 1 : 0);
  c.hour = static_cast<int>(tod / 3600);
  c.minute = static_cast<int>(tod / 60 % 60);
  c.second = static_cast<int>(tod % 60);
  // The remainder is negative before 1970, and adding 7 keeps the result a valid index into
  // WEEKDAYS: days = -1 gives 10 % 7 = 3, Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  return c;
}

constexpr std::array<std::string_view, 7> WEEKDAYS{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> MONTHS{"January", "February", "March",     "April",   "May",      "June",
                                                  "July",    "August",   "September", "October", "November", "December"};

}  // namespace

// args[0] is the pattern and the values follow it; surplus values are ignored. The pattern "%d%%"
// with 3.9 gives "3%".
std::string format(std::span<const Value> args) {
  std::string out;
  if (args.empty()) return out;
  const std::string pattern = args[0].as_str();
  std::size_t next = 1;  // the value the next consuming directive prints
  // Stands in for values the pattern asks for but the call did not pass. It is static so that the
  // reference v can bind to it.
  static const Value NONE;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // A '%' that ends the pattern is printed as it is, which also keeps the ++i below inside the
    // text.
    if (c != '%' || i + 1 == pattern.size()) {
      out.push_back(c);
      continue;
    }
    const char d = pattern[++i];
    // Only looks at the value; next moves on in the directives that print one, so "%%" and unknown
    // directives use none up.
    const Value& v = next < args.size() ? args[next] : NONE;
    switch (d) {
      case 'd':
        append_int(out, saturating_int(v.as_num()));
        ++next;
        break;
      case 'f': {
        const double x = v.as_num();
        if (!append_non_finite(out, x)) {
          char buf[400];  // 309 integer digits at most, a point and six decimals
          // to_chars writes no terminator, so the text ends at r.ptr. The error code needs no test
          // because a sign, 309 digits, a point and six decimals fit the buffer.
          const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 6);
          out.append(buf, r.ptr);
        }
        ++next;
        break;
      }
      case 'g': {
        const double x = v.as_num();
        if (!append_non_finite(out, x)) numbers::append_float_text(out, x);  // keeps "-0"
        ++next;
        break;
      }
      case 's':
        v.append_str(out);
        ++next;
        break;
      case '%':
        out.push_back('%');
        break;
      default:
        out.push_back('%');
        out.push_back(d);
        break;
    }
  }
  return out;
}

std::optional<std::string> timefmt(double t, std::string_view pattern) {
  // Without this test NaN would become 0 in saturating_int and print as 1970-01-01.
  if (!std::isfinite(t)) return std::nullopt;
  // Fractions are dropped toward zero, so -0.5 is second 0, not the second before it.
  const int64_t secs = saturating_int(t);
  // 0001-01-01T00:00:00Z is -62135596800; 9999-12-31T23:59:59Z the last
  // second before 253402300800. The unsigned sum wraps for earlier times.
  if (static_cast<uint64_t>(secs) + 62135596800ULL >= 315537897600ULL) return std::nullopt;
  // The range test above meets the precondition of civil_of, and all fields are in UTC.
  const Civil c = civil_of(secs);
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    if (ch != '%' || i + 1 == pattern.size()) {
      out.push_back(ch);
      continue;
    }
    const char d = pattern[++i];
    switch (d) {
      case '%':
        out.push_back('%');
        break;
      case 'Y':
        append_padded(out, c.year, 4);
        break;
      case 'm':
        append_padded(out, c.month, 2);
        break;
      case 'd':
        append_padded(out, c.day, 2);
        break;
      case 'H':
        append_padded(out, c.hour, 2);
        break;
      case 'M':
        append_padded(out, c.minute, 2);
        break;
      case 'S':
        append_padded(out, c.second, 2);
        break;
      case 'j':
        append_padded(out, c.yday, 3);
        break;
      case 'F':
        append_padded(out, c.year, 4);
        out.push_back('-');
        append_padded(out, c.month, 2);
        out.push_back('-');
        append_padded(out, c.day, 2);
        break;
      case 'T':
        append_padded(out, c.hour, 2);
        out.push_back(':');
        append_padded(out, c.minute, 2);
        out.push_back(':');
        append_padded(out, c.second, 2);
        break;
      case 'A':
        out += WEEKDAYS[static_cast<std::size_t>(c.weekday)];
        break;
      case 'B':
        out += MONTHS[static_cast<std::size_t>(c.month - 1)];
        break;
      case 'p':
        // Hour 0 is AM and hour 12 is PM.
        out += c.hour < 12 ? "AM" : "PM";
        break;
      // An unknown directive is copied with its '%', so a pattern never makes the call fail.
      default:
        out.push_back('%');
        out.push_back(d);
        break;
    }
  }
  return out;
}

}  // namespace velmor::search::aggregate
