"""Geo commands through the real server, exact RESP2 reply bytes: positions
encoded as scores and decoded to cell centres, distances in every unit and
geohash texts to the digit, GEOADD's options and refusals, and radius and box
searches with their ordering, limits and store forms."""
import pytest

from replies import NIL, NOT_INT, SYNTAX, WRONGTYPE, array, bulk, err, integer, run_table

EMPTY = b"*0\r\n"
NOT_FLOAT = err("ERR value is not a valid float")
M1 = ("7.25", "44.5", "m1")
M2 = ("8.75", "43.9", "m2")


def flat(*items):
    return b"*%d\r\n" % len(items) + b"".join(items)


@pytest.fixture
def places(client):
    assert client.call_raw("GEOADD", "places", *M1, *M2) == integer(2)
    return client


def test_scores_positions_distances_and_hashes(places):
    run_table(places, [
        (("ZSCORE", "places", "m1"), bulk("3661811113947335")),
        (("ZSCORE", "places", "m2"), bulk("3662201443222701")),
        (("TYPE", "places"), b"+zset\r\n"),
        (("GEOPOS", "places", "m1", "nope"),
         flat(array(["7.24999755620956421", "44.49999937803345063"]), NIL)),
        (("GEODIST", "places", "m1", "m2"), bulk("136963.9754")),
        (("GEODIST", "places", "m1", "m2", "KM"), bulk("136.9640")),
        (("GEODIST", "places", "m1", "m2", "mi"), bulk("85.1057")),
        (("GEODIST", "places", "m1", "m2", "ft"), bulk("449356.8746")),
        (("GEODIST", "places", "m1", "m1"), bulk("0.0000")),
        (("GEODIST", "places", "m1", "nope", "parsecs"), NIL),
        (("GEODIST", "places", "m1", "m2", "parsecs"),
         err("ERR unsupported unit provided. please use M, KM, FT, MI")),
        (("GEODIST", "places", "m1"), err("ERR wrong number of arguments for 'geodist' command")),
        (("GEOHASH", "places", "m1", "m2", "nope"), flat(bulk("spvjhuzr310"), bulk("spy1xpg81c0"), NIL)),
        (("GEOPOS", "missing", "a", "b"), flat(NIL, NIL)),
        (("GEOHASH", "missing", "a"), flat(NIL)),
        (("GEOPOS", "places"), EMPTY),
        (("GEOADD", "corner", "-180", "-85.05112878", "low"), integer(1)),
        (("ZSCORE", "corner", "low"), bulk("0")),
        (("GEOPOS", "corner", "low"), flat(array(["-179.99999731779098511", "-85.05112751263942528"]))),
        (("GEOADD", "corner", "0", "0", "zero"), integer(1)),
        (("GEOHASH", "corner", "zero"), flat(bulk("s0000000000"))),
        (("ZADD", "corner", "1.5", "frac", "1e20", "huge", "-4", "neg"), integer(3)),
        (("GEOPOS", "corner", "neg", "huge"),
         flat(array(["-179.99999731779098511", "-85.05112751263942528"]), array(["180.00000000000000000", "85.05112877999999910"]))),
    ])
    # A score is truncated before decoding: 1.5 reads as 1.
    places.call("ZADD", "corner", "1", "one")
    assert places.call_raw("GEOPOS", "corner", "frac") == places.call_raw("GEOPOS", "corner", "one")
    assert places.call_raw("GEOHASH", "corner", "frac") == places.call_raw("GEOHASH", "corner", "one")


def test_geoadd_options_and_refusals(client):
    run_table(client, [
        (("GEOADD", "k", "200", "10", "m"), err("ERR invalid longitude,latitude pair 200.000000,10.000000")),
        (("GEOADD", "k", "abc", "10", "m"), NOT_FLOAT),
        (("GEOADD", "k", "inf", "0", "m"), err("ERR invalid longitude,latitude pair inf,0.000000")),
        (("GEOADD", "k", "13", "38", "a", "14", "91", "b"), err("ERR invalid longitude,latitude pair 14.000000,91.000000")),
        (("EXISTS", "k"), integer(0)),
        # The upper bounds encode outside every search cell: refused like any
        # other position out of range, instead of stored and never found.
        (("GEOADD", "k", "180", "0", "east"), err("ERR invalid longitude,latitude pair 180.000000,0.000000")),
        (("GEOADD", "k", "0", "85.05112878", "north"), err("ERR invalid longitude,latitude pair 0.000000,85.051129")),
        (("EXISTS", "k"), integer(0)),
        (("GEOADD", "k", "nx", "ch", "13", "38", "a"), integer(1)),
        (("GEOADD", "k", "NX", "XX", "13", "38", "a"), SYNTAX),
        (("GEOADD", "k", "CH", "CH", "CH"), SYNTAX),
        (("GEOADD", "k", "13", "38", "a", "NX", "14", "39"), NOT_FLOAT),
        (("GEOADD", "k", "13", "38", "a", "NX"), SYNTAX),
        (("GEOADD", "k", "NX", "14", "39", "a"), integer(0)),
        (("GEOADD", "k", "CH", "14", "39", "a"), integer(1)),
        (("GEOADD", "k", "CH", "14", "39", "a"), integer(0)),
        (("GEOADD", "k", "CH", "1", "1", "b", "2", "2", "b"), integer(2)),
        (("GEOADD", "k", "3", "3", "c", "4", "4", "c"), integer(1)),
        (("GEOADD", "none", "XX", "1", "1", "a"), integer(0)),
        (("EXISTS", "none"), integer(0)),
        (("SET", "s", "v"), b"+OK\r\n"),
        (("GEOADD", "s", "1", "1", "a"), WRONGTYPE),
        (("GEOADD", "s", "1", "100", "a"), err("ERR invalid longitude,latitude pair 1.000000,100.000000")),
        (("GEOPOS", "s", "a"), WRONGTYPE),
        (("GEOADD", "k", "1", "1"), err("ERR wrong number of arguments for 'geoadd' command")),
    ])


def test_radius_search_order_count_and_any(places):
    m1 = flat(bulk("m1"), bulk("149.5745"))
    m2 = flat(bulk("m2"), bulk("48.8216"))
    run_table(places, [
        (("GEORADIUS", "places", "8.5", "43.5", "200", "km", "WITHDIST"), flat(m1, m2)),
        (("GEORADIUS", "places", "8.5", "43.5", "200", "km", "WITHDIST", "ASC"), flat(m2, m1)),
        (("GEORADIUS", "places", "8.5", "43.5", "200", "km", "WITHDIST", "DESC"), flat(m1, m2)),
        (("GEORADIUS", "places", "8.5", "43.5", "200", "km", "WITHDIST", "COUNT", "1"), flat(m2)),
        (("GEORADIUS", "places", "8.5", "43.5", "200", "km", "WITHDIST", "COUNT", "1", "ANY"), flat(m1)),
        (("GEORADIUS_RO", "places", "8.5", "43.5", "100", "km"), array(["m2"])),
        (("GEORADIUS", "places", "8.5", "43.5", "200", "km", "WITHHASH", "WITHCOORD", "COUNT", "1", "DESC"),
         flat(flat(bulk("m1"), integer(3661811113947335),
                   array(["7.24999755620956421", "44.49999937803345063"])))),
        (("GEORADIUSBYMEMBER", "places", "m2", "150", "km", "WITHDIST", "ASC"),
         flat(flat(bulk("m2"), bulk("0.0000")), flat(bulk("m1"), bulk("136.9640")))),
        (("GEORADIUSBYMEMBER", "places", "Nowhere", "10", "km"), err("ERR could not decode requested zset member")),
        (("GEORADIUSBYMEMBER", "missing", "m1", "abc", "km"), EMPTY),
        (("GEORADIUS", "places", "8.5", "43.5", "-1", "km"), err("ERR radius cannot be negative")),
        (("GEORADIUS", "places", "8.5", "43.5", "x", "km"), err("ERR need numeric radius")),
        (("GEORADIUS", "places", "8.5", "43.5", "1", "yd"),
         err("ERR unsupported unit provided. please use M, KM, FT, MI")),
        (("GEORADIUS", "places", "8.5", "43.5", "inf", "m", "ASC"), array(["m2", "m1"])),
        (("GEORADIUS", "places", "8.5", "43.5", "200", "km", "ANY"), err("ERR the ANY argument requires COUNT argument")),
        (("GEORADIUS", "places", "8.5", "43.5", "200", "km", "COUNT", "+7", "COUNT", "007", "ASC"), array(["m2", "m1"])),
    ] + [
        (("GEORADIUS", "places", "8.5", "43.5", "200", "km", "COUNT", c), err("ERR COUNT must be > 0"))
        for c in ("0", "-1", "+0")
    ] + [
        (("GEORADIUS", "places", "8.5", "43.5", "200", "km", "COUNT", c), NOT_INT)
        for c in ("+", "1.5", "abc", "99999999999999999999")
    ])


def test_geosearch_box_and_radius(places):
    name = "GEOSEARCH"
    run_table(places, [
        (("GEOSEARCH", "places", "FROMLONLAT", "8.5", "43.5", "BYBOX", "400", "400", "km", "ASC"), array(["m2", "m1"])),
        (("GEOSEARCH", "places", "FROMLONLAT", "8.5", "43.5", "BYBOX", "400", "400", "km", "DESC", "COUNT", "1"),
         array(["m1"])),
        (("GEOSEARCH", "places", "FROMLONLAT", "8.5", "43.5", "BYBOX", "100", "100", "km"), array(["m2"])),
        (("GEOSEARCH", "places", "FROMLONLAT", "8.5", "43.5", "BYRADIUS", "200", "km", "COUNT", "2", "ANY", "DESC"),
         array(["m1", "m2"])),
        (("GEOSEARCH", "places", "FROMMEMBER", "m2", "BYRADIUS", "0", "m"), array(["m2"])),
        (("GEOSEARCH", "places", "FROMLONLAT", "8.75", "43.9", "BYRADIUS", "0", "m"), EMPTY),
        (("GEOSEARCH", "missing", "FROMMEMBER", "Nowhere", "BYRADIUS", "1", "m"), EMPTY),
        (("GEOSEARCH", "places", "FROMMEMBER", "m1", "FROMLONLAT", "8.5", "43.5", "BYRADIUS", "10", "km"), SYNTAX),
        (("GEOSEARCH", "places", "BYRADIUS", "10", "km", "ASC", "DESC"),
         err("ERR exactly one of FROMMEMBER or FROMLONLAT can be specified for " + name)),
        (("GEOSEARCH", "places", "FROMMEMBER", "m1", "ASC", "WITHDIST", "WITHHASH"),
         err("ERR exactly one of BYRADIUS and BYBOX can be specified for " + name)),
        (("GEOSEARCH", "places", "FROMMEMBER", "m1", "BYRADIUS", "1", "km", "BYBOX", "1", "1", "km"), SYNTAX),
        (("GEOSEARCH", "places", "FROMMEMBER", "m1", "BYBOX", "-1", "abc", "km"), err("ERR need numeric height")),
        (("GEOSEARCH", "places", "FROMMEMBER", "m1", "BYBOX", "-1", "1", "km"),
         err("ERR height or width cannot be negative")),
        (("GEOSEARCH", "places", "FROMMEMBER", "m1", "BYPOLYGON", "1", "1", "km"), SYNTAX),
        (("GEOSEARCH", "places", "FROMMEMBER", "m1", "BYRADIUS", "1", "km", "STORE", "d"), SYNTAX),
        (("GEOSEARCH", "places", "FROMMEMBER", "m1", "BYRADIUS", "1", "km", "ANY"),
         err("ERR the ANY argument requires COUNT argument")),
    ])


# Boxes with one member just inside and one just outside each edge:
# (centre, width and height in km, member -> (longitude, latitude)). Members
# named "in..." are inside the box, "out..." outside.
BOX_EDGES = [
    # 100 km square on the equator: its edges lie 0.45 degrees from the centre.
    (("0", "0"), ("100", "100"), {
        "in": (0, 0), "in_n": (0, 0.4), "out_n": (0, 0.5), "in_s": (0, -0.4), "out_s": (0, -0.5),
        "in_e": (0.4, 0), "out_e": (0.5, 0), "in_w": (-0.4, 0), "out_w": (-0.5, 0)}),
    # Twice as wide as high: east and west reach 0.9 degrees, north and south 0.45.
    (("0", "0"), ("200", "100"), {
        "in_n": (0, 0.4), "out_n": (0, 0.5), "in_e": (0.8, 0), "out_e": (1.0, 0),
        "in_w": (-0.8, 0), "out_w": (-1.0, 0)}),
    # At 60 degrees north a degree of longitude is half as long as one of
    # latitude: 50 km east or west is 0.9 degrees, north or south 0.45.
    (("10", "60"), ("100", "100"), {
        "in_n": (10, 60.4), "out_n": (10, 60.5), "in_s": (10, 59.6), "out_s": (10, 59.5),
        "in_e": (10.8, 60), "out_e": (11, 60), "in_w": (9.2, 60), "out_w": (9, 60)}),
]


@pytest.mark.parametrize("centre, size, members", BOX_EDGES)
def test_geosearch_bybox_keeps_the_members_inside_the_box(client, centre, size, members):
    for name, (lon, lat) in members.items():
        assert client.call_raw("GEOADD", "g", str(lon), str(lat), name) == integer(1)
    found = client.call("GEOSEARCH", "g", "FROMLONLAT", *centre, "BYBOX", *size, "km")
    assert sorted(found) == sorted(n.encode() for n in members if n.startswith("in"))


def test_store_forms(places):
    run_table(places, [
        (("GEOSEARCHSTORE", "d", "places", "FROMLONLAT", "8.5", "43.5", "BYRADIUS", "200", "km", "STOREDIST"),
         integer(2)),
    ])
    # Stored distances are the full-precision values in the shape's unit.
    got = places.call("ZRANGE", "d", "0", "-1", "WITHSCORES")
    assert got[0::2] == [b"m2", b"m1"]
    assert [round(float(x), 4) for x in got[1::2]] == [48.8216, 149.5745]
    run_table(places, [
        (("GEOSEARCHSTORE", "d", "places", "FROMLONLAT", "8.5", "43.5", "BYRADIUS", "200", "km", "STORE", "x"),
         SYNTAX),
        (("GEOSEARCHSTORE", "d", "places", "FROMLONLAT", "8.5", "43.5", "BYRADIUS", "200", "km", "WITHDIST"),
         err("ERR GEOSEARCHSTORE is not compatible with WITHDIST, WITHHASH and WITHCOORD options")),
        (("GEORADIUS_RO", "places", "8.5", "43.5", "200", "km", "STORE", "d"), SYNTAX),
        (("GEORADIUS", "places", "8.5", "43.5", "200", "km", "STOREDIST"), SYNTAX),
        (("GEORADIUS", "places", "8.5", "43.5", "200", "km", "STORE", "d", "WITHDIST"),
         err("ERR STORE option in GEORADIUS is not compatible with WITHDIST, WITHHASH and WITHCOORD options")),
        (("GEORADIUS", "places", "8.5", "43.5", "100", "km", "STORE", "d"), integer(1)),
        (("ZSCORE", "d", "m2"), bulk("3662201443222701")),
        (("SET", "str", "v"), b"+OK\r\n"),
        (("GEORADIUS", "places", "0", "0", "1", "km", "STORE", "str"), integer(0)),
        (("EXISTS", "str"), integer(0)),
        (("GEORADIUSBYMEMBER", "places", "m1", "10", "km", "STORE", "places"), integer(1)),
        (("ZRANGE", "places", "0", "-1"), array(["m1"])),
        (("SET", "str", "v"), b"+OK\r\n"),
        (("GEOSEARCH", "str", "FROMLONLAT", "0", "0", "BYRADIUS", "1", "m"), WRONGTYPE),
    ])
