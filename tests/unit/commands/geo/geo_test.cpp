// Geohash arithmetic to the last digit, and the geo replies that only a RESP3
// client sees.
#include <gtest/gtest.h>

#include <cmath>

#include "commands/zset/fixture.h"

namespace zset_test {
namespace {

using namespace commands::geo;

TEST(GeoArithmetic, EncodingDecodingAndText) {
  EXPECT_EQ(geohash_score(7.25, 44.5, 26), 3661811113947335u);
  EXPECT_EQ(geohash_score(8.75, 43.9, 26), 3662201443222701u);
  // The upper bounds encode one bit above the 52 of a stored score.
  EXPECT_EQ(geohash_score(180, 85.05112878, 26), 13510798882111488u);
  // Cell 0 is 360 / 2^26 degrees wide, about 0.00000536, so its centre, checked below, lies about
  // 0.00000268 east of -180.
  EXPECT_EQ(geohash_score(-180, -85.05112878, 26), 0u);
  const auto [lon, lat] = cell_centre(3661811113947335.0);
  EXPECT_EQ(fixed(lon, 17), "7.24999755620956421");
  EXPECT_EQ(fixed(lat, 17), "44.49999937803345063");
  const auto [lon0, lat0] = cell_centre(0);
  EXPECT_EQ(fixed(lon0, 17), "-179.99999731779098511");
  EXPECT_EQ(fixed(lat0, 17), "-85.05112751263942528");
  // Scores beyond either end are clamped to the range, and a fraction is cut off before decoding.
  EXPECT_EQ(cell_centre(1e20), std::make_pair(180.0, 85.05112878));
  EXPECT_EQ(cell_centre(-5), cell_centre(0));
  EXPECT_EQ(cell_centre(1.5), cell_centre(1));
  EXPECT_EQ(geohash_text(3661811113947335.0), "spvjhuzr310");
  EXPECT_EQ(geohash_text(3662201443222701.0), "spy1xpg81c0");
  // This score is 2^52 + 2^53, one bit per axis just past the stored range, and it must still
  // yield a text.
  EXPECT_EQ(geohash_text(13510798882111488.0), "bp05b5048p0");
  // Zero falls in the upper half of both axes, so the first five bits are 11000 (24, the letter s)
  // and the rest are 0.
  EXPECT_EQ(geohash_text(static_cast<double>(geohash_score(0, 0, 26))), "s0000000000");
}

TEST(GeoArithmetic, DistancesInEveryUnit) {
  const auto [lon1, lat1] = cell_centre(3661811113947335.0);
  const auto [lon2, lat2] = cell_centre(3662201443222701.0);
  const double d = haversine_m(lon1, lat1, lon2, lat2);
  EXPECT_EQ(format_dist(d, "m"), "136963.9754");
  // 136963.9754 / 1000 rounds to four digits with the last zero kept, and the unit matches in
  // either case.
  EXPECT_EQ(format_dist(d, "KM"), "136.9640");
  EXPECT_EQ(format_dist(d, "mi"), "85.1057");
  EXPECT_EQ(format_dist(d, "FT"), "449356.8746");
  EXPECT_EQ(format_dist(haversine_m(lon1, lat1, lon1, lat1), "M"), "0.0000");
}

TEST(GeoReplies, Resp3Positions) {
  Family f;
  f.protocol = 3;
  EXPECT_EQ(f.run({"GEOADD", "places", "7.25", "44.5", "m1", "8.75", "43.9", "m2"}), integer(2));
  const std::string pos = f.run({"GEOPOS", "places", "m1", "nope"});
  // Positions are cell centres, not the 7.25 and 44.5 sent; an unknown member keeps its place as a
  // null.
  EXPECT_EQ(pos, "*2\r\n*2\r\n,7.249997556209564\r\n,44.49999937803345\r\n_\r\n");
  EXPECT_EQ(f.run({"GEODIST", "places", "m1", "m2", "km"}), dbl("136.964"));
  // The absent member decides the reply, so the unknown unit raises no error.
  EXPECT_EQ(f.run({"GEODIST", "places", "m1", "nope", "parsecs"}), NIL);
  EXPECT_EQ(f.run({"GEOHASH", "missing", "a", "b"}), arr({NULL3, NULL3}));
  EXPECT_EQ(f.run({"GEORADIUS", "places", "8.5", "43.5", "200", "km", "WITHDIST", "ASC"}),
            arr({arr({bulk("m2"), dbl("48.8216")}), arr({bulk("m1"), dbl("149.5745")})}));
}

}  // namespace
}  // namespace zset_test
