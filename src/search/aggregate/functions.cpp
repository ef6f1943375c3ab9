// The expression language's built-in functions (timefmt and format live in
// formatting.cpp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "absl/container/inlined_vector.h"
#include "base/text.h"
#include "base/utf8.h"
#include "search/aggregate/expr.h"
#include "search/aggregate/formatting.h"
#include "search/text/tokenize.h"

namespace velmor::search::aggregate {

namespace {

using Args = absl::InlinedVector<Value, 4>;

// One spelling of a function. Several spellings may share an enumerator, as strlen and length do.
struct Named {
  std::string_view name;
  Function fn;
};
// function_named takes the first entry whose name matches, so a second entry with the same name
// would have no effect. Function::Unknown has no entry because it stands for a failed lookup.
constexpr Named FUNCTIONS[] = {
    {"if", Function::If},
    {"abs", Function::Abs},
    {"ceil", Function::Ceil},
    {"floor", Function::Floor},
    {"round", Function::Round},
    {"sqrt", Function::Sqrt},
    {"log", Function::Log},
    {"log2", Function::Log2},
    {"pow", Function::Pow},
    {"tonumber", Function::ToNumber},
    {"tointeger", Function::ToInteger},
    {"tostring", Function::ToString},
    {"isnum", Function::IsNum},
    {"isnumeric", Function::IsNum},
    {"strlen", Function::StrLen},
    {"length", Function::StrLen},
    {"upper", Function::Upper},
    {"lower", Function::Lower},
    {"trim", Function::Trim},
    {"ltrim", Function::LTrim},
    {"rtrim", Function::RTrim},
    {"substr", Function::Substr},
    {"contains", Function::Contains},
    {"startswith", Function::StartsWith},
    {"split_part", Function::SplitPart},
    {"exists", Function::Exists},
    {"format", Function::Format},
    {"timefmt", Function::TimeFmt},
    {"geodistance", Function::GeoDistance},
};

// Mean radius of the Earth used by the distance, in metres.
constexpr double EARTH_RADIUS_M = 6372797.560856;

// A count argument: truncated toward zero; negative values and NaN give 0,
// 2^64 and above the largest count.
uint64_t saturating_count(double x) noexcept {
  // Negated so that NaN, for which x > 0 is false, also gives 0.
  if (!(x > 0)) return 0;
  // The bound is exactly 2^64, since UINT64_MAX itself has no exact double. Casting a double this
  // large to uint64_t would be undefined.
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

// Byte length of the `n`-th character from `i` on (a broken sequence counts
// as one character).
std::size_t skip_chars(std::string_view s, std::size_t i, uint64_t n) noexcept {
  // The result is a byte position in s: with s = "aéb", i = 0 and n = 2 it is 3, because é takes
  // two bytes. The walk stops at the end of the text, so a huge n gives s.size().
  while (n > 0 && i < s.size()) {
    i += base::utf8::read(s, i).length;
    --n;
  }
  return i;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // next_code_point moves next past the character it reads, while i must stay on that character
    // in case it is the first one to keep.
    std::size_t next = i;
    if (!base::is_unicode_space(base::next_code_point(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = 0;  // just past the last character that is not white space
  for (std::size_t i = 0; i < s.size();) {
    // The call has already moved i past the character, so end becomes the position after it.
    // Reading forward avoids looking for character starts from the back: "a b " sets end to 1,
    // then to 3, and the last space leaves it there.
    if (!base::is_unicode_space(base::next_code_point(s, i))) end = i;
  }
  return s.substr(0, end);
}

// The n-th piece (n from 1) of `s` cut at every non-overlapping `delim`, left
// to right; an empty delimiter cuts before every character and at the end.
std::string split_part(std::string_view s, std::string_view delim, uint64_t n) {
  n = std::max<uint64_t>(n, 1);  // piece 0 is the first piece too
  if (delim.empty()) {
    if (n == 1) return {};  // the piece before the first character
    // Piece 2 is the first character, hence n - 2: "abc" gives "a" for n = 2 and "c" for n = 4,
    // while n = 5 lands on the end and gives the empty text.
    const std::size_t at = skip_chars(s, 0, n - 2);
    if (at >= s.size()) return {};
    return std::string(s.substr(at, skip_chars(s, at, 1) - at));
  }
  std::size_t start = 0;
  for (uint64_t piece = 1;; ++piece) {
    // For "a,b,c" cut at "," with n = 2, the first round finds 1 and moves start to 2, the second
    // finds 3 and returns "b". A delimiter at the very end leaves start at s.size(), where find
    // and substr are still valid and give an empty last piece.
    const std::size_t hit = s.find(delim, start);
    if (piece == n) return std::string(s.substr(start, hit == std::string_view::npos ? s.size() - start : hit - start));
    if (hit == std::string_view::npos) return {};
    start = hit + delim.size();
  }
}

// Haversine distance in metres between (lat1, lon1) and (lat2, lon2), given in degrees; arguments
// after the fourth are ignored. From (0, 0) to (0, 90), h is 0.5, the angle is pi/2 and the result
// is about 10,010 km.
Value geodistance(const Args& a) {
  if (a.size() < 4) return Value::null();
  const double lat1 = a[0].as_num(), lon1 = a[1].as_num(), lat2 = a[2].as_num(), lon2 = a[3].as_num();
  // Written so that NaN fails every test.
  const bool in_range = std::fabs(lat1) <= 90 && std::fabs(lat2) <= 90 && std::fabs(lon1) <= 180 && std::fabs(lon2) <= 180;
  if (!in_range) return Value::null();
  const auto radians = [](double deg) { return deg * std::numbers::pi / 180; };
  const double phi1 = radians(lat1), phi2 = radians(lat2);
  const double s_lat = std::sin((phi2 - phi1) * 0.5);
  // Longitudes either side of the 180th meridian need no wrapping, because the sine is squared
  // below: 179 and -179 differ by 358 degrees, and sin² of 179 degrees equals sin² of 1 degree.
  const double s_lon = std::sin((radians(lon2) - radians(lon1)) * 0.5);
  // Rounding can push the haversine a hair past 1 for nearly antipodal points,
  // which would make √(1 - a) NaN; the true value never exceeds 1.
  const double h = std::min(s_lat * s_lat + std::cos(phi1) * std::cos(phi2) * (s_lon * s_lon), 1.0);
  return Value::number(2 * std::atan2(std::sqrt(h), std::sqrt(1 - h)) * EARTH_RADIUS_M);
}

// Without arguments the result is 0 and f is not called, so log() gives 0 and not minus infinity.
Value number_of(const Args& a, double (*f)(double)) { return Value::number(a.empty() ? 0.0 : f(a[0].as_num())); }

// A missing argument reads as the empty text, so the text functions need no count checks of their
// own.
std::string text_arg(const Args& a, std::size_t i) { return i < a.size() ? a[i].as_str() : std::string(); }

}  // namespace

// The match is exact, case included.
Function function_named(std::string_view name) noexcept {
  for (const Named& f : FUNCTIONS) {
    if (f.name == name) return f.fn;
  }
  return Function::Unknown;
}

Value eval_fn(Function fn, std::span<const Expr> trees, const Row& row) {
  Args a;
  a.reserve(trees.size());
  // Every argument is evaluated before the switch, so `if` also evaluates the branch it does not
  // pick.
  for (const Expr& t : trees) a.push_back(eval(t, row));
  const std::size_t n = a.size();
  switch (fn) {
    case Function::Unknown:
      return Value::null();
    case Function::If: {
      if (n == 0) return Value::null();
      // With two arguments and a false condition, pick is 2 and equals n, so the missing else
      // branch gives null.
      const std::size_t pick = a[0].is_true() ? 1 : 2;
      return pick < n ? std::move(a[pick]) : Value::null();
    }
    case Function::Abs:
      return number_of(a, [](double x) { return std::fabs(x); });
    case Function::Ceil:
      return number_of(a, [](double x) { return std::ceil(x); });
    case Function::Floor:
      return number_of(a, [](double x) { return std::floor(x); });
    case Function::Round:
      return number_of(a, [](double x) { return std::round(x); });  // halfway cases away from zero
    case Function::Sqrt:
      return number_of(a, [](double x) { return std::sqrt(x); });
    case Function::Log:
      return number_of(a, [](double x) { return std::log(x); });
    case Function::Log2:
      return number_of(a, [](double x) { return std::log2(x); });
    case Function::ToNumber:
      return number_of(a, [](double x) { return x; });
    case Function::ToInteger:
      return number_of(a, [](double x) { return std::trunc(x); });
    case Function::Pow:
      if (n == 0) return Value::number(0);
      // A missing exponent counts as 1, which returns the base.
      return Value::number(std::pow(a[0].as_num(), n > 1 ? a[1].as_num() : 1.0));
    case Function::ToString:
      return Value::text(text_arg(a, 0));
    case Function::IsNum:
      // The test is made on the value's text, so a text value passes whenever read_float_text can
      // read it.
      return Value::boolean(n > 0 && read_float_text(a[0].as_str()).has_value());
    case Function::StrLen:
      // Counts bytes, unlike substr, which counts characters: "é" has length 2 here.
      return Value::number(n == 0 ? 0.0 : static_cast<double>(a[0].as_str().size()));
    case Function::Upper:
      return Value::text(n == 0 ? std::string() : text::upper(a[0].as_str()));
    case Function::Lower:
      return Value::text(n == 0 ? std::string() : text::lower(a[0].as_str()));
    case Function::Trim:
      return Value::text(std::string(base::trim_unicode_space(text_arg(a, 0))));
    case Function::LTrim:
      // trim_start returns a view into the temporary from text_arg, which lives until the end of
      // this statement, so the copy into a std::string must be made here.
      return Value::text(std::string(trim_start(text_arg(a, 0))));
    case Function::RTrim:
      return Value::text(std::string(trim_end(text_arg(a, 0))));
    case Function::Substr: {
      const std::string s = text_arg(a, 0);
      // The start counts characters from 0, and the length defaults to the rest. For ("héllo", 1,
      // 3), from is 1 and to is 5, giving "éll". A start past the end makes both s.size() and the
      // result empty.
      const std::size_t from = skip_chars(s, 0, n > 1 ? saturating_count(a[1].as_num()) : 0);
      const std::size_t to = skip_chars(s, from, n > 2 ? saturating_count(a[2].as_num()) : UINT64_MAX);
      return Value::text(s.substr(from, to - from));
    }
    case Function::Contains:
      // An empty or missing second argument is found at position 0, so the answer is then true.
      return Value::boolean(text_arg(a, 0).find(text_arg(a, 1)) != std::string::npos);
    case Function::StartsWith:
      return Value::boolean(text_arg(a, 0).starts_with(text_arg(a, 1)));
    case Function::SplitPart:
      return Value::text(split_part(text_arg(a, 0), text_arg(a, 1), n > 2 ? saturating_count(a[2].as_num()) : 1));
    case Function::Exists:
      return Value::boolean(n > 0 && !a[0].is_null());
    case Function::Format:
      return Value::text(format(std::span<const Value>(a.data(), n)));
    case Function::TimeFmt: {
      // With no arguments this formats time 0 with the default pattern. A time that timefmt
      // refuses becomes null.
      auto t = timefmt(n > 0 ? a[0].as_num() : 0.0, n > 1 ? a[1].as_str() : std::string(DEFAULT_TIME_PATTERN));
      return t ? Value::text(std::move(*t)) : Value::null();
    }
    case Function::GeoDistance:
      return geodistance(a);
  }
  // Reached only if fn holds a value that has no case above.
  return Value::null();
}

}  // namespace velmor::search::aggregate
