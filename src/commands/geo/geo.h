// commands::geo: geospatial indexes kept as sorted sets whose scores are 52-bit
// interleaved geohashes (26 bits of latitude offset on the even bits, 26 of
// longitude on the odd bits), and the GEO* commands over them.
//
// `handle` answers GEOADD, GEOPOS, GEODIST and GEOHASH itself and hands
// GEORADIUS, GEORADIUSBYMEMBER, their _RO forms, GEOSEARCH and GEOSEARCHSTORE
// to `geo_search`; every other name answers nothing. The commands raise no
// keyspace events and count no hits or misses; replication and the log see
// their writes through the pipeline.
//
// The position arithmetic below is part of the stored format and of every
// reply (distances to the fourth decimal, coordinates to the seventeenth), so
// its operations and their order are fixed: the geo sources are compiled
// without floating-point contraction or fast-math (src/CMakeLists.txt).
//
// Concurrency: a key's shard lock only to find the set; the set's own lock
// (shared for queries, exclusive for GEOADD's batch) while it is read or
// changed; a search destination is written afterwards under its own shard
// lock, never together with the source's locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_context/context.h"
#include "commands/helpers/helpers.h"
#include "types/elem_bytes.h"
#include "types/zset.h"

namespace velmor::commands::geo {

// The family entry (handler contract of command_context/context.h).
MaybeReply handle(CommandContext& ctx, std::string_view name);

inline constexpr double LON_MIN = -180, LON_MAX = 180;
inline constexpr double LAT_MIN = -85.05112878, LAT_MAX = 85.05112878;
inline constexpr double EARTH_RADIUS_M = 6372797.560856;
inline constexpr double DEG_TO_RAD = 0.017453292519943295;
inline constexpr double RAD_TO_DEG = 57.29577951308232;
// Scores of stored positions lie below this; a position whose offset reaches
// 2^26 would lie outside every search cell.
inline constexpr uint64_t SCORE_LIMIT = uint64_t{1} << 52;

// ---- Position arithmetic --------------------------------------------------------

// The interleaved offsets of a position at `bits` per coordinate (0 for a
// position outside the ranges). A coordinate on its upper bound gives the
// offset 2^bits, one bit above the others.
uint64_t geohash_score(double lon, double lat, unsigned bits) noexcept;
// The centre of the 26-bit cell of a score, clamped to the ranges.
std::pair<double, double> cell_centre(double score) noexcept;
// Great-circle distance in meters between two positions in degrees.
double haversine_m(double lon1, double lat1, double lon2, double lat2) noexcept;
// The 11-character GEOHASH text of a score.
std::string geohash_text(double score);

// ---- Arguments and replies ------------------------------------------------------

// A validated (longitude, latitude), or "ERR value is not a valid float" /
// "ERR invalid longitude,latitude pair {},{}".
helpers::Or<std::pair<double, double>> lon_lat(std::string_view lon, std::string_view lat);
// The pair error for a position (6 decimals each).
Reply pair_error(double lon, double lat);
// Meters per unit of M, KM, FT, MI (any case); nothing for other units.
std::optional<double> to_meters(std::string_view unit) noexcept;
// A distance in meters as text in `unit`, 4 decimals.
std::string format_dist(double meters, std::string_view unit);
// Fixed-point text with `decimals` decimals, nearest to the exact double.
std::string fixed(double v, int decimals);
// A distance reply from its 4-decimal text: a bulk string (RESP2) or a double.
Reply dist_reply(uint8_t protocol, const std::string& text);
// One position: two doubles (RESP3) or two 17-decimal bulk strings (RESP2).
Reply coord_pair(uint8_t protocol, double lon, double lat);

// ---- Search --------------------------------------------------------------------

enum class Kind : uint8_t { Georadius, GeoradiusByMember, Geosearch, GeosearchStore };
Reply geo_search(CommandContext& ctx, Kind kind, bool read_only);

struct SearchArea {
  bool box = false;
  double width = 0;   // radius for a circle, in meters
  double height = 0;  // boxes only, in meters
  double lon = 0, lat = 0;
};

struct Found {
  types::ElemBytes member;
  double score;
  double dist;  // meters from the centre
  double lon, lat;
};

// The members of `order` inside `area`, in collection order: at most nine
// geohash cells around the centre, scanned as score ranges. With `stop_early`
// the collection ends at `limit` hits. REQUIRES: the caller holds the set's
// lock.
std::vector<Found> members_in(const types::SortedSetInner::Order& order, const SearchArea& area, bool stop_early,
                              uint64_t limit);

}  // namespace velmor::commands::geo
