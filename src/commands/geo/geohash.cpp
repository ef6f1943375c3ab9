// Geohash arithmetic: encoding positions into scores, decoding scores into
// cell centres, great-circle distances, units and the number formats of
// replies. Every operation and its order is part of the result.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"
#include "commands/geo/geo.h"
#include "numbers/numbers.h"
#include "resp/errors.h"
#include "resp/write.h"

namespace velmor::commands::geo {

namespace {

// Twice LAT_MAX, the full latitude range of the stored grid. Changing it would move the cell of
// every score already stored.
constexpr double LAT_SPAN = 170.10225756;
constexpr double LON_SPAN = 360;
// The share of a coordinate range that one 26-bit cell covers; multiplying an index by it undoes
// the 2^26 scale used when encoding.
constexpr double TWO_POW_NEG_26 = 1.4901161193847656e-08;
// The largest uint32_t, the upper clamp of offset_bits.
constexpr double MAX_OFFSET = 4294967295.0;
// The geohash base-32 digits, which leave out a, i, l and o; a 5-bit group indexes this directly.
constexpr char ALPHABET[] = "0123456789bcdefghjkmnpqrstuvwxyz";

// Spreads the 32 bits of x onto the even bits of a 64-bit word.
uint64_t spread(uint64_t x) noexcept {
  x &= 0xFFFFFFFFull;
  // Every step halves the size of the bit groups and moves them apart until single bits alternate
  // with zeros. For example 0b11 becomes 0b101.
  x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
  x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
  x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
  x = (x | (x << 2)) & 0x3333333333333333ull;
  x = (x | (x << 1)) & 0x5555555555555555ull;
  return x;
}

// Gathers the even bits of x into 32 bits.
uint64_t compact(uint64_t x) noexcept {
  // The inverse of spread: 0b101 gives 0b11. Odd bits are masked away first, so a caller that
  // wants the longitude shifts the hash right by one.
  x &= 0x5555555555555555ull;
  x = (x | (x >> 1)) & 0x3333333333333333ull;
  x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0Full;
  x = (x | (x >> 4)) & 0x00FF00FF00FF00FFull;
  x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
  x = (x | (x >> 16)) & 0x00000000FFFFFFFFull;
  return x;
}

uint32_t offset_bits(double off) noexcept {
  // Converting NaN, a negative value or one too large to uint32_t is undefined in C++, so both
  // clamps must come before the cast, which truncates to the cell index.
  if (!(off >= 0)) off = 0;  // NaN too
  if (off > MAX_OFFSET) off = MAX_OFFSET;
  return static_cast<uint32_t>(off);
}

}  // namespace

uint64_t geohash_score(double lon, double lat, unsigned bits) noexcept {
  // 0 is also the code of the cell in the south-west corner, so callers cannot use it to detect an
  // error and must check the ranges first.
  if (std::fabs(lon) > LON_MAX || std::fabs(lat) > LAT_MAX) return 0;
  const double scale = std::ldexp(1.0, static_cast<int>(bits));
  const double lon_off = (lon + 180) / LON_SPAN * scale;
  const double lat_off = (lat + LAT_MAX) / LAT_SPAN * scale;
  // Position (0, 0) at 26 bits gives both offsets 2^25: latitude lands on bit 50 and longitude on
  // bit 51, a score of 3377699720527872.
  return spread(offset_bits(lat_off)) | (spread(offset_bits(lon_off)) << 1);
}

std::pair<double, double> cell_centre(double score) noexcept {
  uint64_t h;
  // The score may be any double a sorted set holds, not just one written by GEOADD. Values that do
  // not fit uint64_t are replaced before the cast, which would otherwise be undefined.
  if (std::isnan(score) || score < 0) h = 0;
  else if (score > 1.844674407370955e19) h = UINT64_MAX;
  else h = static_cast<uint64_t>(score);
  const double lat_idx = static_cast<double>(compact(h));
  const double lon_idx = static_cast<double>(compact(h >> 1));
  const double lat_min = lat_idx * TWO_POW_NEG_26 * LAT_SPAN + (-LAT_MAX);
  const double lat_max = (lat_idx + 1) * TWO_POW_NEG_26 * LAT_SPAN + (-LAT_MAX);
  const double lon_min = lon_idx * TWO_POW_NEG_26 * LON_SPAN + (-180.0);
  const double lon_max = (lon_idx + 1) * TWO_POW_NEG_26 * LON_SPAN + (-180.0);
  // The centre is the mean of the two cell edges. The score of (0, 0) decodes to about longitude
  // 0.00000268, latitude 0.00000127.
  double lat = (lat_min + lat_max) * 0.5;
  double lon = (lon_min + lon_max) * 0.5;
  // A score of 2^52 or more can carry an index past the grid, which would decode to a position
  // outside the ranges.
  if (lon > LON_MAX) lon = LON_MAX;
  if (lon < LON_MIN) lon = LON_MIN;
  if (lat > LAT_MAX) lat = LAT_MAX;
  if (lat < LAT_MIN) lat = LAT_MIN;
  return {lon, lat};
}

double haversine_m(double lon1, double lat1, double lon2, double lat2) noexcept {
  const double lon1r = lon1 * DEG_TO_RAD, lat1r = lat1 * DEG_TO_RAD;
  const double lon2r = lon2 * DEG_TO_RAD, lat2r = lat2 * DEG_TO_RAD;
  const double u = std::sin((lon1r - lon2r) * 0.5);
  // On one meridian the distance is just the latitude difference times the radius, about 111226.3
  // m per degree, and identical positions give exactly 0.
  if (u == 0) return std::fabs(lat1r - lat2r) * EARTH_RADIUS_M;
  const double v = std::sin((lat1r - lat2r) * 0.5);
  // The last factor is twice EARTH_RADIUS_M, folded into one constant.
  return std::asin(std::sqrt(std::cos(lat1r) * std::cos(lat2r) * u * u + v * v)) * 12745595.121712;
}

std::string geohash_text(double score) {
  const auto [lon, lat] = cell_centre(score);
  const double scale = 67108864.0;
  // The stored grid spans latitudes of about ±85.05, but GEOHASH text uses ±90. The score is
  // therefore decoded and encoded again instead of printing its own bits.
  const double lon_off = (lon + 180) / 360 * scale;
  const double lat_off = (lat + 90) / 180 * scale;
  const uint64_t h = spread(offset_bits(lat_off)) | (spread(offset_bits(lon_off)) << 1);
  std::string out(11, '0');
  // Ten characters take bits 51 down to 2, five at a time with shifts 47, 42, ... 2. The two
  // lowest bits are unused and the eleventh character stays '0'.
  for (int k = 0; k < 10; ++k) out[static_cast<std::size_t>(k)] = ALPHABET[(h >> (47 - 5 * k)) & 31];
  return out;
}

std::string fixed(double v, int decimals) {
  // The longest double needs a sign, 309 digits and a point; with the 17 decimals of coordinates
  // that is 328 characters.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) {
    const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return std::string(buf, r.ptr);
}

Reply pair_error(double lon, double lat) {
  return resp::write::resp_error("ERR invalid longitude,latitude pair " + fixed(lon, 6) + "," + fixed(lat, 6));
}

helpers::Or<std::pair<double, double>> lon_lat(std::string_view lon_arg, std::string_view lat_arg) {
  using R = helpers::Or<std::pair<double, double>>;
  auto number = [](std::string_view a) -> std::optional<double> {
    if (!base::utf8::valid(a)) return std::nullopt;
    const std::optional<double> v = numbers::parse_float_text(a);
    if (!v || std::isnan(*v)) return std::nullopt;
    return v;
  };
  const std::optional<double> lon = number(lon_arg);
  if (!lon) return R::error(resp::write::resp_error(resp::errors::NOT_FLOAT));
  const std::optional<double> lat = number(lat_arg);
  if (!lat) return R::error(resp::write::resp_error(resp::errors::NOT_FLOAT));
  // The bounds are inclusive, so longitude 180 passes here and can be a search centre, while
  // GEOADD refuses it later by its score. Both texts are parsed before this test, so a malformed
  // latitude is reported ahead of a longitude out of range.
  if (!(std::fabs(*lon) <= LON_MAX && std::fabs(*lat) <= LAT_MAX)) return R::error(pair_error(*lon, *lat));
  return std::pair{*lon, *lat};
}

std::optional<double> to_meters(std::string_view unit) noexcept {
  if (is_word(unit, "M")) return 1.0;
  if (is_word(unit, "KM")) return 1000.0;
  if (is_word(unit, "FT")) return 0.3048;
  if (is_word(unit, "MI")) return 1609.34;
  return std::nullopt;
}

std::string format_dist(double meters, std::string_view unit) {
  // These divisors must equal the factors of to_meters. An unknown unit leaves the value in
  // meters.
  if (is_word(unit, "KM")) meters = meters / 1000;
  else if (is_word(unit, "MI")) meters = meters / 1609.34;
  else if (is_word(unit, "FT")) meters = meters / 0.3048;
  return fixed(meters, 4);
}

Reply dist_reply(uint8_t protocol, const std::string& text) {
  if (protocol >= 3) {
    // The double is parsed back from the rounded text, so both protocols report the same value:
    // 1234.56789 m is 1234.5679 in either.
    if (auto v = numbers::parse_float_text(text)) return resp::write::resp_double_resp3(*v);
  }
  return resp::write::resp_bulk(text);
}

Reply coord_pair(uint8_t protocol, double lon, double lat) {
  // Longitude comes first in both protocols, matching the argument order of GEOADD.
  std::string out = "*2\r\n";
  if (protocol >= 3) {
    out += resp::write::resp_double_resp3(lon);
    out += resp::write::resp_double_resp3(lat);
  } else {
    resp::write::write_bulk(out, fixed(lon, 17));
    resp::write::write_bulk(out, fixed(lat, 17));
  }
  return out;
}

}  // namespace velmor::commands::geo
