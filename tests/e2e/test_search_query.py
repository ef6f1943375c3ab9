"""FT.SEARCH end to end: option and query errors, the matches of each kind
of clause, sorting, returned fields and highlighting, KNN, RESP3 pages,
timeouts, and the same replies whichever road a search takes."""
import math
import random
import struct
import time

import pytest

import cluster_rig
from cluster_client import key_slot
from resp_client import Error

SCHEMA = ("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "doc:", "SCHEMA", "title", "TEXT", "price", "NUMERIC",
          "tags", "TAG", "v", "VECTOR", "FLAT", "6", "TYPE", "FLOAT32", "DIM", "2", "DISTANCE_METRIC", "L2")
Z = b"\x00" * 8


def vec(*xs):
    return struct.pack("<%df" % len(xs), *xs)


def load_fixture(c):
    assert c.call(*SCHEMA) == "OK"
    docs = [
        ("doc:1", "Hello, world!", "10", "red", vec(0, 0)),
        ("doc:2", "running fast", "20", "blue", vec(3, 4)),
        ("doc:3", "quiet night", "5", "blue,green", vec(1, 0)),
    ]
    for key, title, price, tags, v in docs:
        assert c.call("HSET", key, "title", title, "price", price, "tags", tags, "v", v) == 4
    assert c.call("HSET", "other:1", "title", "hello") == 1


@pytest.fixture
def fixture_client(server):
    with server.connect() as c:
        load_fixture(c)
        yield c


def test_errors_are_the_systems_own_texts(fixture_client):
    c = fixture_client
    cases = [
        (("@price>=(10",), "Syntax error at offset 8 near (10"),
        (("@tags:{*}",), "Syntax error at offset 7 near *}"),
        (("@nosuch:x",), "Unknown field at offset 0 near nosuch"),
        ((" ".join(["w%d" % i for i in range(1025)]),), "Syntax error: the query is too long or nests too deep"),
        (("*", "LIMIT", "5", "1000001"), "LIMIT exceeds maximum of 1000000"),
        (("*", "LIMIT", "-1", "10"), "Bad arguments for LIMIT: expected a non-negative integer"),
        (("*", "FOO"), "Unknown argument `FOO` at position 3 for <main>"),
        (("*", "FILTER", "tags", "1", "2"), "FILTER: `tags` is not a NUMERIC field of the index"),
        (("*", "FILTER", "price", "abc", "10"), "FILTER: `abc` is not a number"),
        (("*", "FILTER", "price", "(", "10"), "FILTER: `` is not a number"),
        ((b"\xff",), "The query must be valid UTF-8"),
    ]
    for args, text in cases:
        assert c.call("FT.SEARCH", "idx", *args) == Error(text), args
    assert c.call("FT.SEARCH", "nope", "*") == Error("SEARCH_INDEX_NOT_FOUND Index not found: nope")
    assert c.call("FT.SEARCH", b"\xff", "*") == Error("SEARCH_INDEX_NOT_FOUND Index not found: ")
    # 1 024 clauses are the most a query may have, and still parse.
    reply = c.call("FT.SEARCH", "idx", " ".join(["w%d" % i for i in range(1024)]), "NOCONTENT")
    assert reply == [0]
    # The server is still there after every refusal.
    assert c.call("PING") == "PONG"


# (query and options, the RESP2 reply)
RESULTS = [
    (("@price:[10 20]", "NOCONTENT"), [2, b"doc:1", b"doc:2"]),
    (("-@tags:{blue}", "NOCONTENT"), [1, b"doc:1"]),
    (("%helo%", "NOCONTENT"), [1, b"doc:1"]),
    (("runs", "NOCONTENT"), [1, b"doc:2"]),
    (("runs", "VERBATIM", "NOCONTENT"), [0]),
    (("*", "SORTBY", "price", "DESC", "NOCONTENT", "WITHSORTKEYS"),
     [3, b"doc:2", b"#20", b"doc:1", b"#10", b"doc:3", b"#5"]),
    (("*", "SORTBY", "@price", "NOCONTENT", "LIMIT", "1", "1"), [3, b"doc:1"]),
    (("*", "SORTBY", "title", "NOCONTENT", "WITHSORTKEYS"),
     [3, b"doc:1", b"$hello, world!", b"doc:3", b"$quiet night", b"doc:2", b"$running fast"]),
    (("@tags:{blue}", "NOCONTENT", "LIMIT", "5", "10"), [2]),
    (("*", "FILTER", "price", "(5", "+inf", "NOCONTENT"), [2, b"doc:1", b"doc:2"]),
    (("@tags:{blue}", "FILTER", "price", "-inf", "(20", "NOCONTENT"), [1, b"doc:3"]),
    # Each bound of a range on its own, exclusive and inclusive.
    (("@price:[(5 10]", "NOCONTENT"), [1, b"doc:1"]),
    (("@price:[5 (10]", "NOCONTENT"), [1, b"doc:3"]),
    (("@price:[(5 (20]", "NOCONTENT"), [1, b"doc:1"]),
    (("@price>10", "NOCONTENT"), [1, b"doc:2"]),
    (("@price>=10", "NOCONTENT"), [2, b"doc:1", b"doc:2"]),
    (("@price<10", "NOCONTENT"), [1, b"doc:3"]),
    (("@price<=10", "NOCONTENT"), [2, b"doc:1", b"doc:3"]),
    (("*", "FILTER", "price", "5", "(10", "NOCONTENT"), [1, b"doc:3"]),
    (("*", "FILTER", "price", "(10", "20", "NOCONTENT"), [1, b"doc:2"]),
    (("*", "LIMIT", "0", "0"), [3]),
    (("hello", "RETURN", "1", "title", "HIGHLIGHT"), [1, b"doc:1", [b"title", b"<b>Hello</b>, world!"]]),
    (("hello", "RETURN", "3", "title", "AS", "t", "HIGHLIGHT", "TAGS", "[", "]"),
     [1, b"doc:1", [b"t", b"[Hello], world!"]]),
    (("running", "RETURN", "2", "title", "price", "HIGHLIGHT", "FIELDS", "1", "title"),
     [1, b"doc:2", [b"title", b"<b>running</b> fast", b"price", b"20"]]),
    (("@tags:{red}",), [1, b"doc:1", [b"price", b"10", b"tags", b"red", b"title", b"Hello, world!",
                                      b"v", vec(0, 0)]]),
    (("@tags:{red}", "RETURN", "2", "title", "nosuch", "SUMMARIZE", "FIELDS", "1", "title", "LEN", "3"),
     [1, b"doc:1", [b"title", b"Hello, world!"]]),
    (("@tags:{red}", "RETURN", "0"), [1, b"doc:1"]),
    (("*=>[KNN 3 @v $b]", "PARAMS", "2", "b", Z, "RETURN", "1", "__v_score"),
     [3, b"doc:1", [b"__v_score", b"0"], b"doc:3", [b"__v_score", b"1"], b"doc:2", [b"__v_score", b"25"]]),
    (("@tags:{blue}=>[KNN 1 @v $b AS d]", "PARAMS", "2", "b", Z, "RETURN", "2", "d", "price"),
     [1, b"doc:3", [b"d", b"1", b"price", b"5"]]),
    (("@v:[VECTOR_RANGE 2 $b]=>{$YIELD_DISTANCE_AS: dist}", "PARAMS", "2", "b", Z, "RETURN", "1", "dist"),
     [2, b"doc:1", [b"dist", b"0"], b"doc:3", [b"dist", b"1"]]),
]


def test_matches_orders_and_fields(fixture_client):
    for args, want in RESULTS:
        assert fixture_client.call("FT.SEARCH", "idx", *args) == want, args


# (the writes to the fixture's documents, the query, the RESP2 reply): a
# document is found by what it holds now, never by what it held before.
CHANGES = [
    ((("HSET", "doc:1", "tags", "green"),), "@tags:{red}", [0]),
    ((("HSET", "doc:1", "tags", "green"),), "@tags:{green}", [2, b"doc:1", b"doc:3"]),
    ((("HSET", "doc:3", "tags", "green"),), "@tags:{blue}", [1, b"doc:2"]),
    ((("HSET", "doc:1", "tags", "red,pink"), ("HSET", "doc:1", "tags", "pink")), "@tags:{red}", [0]),
    ((("HDEL", "doc:1", "tags"),), "@tags:{red}", [0]),
    ((("HSET", "doc:2", "price", "7"),), "@price:[20 20]", [0]),
    ((("HSET", "doc:2", "price", "7"),), "@price:[6 8]", [1, b"doc:2"]),
    ((("HSET", "doc:2", "title", "slow walk"),), "running", [0]),
    ((("HSET", "doc:2", "title", "slow walk"),), "walk", [1, b"doc:2"]),
]


def test_a_changed_document_is_found_by_its_new_values_only(server):
    with server.connect() as c:
        for writes, query, want in CHANGES:
            assert c.call("FLUSHALL") == "OK"
            load_fixture(c)
            for w in writes:
                c.call(*w)
            for page in ("ON", "OFF"):
                assert c.call("FT.DEBUG", "PAGE", "idx", page) == "OK"
                assert c.call("FT.SEARCH", "idx", query, "NOCONTENT") == want, (writes, query, page)


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def test_scores_of_a_known_corpus_follow_their_formulas(server):
    # Two documents of one word each: N = 2 documents, the query word in
    # df = 1 of them, tf = 1 time, every document of length 1, so the
    # average length L is 1. Constants in single precision, as scored.
    # VERBATIM: the word alone, without its stem as a second term.
    k1, k1_plus_1, b = f32(1.2), f32(2.2), f32(0.75)
    n, df, tf, dl, avg = 2, 1, 1, 1, 1.0
    idf2 = math.floor(math.log2((n + 1) / max(df, 1) + 1))  # 2 (N in place of N + 1 would give 1)
    idf = math.log((max(n, df) - df + 0.5) / (df + 0.5) + 1)
    k = k1 * (f32(dl * b) / avg + 0.25)
    cases = [
        ("TFIDF", tf * idf2 / tf),  # divided by the highest tf of the document, and a slop of 1
        ("TFIDF.DOCNORM", tf * idf2 / dl),
        ("BM25", tf / (k1 * (avg * 0.5 + 0.5) + tf) * idf2),
        ("BM25STD", idf * tf * k1_plus_1 / (k + tf)),
        ("DISMAX", tf),
    ]
    with server.connect() as c:
        assert c.call("FT.CREATE", "s", "ON", "HASH", "PREFIX", "1", "s:", "SCHEMA", "t", "TEXT") == "OK"
        assert c.call("HSET", "s:1", "t", "apple") == 1
        assert c.call("HSET", "s:2", "t", "pear") == 1
        for page in ("ON", "OFF"):
            assert c.call("FT.DEBUG", "PAGE", "s", page) == "OK"
            for scorer, want in cases:
                reply = c.call("FT.SEARCH", "s", "apple", "VERBATIM", "SCORER", scorer, "WITHSCORES", "NOCONTENT")
                assert reply[:2] == [1, b"s:1"], (scorer, reply)
                assert float(reply[2]) == pytest.approx(want, rel=1e-12), (page, scorer, reply[2], want)


# (a document's score field, the score's text): DOCSCORE answers the field
# read in single precision, so each value here is exact in one.
SCORE_TEXTS = [
    ("1180591620717411303424", b"1180591620717411300000"),  # 2^70: its shortest digits, then zeros
    ("-1180591620717411303424", b"-1180591620717411300000"),
    ("1208925819614629174706176", b"1.2089258196146292e+24"),  # 2^80: exponent = digits + 7
    ("4611686018427387904", b"4611686018427387904"),  # 2^62, the largest written as an integer
    ("9223372036854775808", b"9223372036854776000"),  # 2^63
    ("-3", b"-3"),
    ("0.375", b"0.375"),
    ("0.0078125", b"0.0078125"),  # 2^-7
    ("0.0009765625", b"9.765625e-4"),  # 2^-10
    ("inf", b"inf"),
    ("-0", b"-0"),
]


# (a document's score field, "__score" in an aggregation row): integers below
# 10^15 plainly, anything else in its shortest digits, never an exponent.
ROW_SCORE_TEXTS = [
    ("1180591620717411303424", b"1180591620717411300000"),  # 2^70: its shortest digits, then zeros
    ("-1180591620717411303424", b"-1180591620717411300000"),
    ("1208925819614629174706176", b"1208925819614629200000000"),  # 2^80
    ("4611686018427387904", b"4611686018427388000"),  # 2^62: past 10^15, shortest digits too
    ("67108864", b"67108864"),  # 2^26
    ("-3", b"-3"),
    ("0.375", b"0.375"),
    ("0.0009765625", b"0.0009765625"),  # 2^-10
    ("inf", b"inf"),
]


# Each road of a score to the client: its command, its table, and the reply
# that carries a score's text.
SCORE_ROADS = {
    "search": (("FT.SEARCH", "i", "@g:{x}", "WITHSCORES", "SCORER", "DOCSCORE", "NOCONTENT"), SCORE_TEXTS,
               lambda text: [1, b"d:1", text]),
    "aggregate": (("FT.AGGREGATE", "i", "@g:{x}", "ADDSCORES", "SCORER", "DOCSCORE"), ROW_SCORE_TEXTS,
                  lambda text: [1, [b"__score", text]]),
}


@pytest.mark.parametrize("road", SCORE_ROADS)
def test_document_scores_are_written_in_their_shortest_digits(server, road):
    command, table, carried = SCORE_ROADS[road]
    with server.connect() as c:
        assert c.call("FT.CREATE", "i", "ON", "HASH", "PREFIX", "1", "d:", "SCORE_FIELD", "sc",
                      "SCHEMA", "g", "TAG") == "OK"
        for value, text in table:
            c.call("HSET", "d:1", "g", "x", "sc", value)
            assert c.call(*command) == carried(text), value


def test_every_road_gives_the_same_bytes(fixture_client):
    c = fixture_client

    def replies():
        return [c.call_raw("FT.SEARCH", "idx", *args) for args, _ in RESULTS]

    normal = replies()
    assert c.call("FT.DEBUG", "PAGE", "idx", "OFF") == "OK"
    assert replies() == normal
    assert c.call("FT.DEBUG", "PAGE", "idx", "ON") == "OK"
    assert c.call("FT.DEBUG", "POSTINGS", "idx", "OFF") == "OK"
    assert replies() == normal


@pytest.mark.parametrize("tag_field", [True, False], ids=["planned", "text-only index"])
def test_text_pages_ranked_from_the_index_match_the_general_road(server, tag_field):
    # Documents of two weighted text fields, a tag and a score: a text query
    # ranks every match from the index and reads only its page; with the
    # page road off every match is read and scored. Both must give the same
    # bytes: the same scores, ties in key order, the same totals.
    rnd = random.Random(11)
    words = ["apple", "pear", "plum", "fig", "running", "runs", "kiwi", "lime"]
    with server.connect() as c:
        assert c.call("FT.CREATE", "r", "ON", "HASH", "PREFIX", "1", "r:", "SCORE", "0.5", "SCHEMA",
                      "body", "TEXT", "title", "TEXT", "WEIGHT", "3", *(["g", "TAG"] if tag_field else [])) == "OK"
        for i in range(300):
            body = " ".join(rnd.choice(words) for _ in range(rnd.randrange(1, 9)))
            fields = ["body", body, "g", "t%d" % (i % 3)]
            if i % 4 == 0:
                fields += ["title", rnd.choice(words)]
            c.call("HSET", "r:%03d" % i, *fields)
        c.call("HSET", "r:same1", "body", "apple", "g", "t0")
        c.call("HSET", "r:same0", "body", "apple", "g", "t0")
        queries = ["apple", "apple pear", "apple|plum", "running", "@title:fig", "\"apple pear\"", "~fig apple",
                   "@body:(kiwi|lime) pear", "nothing"]
        options = [("LIMIT", "0", "10"), ("LIMIT", "7", "5", "WITHSCORES"), ("WITHSCORES", "SCORER", "DISMAX"),
                   ("SCORER", "BM25STD.TANH", "WITHSCORES", "LIMIT", "0", "3"), ("SCORER", "TFIDF", "WITHSCORES"),
                   ("LIMIT", "290", "20", "NOCONTENT")]
        cases = [(q,) + o for q in queries for o in options]

        def replies():
            return [c.call_raw("FT.SEARCH", "r", *args) for args in cases]

        ranked = replies()
        assert c.call("FT.DEBUG", "PAGE", "r", "OFF") == "OK"
        assert replies() == ranked
        # Ties come in key order.
        assert c.call("FT.SEARCH", "r", "apple", "NOCONTENT", "LIMIT", "0", "1000")[1:].index(b"r:same0") < \
            c.call("FT.SEARCH", "r", "apple", "NOCONTENT", "LIMIT", "0", "1000")[1:].index(b"r:same1")


def test_resp3_page(fixture_client):
    c = fixture_client
    c.call("HELLO", "3")
    assert c.call("FT.SEARCH", "idx", "*", "LIMIT", "0", "0") == {
        b"attributes": [], b"format": b"STRING", b"results": [], b"total_results": 3, b"warning": []}
    assert c.call("FT.SEARCH", "idx", "@tags:{red}", "WITHSCORES", "SCORER", "DOCSCORE", "RETURN", "1", "price",
                  "WITHSORTKEYS") == {
        b"attributes": [], b"format": b"STRING", b"total_results": 1, b"warning": [],
        b"results": [{b"id": b"doc:1", b"score": 1.0, b"sortkey": None,
                      b"extra_attributes": {b"price": b"10"}, b"values": []}]}


def test_json_documents_come_back_whole_or_by_path(server):
    with server.connect() as c:
        assert c.call("FT.CREATE", "j", "ON", "JSON", "PREFIX", "1", "j:", "SCHEMA", "$.name", "AS", "name",
                      "TEXT", "$.n", "AS", "n", "NUMERIC") == "OK"
        assert c.call("JSON.SET", "j:1", "$", '{"name": "ann", "n": 3, "list": [1, "x"]}') == "OK"
        cases = [
            (("*",), [1, b"j:1", [b"$", b'{"name":"ann","n":3,"list":[1,"x"]}']]),
            (("*", "RETURN", "3", "$.list", "AS", "l"), [1, b"j:1", [b"l", b'[1,"x"]']]),
            (("*", "RETURN", "2", "name", "n"), [1, b"j:1", [b"name", b"ann", b"n", b"3"]]),
            (("ann", "RETURN", "1", "name", "HIGHLIGHT"), [1, b"j:1", [b"name", b"<b>ann</b>"]]),
        ]
        for args, want in cases:
            assert c.call("FT.SEARCH", "j", *args) == want, args


def test_knn_agrees_across_index_kinds_and_filters(server):
    rnd = random.Random(7)
    with server.connect() as c:
        for name, algo in (("flat", ("FLAT", "6")), ("hnsw", ("HNSW", "6"))):
            assert c.call("FT.CREATE", name, "ON", "HASH", "PREFIX", "1", "k:", "SCHEMA", "t", "TAG",
                          "v", "VECTOR", *algo, "TYPE", "FLOAT32", "DIM", "4", "DISTANCE_METRIC", "L2") == "OK"
        for i in range(499):
            c.send("HSET", "k:%d" % i, "t", "a" if i % 5 == 0 else "b", "v", vec(*[rnd.uniform(-1, 1) for _ in range(4)]))
        for _ in range(499):
            c.read()
        q = vec(0.1, -0.2, 0.3, 0.05)

        def nearest(index, query, k):
            return c.call("FT.SEARCH", index, query, "PARAMS", "2", "b", q, "NOCONTENT", "LIMIT", "0", str(k))

        flat = nearest("flat", "*=>[KNN 10 @v $b]", 10)
        assert flat[0] == 10
        assert nearest("hnsw", "*=>[KNN 10 @v $b]", 10) == flat
        filtered = nearest("flat", "@t:{a}=>[KNN 10 @v $b]", 10)
        assert filtered[0] == 10
        assert all(int(k.split(b":")[1]) % 5 == 0 for k in filtered[1:])
        for policy in ("", " HYBRID_POLICY ADHOC_BF"):
            assert nearest("hnsw", "@t:{a}=>[KNN 10 @v $b%s]" % policy, 10) == filtered, policy
        # A deleted hit never comes back.
        gone = flat[1]
        assert c.call("DEL", gone) == 1
        for index in ("flat", "hnsw"):
            again = nearest(index, "*=>[KNN 10 @v $b]", 10)
            assert gone not in again[1:], index
            assert again[1:10] == [k for k in flat[1:] if k != gone], index


def test_knn_neighbours_at_equal_distance_come_in_key_order(server):
    with server.connect() as c:
        for name, algo in (("flat", ("FLAT", "6")), ("hnsw", ("HNSW", "6"))):
            assert c.call("FT.CREATE", name, "ON", "HASH", "PREFIX", "1", "k:", "SCHEMA", "t", "TAG",
                          "v", "VECTOR", *algo, "TYPE", "FLOAT32", "DIM", "2", "DISTANCE_METRIC", "L2") == "OK"
        # Written in descending key order, so neither the insertion order nor
        # its reverse is the key order of the tied neighbours.
        ring = [("k:e", (0, -1)), ("k:d", (1, 0)), ("k:c", (-1, 0)), ("k:b", (0, 1)), ("k:a", (0, 2))]
        for key, xy in ring:
            assert c.call("HSET", key, "t", "a", "v", vec(*xy)) == 2
        want = [5, b"k:b", b"k:c", b"k:d", b"k:e", b"k:a"]
        for index in ("flat", "hnsw"):
            for query in ("*=>[KNN 5 @v $b]", "@t:{a}=>[KNN 5 @v $b]", "@t:{a}=>[KNN 5 @v $b HYBRID_POLICY ADHOC_BF]"):
                if index == "flat" and "HYBRID_POLICY" in query:
                    continue
                got = c.call("FT.SEARCH", index, query, "PARAMS", "2", "b", vec(0, 0), "NOCONTENT")
                assert got == want, (index, query)


def test_planned_knn_among_many_candidates(server):
    rnd = random.Random(11)
    with server.connect() as c:
        for name, algo in (("flat", ("FLAT", "6")), ("hnsw", ("HNSW", "6"))):
            assert c.call("FT.CREATE", name, "ON", "HASH", "PREFIX", "1", "k:", "SCHEMA", "t", "TAG",
                          "v", "VECTOR", *algo, "TYPE", "FLOAT32", "DIM", "4", "DISTANCE_METRIC", "L2") == "OK"
        for i in range(3000):
            c.send("HSET", "k:%d" % i, "t", "a" if i % 5 == 0 else "b", "v", vec(*[rnd.uniform(-1, 1) for _ in range(4)]))
        for _ in range(3000):
            c.read()
        q = vec(0.3, 0.3, -0.1, 0.0)

        def nearest(index, query):
            return c.call("FT.SEARCH", index, query, "PARAMS", "2", "b", q, "RETURN", "1", "__v_score")

        want = nearest("flat", "@t:{a}=>[KNN 10 @v $b]")
        assert want[0] == 10
        for policy in ("", " HYBRID_POLICY ADHOC_BF"):
            assert nearest("hnsw", "@t:{a}=>[KNN 10 @v $b%s]" % policy) == want, policy


def test_timeouts_fail_or_warn(server):
    with server.connect() as c:
        assert c.call("FT.CREATE", "big", "ON", "HASH", "PREFIX", "1", "b:", "SCHEMA", "t", "TEXT") == "OK"
        batch = 1000
        for start in range(0, 50000, batch):
            for i in range(start, start + batch):
                c.send("HSET", "b:%d" % i, "t", "word%d text%d" % (i, i % 97))
            for _ in range(batch):
                c.read()
        assert c.call("CONFIG", "SET", "search-on-timeout", "fail") == "OK"
        assert c.call("FT.SEARCH", "big", "%%wrd%%", "TIMEOUT", "1") == Error("Timeout limit was reached")
        assert c.call("CONFIG", "SET", "search-on-timeout", "return") == "OK"
        c.call("HELLO", "3")
        reply = c.call("FT.SEARCH", "big", "%%wrd%%", "TIMEOUT", "1", "NOCONTENT")
        assert reply[b"warning"] == [b"Timeout limit was reached"]


def test_expired_documents_are_neither_listed_nor_counted(fixture_client):
    c = fixture_client
    assert c.call("DEBUG", "SET-ACTIVE-EXPIRE", "0") == "OK"
    assert c.call("PEXPIRE", "doc:2", "1") == 1
    # Past its deadline but, with active expiry off, still stored and indexed.
    time.sleep(0.05)
    cases = [
        (("*", "SORTBY", "price", "NOCONTENT"), [2, b"doc:3", b"doc:1"]),
        (("@tags:{blue}", "NOCONTENT"), [1, b"doc:3"]),
        (("@price:[0 100]", "LIMIT", "0", "0"), [2]),
    ]
    for page in ("ON", "OFF"):
        assert c.call("FT.DEBUG", "PAGE", "idx", page) == "OK"
        for args, want in cases:
            assert c.call("FT.SEARCH", "idx", *args) == want, (page, args)


def test_documents_without_a_sort_value_come_last_either_way(server):
    with server.connect() as c:
        assert c.call("FT.CREATE", "s", "ON", "HASH", "PREFIX", "1", "s:", "SCHEMA", "n", "NUMERIC",
                      "name", "TEXT", "SORTABLE", "g", "TAG") == "OK"
        for key, fields in (("s:a", ("n", "10", "name", "Bob")), ("s:b", ("name", "alice")),
                            ("s:c", ("n", "2", "name", "10")), ("s:d", ("n", "abc", "name", "2")),
                            ("s:e", ("n", "-1.5",))):
            assert c.call("HSET", key, "g", "t", *fields) == 1 + len(fields) // 2
        cases = [
            (("SORTBY", "n"), [5, b"s:e", b"#-1.5", b"s:c", b"#2", b"s:a", b"#10", b"s:b", None, b"s:d", None]),
            (("SORTBY", "n", "DESC"), [5, b"s:a", b"#10", b"s:c", b"#2", b"s:e", b"#-1.5", b"s:b", None, b"s:d", None]),
            (("SORTBY", "name"), [5, b"s:c", b"$10", b"s:d", b"$2", b"s:b", b"$alice", b"s:a", b"$bob", b"s:e", None]),
            (("SORTBY", "name", "DESC"),
             [5, b"s:a", b"$bob", b"s:b", b"$alice", b"s:d", b"$2", b"s:c", b"$10", b"s:e", None]),
        ]
        for page in ("ON", "OFF"):
            assert c.call("FT.DEBUG", "PAGE", "s", page) == "OK"
            for query in ("*", "@g:{t}"):
                for args, want in cases:
                    got = c.call("FT.SEARCH", "s", query, *args, "NOCONTENT", "WITHSORTKEYS")
                    assert got == want, (page, query, args)


def test_documents_scored_minus_infinity_drop_out_where_scores_matter(server):
    with server.connect() as c:
        assert c.call("FT.CREATE", "i", "ON", "HASH", "PREFIX", "1", "d:", "SCORE_FIELD", "sc",
                      "SCHEMA", "t", "TEXT", "g", "TAG") == "OK"
        assert c.call("HSET", "d:1", "t", "a", "g", "x", "sc", "-inf") == 3
        assert c.call("HSET", "d:2", "t", "a", "g", "x", "sc", "0.5") == 3
        cases = [
            (("LIMIT", "0", "0"), [2]),
            ((), [1, b"d:2"]),
            (("SORTBY", "t"), [2, b"d:1", b"d:2"]),
            (("SORTBY", "t", "WITHSCORES"), [1, b"d:2", b"0.5"]),
            (("WITHSCORES",), [1, b"d:2", b"0.5"]),
        ]
        for args, want in cases:
            assert c.call("FT.SEARCH", "i", "@g:{x}", "NOCONTENT", "SCORER", "DOCSCORE", *args) == want, args


def test_hash_fields_past_their_deadline_are_not_returned(server):
    with server.connect() as c:
        assert c.call("FT.CREATE", "i", "ON", "HASH", "PREFIX", "1", "d:", "SCHEMA", "t", "TEXT", "g", "TAG") == "OK"
        assert c.call("DEBUG", "SET-ACTIVE-EXPIRE", "0") == "OK"
        assert c.call("HSET", "d:1", "t", "hello", "g", "x", "extra", "1") == 3
        assert c.call("HPEXPIRE", "d:1", "1", "FIELDS", "1", "extra") == [1]
        # Due, but still stored: active expiry is off.
        time.sleep(0.05)
        assert c.call("FT.SEARCH", "i", "@g:{x}") == [1, b"d:1", [b"g", b"x", b"t", b"hello"]]
        assert c.call("FT.SEARCH", "i", "hello", "RETURN", "2", "extra", "t") == [1, b"d:1", [b"t", b"hello"]]


def test_documents_of_slots_this_node_does_not_serve_are_never_returned(tmp_path):
    # One node owns every slot, then gives one back: its keys stay stored
    # and indexed here, but they are no longer this node's to answer for.
    with cluster_rig.running(tmp_path, 1) as rig:
        node = rig.nodes[0]
        rig.assign_slots([node])
        rig.wait_ok()
        with node.connect() as c:
            assert c.call("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "doc:", "SCHEMA", "n", "NUMERIC",
                          "t", "TAG") == "OK"
            for key, n in (("doc:{a}1", "1"), ("doc:{b}1", "2"), ("doc:{a}2", "3"), ("doc:{c}1", "4")):
                assert c.call("HSET", key, "n", n, "t", "x") == 2
            assert c.call("CLUSTER", "DELSLOTS", str(key_slot("a"))) == "OK"
            cases = [
                (("*", "SORTBY", "n", "NOCONTENT"), [2, b"doc:{b}1", b"doc:{c}1"]),
                (("@t:{x}", "NOCONTENT"), [2, b"doc:{b}1", b"doc:{c}1"]),
                (("@n:[0 10]", "LIMIT", "0", "0"), [2]),
            ]
            for page in ("ON", "OFF"):
                assert c.call("FT.DEBUG", "PAGE", "idx", page) == "OK"
                for args, want in cases:
                    assert c.call("FT.SEARCH", "idx", *args) == want, (page, args)
