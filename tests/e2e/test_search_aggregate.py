"""FT.AGGREGATE through the real server: the request's options and their
errors in order, the document rows and the pipeline over them, KNN
narrowing, cursors, and FT.PROFILE's AGGREGATE road."""
import struct

import pytest

from resp_client import Error

SCHEMA = ("SCHEMA", "title", "TEXT", "price", "NUMERIC", "tags", "TAG", "v", "VECTOR", "FLAT", "6", "TYPE",
          "FLOAT32", "DIM", "2", "DISTANCE_METRIC", "L2")


def vec(x, y):
    return struct.pack("<2f", x, y)


@pytest.fixture
def docs(client):
    assert client.call("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "doc:", *SCHEMA) == "OK"
    client.call("HSET", "doc:1", "title", "Hello, world!", "price", "10", "tags", "red", "v", vec(0, 0))
    client.call("HSET", "doc:2", "title", "running fast", "price", "20", "tags", "blue", "v", vec(3, 4))
    client.call("HSET", "doc:3", "title", "quiet night", "price", "5", "tags", "blue,green", "v", vec(1, 0))
    return client


@pytest.mark.parametrize("args, expected", [
    (("*", "LOAD", "1", "@price", "SORTBY", "2", "@price", "DESC"),
     [3, [b"price", b"20"], [b"price", b"10"], [b"price", b"5"]]),
    (("*", "LOAD", "1", "@price", "FILTER", "@price > 6", "SORTBY", "2", "@price", "DESC"),
     [2, [b"price", b"20"], [b"price", b"10"]]),
    (("*", "LOAD", "1", "@price", "FILTER", "@price > 10", "SORTBY", "2", "@price", "DESC"),
     [1, [b"price", b"20"]]),
    (("*", "LOAD", "1", "@price", "FILTER", "@price >= 10", "SORTBY", "2", "@price", "DESC"),
     [2, [b"price", b"20"], [b"price", b"10"]]),
    (("*", "LOAD", "1", "@price", "FILTER", "@price < 10", "SORTBY", "2", "@price", "DESC"),
     [1, [b"price", b"5"]]),
    (("*", "LOAD", "1", "@price", "FILTER", "@price <= 10", "SORTBY", "2", "@price", "DESC"),
     [2, [b"price", b"10"], [b"price", b"5"]]),
    (("*", "GROUPBY", "0", "REDUCE", "SUM", "1", "@price", "AS", "s", "REDUCE", "AVG", "1", "@price", "AS", "a",
      "REDUCE", "QUANTILE", "2", "@price", "0.5", "AS", "q"),
     [1, [b"a", b"11.666667", b"q", b"10", b"s", b"35"]]),
    # The sample deviation of 10, 20 and 5: mean 35/3, squares summing to
    # 350/3, divided by k - 1 = 2: sqrt(175/3) = 7.637626 (by k it would be
    # 6.236096).
    (("*", "GROUPBY", "0", "REDUCE", "STDDEV", "1", "@price", "AS", "d"), [1, [b"d", b"7.637626"]]),
    (("@tags:{blue}", "GROUPBY", "0", "REDUCE", "STDDEV", "1", "@price", "AS", "d"), [1, [b"d", b"10.606602"]]),
    (("@price:[10 10]", "APPLY", "@price/4", "AS", "q", "APPLY", "7 % -3", "AS", "m", "APPLY", "1/0", "AS", "z",
      "APPLY", "0.1 + 0.2", "AS", "f"),
     [1, [b"q", b"2.5", b"m", b"1", b"z", b"", b"f", b"0.30000000000000004"]]),
    (("@price:[10 10]", "APPLY", "timefmt(0)", "AS", "t"), [1, [b"t", b"1970-01-01T00:00:00Z"]]),
    # A query on the postings; GROUPBY by a tag's whole text.
    (("@tags:{blue}", "GROUPBY", "1", "@tags", "REDUCE", "COUNT", "0", "AS", "n", "SORTBY", "2", "@tags", "ASC"),
     [2, [b"n", b"1", b"tags", b"blue"], [b"n", b"1", b"tags", b"blue,green"]]),
    (("*", "GROUPBY", "1", "@tags", "REDUCE", "FIRST_VALUE", "4", "@title", "BY", "@price", "DESC", "AS", "f",
      "SORTBY", "2", "@tags", "ASC"),
     [3, [b"f", b"running fast", b"tags", b"blue"], [b"f", b"quiet night", b"tags", b"blue,green"],
      [b"f", b"Hello, world!", b"tags", b"red"]]),
    # A GROUPBY word that is no step: whole-row output of document rows.
    (("@price:[5 5]", "APPLY", "1", "AS", "GROUPBY"),
     [1, [b"GROUPBY", b"1", b"price", b"5", b"tags", b"blue,green", b"title", b"quiet night"]]),
    # The k nearest only, nearest first, each with its distance.
    (("*=>[KNN 2 @v $b]", "PARAMS", "2", "b", vec(0.75, 0), "LOAD", "2", "@price", "@__v_score"),
     [2, [b"price", b"5", b"__v_score", b"0.0625"], [b"price", b"10", b"__v_score", b"0.5625"]]),
    (("@tags:{blue}=>[KNN 5 @v $b AS d]", "PARAMS", "2", "b", vec(0, 0), "LOAD", "1", "d"),
     [2, [b"d", b"1"], [b"d", b"25"]]),
    # ADDSCORES, found anywhere, puts "__score" first.
    (("@title:hello", "SCORER", "DOCSCORE", "LOAD", "1", "@price", "ADDSCORES"),
     [1, [b"__score", b"1", b"price", b"10"]]),
    (("@price:[20 20]", "LOAD", "2", "@__key", "ADDSCORES", "SCORER", "HAMMING"),
     [1, [b"__score", b"0", b"__key", b"doc:2"]]),
    # Options only count where a clause begins: a LOAD field called LANGUAGE
    # or TIMEOUT is a field.
    (("@price:[5 5]", "LOAD", "2", "LANGUAGE", "TIMEOUT"), [1, []]),
    (("@price:[5 5]", "VERBATIM", "LANGUAGE", "german", "TIMEOUT", "0", "DIALECT", "2", "LOAD", "1", "@title"),
     [1, [b"title", b"quiet night"]]),
    (("@price:[5 5]", "LOAD", "*"),
     [1, [b"price", b"5", b"tags", b"blue,green", b"title", b"quiet night"]]),
    (("@tags:{nosuch}", "LOAD", "1", "@price"), [0]),
])
def test_rows_and_the_pipeline(docs, args, expected):
    assert docs.call("FT.AGGREGATE", "idx", *args) == expected


def test_every_document_of_the_index_makes_a_row(docs):
    docs.call("HSET", "other:1", "price", "1")
    reply = docs.call("FT.AGGREGATE", "idx", "*", "LOAD", "1", "@__key")
    assert reply[0] == 3
    assert sorted(reply[1:]) == [[b"__key", b"doc:1"], [b"__key", b"doc:2"], [b"__key", b"doc:3"]]


def test_fields_that_are_not_text_are_left_out_and_keys_keep_their_bytes(docs):
    assert docs.call("HSET", b"doc:\xfe", "price", "7", "raw", b"\xff\xfe", "ok", "yes") == 3
    reply = docs.call("FT.AGGREGATE", "idx", "@price:[7 7]", "LOAD", "*")
    assert reply == [1, [b"ok", b"yes", b"price", b"7"]]
    reply = docs.call("FT.AGGREGATE", "idx", "@price:[7 7]", "LOAD", "2", "@__key", "raw")
    assert reply == [1, [b"__key", b"doc:\xfe"]]


def test_a_document_field_cannot_pose_as_the_key_or_the_score(docs):
    docs.call("HSET", "doc:9", "price", "9", "__key", "doc:1", "__score", "99", "v", vec(0.5, 0))
    reply = docs.call("FT.AGGREGATE", "idx", "@price:[9 9]", "LOAD", "1", "@__key", "ADDSCORES", "SCORER", "DOCSCORE")
    assert reply == [1, [b"__score", b"1", b"__key", b"doc:9"]]
    # KNN measures the row's own key: doc:9 at 0.25, not doc:1's vector.
    reply = docs.call("FT.AGGREGATE", "idx", "@price:[9 9]=>[KNN 1 @v $b]", "PARAMS", "2", "b", vec(0, 0), "LOAD",
                      "2", "@__key", "@__v_score")
    assert reply == [1, [b"__key", b"doc:9", b"__v_score", b"0.25"]]


def test_a_leading_limit_gives_the_rows_the_whole_list_would(docs):
    for i in range(4, 40):
        docs.call("HSET", f"doc:{i}", "price", str(i), "title", f"t{i}", "extra", "x" * 20)
    whole = docs.call("FT.AGGREGATE", "idx", "*", "LOAD", "2", "@price", "@__key")
    assert whole[0] == 39
    for offset, count in [(0, 10), (5, 3), (38, 5), (39, 1), (0, 0)]:
        reply = docs.call("FT.AGGREGATE", "idx", "*", "LOAD", "2", "@price", "@__key", "LIMIT", str(offset), str(count))
        rows = whole[1 + offset:1 + offset + count]
        assert reply == [len(rows), *rows], (offset, count)
    # Fields read only by a later step still reach it.
    for args, expected in [
        (("APPLY", "@extra", "AS", "e"), [1, [b"e", b"x" * 20]]),
        (("FILTER", "@extra == 'nope'", "LOAD", "1", "@price"), [0]),
        (("SORTBY", "2", "@extra", "ASC", "LIMIT", "0", "1"), [1, [b"extra", b"x" * 20]]),
        (("GROUPBY", "1", "@extra", "REDUCE", "TOLIST", "1", "@title", "AS", "l"), [1, [b"extra", b"x" * 20, b"l", [b"t6"]]]),
    ]:
        assert docs.call("FT.AGGREGATE", "idx", "@price:[6 6]", *args) == expected, args


def test_a_late_selection_fails_or_warns_by_the_policy(server):
    with server.connect() as c:
        assert c.call("FT.CREATE", "big", "ON", "HASH", "PREFIX", "1", "b:", "SCHEMA", "t", "TEXT") == "OK"
        batch = 1000
        for start in range(0, 50000, batch):
            for i in range(start, start + batch):
                c.send("HSET", "b:%d" % i, "t", "word%d" % i, "n", str(i))
            for _ in range(batch):
                c.read()
        args = ("FT.AGGREGATE", "big", "*", "APPLY", "upper(@t)", "AS", "u", "SORTBY", "2", "@n", "DESC", "TIMEOUT", "1")
        assert c.call("CONFIG", "SET", "search-on-timeout", "fail") == "OK"
        assert c.call(*args) == Error("Timeout limit was reached")
        assert c.call("CONFIG", "SET", "search-on-timeout", "return") == "OK"
        c.call("HELLO", "3")
        reply = c.call(*args)
        assert reply[b"warning"] == [b"Timeout limit was reached"]
        assert reply[b"total_results"] < 50000
        # TIMEOUT 0: no deadline, whatever the setting says.
        assert c.call("CONFIG", "SET", "search-timeout", "1") == "OK"
        reply = c.call("FT.AGGREGATE", "big", "*", "APPLY", "upper(@t)", "AS", "u", "TIMEOUT", "0")
        assert reply[b"total_results"] == 50000 and reply[b"warning"] == []


ARITY = Error("ERR wrong number of arguments for 'ft.aggregate' command")


@pytest.mark.parametrize("args, expected", [
    (("idx",), ARITY),
    ((b"\xff", "*"), Error("ERR index name must be valid UTF-8")),
    (("idx", b"\xff"), Error("ERR query must be valid UTF-8")),
    (("nosuch", "*"), Error("SEARCH_INDEX_NOT_FOUND Index not found: nosuch")),
    (("idx", "*", "LANGUAGE", "klingon"), Error("No such language")),
    (("idx", "*", "LANGUAGE"), Error("No such language")),
    (("idx", "*", "SCORER", "NOPE"), Error("No such scorer NOPE")),
    (("idx", "*", "SCORER"), Error("No such scorer ")),
    (("idx", "@nosuch:x"), Error("Unknown field at offset 0 near nosuch")),
    (("idx", "*", "WITHCURSOR", "COUNT", "0"), Error("Bad arguments for COUNT: Expected a positive integer")),
    (("idx", "*", "WITHCURSOR", "COUNT"), Error("Bad arguments for COUNT: Expected a positive integer")),
    (("idx", "*", "WITHCURSOR", "MAXIDLE", "-5"), Error("Bad arguments for MAXIDLE: Expected a positive integer")),
    (("idx", "*", "TIMEOUT", "-1"), Error("Bad arguments for TIMEOUT: expected a non-negative integer")),
    (("idx", "*", "TIMEOUT"), Error("Bad arguments for TIMEOUT: expected a non-negative integer")),
    (("idx", "*=>[KNN 2 @price $b]", "PARAMS", "2", "b", vec(0, 0)), None),
    # An earlier problem hides a later one.
    (("idx", "*", "SCORER", "NOPE", "TIMEOUT", "-1"), Error("No such scorer NOPE")),
    (("idx", "@nosuch:x", "WITHCURSOR", "COUNT", "0"), Error("Unknown field at offset 0 near nosuch")),
])
def test_errors_in_their_order(docs, args, expected):
    reply = docs.call("FT.AGGREGATE", *args)
    if expected is None:
        assert isinstance(reply, Error), reply
    else:
        assert reply == expected


def test_a_cursor_gives_the_rows_in_batches(docs):
    first = docs.call("FT.AGGREGATE", "idx", "*", "LOAD", "1", "@price", "SORTBY", "2", "@price", "ASC", "WITHCURSOR",
                      "COUNT", "2")
    assert first[0] == [2, [b"price", b"5"], [b"price", b"10"]]
    cursor = first[1]
    assert cursor != 0
    assert docs.call("FT.CURSOR", "READ", "idx", str(cursor)) == [[1, [b"price", b"20"]], 0]
    assert docs.call("FT.CURSOR", "READ", "idx", str(cursor)) == Error("Cursor not found")
    # WITHCURSOR is found anywhere, also inside a LOAD list; a batch that
    # takes every row leaves no cursor.
    reply = docs.call("FT.AGGREGATE", "idx", "@price:[5 5]", "LOAD", "1", "withcursor")
    assert reply == [[1, []], 0]
    # LIMIT after WITHCURSOR is the pipeline's, the batch stays 1000.
    reply = docs.call("FT.AGGREGATE", "idx", "*", "WITHCURSOR", "LIMIT", "0", "2")
    assert reply[0][0] == 2 and reply[1] == 0


def test_profile_runs_the_aggregation(docs):
    reply = docs.call("FT.PROFILE", "idx", "AGGREGATE", "QUERY", "*", "LOAD", "1", "@price", "SORTBY", "2", "@price",
                      "ASC")
    assert reply[0] == [3, [b"price", b"5"], [b"price", b"10"], [b"price", b"20"]]
    shard = reply[1][1][0]
    profile = dict(zip(shard[::2], shard[1::2]))
    processors = [p[1] for p in profile[b"Result processors profile"]]
    assert b"Pager/Limiter" in processors
    assert docs.call("FT.PROFILE", "idx", "AGGREGATE", "QUERY", "*", "TIMEOUT", "-1") == Error(
        "Bad arguments for TIMEOUT: expected a non-negative integer")


def test_json_rows_are_named_by_alias_or_path(client):
    assert client.call("FT.CREATE", "j", "ON", "JSON", "PREFIX", "1", "j:", "SCHEMA", "$.n", "AS", "n", "NUMERIC",
                       "$.t", "TAG") == "OK"
    assert client.call("JSON.SET", "j:1", "$", '{"n":3,"t":"a","other":1}') == "OK"
    assert client.call("FT.AGGREGATE", "j", "*", "LOAD", "*") == [1, [b"$.t", b"a", b"n", b"3"]]
    # On a HASH index the hash field's own name stays, alias or not.
    assert client.call("FT.CREATE", "h", "ON", "HASH", "PREFIX", "1", "h:", "SCHEMA", "price", "AS", "p",
                       "NUMERIC") == "OK"
    client.call("HSET", "h:1", "price", "4")
    assert client.call("FT.AGGREGATE", "h", "*", "LOAD", "*") == [1, [b"price", b"4"]]


# The bus secret of the cluster, which a test needs to ask a shard as its
# coordinator does.
CLUSTER_SECRET = "aggregate"


@pytest.fixture(scope="module")
def masters(tmp_path_factory):
    import cluster_rig
    from cluster_client import ClusterClient, key_slot
    with cluster_rig.running(tmp_path_factory.mktemp("aggregate-cluster"), 3,
                             extra_args=["--cluster-bus-secret", CLUSTER_SECRET]) as rig:
        rig.meet_all()
        rig.assign_slots(rig.nodes)
        rig.wait_ok()
        assert rig.nodes[0].call("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "doc:", *SCHEMA) == "OK"
        with ClusterClient("127.0.0.1", rig.nodes[0].port) as cc:
            for i in range(12):
                assert cc.call("HSET", f"doc:{i}", "price", str(i), "tags", "even" if i % 2 == 0 else "odd",
                               "v", vec(i, 0)) == 3
        share = cluster_rig.SLOTS // 3
        assert {min(key_slot(f"doc:{i}") // share, 2) for i in range(12)} == {0, 1, 2}
        yield rig.nodes


@pytest.mark.parametrize("args, expected", [
    (("*", "LOAD", "1", "@price", "SORTBY", "2", "@price", "DESC", "LIMIT", "0", "3"),
     [3, [b"price", b"11"], [b"price", b"10"], [b"price", b"9"]]),
    (("*", "GROUPBY", "1", "@tags", "REDUCE", "COUNT", "0", "AS", "n", "REDUCE", "SUM", "1", "@price", "AS", "s",
      "SORTBY", "2", "@tags", "ASC"),
     [2, [b"n", b"6", b"s", b"30", b"tags", b"even"], [b"n", b"6", b"s", b"36", b"tags", b"odd"]]),
    # The k nearest of all masters' rows, nearest first.
    (("*=>[KNN 3 @v $b]", "PARAMS", "2", "b", vec(4.25, 0), "LOAD", "2", "@price", "@__v_score"),
     [3, [b"price", b"4", b"__v_score", b"0.0625"], [b"price", b"5", b"__v_score", b"0.5625"],
      [b"price", b"3", b"__v_score", b"1.5625"]]),
    (("@tags:{odd}", "LOAD", "1", "@price", "SORTBY", "2", "@price", "ASC", "WITHCURSOR", "COUNT", "4"),
     [[4, [b"price", b"1"], [b"price", b"3"], [b"price", b"5"], [b"price", b"7"]]]),
])
def test_every_master_aggregates_all_documents(masters, args, expected):
    for node in masters:
        reply = node.call("FT.AGGREGATE", "idx", *args)
        if isinstance(expected[0], list):
            assert reply[0] == expected[0] and reply[1] != 0
        else:
            assert reply == expected


def test_a_shard_answers_with_its_rows_before_any_step(masters):
    import re
    from conftest import scaled
    from node_proof import as_node
    node = masters[1]
    # The marks a coordinator sends before its request, as node sees them.
    with node.connect(timeout=scaled(10)) as monitor:
        assert monitor.call("MONITOR") == "OK"
        masters[0].call("FT.AGGREGATE", "idx", "*")
        while True:
            found = re.search(rb'"CLUSTER" "PEERMARKS"((?: "[^"]*")*)', monitor.read().encode())
            if found:
                marks = [m.decode() for m in re.findall(rb'"([^"]*)"', found.group(1))]
                break
    assert marks[0] == "REACH" and marks[2:] == ["TIMEOUT-FLAG", "1"], marks
    # A coordinator's connection, which proves it is masters[0]'s.
    with as_node(node, masters[0].id, CLUSTER_SECRET, "velmor-cluster-search") as shard:
        assert shard.call("CLUSTER", "PEERMARKS", *marks) == "OK"
        rows = shard.call("FT.AGGREGATE", "idx", "*", "LOAD", "1", "@price", "SORTBY", "2", "@price", "DESC",
                          "WITHCURSOR", "LIMIT", "0", "1")
    assert len(rows) == 2 and rows[1] == 0
    own = node.call("FT.AGGREGATE", "idx", "*", "LOAD", "1", "@__key")
    assert 0 < len(rows[0]) < 12
    for r in rows[0]:
        fields = dict(zip(r[::2], r[1::2]))
        assert fields[b"__key"] == b"doc:" + fields[b"price"]
    assert own[0] == 12


def test_resp3_gets_the_merged_rows_as_a_map(masters):
    with masters[2].connect() as c:
        c.call("HELLO", "3")
        reply = c.call("FT.AGGREGATE", "idx", "@tags:{odd}", "LOAD", "1", "@price", "SORTBY", "2", "@price", "ASC",
                       "LIMIT", "0", "2")
        assert reply[b"total_results"] == 2
        assert [r[b"extra_attributes"] for r in reply[b"results"]] == [{b"price": b"1"}, {b"price": b"3"}]
