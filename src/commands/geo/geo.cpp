// Geo dispatch and the basic commands: GEOADD, GEOPOS, GEODIST, GEOHASH.
#include "commands/geo/geo.h"

#include <cmath>
#include <vector>

#include "base/utf8.h"
#include "commands/zset/access.h"
#include "commands/zset/zset.h"
#include "keyspace/expiry.h"
#include "resp/errors.h"
#include "resp/write.h"

namespace velmor::commands::geo {

namespace {

using resp::write::resp_error;
using types::SortedSetInner;

// Scores built here are whole numbers, so re-adding a member in its old cell gives a difference of
// 0 and counts as no change.
constexpr double SCORE_TOLERANCE = 2.220446049250313e-16;

Reply arity(std::string_view lower_name) {
  return resp_error(resp::errors::wrong_arity(lower_name));
}

struct Triple {
  double score;
  std::string_view member;
};

// `changed` includes the inserts, so it is at least `added`; GEOADD replies with `changed` only
// when CH was given.
struct AddCounts {
  int64_t added = 0, changed = 0;
};

Reply geoadd(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 5) return arity("geoadd");
  bool nx = false, xx = false, ch = false;
  std::size_t i = 2;
  for (; i < argv.size(); ++i) {
    const std::string_view a = argv[i];
    // An empty or non-UTF-8 argument ends the options and is then read as a longitude.
    if (a.empty() || !base::utf8::valid(a)) break;
    if (is_word(a, "NX")) nx = true;
    else if (is_word(a, "XX")) xx = true;
    else if (is_word(a, "CH")) ch = true;
    else break;
  }
  const std::size_t rest = argv.size() - i;
  // For `GEOADD k CH 13.361389 38.115556 Palermo` the loop stops at i = 3, so rest is 3 and one
  // triple follows. Options with nothing after them leave rest at 0, a syntax error.
  if ((nx && xx) || rest == 0 || rest % 3 != 0) return resp_error(resp::errors::SYNTAX);
  // Positions are parsed and encoded before the set is opened for writing, so one bad pair rejects
  // the whole command with nothing added.
  std::vector<Triple> triples;
  triples.reserve(rest / 3);
  for (; i < argv.size(); i += 3) {
    auto pos = lon_lat(argv[i], argv[i + 1]);
    if (!pos.ok()) return pos.take_error();
    const auto [lon, lat] = pos.value();
    // At 26 bits per coordinate the score has 52 bits, which a double holds exactly. Longitude 180
    // gives the offset 2^26, which lands on bit 53 and fails the check below.
    const uint64_t score = geohash_score(lon, lat, 26);
    // A position on the upper bound of either range encodes one bit above the
    // 52 of every search cell: stored, it could never be found again.
    if (score >= SCORE_LIMIT) return pair_error(lon, lat);
    triples.push_back({static_cast<double>(score), argv[i + 2]});
  }
  auto r = zset::write_zset<AddCounts>(ctx, argv[1], [&](SortedSetInner& z) -> helpers::Or<AddCounts> {
    AddCounts c;
    // Triples apply in order within one batch, so a repeated member meets its own earlier insert.
    // Given twice with different positions it counts added 1 and changed 2; with NX the second one
    // is skipped.
    for (const Triple& t : triples) {
      if (auto old = z.score_of(t.member)) {
        if (nx) continue;
        if (std::fabs(*old - t.score) > SCORE_TOLERANCE) {
          z.rescore(t.member, t.score);
          ++c.changed;
        }
      } else {
        if (xx) continue;
        z.insert(types::ElemBytes(t.member), t.score);
        ++c.added;
        ++c.changed;
      }
    }
    return c;
  });
  if (!r.ok()) return r.take_error();
  return resp::write::resp_integer(ch ? r.value().changed : r.value().added);
}

// Reads the source set of a query command: a due key is removed first (left
// during a client pause) and reads as missing.
template <class F>
zset::Found read_geo(const CommandContext& ctx, std::string_view key, F&& fn) {
  if (helpers::lazy_expire_on_read(ctx.services.store, ctx.db, key)) return zset::Found::Missing;
  return zset::visit_zset<false>(ctx, key, std::forward<F>(fn));
}

Reply nulls(uint8_t protocol, std::size_t n) {
  std::string out;
  zset::array_header(out, n);
  for (std::size_t i = 0; i < n; ++i) out += resp::write::resp_null_for(protocol);
  return out;
}

Reply geopos(CommandContext& ctx) {
  if (ctx.argv.size() < 2) return arity("geopos");
  const std::size_t n = ctx.argv.size() - 2;
  std::string out;
  zset::array_header(out, n);
  // The lambda appends to the header already in `out`. When the key is missing or holds another
  // type, `out` is dropped and a separate reply is built.
  const zset::Found f = read_geo(ctx, ctx.argv[1], [&](const SortedSetInner& z) {
    for (std::size_t i = 2; i < ctx.argv.size(); ++i) {
      if (auto s = z.score_of(ctx.argv[i])) {
        // The reply is the centre of the stored cell, not the position once given to GEOADD; a
        // cell spans about 0.0000054 degrees of longitude and 0.0000025 of latitude.
        const auto [lon, lat] = cell_centre(*s);
        out += coord_pair(ctx.protocol, lon, lat);
      } else {
        out += resp::write::resp_null_for(ctx.protocol);
      }
    }
  });
  if (f == zset::Found::WrongType) return resp_error(resp::errors::WRONGTYPE);
  // A missing key still answers one null per requested member, so reply positions keep matching
  // the arguments.
  if (f == zset::Found::Missing) return nulls(ctx.protocol, n);
  return out;
}

Reply geodist(CommandContext& ctx) {
  if (ctx.argv.size() != 4 && ctx.argv.size() != 5) return arity("geodist");
  std::string_view unit = "M";
  if (ctx.argv.size() == 5 && base::utf8::valid(ctx.argv[4])) unit = ctx.argv[4];
  std::optional<double> a, b;
  const zset::Found f = read_geo(ctx, ctx.argv[1], [&](const SortedSetInner& z) {
    a = z.score_of(ctx.argv[2]);
    b = z.score_of(ctx.argv[3]);
  });
  if (f == zset::Found::WrongType) return resp_error(resp::errors::WRONGTYPE);
  // A missing key leaves both scores unset, so this one test covers an absent key and an absent
  // member.
  if (!a || !b) return resp::write::resp_null_bulk();
  const auto [lon1, lat1] = cell_centre(*a);
  const auto [lon2, lat2] = cell_centre(*b);
  const double d = haversine_m(lon1, lat1, lon2, lat2);
  // The unit is checked after the members, so an absent member replies null even when the unit is
  // unknown. format_dist relies on this check, because it treats an unknown unit as meters.
  if (!to_meters(unit)) return resp_error("ERR unsupported unit provided. please use M, KM, FT, MI");
  return dist_reply(ctx.protocol, format_dist(d, unit));
}

Reply geohash(CommandContext& ctx) {
  if (ctx.argv.size() < 2) return arity("geohash");
  const std::size_t n = ctx.argv.size() - 2;
  std::string out;
  zset::array_header(out, n);
  const zset::Found f = read_geo(ctx, ctx.argv[1], [&](const SortedSetInner& z) {
    for (std::size_t i = 2; i < ctx.argv.size(); ++i) {
      if (auto s = z.score_of(ctx.argv[i])) resp::write::write_bulk(out, geohash_text(*s));
      else out += resp::write::resp_null_for(ctx.protocol);
    }
  });
  if (f == zset::Found::WrongType) return resp_error(resp::errors::WRONGTYPE);
  if (f == zset::Found::Missing) return nulls(ctx.protocol, n);
  return out;
}

}  // namespace

MaybeReply handle(CommandContext& ctx, std::string_view name) {
  // Switching on the length first leaves at most two names to compare. A new command must sit
  // under the case of its exact length, or it falls through to nullopt.
  switch (name.size()) {
    case 6:
      if (name_is(name, "GEOADD")) return geoadd(ctx);
      if (name_is(name, "GEOPOS")) return geopos(ctx);
      break;
    case 7:
      if (name_is(name, "GEODIST")) return geodist(ctx);
      if (name_is(name, "GEOHASH")) return geohash(ctx);
      break;
    case 9:
      if (name_is(name, "GEORADIUS")) return geo_search(ctx, Kind::Georadius, false);
      if (name_is(name, "GEOSEARCH")) return geo_search(ctx, Kind::Geosearch, false);
      break;
    case 12:
      // The final `true` marks the read-only form, for which geo_search refuses STORE and
      // STOREDIST as syntax errors.
      if (name_is(name, "GEORADIUS_RO")) return geo_search(ctx, Kind::Georadius, true);
      break;
    case 14:
      if (name_is(name, "GEOSEARCHSTORE")) return geo_search(ctx, Kind::GeosearchStore, false);
      break;
    case 17:
      if (name_is(name, "GEORADIUSBYMEMBER")) return geo_search(ctx, Kind::GeoradiusByMember, false);
      break;
    case 20:
      if (name_is(name, "GEORADIUSBYMEMBER_RO")) return geo_search(ctx, Kind::GeoradiusByMember, true);
      break;
  }
  return std::nullopt;
}

}  // namespace velmor::commands::geo
