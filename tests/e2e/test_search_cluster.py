"""FT.SEARCH over a cluster of three masters on loopback: an index made on
one master reaches the others, documents land in the slots of all three,
and a search sent to any master answers from every master's documents, in
one order, with the client's own paging and reply options."""
import struct

import pytest

import cluster_rig
from cluster_client import ClusterClient, key_slot
from resp_client import Error

SCHEMA = ("SCHEMA", "title", "TEXT", "price", "NUMERIC", "tags", "TAG", "v", "VECTOR", "FLAT", "6", "TYPE",
          "FLOAT32", "DIM", "2", "DISTANCE_METRIC", "L2")
COUNT = 12


def vec(x, y):
    return struct.pack("<2f", x, y)


def owner(share, key):
    return key_slot(key) // share


@pytest.fixture(scope="module")
def masters(tmp_path_factory):
    with cluster_rig.running(tmp_path_factory.mktemp("search-cluster"), 3) as rig:
        rig.meet_all()
        rig.assign_slots(rig.nodes)
        rig.wait_ok()
        a = rig.nodes[0]
        assert a.call("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "doc:", *SCHEMA) == "OK"
        for node in rig.nodes:
            assert node.call("FT._LIST") == [b"idx"]
        with ClusterClient("127.0.0.1", a.port) as cc:
            for i in range(COUNT):
                key = f"doc:{i}"
                tags = "even" if i % 2 == 0 else "odd"
                assert cc.call("HSET", key, "title", f"word{i} common", "price", str(i), "tags", tags,
                               "v", vec(i, 0)) == 4
        # Every master holds some of the documents.
        share = cluster_rig.SLOTS // 3
        assert {min(owner(share, f"doc:{i}"), 2) for i in range(COUNT)} == {0, 1, 2}
        yield rig.nodes


def test_every_master_answers_from_all_documents(masters):
    everything = sorted(f"doc:{i}".encode() for i in range(COUNT))
    for node in masters:
        reply = node.call("FT.SEARCH", "idx", "*", "NOCONTENT", "LIMIT", "0", "100")
        assert reply[0] == COUNT
        assert sorted(reply[1:]) == everything


@pytest.mark.parametrize("args, expected", [
    # The client's offset applies to the merged order, not to each master's.
    (("*", "SORTBY", "price", "LIMIT", "3", "4", "NOCONTENT", "WITHSORTKEYS"),
     [COUNT, b"doc:3", b"#3", b"doc:4", b"#4", b"doc:5", b"#5", b"doc:6", b"#6"]),
    (("@tags:{odd}", "SORTBY", "price", "DESC", "LIMIT", "0", "2", "RETURN", "1", "price"),
     [COUNT // 2, b"doc:11", [b"price", b"11"], b"doc:9", [b"price", b"9"]]),
    # The masters send scores for the merge; the client asked for none.
    (("@price:[2 4]", "SORTBY", "price", "NOCONTENT"), [3, b"doc:2", b"doc:3", b"doc:4"]),
    (("*", "LIMIT", "0", "0"), [COUNT]),
    # The nearest over all masters; equal distances in key order.
    (("*=>[KNN 3 @v $b]", "PARAMS", "2", "b", vec(4, 0.5), "RETURN", "1", "__v_score"),
     [3, b"doc:4", [b"__v_score", b"0.25"], b"doc:3", [b"__v_score", b"1.25"], b"doc:5", [b"__v_score", b"1.25"]]),
    # SORTBY orders the k nearest over all masters; it does not pick them.
    (("*=>[KNN 3 @v $b]", "PARAMS", "2", "b", vec(4, 0.5), "SORTBY", "price", "DESC", "LIMIT", "0", "2",
      "NOCONTENT"),
     [3, b"doc:5", b"doc:4"]),
])
def test_the_merged_page_is_the_same_on_every_master(masters, args, expected):
    for node in masters:
        assert node.call("FT.SEARCH", "idx", *args) == expected


def test_resp3_gets_the_merged_page_as_a_map(masters):
    with masters[1].connect() as c:
        c.call("HELLO", "3")
        reply = c.call("FT.SEARCH", "idx", "@price:[0 1]", "SORTBY", "price", "WITHSCORES", "NOCONTENT")
        assert reply[b"total_results"] == 2
        assert [r[b"id"] for r in reply[b"results"]] == [b"doc:0", b"doc:1"]
        assert all(b"score" in r for r in reply[b"results"])


def test_a_return_field_named_limit_reaches_the_masters(masters):
    for node in masters:
        reply = node.call("FT.SEARCH", "idx", "@price:[7 7]", "RETURN", "2", "title", "limit")
        assert reply == [1, b"doc:7", [b"title", b"word7 common"]]


def test_a_profiled_search_counts_every_masters_documents(masters):
    reply = masters[2].call("FT.PROFILE", "idx", "SEARCH", "QUERY", "@tags:{even}", "NOCONTENT")
    assert reply[0][0] == COUNT // 2
    shard = dict(zip(reply[1][1][0][::2], reply[1][1][0][1::2]))
    assert shard[b"Iterators profile"][-1] == COUNT // 2


def test_errors_of_the_search_come_back_as_they_are(masters):
    assert masters[1].call("FT.SEARCH", "idx", "@nosuch:x") == Error("Unknown field at offset 0 near nosuch")
    assert masters[2].call("FT.SEARCH", "nosuch", "*") == Error("SEARCH_INDEX_NOT_FOUND Index not found: nosuch")
    # Found by the search itself, here and on every other master alike.
    assert masters[0].call("FT.SEARCH", "idx", "*", "FILTER", "tags", "1", "2") == Error(
        "FILTER: `tags` is not a NUMERIC field of the index")
