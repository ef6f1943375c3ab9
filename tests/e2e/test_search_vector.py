"""HNSW vector fields end to end: the graph counts FT.INFO shows through
deletes and rewrites, compaction on request and once tombstones pile up,
the compaction thread, the memory an index's graph takes, and that a
dropped index gives all of it back."""
import os
import random
import struct

import pytest

from conftest import eventually, scaled
from resp_client import Error

HNSW2 = ("SCHEMA", "v", "VECTOR", "HNSW", "6", "TYPE", "FLOAT32", "DIM", "2", "DISTANCE_METRIC", "L2")


def info(c, name):
    reply = c.call("FT.INFO", name)
    assert not isinstance(reply, Error), reply
    return {k.decode(): v for k, v in zip(reply[::2], reply[1::2])}


def counts(c, name):
    i = info(c, name)
    return i["hnsw_live_count"], i["hnsw_tombstone_count"], i["hnsw_tombstone_ratio"]


def vec(*xs):
    return struct.pack("<%df" % len(xs), *xs)


def test_counts_follow_deletes_and_rewrites(server):
    with server.connect() as c:
        assert c.call("FT.CREATE", "h", "ON", "HASH", "PREFIX", "1", "h:", *HNSW2) == "OK"
        for i in (1, 2, 3):
            assert c.call("HSET", "h:%d" % i, "v", vec(i, i)) == 1
        assert counts(c, "h") == (b"3", b"0", b"0.0000")
        assert c.call("DEL", "h:1") == 1
        assert counts(c, "h") == (b"2", b"1", b"0.3333")
        assert c.call("DEL", "h:1") == 0
        assert counts(c, "h") == (b"2", b"1", b"0.3333")
        # A new vector for a document: its old node dies and the id comes straight back.
        assert c.call("HSET", "h:2", "v", vec(9, 9)) == 0
        assert counts(c, "h")[:2] == (b"2", b"1")
        assert c.call("HSET", "h:4", "v", vec(4, 4)) == 1
        assert counts(c, "h")[:2] == (b"3", b"0")


def test_debug_compact_rebuilds_and_logs(server):
    with server.connect() as c:
        assert c.call("FT.CREATE", "h", "ON", "HASH", "PREFIX", "1", "h:", *HNSW2) == "OK"
        for i in (1, 2, 3, 4):
            c.call("HSET", "h:%d" % i, "v", vec(i, 0))
        c.call("DEL", "h:4")
        assert c.call("FT.DEBUG", "COMPACT", "h", "v") == "OK"
        eventually(lambda: "HNSW compaction complete for 'h' field 'v': 3 live vectors" in server.log(),
                   "the compaction's log line")
        assert counts(c, "h") == (b"3", b"0", b"0.0000")
        # A dropped index is refused by the worker, not by the command.
        assert c.call("FT.DEBUG", "COMPACT", "h", "v") == "OK"
        eventually(lambda: server.log().count("HNSW compaction complete for 'h'") == 2, "the second rebuild")


def test_tombstones_past_a_fifth_queue_a_compaction(server):
    with server.connect() as c:
        for name, n in (("c", 320), ("d", 321)):
            assert c.call("FT.CREATE", name, "ON", "HASH", "PREFIX", "1", name + ":", *HNSW2) == "OK"
            for i in range(n):
                c.call("HSET", "%s:%d" % (name, i), "v", vec(i, i % 7))
            for i in range(64):
                assert c.call("DEL", "%s:%d" % (name, i)) == 1
        eventually(lambda: "HNSW compaction complete for 'c' field 'v': 256 live vectors" in server.log(),
                   "the rebuild of c")
        eventually(lambda: counts(c, "c")[:2] == (b"256", b"0"), "c's new graph")
        # 64 of 321 is under a fifth: d keeps its tombstones.
        assert counts(c, "d")[:2] == (b"257", b"64")
        assert "for 'd'" not in server.log()


def test_the_compaction_thread_runs_and_graph_blocks_are_counted(server):
    comm = set()
    for tid in os.listdir("/proc/%d/task" % server.proc.pid):
        with open("/proc/%d/task/%s/comm" % (server.proc.pid, tid)) as f:
            comm.add(f.read().strip())
    assert "hnsw-compaction" in comm
    # The fill below takes seconds under the sanitizers on a loaded machine.
    with server.connect(timeout=scaled(60)) as c:
        blob = vec(*([0.5] * 128))
        for i in range(2000):
            c.call("HSET", "m:%d" % i, "v", blob)

        def used():
            for line in c.call("INFO", "memory").decode().splitlines():
                if line.startswith("used_memory:"):
                    return int(line.split(":")[1])

        before = used()
        assert c.call("FT.CREATE", "m", "ON", "HASH", "PREFIX", "1", "m:", "SCHEMA", "v", "VECTOR", "HNSW", "6",
                      "TYPE", "FLOAT32", "DIM", "128", "DISTANCE_METRIC", "L2") == "OK"
        eventually(lambda: info(c, "m")["hnsw_live_count"] == b"2000", "the backfill", wait=30)
        # Blocks 0..7 hold ids 0..2039: 1,348,440 bytes at dim 128, M 16.
        assert used() - before >= 1348440


def test_a_written_blob_that_does_not_decode_takes_the_old_vector_out(server):
    # Each case writes one document with a good vector, then rewrites some of
    # its fields: the graph must hold a vector only while the hash does.
    cases = [
        ("blob one byte short", ("v", vec(1, 2)[:-1]), b"0"),
        ("blob one byte long", ("v", vec(1, 2) + b"\0"), b"0"),
        ("empty blob", ("v", b""), b"0"),
        ("blob beside another field", ("t", "x", "v", vec(1, 2, 3)), b"0"),
        ("only another field", ("t", "x"), b"1"),
        ("a good blob again", ("v", vec(5, 6)), b"1"),
    ]
    with server.connect() as c:
        for n, (why, fields, live) in enumerate(cases):
            name = "w%d" % n
            assert c.call("FT.CREATE", name, "ON", "HASH", "PREFIX", "1", name + ":", *HNSW2) == "OK"
            assert c.call("HSET", name + ":1", "v", vec(1, 1)) == 1
            assert c.call("HSET", name + ":1", *fields) in (0, 1), why
            assert info(c, name)["hnsw_live_count"] == live, why
            # A later good blob brings the document back.
            c.call("HSET", name + ":1", "v", vec(7, 7))
            assert info(c, name)["hnsw_live_count"] == b"1", why


def used_memory(c):
    for line in c.call("INFO", "memory").decode().splitlines():
        if line.startswith("used_memory:"):
            return int(line.split(":")[1])


def connected_clients(c):
    for line in c.call("INFO", "clients").decode().splitlines():
        if line.startswith("connected_clients:"):
            return int(line.split(":")[1])


BIG = ("FT.CREATE", "big", "ON", "HASH", "PREFIX", "1", "big:", "SCHEMA", "t", "TEXT", "g", "TAG", "n", "NUMERIC",
       "v", "VECTOR", "HNSW", "6", "TYPE", "FLOAT32", "DIM", "8", "DISTANCE_METRIC", "L2")
BIG_DOCS = 3000
# What may differ between two quiet moments of the same dataset: statistics
# of the commands run meanwhile, log lines, per-thread scratch. An index of
# BIG_DOCS documents takes several megabytes, its graph alone over one.
MEMORY_TOLERANCE = 256 * 1024


def fill_big(server, c):
    """Writes the documents on a connection of their own, closed before the
    caller measures again (its buffers go with it)."""
    rnd = random.Random(5)
    with server.connect(timeout=scaled(60)) as fill:
        for start in range(0, BIG_DOCS, 500):
            for i in range(start, start + 500):
                fill.send("HSET", "big:%d" % i, "t", "word%d text" % (i % 50), "g", "t%d" % (i % 7), "n", str(i),
                          "v", vec(*[rnd.uniform(-1, 1) for _ in range(8)]))
            for _ in range(500):
                fill.read()
    eventually(lambda: connected_clients(c) == 1, "the filling connection closed")


def build_big(server, c):
    """Creates the index over the documents and has its graph rebuilt once,
    so that the compaction worker has held the index too."""
    assert c.call(*BIG) == "OK"
    eventually(lambda: info(c, "big")["hnsw_live_count"] == str(BIG_DOCS).encode(), "the backfill", wait=60)
    assert c.call("FT.DEBUG", "COMPACT", "big", "v") == "OK"
    eventually(lambda: "HNSW compaction complete for 'big' field 'v'" in server.log(), "the rebuild", wait=60)


# (the command that drops the index, whether the documents go with it)
DROPS = [
    (("FT.DROPINDEX", "big", "DD"), True),
    (("FT.DROPINDEX", "big"), False),
    (("FLUSHALL",), True),
]


@pytest.mark.parametrize("drop, documents_go", DROPS, ids=["dd", "without dd", "flushall"])
def test_a_dropped_index_gives_back_all_its_memory(server, drop, documents_go):
    with server.connect(timeout=scaled(60)) as c:
        empty = used_memory(c)
        fill_big(server, c)
        loaded = used_memory(c)
        build_big(server, c)
        assert used_memory(c) - loaded > 4 * MEMORY_TOLERANCE
        assert c.call(*drop) == "OK"
        assert c.call("DBSIZE") == (0 if documents_go else BIG_DOCS)
        # Background work may still be letting go: wait for the level the
        # dataset had without the index.
        want = empty if documents_go else loaded
        eventually(lambda: abs(used_memory(c) - want) < MEMORY_TOLERANCE,
                   "used_memory back within %d bytes of %d" % (MEMORY_TOLERANCE, want), wait=30)


def test_dropping_an_index_with_its_documents_queues_no_rebuild_of_its_graph(server):
    # Every deletion of DD tombstones a node of the graph being dropped; none
    # may start a rebuild of it.
    with server.connect(timeout=scaled(60)) as c:
        fill_big(server, c)
        build_big(server, c)
        assert c.call("FT.CREATE", "marker", "ON", "HASH", "PREFIX", "1", "marker:", *HNSW2) == "OK"
        assert c.call("HSET", "marker:1", "v", vec(1, 1)) == 1
        after = len(server.log())
        assert c.call("FT.DROPINDEX", "big", "DD") == "OK"
        # The worker takes requests in order: once the marker's rebuild is
        # logged, every request queued by the deletions has been logged too.
        assert c.call("FT.DEBUG", "COMPACT", "marker", "v") == "OK"
        eventually(lambda: "HNSW compaction complete for 'marker'" in server.log()[after:], "the marker's rebuild",
                   wait=60)
        log = server.log()[after:]
        assert "for 'big'" not in log[:log.index("HNSW compaction complete for 'marker'")]
