// Geo radius and box search: GEORADIUS, GEORADIUSBYMEMBER (and their _RO
// forms), GEOSEARCH and GEOSEARCHSTORE; and members_in, which picks a geohash
// precision from the size of the shape and scans at most nine cells of it as
// score ranges of the set.
#include <algorithm>
#include <cmath>
#include <compare>
#include <tuple>
#include <utility>

#include "base/utf8.h"
#include "commands/geo/geo.h"
#include "commands/zset/access.h"
#include "commands/zset/zset.h"
#include "keyspace/expiry.h"
#include "numbers/numbers.h"
#include "resp/errors.h"
#include "resp/write.h"

namespace velmor::commands::geo {

namespace {

using resp::write::resp_error;
using types::SortedSetInner;

// Must equal the span used by geohash_score, or the edges from box_of would not line up with the
// encoded cells.
constexpr double LAT_SPAN = 170.10225756;

// Identifies a range of scores: `hash` has 2 * `bits` significant bits, and the same number at
// another precision is a different area.
struct Cell {
  uint64_t hash;
  unsigned bits;
};

// lat index on the even bits, lon index on the odd bits.
uint64_t even_bits(uint64_t x) noexcept {
  uint64_t out = 0;
  // Cells have at most 26 bits per coordinate (plus the one of an upper-bound
  // centre): a short loop keeps this readable; it runs nine times a search.
  for (unsigned i = 0; i < 32; ++i) out |= ((x >> (2 * i)) & 1) << i;
  return out;
}
uint64_t interleave(uint64_t lat, uint64_t lon) noexcept {
  uint64_t out = 0;
  // Latitude 2 and longitude 1 give 4 | 2 = 6. The layout must match geohash_score, since these
  // hashes are compared with stored scores.
  for (unsigned i = 0; i < 32; ++i) out |= ((lat >> i) & 1) << (2 * i) | ((lon >> i) & 1) << (2 * i + 1);
  return out;
}

// Cell edges in degrees.
struct Box {
  double min_lat, max_lat, min_lon, max_lon;
};
Box box_of(uint64_t lat_idx, uint64_t lon_idx, unsigned b) noexcept {
  // An index counts cells from the south or west edge of the range. With b = 1, latitude index 1
  // runs from 0 to 85.05 and longitude index 0 from -180 to 0.
  const double scale = std::ldexp(1.0, static_cast<int>(b));
  return {static_cast<double>(lat_idx) / scale * LAT_SPAN - LAT_MAX,
          static_cast<double>(lat_idx + 1) / scale * LAT_SPAN - LAT_MAX,
          static_cast<double>(lon_idx) / scale * 360 - 180, static_cast<double>(lon_idx + 1) / scale * 360 - 180};
}

// Indexes the neighbour arrays, with DIRS as their size. The order must match dlat and dlon in
// `around`, and it is also the order in which cells are scanned, so it shows in unsorted replies
// and in what ANY returns.
enum Dir { C, N, S, E, W, NE, NW, SE, SW, DIRS };

// The centre cell and its eight neighbours at one precision. Indexes are kept beside the hashes so
// that box_of can compute edges without decoding.
struct Neighbourhood {
  unsigned bits;
  uint64_t lat, lon;  // centre indexes
  uint64_t hash[DIRS];
  uint64_t lat_of[DIRS], lon_of[DIRS];
};

Neighbourhood around(double lon0, double lat0, unsigned b) noexcept {
  Neighbourhood n{};
  n.bits = b;
  const uint64_t centre = geohash_score(lon0, lat0, b);
  n.lat = even_bits(centre);
  n.lon = even_bits(centre >> 1);
  // Masking wraps an index around the grid, which lets a search cross the 180 degree meridian: at
  // b = 3, east of longitude index 7 is 8 & 7 = 0, the cell that starts at -180.
  const uint64_t mask = (uint64_t{1} << b) - 1;
  const int dlat[DIRS] = {0, 1, -1, 0, 0, 1, 1, -1, -1};
  const int dlon[DIRS] = {0, 0, 0, 1, -1, 1, -1, 1, -1};
  for (int d = 0; d < DIRS; ++d) {
    uint64_t la = n.lat, lo = n.lon;
    if (d != C) {
      // The -1 becomes a huge unsigned value; unsigned addition wraps, so after the mask the
      // result is the index one lower.
      la = (la + static_cast<uint64_t>(static_cast<int64_t>(dlat[d]))) & mask;
      lo = (lo + static_cast<uint64_t>(static_cast<int64_t>(dlon[d]))) & mask;
    }
    n.lat_of[d] = la;
    n.lon_of[d] = lo;
    n.hash[d] = d == C ? centre : interleave(la, lo);
  }
  return n;
}

}  // namespace

std::vector<Found> members_in(const SortedSetInner::Order& order, const SearchArea& area, bool stop_early,
                              uint64_t limit) {
  const double R = EARTH_RADIUS_M;
  const double w = area.width, lon0 = area.lon, lat0 = area.lat;
  const double half_w = w * 0.5, half_h = area.height * 0.5;
  const double lat_ext = area.box ? half_h : w;
  // Distance over radius is an angle in radians, here turned into degrees of latitude.
  const double lat_delta = lat_ext / R * RAD_TO_DEG;
  const double min_lat = lat0 - lat_delta, max_lat = lat0 + lat_delta;
  // Takes the cosine at the edge of the shape nearer the pole, where a degree of longitude is
  // shortest, so that the longitude bounds are wide enough. For 100 km at latitude 60 the
  // half-width is about 1.85 degrees instead of 1.80.
  const double cos_pole = lat0 < 0 ? std::cos(min_lat * DEG_TO_RAD) : std::cos(max_lat * DEG_TO_RAD);
  const double lon_ext = area.box ? half_w : w;

  unsigned b;
  // Half the diagonal of a box is the radius of the circle around it, so both shapes choose their
  // precision the same way.
  double r = area.box ? std::sqrt(half_w * half_w + half_h * half_h) : w;
  // Zero must be handled apart: doubling it would never end the loop below. The finest cells
  // suffice for a single point.
  if (r == 0) {
    b = 26;
  } else {
    int n = 1;
    // Every doubling allows one more bit, which halves the cell size. A radius of 100000 m takes 8
    // doublings, so n is 9, and 7 after the correction for latitudes up to 66.
    while (r < 20037726.37) {
      r *= 2;
      ++n;
    }
    // Cells get narrower on the ground toward the poles, so higher latitudes use coarser ones to
    // keep the block of nine wide enough.
    if (std::fabs(lat0) <= 66) n -= 2;
    else if (lat0 >= -80 && lat0 <= 80) n -= 3;
    else n -= 4;
    // n stays signed until here because the correction can take it below 1: a radius past the loop
    // bound starts at 1 and becomes -1.
    b = static_cast<unsigned>(std::clamp(n, 1, 26));
  }

  Neighbourhood cells = around(lon0, lat0, b);
  bool dropped[DIRS] = {};
  // With b = 1 the grid has four cells and the neighbours cover them all, so neither the reach
  // test nor the dropping is needed.
  if (b >= 2) {
    const double lon_delta = lon_ext / R / cos_pole * RAD_TO_DEG;
    const double min_lon = lon0 - lon_delta, max_lon = lon0 + lon_delta;
    auto bounds = [&](Dir d) { return box_of(cells.lat_of[d], cells.lon_of[d], cells.bits); };
    // If the outer edge of a side neighbour falls short of the shape, one bit less doubles the
    // cell size. A neighbour that wrapped around the grid has edges on the far side, which can
    // trigger this too.
    if (bounds(S).min_lat > min_lat || bounds(W).min_lon > min_lon || bounds(N).max_lat < max_lat ||
        bounds(E).max_lon < max_lon) {
      --b;
      cells = around(lon0, lat0, b);
    }
    // Tested again because the step above may have brought b down to 1.
    if (b >= 2) {
      const Box c = box_of(cells.lat, cells.lon, b);
      // When the centre cell already reaches past the shape on one side, the three cells on that
      // side cannot hold a hit. For 100 km around longitude 0, latitude 60, b is 7 and the centre
      // cell spans latitudes 59.80 to 61.13 and longitudes 0 to 2.81: the north and east sides go,
      // leaving C, S, W and SW.
      if (c.min_lat < min_lat) dropped[S] = dropped[SE] = dropped[SW] = true;
      if (c.max_lat > max_lat) dropped[N] = dropped[NE] = dropped[NW] = true;
      if (c.min_lon < min_lon) dropped[W] = dropped[NW] = dropped[SW] = true;
      if (c.max_lon > max_lon) dropped[E] = dropped[NE] = dropped[SE] = true;
    }
  }

  std::vector<Found> hits;
  std::optional<Cell> last;
  // Scales a cell hash of 2 * b bits up to the 52 bits of a score. With b = 7 the shift is 38, so
  // hash h covers the scores from h << 38 up to, but not including, (h + 1) << 38.
  const unsigned shift = 52 - 2 * b;
  for (int d = 0; d < DIRS; ++d) {
    if (dropped[d]) continue;
    const Cell cell{cells.hash[d], b};
    // Repeats arise only at b = 1, where wrapping makes N equal S, E equal W and the four corners
    // one cell. They are adjacent in Dir order, so comparing with the last scanned cell is enough
    // to keep a member from being returned twice.
    if (last && last->hash == cell.hash && last->bits == cell.bits) continue;
    last = cell;
    if (stop_early && hits.size() >= limit) break;
    const double low = static_cast<double>(cell.hash << shift);
    const double high = static_cast<double>((cell.hash + 1) << shift);
    // The end is exclusive because that score belongs to the next cell. Cells only narrow the
    // candidates; the distance tests below decide.
    for (auto it = order.lower_bound(types::ZKey{low, {}}); it != order.end() && it->score < high; ++it) {
      const auto [lon, lat] = cell_centre(it->score);
      double dist;
      if (!area.box) {
        dist = haversine_m(lon, lat, lon0, lat0);
        // The radius is inclusive, and this form also rejects a distance that is NaN.
        if (!(w >= dist)) continue;
      } else {
        if (std::fabs(lat0 - lat) * DEG_TO_RAD * R > half_h) continue;
        const double u = std::sin((lon0 - lon) * DEG_TO_RAD * 0.5);
        const double lat_r = lat * DEG_TO_RAD;
        // The east-west distance is measured along the member's own latitude, hence the squared
        // cosine.
        const double ew = u == 0 ? 0.0 : std::asin(std::sqrt(std::cos(lat_r) * std::cos(lat_r) * u * u)) * 12745595.121712;
        if (ew > half_w) continue;
        // The box tests do not use this value; it serves sorting and replies, and for a member
        // near a corner it can exceed both half sides.
        dist = haversine_m(lon, lat, lon0, lat0);
      }
      hits.push_back({it->member, it->score, dist, lon, lat});
      if (stop_early && hits.size() >= limit) return hits;
    }
  }
  return hits;
}

namespace {

// A distance argument: (value, meters per unit), not multiplied.
helpers::Or<std::pair<double, double>> distance_arg(std::string_view value, std::string_view unit,
                                                    std::string_view name) {
  using R = helpers::Or<std::pair<double, double>>;
  std::optional<double> v;
  if (base::utf8::valid(value)) v = numbers::parse_float_text(value);
  // The number is checked before the unit, so when both are bad the error names the number.
  if (!v || std::isnan(*v)) return R::error(resp_error(std::string("ERR need numeric ").append(name)));
  std::optional<double> m;
  if (base::utf8::valid(unit)) m = to_meters(unit);
  if (!m) return R::error(resp_error("ERR unsupported unit provided. please use M, KM, FT, MI"));
  return std::pair{*v, *m};
}

enum class Shape : uint8_t { None, Radius, Box };
enum class Order : uint8_t { None, Asc, Desc };

// Filled while the arguments are parsed and read only afterwards. `from_member` records that the
// option was given, `centre_known` that a position was found; they differ when the key is missing.
struct Request {
  bool centre_known = false;
  double lon = 0, lat = 0;
  Shape shape = Shape::None;
  double width = 0, height = 0;  // meters
  // Distances are held in meters and divided by this for WITHDIST and STOREDIST, so results come
  // back in the unit the caller used.
  double unit = 1;               // meters per unit of the shape
  Order order = Order::None;
  bool count_given = false;
  uint64_t count = 0;
  bool any = false, withdist = false, withhash = false, withcoord = false;
  // When set, the result is written to this key and the reply is a count.
  std::optional<std::string_view> dest;
  bool storedist = false;
  bool from_member = false, from_lonlat = false, by_radius = false, by_box = false;
};

int64_t score_integer(double s) noexcept {
  if (std::isnan(s)) return 0;
  // INT64_MAX has no exact double and the literal rounds to 2^63, which no longer fits; `>=`
  // catches that value before a cast that would be undefined.
  if (s >= 9223372036854775807.0) return INT64_MAX;
  if (s <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(s);
}

}  // namespace

Reply geo_search(CommandContext& ctx, Kind kind, bool read_only) {
  const Argv argv = ctx.argv;
  const bool search_family = kind == Kind::Geosearch || kind == Kind::GeosearchStore;
  // The name used in the option errors below; the last text serves the GEORADIUS forms, whose
  // destination comes from an option.
  const std::string_view shown = kind == Kind::Geosearch        ? "GEOSEARCH"
                                 : kind == Kind::GeosearchStore ? "GEOSEARCHSTORE"
                                                                : "STORE option in GEORADIUS";
  // GEOSEARCHSTORE names its destination first, so its source key is the second argument.
  const std::size_t key_index = kind == Kind::GeosearchStore ? 2 : 1;
  if (argv.size() <= key_index) return resp_error(resp::errors::SYNTAX);
  const std::string_view key = argv[key_index];

  // The source: a due key is removed first (left during a client pause); a
  // sorted set is held by handle, so its shard lock goes at once.
  std::optional<types::VelmorValue> source;
  if (!helpers::lazy_expire_on_read(ctx.services.store, ctx.db, key)) {
    store::ShardRead r = store::shard_for(ctx.services.store, ctx.db, key).read();
    if (auto v = r.map().get(key)) {
      // The type is checked before the options, so a key of another type answers WRONGTYPE even
      // when the rest of the command is malformed.
      if (v->kind() != types::Kind::SortedSet) return resp_error(resp::errors::WRONGTYPE);
      source = v->to_value();
    }
  }
  // REQUIRES: `source` is set; the callers test it first. The set's lock is held for the lookup
  // only and taken again for the scan, so the set may change between the two.
  auto member_position = [&](std::string_view member) -> helpers::Or<std::pair<double, double>> {
    auto& o = source->object<SortedSetInner>();
    std::optional<double> s;
    {
      types::ReadGuard g(o.lock);
      const SortedSetInner& z = std::as_const(o.value);
      s = z.score_of(member);
    }
    // An absent member of an existing set is an error, while an absent key gives an empty result.
    if (!s) return helpers::Or<std::pair<double, double>>::error(resp_error("ERR could not decode requested zset member"));
    return cell_centre(*s);
  };

  Request q;
  // Returns the error reply, or nothing on success. A radius of 5 km stores width 5000 and unit
  // 1000. When BYRADIUS is repeated, the last one wins.
  auto set_radius = [&](std::string_view value, std::string_view unit) -> std::optional<Reply> {
    auto d = distance_arg(value, unit, "radius");
    if (!d.ok()) return d.take_error();
    const auto [v, m] = d.value();
    if (v < 0) return resp_error("ERR radius cannot be negative");
    q.shape = Shape::Radius;
    q.width = v * m;
    q.unit = m;
    return std::nullopt;
  };

  std::size_t i;
  if (kind == Kind::Georadius) {
    if (argv.size() < 6) return resp_error(resp::errors::wrong_arity("georadius"));
    auto c = lon_lat(argv[2], argv[3]);
    if (!c.ok()) return c.take_error();
    std::tie(q.lon, q.lat) = c.value();
    q.centre_known = true;
    if (auto e = set_radius(argv[4], argv[5])) return std::move(*e);
    i = 6;
  } else if (kind == Kind::GeoradiusByMember) {
    if (argv.size() < 5) return resp_error(resp::errors::wrong_arity("georadiusbymember"));
    // Without a source neither the member nor the radius is examined; the options are still
    // parsed, and the scan is skipped because `centre_known` stays false.
    if (source) {
      auto c = member_position(argv[2]);
      if (!c.ok()) return c.take_error();
      std::tie(q.lon, q.lat) = c.value();
      q.centre_known = true;
      if (auto e = set_radius(argv[3], argv[4])) return std::move(*e);
    }
    i = 5;
  } else if (kind == Kind::Geosearch) {
    i = 2;
  } else {
    q.dest = argv[1];
    i = 3;
  }

  for (; i < argv.size(); ++i) {
    const std::string_view word = argv[i];
    // Counts the arguments after this word. An option with too few of them matches no branch and
    // ends as a syntax error.
    const std::size_t left = argv.size() - i - 1;
    // The option names run from 3 characters (ASC, ANY) to 10 (FROMMEMBER, FROMLONLAT); a longer
    // new option needs this bound raised.
    if (word.size() < 3 || word.size() > 10) return resp_error(resp::errors::SYNTAX);
    if (is_word(word, "ASC")) {
      q.order = Order::Asc;
    } else if (is_word(word, "DESC")) {
      q.order = Order::Desc;
    } else if (is_word(word, "ANY")) {
      q.any = true;
    } else if (is_word(word, "COUNT") && left >= 1) {
      const std::optional<int64_t> c = helpers::parse_i64(argv[++i]);
      if (!c) return resp_error(resp::errors::NOT_INTEGER);
      // The count stays above 0, so with ANY the limit passed to members_in is at least 1.
      if (*c <= 0) return resp_error("ERR COUNT must be > 0");
      q.count_given = true;
      q.count = static_cast<uint64_t>(*c);
    } else if (is_word(word, "WITHDIST")) {
      q.withdist = true;
    } else if (is_word(word, "WITHHASH")) {
      q.withhash = true;
    } else if (is_word(word, "WITHCOORD")) {
      q.withcoord = true;
    } else if (is_word(word, "STORE") && !search_family && !read_only && left >= 1) {
      q.dest = argv[++i];
      // STORE and STOREDIST share one destination, so the later of the two decides both the key
      // and what is stored.
      q.storedist = false;
    } else if (is_word(word, "STOREDIST") && !search_family && !read_only && left >= 1) {
      q.dest = argv[++i];
      q.storedist = true;
    } else if (is_word(word, "STOREDIST") && kind == Kind::GeosearchStore) {
      // For GEOSEARCHSTORE this is a plain flag without an argument, since the destination is
      // already known.
      q.storedist = true;
    } else if (is_word(word, "FROMMEMBER") && search_family && left >= 1 && !q.from_lonlat) {
      q.from_member = true;
      const std::string_view member = argv[++i];
      // With no source the member cannot be resolved, but its argument is still consumed and the
      // option counts as given.
      if (source) {
        auto c = member_position(member);
        if (!c.ok()) return c.take_error();
        std::tie(q.lon, q.lat) = c.value();
        q.centre_known = true;
      }
    } else if (is_word(word, "FROMLONLAT") && search_family && left >= 2 && !q.from_member) {
      // Both coordinates are read relative to the option word, and i moves past them only after
      // they were accepted.
      auto c = lon_lat(argv[i + 1], argv[i + 2]);
      if (!c.ok()) return c.take_error();
      std::tie(q.lon, q.lat) = c.value();
      q.centre_known = true;
      q.from_lonlat = true;
      i += 2;
    } else if (is_word(word, "BYRADIUS") && search_family && left >= 2 && !q.by_box) {
      if (auto e = set_radius(argv[i + 1], argv[i + 2])) return std::move(*e);
      q.by_radius = true;
      i += 2;
    } else if (is_word(word, "BYBOX") && search_family && left >= 3 && !q.by_radius) {
      // Width and height share the unit in the third argument: `BYBOX 400 200 km` gives 400000 and
      // 200000 meters with unit 1000.
      auto wd = distance_arg(argv[i + 1], argv[i + 3], "width");
      if (!wd.ok()) return wd.take_error();
      auto ht = distance_arg(argv[i + 2], argv[i + 3], "height");
      if (!ht.ok()) return ht.take_error();
      const auto [wv, m] = wd.value();
      const double hv = ht.value().first;
      if (wv < 0 || hv < 0) return resp_error("ERR height or width cannot be negative");
      q.shape = Shape::Box;
      q.width = wv * m;
      q.height = hv * m;
      q.unit = m;
      q.by_box = true;
      i += 3;
    } else {
      // Also reached when FROMMEMBER is combined with FROMLONLAT, or BYRADIUS with BYBOX, because
      // the flags close the branch of the second one.
      return resp_error(resp::errors::SYNTAX);
    }
  }

  // GEOSEARCHSTORE always has a destination, so it refuses these options outright.
  if (q.dest && (q.withdist || q.withhash || q.withcoord))
    return resp_error(std::string("ERR ").append(shown).append(" is not compatible with WITHDIST, WITHHASH and WITHCOORD options"));
  // Tests the option flags, not `centre_known`, so FROMMEMBER on a missing key passes and yields
  // an empty result.
  if (search_family && !q.from_member && !q.from_lonlat)
    return resp_error(std::string("ERR exactly one of FROMMEMBER or FROMLONLAT can be specified for ").append(shown));
  if (search_family && !q.by_radius && !q.by_box)
    return resp_error(std::string("ERR exactly one of BYRADIUS and BYBOX can be specified for ").append(shown));
  if (q.any && !q.count_given) return resp_error("ERR the ANY argument requires COUNT argument");

  std::vector<Found> hits;
  // A missing key leaves `hits` empty and the code below replies or stores as usual. The lock ends
  // with this block, so sorting and writing the destination happen without it.
  if (source && q.centre_known && q.shape != Shape::None) {
    const SearchArea area{q.shape == Shape::Box, q.width, q.height, q.lon, q.lat};
    auto& o = source->object<SortedSetInner>();
    types::ReadGuard g(o.lock);
    const SortedSetInner& z = std::as_const(o.value);
    hits = members_in(z.order(), area, q.any, q.count);
  }
  // COUNT alone must keep the nearest members, so it sorts ascending even without ASC: distances
  // 900 and 300 with COUNT 1 keep 300. With ANY, sorting only arranges the hits the scan stopped
  // at.
  const bool sort = (q.count_given && !q.any) || q.order != Order::None;
  if (sort) {
    const bool desc = q.order == Order::Desc;
    std::stable_sort(hits.begin(), hits.end(), [desc](const Found& a, const Found& b) {
      // strong_order is total even for NaN, which the sort needs for a consistent comparison. Ties
      // keep their collection order.
      const auto c = std::strong_order(a.dist, b.dist);
      return desc ? c > 0 : c < 0;
    });
  }
  // Must follow the sort, or the cut would keep the first members scanned instead of the nearest.
  if (q.count_given && hits.size() > q.count) hits.resize(static_cast<std::size_t>(q.count));

  if (q.dest) {
    zset::ScoreMap members;
    members.reserve(hits.size());
    // Without STOREDIST the original scores are copied, so the destination works as a geo set
    // itself. With it the score is the distance in the search unit: 5000 m becomes 5 for km.
    for (const Found& h : hits) members.insert_or_assign(h.member, q.storedist ? h.dist / q.unit : h.score);
    zset::store_zset(ctx.services.store, ctx.db, *q.dest, members);
    return resp::write::resp_integer(static_cast<int64_t>(members.size()));
  }
  std::string out;
  zset::array_header(out, hits.size());
  // With no WITH option the reply is a flat array of names; otherwise each hit is an array of its
  // own.
  const bool plain = !q.withdist && !q.withhash && !q.withcoord;
  for (const Found& h : hits) {
    if (plain) {
      resp::write::write_bulk(out, h.member.view());
      continue;
    }
    // The flags add as 0 or 1, so the length must follow the elements written below. Their order
    // is distance, hash, coordinates, whatever the order of the options.
    zset::array_header(out, 1 + q.withdist + q.withhash + q.withcoord);
    resp::write::write_bulk(out, h.member.view());
    if (q.withdist) out += dist_reply(ctx.protocol, fixed(h.dist / q.unit, 4));
    if (q.withhash) resp::write::write_integer(out, score_integer(h.score));
    if (q.withcoord) out += coord_pair(ctx.protocol, h.lon, h.lat);
  }
  return out;
}

}  // namespace velmor::commands::geo
