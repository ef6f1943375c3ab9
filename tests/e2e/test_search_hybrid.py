"""FT.HYBRID end to end: a text query and a vector query on one index fused
by reciprocal rank or by a weighted sum, ordered, paged, with loaded fields,
an aggregation tail, and the errors of each step as exact replies."""
import random
import re
import struct
import time

import pytest

from resp_client import Error

SCHEMA = ("ON", "HASH", "PREFIX", "1", "doc:", "SCHEMA", "title", "TEXT", "price", "NUMERIC", "tags", "TAG",
          "v", "VECTOR", "FLAT", "6", "TYPE", "FLOAT32", "DIM", "2", "DISTANCE_METRIC", "L2")
Z = b"\x00" * 8
DOCS = {
    "doc:1": ("Hello, world!", "10", "red", (0, 0)),
    "doc:2": ("running fast", "20", "blue", (3, 4)),
    "doc:3": ("quiet night", "5", "blue,green", (1, 0)),
}
BASE = ("FT.HYBRID", "idx", "SEARCH", "hello", "VSIM", "@v", "$b")
PARAMS = ("PARAMS", "2", "b", Z)


def vec(*xs):
    return struct.pack("<%df" % len(xs), *xs)


def fill(c, name="idx", schema=SCHEMA):
    assert c.call("FT.CREATE", name, *schema) == "OK"
    for key, (title, price, tags, v) in DOCS.items():
        assert c.call("HSET", key, "title", title, "price", price, "tags", tags, "v", vec(*v)) == 4
    # Outside the prefix: never a hit of either leg.
    c.call("HSET", "other:1", "title", "hello", "v", vec(0, 0))


def rows(reply):
    """[(key, {field: value})] of a keyed reply, checking its count."""
    assert not isinstance(reply, Error), reply
    assert reply[0] == (len(reply) - 1) // 2
    out = []
    for key, fields in zip(reply[1::2], reply[2::2]):
        out.append((key.decode(), {k.decode(): v.decode() for k, v in zip(fields[::2], fields[1::2])}))
    return out


def hybrid(c, *extra):
    return c.call(*BASE, *extra, *PARAMS)


@pytest.fixture
def idx(server):
    with server.connect() as c:
        fill(c)
        yield c


def test_fusion_ranks_and_scores(idx):
    got = rows(hybrid(idx))
    assert [k for k, _ in got] == ["doc:1", "doc:3", "doc:2"]
    assert [f["hybrid_score"] for _, f in got] == ["0.032787", "0.016129", "0.015873"]
    assert [f["vsim_score"] for _, f in got] == ["0.000000", "1.000000", "25.000000"]
    # Only doc:1 matches the text; the others show a text score of zero.
    assert re.fullmatch(r"\d+\.\d{6}", got[0][1]["text_score"]) and got[0][1]["text_score"] != "0.000000"
    assert [f["text_score"] for _, f in got[1:]] == ["0.000000", "0.000000"]
    assert all(set(f) == {"hybrid_score", "text_score", "vsim_score"} for _, f in got)

    linear = rows(hybrid(idx, "COMBINE", "LINEAR", "4", "ALPHA", "0.7", "BETA", "0.3"))
    assert [(k, f["hybrid_score"]) for k, f in linear] == [
        ("doc:1", "1.000000"), ("doc:3", "0.288000"), ("doc:2", "0.000000")]


@pytest.mark.parametrize("extra, want", [
    # K bounds the vector leg; WINDOW bounds what each leg brings to fusion.
    (("VSIM", "@v", "$b", "KNN", "2", "K", "1"), [("doc:1", "0.032787")]),
    (("COMBINE", "RRF", "2", "WINDOW", "2", "CONSTANT", "0"), [("doc:1", "2.000000"), ("doc:3", "0.500000")]),
    (("COMBINE", "RRF", "2", "WINDOW", "0"), []),
    (("LIMIT", "0", "0"), []),
    (("LIMIT", "1", "1"), [("doc:3", "0.016129")]),
    # SORTBY the fused score ascending: lowest first.
    (("SORTBY", "1", "@hybrid_score"), [("doc:2", "0.015873"), ("doc:3", "0.016129"), ("doc:1", "0.032787")]),
    (("SORTBY", "1", "vsim_score", "DESC"), [("doc:2", "0.015873"), ("doc:3", "0.016129"), ("doc:1", "0.032787")]),
    # A document field read as a number.
    (("SORTBY", "1", "@price", "DESC"), [("doc:2", "0.015873"), ("doc:1", "0.032787"), ("doc:3", "0.016129")]),
    (("SORTBY", "1", "price", "ASC", "LIMIT", "0", "1"), [("doc:3", "0.016129")]),
    (("NOSORT",), [("doc:1", "0.032787"), ("doc:3", "0.016129"), ("doc:2", "0.015873")]),
])
def test_window_k_limit_and_sorting(idx, extra, want):
    assert [(k, f["hybrid_score"]) for k, f in rows(hybrid(idx, *extra))] == want


def test_a_field_missing_from_some_documents_sorts_as_minus_infinity(idx):
    idx.call("HDEL", "doc:2", "price")
    order = lambda *d: [k for k, _ in rows(hybrid(idx, "SORTBY", "1", "price", *d))]
    assert order("DESC") == ["doc:1", "doc:3", "doc:2"]
    assert order("ASC") == ["doc:2", "doc:3", "doc:1"]


def test_a_hash_field_past_its_own_deadline_is_neither_loaded_nor_sorted_on(idx):
    # With active expiry off, and no hash command touching doc:2, the due
    # field stays stored (and indexed) but no read shows it; FT.SEARCH and
    # FT.AGGREGATE read it the same way.
    assert idx.call("DEBUG", "SET-ACTIVE-EXPIRE", "0") == "OK"
    assert idx.call("HPEXPIRE", "doc:2", "1", "FIELDS", "1", "price") == [1]
    time.sleep(0.05)
    prices = lambda reply: [(k, f.get("price")) for k, f in rows(reply)]
    for direction, want in (("DESC", [("doc:1", "10"), ("doc:3", "5"), ("doc:2", None)]),
                            ("ASC", [("doc:2", None), ("doc:3", "5"), ("doc:1", "10")])):
        assert prices(hybrid(idx, "SORTBY", "1", "price", direction, "LOAD", "2", "@title", "@price")) == want
    everything = dict(rows(hybrid(idx, "LOAD", "*")))["doc:2"]
    assert "price" not in everything and everything["title"] == "running fast"
    assert idx.call("FT.SEARCH", "idx", "@tags:{blue}", "SORTBY", "price", "DESC", "RETURN", "1", "price") == [
        2, b"doc:3", [b"price", b"5"], b"doc:2", []]
    assert idx.call("FT.AGGREGATE", "idx", "@tags:{blue}", "LOAD", "2", "@__key", "@price",
                    "SORTBY", "2", "@price", "DESC") == [2, [b"__key", b"doc:3", b"price", b"5"], [b"__key", b"doc:2"]]


def test_score_names_and_load(idx):
    got = rows(hybrid(idx, "COMBINE", "RRF", "2", "YIELD_SCORE_AS", "fused", "VSIM", "@v", "$b",
                      "YIELD_SCORE_AS", "dist", "SORTBY", "1", "dist", "DESC", "LOAD", "3", "@title", "fused", "nosuch"))
    assert got == [
        ("doc:2", {"fused": "0.015873", "text_score": "0.000000", "dist": "25.000000", "title": "running fast"}),
        ("doc:3", {"fused": "0.016129", "text_score": "0.000000", "dist": "1.000000", "title": "quiet night"}),
        ("doc:1", {"fused": "0.032787", "text_score": got[2][1]["text_score"], "dist": "0.000000",
                   "title": "Hello, world!"}),
    ]
    # The default name no longer names a score: it is a document field, absent everywhere.
    assert [k for k, _ in rows(hybrid(idx, "COMBINE", "RRF", "2", "YIELD_SCORE_AS", "fused",
                                      "SORTBY", "1", "hybrid_score", "DESC"))] == ["doc:1", "doc:3", "doc:2"]

    everything = dict(rows(hybrid(idx, "LOAD", "*", "LIMIT", "0", "1")))["doc:1"]
    assert everything["title"] == "Hello, world!" and everything["price"] == "10" and everything["tags"] == "red"
    assert everything["v"] == vec(0, 0).decode() and everything["hybrid_score"] == "0.032787"
    assert rows(hybrid(idx, "LOAD", "0", "LIMIT", "0", "1"))[0][1].keys() == {"hybrid_score", "text_score",
                                                                               "vsim_score"}


def test_aliases_hnsw_and_resp3(server):
    with server.connect() as c:
        hnsw = SCHEMA[:14] + ("HNSW", "8", "TYPE", "FLOAT32", "DIM", "2", "DISTANCE_METRIC", "L2", "EF_RUNTIME", "5")
        fill(c, "h", hnsw)
        assert c.call("FT.ALIASADD", "al", "h") == "OK"
        want = [("doc:1", "0.032787"), ("doc:3", "0.016129"), ("doc:2", "0.015873")]
        reply = c.call("FT.HYBRID", "al", *BASE[2:], "KNN", "2", "EF_RUNTIME", "1", *PARAMS)
        assert [(k, f["hybrid_score"]) for k, f in rows(reply)] == want
        c.call("HELLO", "3")
        assert rows(c.call("FT.HYBRID", "h", *BASE[2:], *PARAMS)) == rows(reply)
        assert c.call("FT.HYBRID", "h", "SEARCH", "nothing", "VSIM", "v", "$b", "LIMIT", "0", "0", *PARAMS) == [0]


@pytest.mark.parametrize("args, error", [
    (("FT.HYBRID", "idx", "SEARCH", "hello", "VSIM"), "ERR wrong number of arguments for 'ft.hybrid' command"),
    (BASE + ("foo",) + PARAMS, "ERR unknown FT.HYBRID token 'FOO'"),
    (BASE + ("PARAMS", "2", "c", Z), "ERR PARAMS does not contain VSIM param 'b'"),
    (("FT.HYBRID", "nosuch") + BASE[2:] + PARAMS, "SEARCH_INDEX_NOT_FOUND Index not found: nosuch"),
    # The field is found by its name, not by an AS attribute, and must be a VECTOR.
    (("FT.HYBRID", "idx", "SEARCH", "hello", "VSIM", "@title", "$b") + PARAMS, "ERR no such vector field 'title'"),
    (BASE + ("PARAMS", "2", "b", b"\x00" * 7), "ERR vector param wrong size: expected 8 bytes, got 7"),
    (("FT.HYBRID", "idx", "SEARCH", "@price>=(10", "VSIM", "@v", "$b") + PARAMS, "Syntax error at offset 8 near (10"),
    (("FT.HYBRID", "idx", "SEARCH", "@nosuch:x", "VSIM", "@v", "$b") + PARAMS, "Unknown field at offset 0 near nosuch"),
    (("FT.HYBRID", "idx", "SEARCH", b"\xff", "VSIM", "@v", "$b") + PARAMS, "ERR argument must be valid UTF-8"),
])
def test_errors(idx, args, error):
    assert idx.call(*args) == Error(error)


def test_hostile_input_never_breaks_the_server(idx):
    words = [b"SEARCH", b"VSIM", b"@v", b"$b", b"KNN", b"K", b"-1", b"COMBINE", b"RRF", b"LINEAR", b"WINDOW",
             b"18446744073709551615", b"18446744073709551616", b"LIMIT", b"LOAD", b"*", b"SORTBY", b"PARAMS", b"2",
             b"b", Z, b"APPLY", b"GROUPBY", b"FILTER", b"YIELD_SCORE_AS", b"", b"\xff", b"nan", b"inf", b"1e308"]
    rng = random.Random(11)
    for _ in range(300):
        args = [rng.choice(words) for _ in range(rng.randrange(4, 16))]
        reply = idx.call("FT.HYBRID", "idx", *args)
        assert isinstance(reply, (Error, list)), reply
    assert idx.call("PING") == "PONG"


def test_aggregation_tail(idx):
    # APPLY keeps "__key", so the reply stays keyed; the PARAMS after the
    # tail's words still carries the query vector.
    got = rows(hybrid(idx, "APPLY", "@vsim_score * 2", "AS", "twice"))
    assert [(k, f["twice"]) for k, f in got] == [("doc:1", "0"), ("doc:3", "2"), ("doc:2", "50")]
    # LIMIT and SORTBY inside the tail are pipeline steps, after FT.HYBRID's own paging.
    got = rows(hybrid(idx, "LIMIT", "0", "2", "FILTER", "@vsim_score > 0.5", "SORTBY", "2", "@hybrid_score", "ASC"))
    assert [k for k, _ in got] == ["doc:3"]
    got = rows(hybrid(idx, "APPLY", "1", "AS", "one", "LIMIT", "1", "5"))
    assert [k for k, _ in got] == ["doc:3", "doc:2"]

    # GROUPBY drops the key: keyless rows, nested values as JSON replies.
    assert hybrid(idx, "GROUPBY", "0", "REDUCE", "COUNT", "0", "AS", "n") == [1, [b"n", b"3"]]
    for proto in ("2", "3"):
        idx.call("HELLO", proto)
        reply = hybrid(idx, "GROUPBY", "1", "@text_score", "REDUCE", "TOLIST", "1", "@vsim_score", "AS", "l",
                       "SORTBY", "2", "@text_score", "ASC")
        assert reply[0] == 2 and len(reply) == 3, reply
        zero = dict(zip(reply[1][::2], reply[1][1::2]))
        assert zero[b"text_score"] == b"0.000000"
        assert sorted(zero[b"l"]) == [b"1.000000", b"25.000000"]
    # A tail that keeps nothing answers the count 0.
    assert hybrid(idx, "FILTER", "@vsim_score > 100") == [0]


def test_json_index_names_fields_by_path_and_loads_by_attribute(server):
    with server.connect() as c:
        assert c.call("FT.CREATE", "j", "ON", "JSON", "PREFIX", "1", "j:", "SCHEMA", "$.t", "AS", "t", "TEXT",
                      "$.n", "NUMERIC", "$.v", "AS", "vv", "VECTOR", "FLAT", "6", "TYPE", "FLOAT32", "DIM", "2",
                      "DISTANCE_METRIC", "L2") == "OK"
        assert c.call("JSON.SET", "j:1", "$", '{"t":"hello there","n":3,"v":[1,0]}') == "OK"
        assert c.call("JSON.SET", "j:2", "$", '{"t":"other","n":7,"v":[0,0]}') == "OK"
        query = ("FT.HYBRID", "j", "SEARCH", "hello", "VSIM")
        # The vector field is named by its path, not by its AS attribute.
        assert c.call(*query, "@vv", "$b", *PARAMS) == Error("ERR no such vector field 'vv'")
        got = rows(c.call(*query, "@$.v", "$b", "LOAD", "*", "SORTBY", "1", "$.n", "DESC", *PARAMS))
        assert [k for k, _ in got] == ["j:2", "j:1"]
        assert {k: (f["t"], f["$.n"]) for k, f in got} == {"j:1": ("hello there", "3"), "j:2": ("other", "7")}
        assert "$.t" not in got[0][1] and "vv" in got[0][1]
        # LOAD by attribute reads the field's path; LOAD by path reads it too.
        got = rows(c.call(*query, "@$.v", "$b", "LOAD", "2", "@t", "$.t", "LIMIT", "0", "1", *PARAMS))
        assert got[0][0] == "j:1" and got[0][1]["t"] == got[0][1]["$.t"] == "hello there"
