"""Vector-set commands through the real server, exact reply bytes under RESP2
and RESP3 (the family answers the same bytes in both): VADD and its argument
errors, the element commands, VRANGE and VRANDMEMBER, VSIM with its query
forms, options, scores and FILTER, VLINKS, removal of an emptied set, a deep
pipeline of long VADDs, VADD racing VREM, recall against a brute-force
ranking, and the snapshot and DUMP/RESTORE round trips. The filter language
itself is pinned by the unit table in tests/unit/commands/vset_filter."""
import math
import random
import struct
import threading
import time

import pytest

from conftest import start_server
from replies import NIL, OK, WRONGTYPE, array, bulk, err, integer, read_exact, run_table
from resp_client import encode_command

EMPTY = b"*0\r\n"
INVALID_VECTOR = err("ERR invalid vector specification")
BAD_OPTION = err("ERR invalid option after element")
FILTER_SYNTAX = err("ERR syntax error in FILTER expression")


def arity(name):
    return err(f"ERR wrong number of arguments for '{name}' command")


def raw_array(*frames):
    return b"*%d\r\n" % len(frames) + b"".join(frames)


def fp32(*values):
    return struct.pack("<%df" % len(values), *values)


def vinfo(dim, count):
    return raw_array(bulk("vector-dim"), integer(dim), bulk("vector-count"), integer(count),
                     bulk("quant-type"), bulk("f32"), bulk("index-type"), bulk("FLAT"),
                     bulk("max-level"), integer(0))


def both_protocols(server, rows):
    """Runs the rows on a fresh RESP2 connection, FLUSHALL, then on a RESP3
    one, which gets RESP3's null where a RESP2 client gets a whole null."""
    for proto in (2, 3):
        with server.connect() as c:
            if proto == 3:
                c.call("HELLO", "3")
            assert c.call_raw("FLUSHALL") == OK
            try:
                run_table(c, rows if proto == 2 else [(cmd, b"_\r\n" if want == NIL else want) for cmd, want in rows])
            except AssertionError as e:
                raise AssertionError(f"RESP{proto}: {e}") from None


def test_vadd_creates_and_replaces(server):
    both_protocols(server, [
        (("VADD", "k", "VALUES", "3", "1", "2", "3", "a"), integer(1)),
        (("VADD", "k", "VALUES", "3", "1", "2", "3", "a"), integer(0)),
        (("VADD", "k", "VALUES", "2", "1", "2", "b"), err("ERR Vector dimension mismatch - got 2 but set has 3")),
        (("VADD", "k", "DISTANCE", "L2", "VALUES", "3", "1", "2", "3", "a"),
         err("ERR asked distance mismatch with existing vector set")),
        (("VADD", "k", "VALUES", "3", "1", "2", "3", "a", "DISTANCE", "ip"),
         err("ERR asked distance mismatch with existing vector set")),
        # The set is COSINE unless told otherwise; naming its own metric is fine.
        (("VADD", "k", "VALUES", "3", "4", "5", "6", "b", "DISTANCE", "cosine"), integer(1)),
        (("VADD", "k", "VALUES", "3", "4", "5", "6", "c", "DISTANCE", "L2", "DISTANCE", "COSINE"), integer(1)),
        (("TYPE", "k"), b"+vectorset\r\n"),
        (("VINFO", "k"), vinfo(3, 3)),
        (("VCARD", "k"), integer(3)),
        (("VDIM", "k"), integer(3)),
        # Both places for DISTANCE make the same set.
        (("VADD", "l1", "DISTANCE", "L2", "VALUES", "1", "1", "a"), integer(1)),
        (("VADD", "l2", "VALUES", "1", "1", "a", "DISTANCE", "l2"), integer(1)),
        (("VADD", "l1", "DISTANCE", "L2", "VALUES", "1", "1", "b"), integer(1)),
        (("VADD", "l2", "DISTANCE", "L2", "VALUES", "1", "1", "b"), integer(1)),
        (("VADD", "l2", "VALUES", "1", "1", "b", "DISTANCE", "COSINE"),
         err("ERR asked distance mismatch with existing vector set")),
        # A dimension mismatch is reported before a metric mismatch.
        (("VADD", "l2", "DISTANCE", "IP", "VALUES", "2", "1", "1", "b"),
         err("ERR Vector dimension mismatch - got 2 but set has 1")),
        # FP32 blobs are little-endian f32; the bytes come back as they went in.
        (("VADD", "f", "FP32", fp32(1.5, -2.0), "e"), integer(1)),
        (("VEMB", "f", "e"), array(["1.5", "-2"])),
        (("VEMB", "f", "e", "raw", "RAW"), bulk(fp32(1.5, -2.0))),
        # Infinities pass; re-adding without SETATTR drops the attributes.
        (("VADD", "i", "VALUES", "2", "1", "inf", "a", "SETATTR", '{"x":1}'), integer(1)),
        (("VGETATTR", "i", "a"), bulk('{"x":1}')),
        (("VADD", "i", "VALUES", "2", "1", "-Infinity", "a"), integer(0)),
        (("VGETATTR", "i", "a"), NIL),
        (("VEMB", "i", "a"), array(["1", "-inf"])),
        # An empty SETATTR stores an empty text, which VSETATTR's empty text removes.
        (("VADD", "i", "VALUES", "2", "0", "0", "b", "SETATTR", ""), integer(1)),
        (("VGETATTR", "i", "b"), bulk("")),
        (("VSETATTR", "i", "b", ""), integer(1)),
        (("VGETATTR", "i", "b"), NIL),
        (("VADD", "i", "VALUES", "2", "0", "0", "b", "SETATTR", "a", "SETATTR", "z"), integer(0)),
        (("VGETATTR", "i", "b"), bulk("z")),
        # Accepted and ignored options, in any case; element names are bytes.
        (("VADD", "o", "VALUES", "1", "1", "a", "q8", "Bin", "cas", "noquant", "EF", "1000000", "M", "4"), integer(1)),
        (("VADD", "o", "VALUES", "1", "1", "b", "M", "4096", "EF", "1"), integer(1)),
        (("VADD", "o", "VALUES", "1", "1", b"\xff\x00e"), integer(1)),
        (("VISMEMBER", "o", b"\xff\x00e"), integer(1)),
        (("VADD", "o", "VALUES", "+1", "-0", "c"), integer(1)),
        (("VADD", "o", "VALUES", "01", "1e2", "d"), integer(1)),
        (("VEMB", "o", "d"), array(["100"])),
        (("VEMB", "o", "c"), array(["-0"])),
        (("VCARD", "o"), integer(5)),
    ])


def test_vadd_keeps_a_deadline_and_replaces_an_expired_key(server):
    with server.connect() as c:
        run_table(c, [
            (("VADD", "t", "VALUES", "1", "1", "a"), integer(1)),
            (("PEXPIREAT", "t", "32503680000000"), integer(1)),
            (("VADD", "t", "VALUES", "1", "2", "b"), integer(1)),
            (("PEXPIRETIME", "t"), integer(32503680000000)),
            (("SET", "gone", "v", "PX", "1"), OK),
        ])
        time.sleep(0.05)
        run_table(c, [
            (("VCARD", "gone"), integer(0)),
            (("VADD", "gone", "VALUES", "1", "1", "a"), integer(1)),
            (("TYPE", "gone"), b"+vectorset\r\n"),
            (("PTTL", "gone"), integer(-1)),
        ])


def test_vadd_errors(server):
    both_protocols(server, [
        (("SET", "str", "v"), OK),
        (("VADD", "k", "VALUES", "1"), arity("vadd")),
        (("VADD", "k", "VALUES", "1", "1"), arity("vadd")),
        (("VADD", "k", "reduce", "2", "VALUES", "1", "1", "a"),
         err("ERR REDUCE is not supported by Velmor: vectors are kept at the dimension they are given")),
        (("VADD", "k", "VALUES", "1", "1", "a", "REDUCE", "2"), BAD_OPTION),
        (("VADD", "k", "DISTANCE", "L1", "VALUES", "1", "1", "a"), err("ERR invalid DISTANCE: use COSINE, L2 or IP")),
        (("VADD", "k", "VALUES", "1", "1", "a", "DISTANCE", b"\xff"),
         err("ERR invalid DISTANCE: use COSINE, L2 or IP")),
        (("VADD", "k", "VALUES", "2", "1", "x", "a"), INVALID_VECTOR),
        (("VADD", "k", "VALUES", "3", "1", "2"), INVALID_VECTOR),
        (("VADD", "k", "VALUES", "0", "a", "b"), INVALID_VECTOR),
        (("VADD", "k", "DISTANCE", "L2", "VALUES"), INVALID_VECTOR),
        (("VADD", "k", "VALUES", "-1", "1", "a"), INVALID_VECTOR),
        (("VADD", "k", "VALUES", "2", "1", "nan", "a"), INVALID_VECTOR),
        (("VADD", "k", "VALUES", "1", b"\xff", "a"), INVALID_VECTOR),
        (("VADD", "k", "VALUES", "1", " 1", "a"), INVALID_VECTOR),
        (("VADD", "k", "VECTORS", "1", "1", "a"), INVALID_VECTOR),
        (("VADD", "k", "FP32", b"\x00" * 6, "a"), INVALID_VECTOR),
        (("VADD", "k", "FP32", "", "a"), INVALID_VECTOR),
        (("VADD", "k", "FP32", fp32(float("nan")), "a"), INVALID_VECTOR),
        (("VADD", "k", "VALUES", "1", "1", "a", "EF", "0"), err("ERR invalid EF")),
        (("VADD", "k", "VALUES", "1", "1", "a", "EF", "1000001"), err("ERR invalid EF")),
        (("VADD", "k", "VALUES", "1", "1", "a", "ef", "01"), err("ERR invalid EF")),
        (("VADD", "k", "VALUES", "1", "1", "a", "EF", "+5"), err("ERR invalid EF")),
        (("VADD", "k", "VALUES", "1", "1", "a", "m", "3"), err("ERR invalid M")),
        (("VADD", "k", "VALUES", "1", "1", "a", "M", "4097"), err("ERR invalid M")),
        (("VADD", "k", "VALUES", "1", "1", "a", "SETATTR"), BAD_OPTION),
        (("VADD", "k", "VALUES", "1", "1", "a", "EF"), BAD_OPTION),
        (("VADD", "k", "VALUES", "1", "1", "a", "WITHSCORES", "1"), BAD_OPTION),
        (("VADD", "str", "VALUES", "1", "1", "a"), WRONGTYPE),
        (("GET", "str"), bulk("v")),
        # Nothing was created by any of the refused commands.
        (("EXISTS", "k"), integer(0)),
    ])


def test_element_commands(server):
    both_protocols(server, [
        (("VADD", "k", "VALUES", "2", "1", "0.5", "a", "SETATTR", '{"n":1}'), integer(1)),
        (("VADD", "k", "VALUES", "2", "0.1", "1e20", "b"), integer(1)),
        (("VEMB", "k", "a"), array(["1", "0.5"])),
        (("VEMB", "k", "b"), array(["0.1", "100000000000000000000"])),
        (("VEMB", "k", "zz"), NIL),
        (("VEMB", "k", "a", "RAW", "x"), err("ERR invalid option")),
        (("VEMB", "nokey", "a", "RAW", "x"), err("ERR invalid option")),
        (("VEMB", "nokey", "a"), NIL),
        (("VGETATTR", "k", "a"), bulk('{"n":1}')),
        (("VGETATTR", "k", "b"), NIL),
        (("VGETATTR", "k", "zz"), NIL),
        (("VGETATTR", "nokey", "a"), NIL),
        (("VSETATTR", "k", "b", "not json at all"), integer(1)),
        (("VGETATTR", "k", "b"), bulk("not json at all")),
        (("VSETATTR", "k", "zz", "{}"), integer(0)),
        (("VSETATTR", "nokey", "a", "{}"), integer(0)),
        (("VSETATTR", "nokey", "a", b"\xff"), err("ERR attrs must be valid UTF-8")),
        (("VISMEMBER", "k", "a"), integer(1)),
        (("VISMEMBER", "k", "zz"), integer(0)),
        (("VISMEMBER", "nokey", "a"), integer(0)),
        (("VCARD", "nokey"), integer(0)),
        (("VDIM", "nokey"), NIL),
        (("VINFO", "nokey"), NIL),
        (("VINFO", "k"), vinfo(2, 2)),
        (("VREM", "nokey", "a"), integer(0)),
        (("VREM", "k", "a", "a", "zz"), integer(1)),
        (("VCARD", "k"), integer(1)),
        # Removing the last element takes the key away.
        (("VREM", "k", "b"), integer(1)),
        (("EXISTS", "k"), integer(0)),
        (("VDIM", "k"), NIL),
        # Argument counts and other kinds.
        (("VREM", "k"), arity("vrem")),
        (("VCARD", "k", "x"), arity("vcard")),
        (("VDIM",), arity("vdim")),
        (("VEMB", "k"), arity("vemb")),
        (("VINFO", "k", "x"), arity("vinfo")),
        (("VGETATTR", "k"), arity("vgetattr")),
        (("VSETATTR", "k", "a"), arity("vsetattr")),
        (("VISMEMBER", "k", "a", "b"), arity("vismember")),
        (("VRANDMEMBER", "k", "1", "2"), arity("vrandmember")),
        (("VRANGE", "k", "-"), arity("vrange")),
        (("VSIM", "k", "ELE"), arity("vsim")),
        (("VLINKS", "k"), arity("vlinks")),
        (("SET", "s", "v"), OK),
        (("VREM", "s", "a"), WRONGTYPE),
        (("VCARD", "s"), WRONGTYPE),
        (("VDIM", "s"), WRONGTYPE),
        (("VEMB", "s", "a"), WRONGTYPE),
        (("VINFO", "s"), WRONGTYPE),
        (("VISMEMBER", "s", "a"), WRONGTYPE),
        (("VGETATTR", "s", "a"), WRONGTYPE),
        (("VSETATTR", "s", "a", "{}"), WRONGTYPE),
        (("VRANDMEMBER", "s"), WRONGTYPE),
        (("VRANGE", "s", "-", "+"), WRONGTYPE),
        (("VSIM", "s", "ELE", "a"), WRONGTYPE),
        (("VLINKS", "s", "a"), WRONGTYPE),
        (("GET", "s"), bulk("v")),
    ])


def test_vrange_and_vrandmember(server):
    both_protocols(server, [
        (("VADD", "r", "VALUES", "1", "1", "b"), integer(1)),
        (("VADD", "r", "VALUES", "1", "2", "a"), integer(1)),
        (("VADD", "r", "VALUES", "1", "3", "ab"), integer(1)),
        (("VRANGE", "r", "-", "+"), array(["a", "ab", "b"])),
        (("VRANGE", "r", "+", "-"), array(["a", "ab", "b"])),
        (("VRANGE", "r", "(a", "[b"), array(["ab", "b"])),
        (("VRANGE", "r", "a", "(b"), array(["a", "ab"])),
        (("VRANGE", "r", "(a", "(b"), array(["ab"])),
        (("VRANGE", "r", "b", "a"), EMPTY),
        (("VRANGE", "r", "", "+"), array(["a", "ab", "b"])),
        (("VRANGE", "r", "-", "+", "0"), EMPTY),
        (("VRANGE", "r", "-", "+", "2"), array(["a", "ab"])),
        (("VRANGE", "r", "-", "+", "+1", "extra"), array(["a"])),
        (("VRANGE", "r", "-", "+", "x"), array(["a", "ab", "b"])),
        (("VRANGE", "r", "-", "+", "-1"), array(["a", "ab", "b"])),
        (("VRANGE", "nokey", "-", "+"), EMPTY),
        (("VRANDMEMBER", "r", "0"), EMPTY),
        (("VRANDMEMBER", "nokey"), NIL),
        (("VRANDMEMBER", "nokey", "2"), EMPTY),
        (("VRANDMEMBER", "r", "x"), err("ERR COUNT value is not an integer")),
        (("VRANDMEMBER", "r", ""), err("ERR COUNT value is not an integer")),
        (("VRANDMEMBER", "r", "99999999999999999999"), err("ERR COUNT value is not an integer")),
        (("VRANDMEMBER", "r", "-9223372036854775808"), err("ERR COUNT value is out of range")),
        (("VRANDMEMBER", "r", "-9223372036854775807"), err("ERR COUNT value is out of range")),
        (("VRANDMEMBER", "r", "-10000001"), err("ERR COUNT value is out of range")),
        (("VRANDMEMBER", "nokey", "x"), err("ERR COUNT value is not an integer")),
        (("VADD", "one", "VALUES", "1", "1", "only"), integer(1)),
        (("VRANDMEMBER", "one", "-5"), array(["only"] * 5)),
        (("VRANDMEMBER", "one", "+3"), array(["only"])),
        (("VRANDMEMBER", "one"), bulk("only")),
    ])
    with server.connect() as c:
        names = {b"a", b"ab", b"b"}
        got = c.call("VRANDMEMBER", "r", "5")
        assert len(got) == 3 and set(got) == names
        got = c.call("VRANDMEMBER", "r", "2")
        assert len(got) == 2 and set(got) <= names and got[0] != got[1]
        assert c.call("VRANDMEMBER", "r") in names
        # Negative counts repeat; all names turn up over many draws.
        got = c.call("VRANDMEMBER", "r", "-300")
        assert len(got) == 300 and set(got) == names
        # A large negative count is answered in full and the server stays up.
        got = c.call("VRANDMEMBER", "r", "-1000000")
        assert len(got) == 1000000 and set(got) == names
        assert c.call_raw("PING") == b"+PONG\r\n"


def l2_points(prefix="e", n=12):
    return [("VADD", "p", "DISTANCE", "L2", "VALUES", "2", str(i), "0", f"{prefix}{i}") for i in range(n)]


def test_vsim_query_forms_and_options(server):
    e = [f"e{i}" for i in range(12)]
    rows = [(cmd, integer(1)) for cmd in l2_points()] + [
        (("VADD", "s", "DISTANCE", "L2", "VALUES", "3", "0", "0", "0", "a"), integer(1)),
        (("VADD", "s", "DISTANCE", "L2", "VALUES", "3", "1", "1", "1", "b", "SETATTR", '{"y":2}'), integer(1)),
        (("VSIM", "s", "VALUES", "3", "0", "0", "0", "WITHSCORES"), array(["a", "1", "b", "0.25"])),
        (("VSIM", "s", "FP32", fp32(0, 0, 0), "withscores", "WITHATTRIBS"),
         array(["a", "1", "{}", "b", "0.25", '{"y":2}'])),
        (("VSIM", "s", "ELE", "b", "WITHATTRIBS"), array(["b", '{"y":2}', "a", "{}"])),
        # A query of another dimension matches nothing.
        (("VSIM", "s", "VALUES", "2", "0", "0"), EMPTY),
        (("VSIM", "s", "VALUES", "0"), EMPTY),
        (("VSIM", "s", "FP32", ""), EMPTY),
        (("VSIM", "s", "ELE", "zz"), err("ERR element not found in vector set")),
        (("VSIM", "nokey", "ELE", "a"), EMPTY),
        (("VSIM", "s", b"\xff", "a"), err("ERR encoding must be UTF-8")),
        (("VSIM", "s", "ELEMENT", "a"), err("ERR expected ELE, FP32, or VALUES")),
        (("VSIM", "s", "FP32", b"\x00" * 5), err("ERR FP32 blob must be a multiple of 4 bytes")),
        (("VSIM", "s", "VALUES", "3", "0", "0"), err("ERR not enough values for VALUES vector")),
        (("VSIM", "s", "VALUES", "x", "0"), err("ERR VALUES count must be an integer")),
        (("VSIM", "s", "VALUES", b"\xff", "0"), err("ERR VALUES count must be UTF-8")),
        (("VSIM", "s", "VALUES", "1", "y"), err("ERR vector value must be a float")),
        (("VSIM", "s", "VALUES", "1", b"\xff"), err("ERR vector value must be UTF-8")),
        # COUNT: default 10, 0 empties, bad values and a trailing COUNT are ignored.
        (("VSIM", "p", "VALUES", "2", "0", "0"), array(e[:10])),
        (("VSIM", "p", "VALUES", "2", "0", "0", "COUNT", "0"), EMPTY),
        (("VSIM", "p", "VALUES", "2", "0", "0", "COUNT", "+3"), array(e[:3])),
        (("VSIM", "p", "VALUES", "2", "0", "0", "COUNT", "-1"), array(e[:10])),
        (("VSIM", "p", "VALUES", "2", "0", "0", "COUNT", "abc"), array(e[:10])),
        (("VSIM", "p", "VALUES", "2", "0", "0", "COUNT", "3", "COUNT"), array(e[:3])),
        (("VSIM", "p", "VALUES", "2", "0", "0", "COUNT", "100"), array(e)),
        (("VSIM", "p", "VALUES", "2", "11", "0", "COUNT", "2"), array(["e11", "e10"])),
        # Option values are taken whatever they are; stray words are skipped.
        (("VSIM", "p", "VALUES", "2", "0", "0", "COUNT", "WITHSCORES"), array(e[:10])),
        (("VSIM", "p", "VALUES", "2", "0", "0", "COUNT", "2", "EF", "500", "FILTER-EF", "1000", "TRUTH",
          "NOTHREAD", "7", b"\xff"), array(e[:2])),
        (("VSIM", "p", "VALUES", "2", "0", "0", "EF", "WITHSCORES", "COUNT", "1"), array(e[:1])),
    ]
    both_protocols(server, rows)
    with server.connect() as c:
        # ELE includes the element itself; equal distances come in either order.
        got = c.call("VSIM", "p", "ELE", "e3", "COUNT", "3", "WITHSCORES")
        assert got[:2] == [b"e3", b"1"]
        assert sorted([got[2:4], got[4:6]]) == [[b"e2", b"0.5"], [b"e4", b"0.5"]]
        # NaN in a query is not refused: every distance is NaN.
        assert c.call_raw("VSIM", "s", "VALUES", "3", "nan", "0", "0", "COUNT", "1") in (
            array(["a"]), array(["b"]))


def test_vsim_scores_by_metric(server):
    both_protocols(server, [
        # COSINE: same direction 1, orthogonal 0.5, opposite 0.
        (("VADD", "c", "VALUES", "2", "1", "0", "x"), integer(1)),
        (("VADD", "c", "VALUES", "2", "0", "1", "y"), integer(1)),
        (("VADD", "c", "VALUES", "2", "-2", "0", "z"), integer(1)),
        (("VSIM", "c", "VALUES", "2", "3", "0", "WITHSCORES"), array(["x", "1", "y", "0.5", "z", "0"])),
        # IP: the score is the dot product; larger first, even before the query element.
        (("VADD", "ip", "DISTANCE", "IP", "VALUES", "2", "1", "2", "u"), integer(1)),
        (("VADD", "ip", "DISTANCE", "IP", "VALUES", "2", "3", "4", "v"), integer(1)),
        (("VSIM", "ip", "VALUES", "2", "1", "2", "WITHSCORES"), array(["v", "11", "u", "5"])),
        (("VSIM", "ip", "ELE", "u", "WITHSCORES"), array(["v", "11", "u", "5"])),
        # L2: 1/(1+d) in f32, d the squared distance.
        (("VADD", "l", "DISTANCE", "L2", "VALUES", "1", "0", "o"), integer(1)),
        (("VADD", "l", "DISTANCE", "L2", "VALUES", "1", "3", "t"), integer(1)),
        (("VSIM", "l", "VALUES", "1", "0", "WITHSCORES"), array(["o", "1", "t", "0.1"])),
    ])
    with server.connect() as c:
        # A zero vector scores 0.5 against everything, itself included.
        assert c.call("VADD", "c", "VALUES", "2", "0", "0", "zero") == 1
        got = c.call("VSIM", "c", "ELE", "zero", "WITHSCORES")
        assert got[1::2] == [b"0.5"] * 4


def test_vsim_filter(server):
    both_protocols(server, [
        (("VADD", "m", "DISTANCE", "L2", "VALUES", "1", "1", "old", "SETATTR", '{"year":1980,"genre":"drama"}'),
         integer(1)),
        (("VADD", "m", "DISTANCE", "L2", "VALUES", "1", "2", "new", "SETATTR", '{"year":"1995","genre":"crime"}'),
         integer(1)),
        (("VADD", "m", "DISTANCE", "L2", "VALUES", "1", "3", "bare"), integer(1)),
        (("VADD", "m", "DISTANCE", "L2", "VALUES", "1", "4", "broken", "SETATTR", "{year:1999}"), integer(1)),
        (("VSIM", "m", "VALUES", "1", "0", "FILTER", ".year > 1990"), array(["new"])),
        (("VSIM", "m", "VALUES", "1", "0", "FILTER", ".year > 0 and .genre in ['drama', 'crime'] ", "WITHATTRIBS"),
         array(["old", '{"year":1980,"genre":"drama"}', "new", '{"year":"1995","genre":"crime"}'])),
        (("VSIM", "m", "VALUES", "1", "0", "FILTER", "1 + 2 * 3 == 7"), array(["old", "new", "bare", "broken"])),
        (("VSIM", "m", "VALUES", "1", "0", "FILTER", "not .missing"), EMPTY),
        # The last FILTER counts; a bad one anywhere is an error, even without a key.
        (("VSIM", "m", "VALUES", "1", "0", "FILTER", "0", "FILTER", "'ram' in .genre"), array(["old"])),
        (("VSIM", "m", "VALUES", "1", "0", "FILTER", ".year > 0", "FILTER", ".year ="), FILTER_SYNTAX),
        (("VSIM", "nokey", "ELE", "e", "FILTER", "AND"), FILTER_SYNTAX),
        (("VSIM", "m", "VALUES", "1", "0", "FILTER"), FILTER_SYNTAX),
        (("VSIM", "m", "VALUES", "1", "0", "FILTER", "WITHSCORES"), FILTER_SYNTAX),
        (("VSIM", "m", "VALUES", "1", "0", "FILTER", b"\xff"), FILTER_SYNTAX),
        (("VSIM", "m", "VALUES", "1", "0", "FILTER", ""), FILTER_SYNTAX),
        (("VSIM", "m", "VALUES", "1", "0", "FILTER", "1e-5"), FILTER_SYNTAX),
        # VSETATTR changes what the filter sees.
        (("VSETATTR", "m", "bare", '{"year":2001}'), integer(1)),
        (("VSIM", "m", "VALUES", "1", "0", "FILTER", ".year > 1990", "COUNT", "1"), array(["new"])),
        (("VSIM", "m", "VALUES", "1", "0", "FILTER", ".year >= 2001"), array(["bare"])),
    ])


def test_vsim_filter_nesting_and_attribute_texts(client):
    """A filter nests at most 128 levels; attribute texts are read as the JSON
    commands read JSON: "-0" keeps its sign, while a number beyond the double
    range or containers nested 128 deep make the text no JSON at all."""
    too_deep = err("ERR FILTER expression nested too deeply (more than 128 levels)")
    nest = lambda n: '{"z":1,"d":' + "[" * n + "]" * n + "}"  # noqa: E731
    run_table(client, [
        (("VADD", "f", "DISTANCE", "L2", "VALUES", "1", "1", "neg", "SETATTR", '{"z":-0}'), integer(1)),
        (("VADD", "f", "DISTANCE", "L2", "VALUES", "1", "2", "huge", "SETATTR", '{"z":1e400}'), integer(1)),
        (("VADD", "f", "DISTANCE", "L2", "VALUES", "1", "3", "deep", "SETATTR", nest(126)), integer(1)),
        (("VADD", "f", "DISTANCE", "L2", "VALUES", "1", "4", "deeper", "SETATTR", nest(127)), integer(1)),
        (("VSIM", "f", "VALUES", "1", "0", "FILTER", "1 / .z < 0"), array(["neg"])),
        (("VSIM", "f", "VALUES", "1", "0", "FILTER", ".z == .z"), array(["neg", "deep"])),
        (("VSIM", "f", "VALUES", "1", "0", "FILTER", "!" * 128 + "1"), array(["neg", "huge", "deep", "deeper"])),
        (("VSIM", "f", "VALUES", "1", "0", "FILTER", "!" * 129 + "1"), too_deep),
        (("VSIM", "f", "VALUES", "1", "0", "FILTER", "(" * 129 + "1" + ")" * 129), too_deep),
        (("VSIM", "f", "VALUES", "1", "0", "FILTER", "!" * 1_000_000 + "1"), too_deep),
        (("VSIM", "nokey", "VALUES", "1", "0", "FILTER", "2 **" * 129 + "2"), too_deep),
        # Operators side by side do not nest.
        (("VSIM", "f", "VALUES", "1", "0", "FILTER", " or ".join([".z == 1"] * 1000)), array(["deep"])),
    ])


def test_vlinks(server):
    rows = [(("VADD", "g", "DISTANCE", "L2", "VALUES", "1", str(i), f"n{i:02}"), integer(1)) for i in range(20)]
    rows += [
        (("VLINKS", "g", "n00"), raw_array(array([f"n{i:02}" for i in range(1, 17)]))),
        (("VLINKS", "g", "n19", "withscores"),
         raw_array(array([x for i in range(18, 2, -1) for x in (f"n{i:02}", fmt_f32(1 / (1 + (19 - i) ** 2)))]))),
        (("VLINKS", "g", "n00", "SCORES", "WITHSCORES"), raw_array(array([f"n{i:02}" for i in range(1, 17)]))),
        (("VLINKS", "g", "zz"), NIL),
        (("VLINKS", "nokey", "a"), NIL),
        (("VADD", "solo", "VALUES", "1", "1", "s"), integer(1)),
        (("VLINKS", "solo", "s"), raw_array(EMPTY)),
    ]
    both_protocols(server, rows)


def fmt_f32(x):
    """The shortest positional text that reads back as the same f32."""
    f = struct.unpack("<f", struct.pack("<f", x))[0]
    for digits in range(1, 12):
        text = "%.*g" % (digits, f)
        if struct.unpack("<f", struct.pack("<f", float(text)))[0] == f:
            break
    value = float(text)
    if "e" in text:
        text = ("%.40f" % value).rstrip("0").rstrip(".")
    return text


def test_vrem_of_the_last_element_raises_del(server):
    with server.connect() as sub, server.connect() as c:
        sub.send("PSUBSCRIBE", "__keyevent@*__:*")
        read_exact(sub, raw_array(bulk("psubscribe"), bulk("__keyevent@*__:*"), integer(1)))
        assert c.call_raw("CONFIG", "SET", "notify-keyspace-events", "Eg") == OK
        run_table(c, [
            (("VADD", "v", "VALUES", "1", "1", "a"), integer(1)),
            (("VREM", "v", "zz"), integer(0)),
            (("VREM", "v", "a"), integer(1)),
            (("EXISTS", "v"), integer(0)),
        ])
        read_exact(sub, raw_array(bulk("pmessage"), bulk("__keyevent@*__:*"), bulk("__keyevent@0__:del"), bulk("v")))


def test_deep_pipeline_of_long_vadds(server):
    """Hundreds of 128-value VADDs written at once reach the server in reads
    that cut requests anywhere: each is answered, in order, and stores the
    float nearest each decimal text, whatever its sign."""
    rng = random.Random(11)
    adds = [(f"k{i % 3}", f"e{i}", ["%.6f" % rng.uniform(-1, 1) for _ in range(128)]) for i in range(400)]
    with server.connect() as c:
        c.send_raw(b"".join(encode_command("VADD", key, "VALUES", "128", *texts, name) for key, name, texts in adds))
        assert [c.read_raw() for _ in adds] == [integer(1)] * len(adds)
        for key, name, texts in adds[::37]:
            assert c.call_raw("VEMB", key, name, "RAW") == bulk(struct.pack("<128f", *map(float, texts)))


def test_vadd_racing_vrem_keeps_every_acknowledged_element(server):
    """Eight connections add and remove their own elements of one key, so the
    set empties and is removed over and over; an element VADD answered 1 for
    is always found and removable afterwards."""
    failures = []

    def worker(t):
        rng = random.Random(t)
        kept = []
        with server.connect() as c:
            for i in range(400):
                name = f"t{t}-{i}"
                if c.call("VADD", "race", "VALUES", "2", str(t), str(i), name) != 1:
                    failures.append(("add", name))
                    return
                if rng.random() < 0.8:
                    if c.call("VREM", "race", name) != 1:
                        failures.append(("rem", name))
                        return
                else:
                    kept.append(name)
            for name in kept:
                if c.call("VISMEMBER", "race", name) != 1:
                    failures.append(("kept", name))

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert failures == []


def test_vsim_recall_against_brute_force(server):
    rng = random.Random(11)
    dim, n = 16, 300
    vectors = {f"v{i}": [rng.uniform(-1, 1) for _ in range(dim)] for i in range(n)}
    with server.connect() as c:
        for metric in ("L2", "COSINE", "IP"):
            key = "rec:" + metric
            for name, v in vectors.items():
                assert c.call("VADD", key, "DISTANCE", metric, "FP32", fp32(*v), name) == 1
        hits = total = 0
        for q in range(20):
            query = [rng.uniform(-1, 1) for _ in range(dim)]
            for metric in ("L2", "COSINE", "IP"):
                def dist(v):
                    dot = sum(a * b for a, b in zip(query, v))
                    if metric == "L2":
                        return sum((a - b) ** 2 for a, b in zip(query, v))
                    if metric == "IP":
                        return 1 - dot
                    return 1 - dot / math.sqrt(sum(a * a for a in query) * sum(b * b for b in v))
                truth = sorted(vectors, key=lambda k: dist(vectors[k]))[:10]
                got = [x.decode() for x in c.call("VSIM", "rec:" + metric, "FP32", fp32(*query), "COUNT", "10")]
                assert len(got) == 10
                hits += len(set(got) & set(truth))
                total += 10
        # The scan is exact; only f32 rounding can swap near ties at the cut.
        assert hits / total >= 0.98


def restart_launcher(tmp_path):
    data_dir = tmp_path / "data"
    data_dir.mkdir()

    def launch():
        return start_server(data_dir)
    return launch


def fill(c):
    rng = random.Random(5)
    for i in range(50):
        v = [rng.uniform(-10, 10) for _ in range(5)]
        args = ["VADD", "vs", "DISTANCE", "IP", "FP32", fp32(*v), f"el{i}"]
        if i % 3 == 0:
            args += ["SETATTR", '{"i":%d,"tag":"t%d"}' % (i, i % 2)]
        assert c.call(*args) == 1
    assert c.call("VADD", "vs", "VALUES", "5", "inf", "-inf", "0", "-0", "1e-45", b"odd\xffname") == 1
    assert c.call("VADD", "ttl", "VALUES", "1", "1", "a") == 1
    assert c.call("PEXPIREAT", "ttl", "32503680000000") == 1


def observe(c, key="vs"):
    names = sorted(c.call("VRANGE", key, "-", "+"))
    return {
        "info": c.call_raw("VINFO", key),
        "emb": [c.call_raw("VEMB", key, n) for n in names] + [c.call_raw("VEMB", key, n, "RAW") for n in names],
        "attrs": [c.call_raw("VGETATTR", key, n) for n in names],
        "sim": c.call_raw("VSIM", key, "ELE", "el1", "COUNT", "60", "WITHSCORES", "WITHATTRIBS"),
        "filtered": c.call_raw("VSIM", key, "VALUES", "5", "1", "2", "3", "4", "5", "FILTER", ".tag == 't1'",
                               "WITHSCORES"),
        "links": c.call_raw("VLINKS", key, "el2", "WITHSCORES"),
    }


def test_save_restart_and_dump_restore_round_trip(tmp_path):
    launch = restart_launcher(tmp_path)
    srv = launch()
    try:
        with srv.connect() as c:
            fill(c)
            before = observe(c)
            assert c.call("PEXPIRETIME", "ttl") == 32503680000000
            # DUMP and RESTORE into another key give the same answers.
            payload = c.call("DUMP", "vs")
            assert c.call_raw("RESTORE", "copy", "0", payload) == OK
            assert observe(c, "copy") == before
            assert c.call_raw("SAVE") == OK
        srv.kill()
        srv = launch()
        with srv.connect() as c:
            assert observe(c) == before
            assert observe(c, "copy") == before
            assert c.call("PEXPIRETIME", "ttl") == 32503680000000
            assert c.call_raw("TYPE", "vs") == b"+vectorset\r\n"
            # The loaded set takes new elements with its own dimension and metric.
            assert c.call_raw("VADD", "vs", "VALUES", "1", "1", "x") == err(
                "ERR Vector dimension mismatch - got 1 but set has 5")
            assert c.call_raw("VADD", "vs", "DISTANCE", "L2", "VALUES", "5", "1", "1", "1", "1", "1", "x") == err(
                "ERR asked distance mismatch with existing vector set")
    finally:
        assert srv.stop() == 0
